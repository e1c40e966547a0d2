// The event list against corvane-sim: the first fill without announcement,
// new events moving the rows down with one announcement per 5 s, the tag
// text search ("14" counts as "4"), updates held while a finger is on a row
// and let go when its release is lost,
// refresh, connection failure and recovery alerts, acknowledge and clear,
// Play, the colour table and bad input.
#include <QLabel>
#include <cmath>
#include <ctime>

#include "Classes/AlertSound.h"
#include "EventsTestSupport.h"
#include "LostReleaseTestSupport.h"

using namespace viewer_test;
using namespace std::chrono_literals;
namespace media = corvane::media;

namespace {

class Events : public EventsTest {};

std::vector<int> rowTags(EventsView *list) {
    std::vector<int> tags;
    for (SingleEventView *row : list->rows()) tags.push_back(row->tag());
    return tags;
}
std::vector<int> rowYs(EventsView *list) {
    std::vector<int> ys;
    for (SingleEventView *row : list->rows()) ys.push_back(row->y());
    return ys;
}

TEST_F(Events, NewEventsGoOnTopInOrderWithOneAnnouncementAndTheListStaysAtItsSize) {
    const unsigned e1 = addEvent(R"({"objid":"101","tags":[3,7]})");
    const unsigned e2 = addEvent(R"({"objid":"102","tags":[3,7]})");
    EventsView *list = showEvents();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 2; }));
    // The first fill: ascending, no announcement.
    EXPECT_EQ(rowTags(list), (std::vector<int>{int(e1), int(e2)}));
    EXPECT_EQ(rowYs(list), (std::vector<int>{4, 104}));
    EXPECT_EQ(list->announcements(), 0);
    EXPECT_EQ(list->contentView()->height(), 2 * 96 + 96);

    // Three at once, more than 5 s after the list began: the new rows on
    // top in ascending order, the old ones 300 points down, one announcement
    // (the first is no alarm: tag 14 holds a "4"; the next one announces).
    list->advanceClock(6s);
    const int soundsBefore = AlertSound::shared().playCount(AlertSound::kAlarm);
    const unsigned e3 = addEvent(R"({"objid":"101","tags":[14]})");
    const unsigned e4 = addEvent(R"({"objid":"102","tags":[3]})");
    const unsigned e5 = addEvent(R"({"objid":"101","tags":[3,7]})");
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 5; }));
    EXPECT_EQ(rowTags(list), (std::vector<int>{int(e3), int(e4), int(e5), int(e1), int(e2)}));
    EXPECT_EQ(rowYs(list), (std::vector<int>{4, 104, 204, 304, 404}));
    EXPECT_EQ(list->announcements(), 1);
    EXPECT_EQ(AlertSound::shared().playCount(AlertSound::kAlarm), soundsBefore + 1);

    // Within 5 s of that announcement nothing is announced; the sixth row
    // pushes the oldest event's row out (5 rows kept), for good: the next
    // answers (the newest five) bring nothing back.
    const unsigned e6 = addEvent(R"({"objid":"101","tags":[3]})");
    ASSERT_TRUE(waitFor([&] { return list->rowForEvent(e6) != nullptr; }));
    EXPECT_EQ(rowTags(list), (std::vector<int>{int(e6), int(e3), int(e4), int(e5), int(e2)}));
    EXPECT_EQ(rowYs(list), (std::vector<int>{4, 104, 204, 304, 404}));
    EXPECT_EQ(list->announcements(), 1);

    // Answers with nothing new move nothing and announce nothing.
    ASSERT_TRUE(waitPolls(list, 3));
    EXPECT_EQ(rowTags(list), (std::vector<int>{int(e6), int(e3), int(e4), int(e5), int(e2)}));
    EXPECT_EQ(list->announcements(), 1);

    // An acknowledged (tag 4) or cleared (8) event is no alarm, even later.
    list->advanceClock(6s);
    const unsigned e7 = addEvent(R"({"objid":"101","tags":[3,4]})");
    ASSERT_TRUE(waitFor([&] { return list->rowForEvent(e7) != nullptr; }));
    EXPECT_EQ(list->announcements(), 1);

    // Refresh: the overlay goes up, the rows go, and the next answer
    // rebuilds the list (the newest five, ascending) without announcing the
    // alarm that came with it. Polling is paused so that the alarm can only
    // arrive with the rebuild.
    list->setUpdateEvents(false);
    QTest::qWait(500);  // lets a request in flight finish
    list->advanceClock(6s);
    const unsigned e8 = addEvent(R"({"objid":"101","tags":[3]})");
    list->refresh();
    EXPECT_NE(list->loadingOverlay(), nullptr);
    EXPECT_TRUE(list->rows().isEmpty());
    list->setUpdateEvents(true);
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 5 && list->loadingOverlay() == nullptr; }));
    EXPECT_EQ(rowTags(list), (std::vector<int>{int(e4), int(e5), int(e6), int(e7), int(e8)}));
    EXPECT_EQ(rowYs(list), (std::vector<int>{4, 104, 204, 304, 404}));
    EXPECT_EQ(list->announcements(), 1);
}

TEST_F(Events, UpdatesWaitWhileAFingerIsOnARowAndTheMainThreadNeverBlocks) {
    addEvent(R"({"objid":"101","tags":[3,7]})");
    EventsView *list = showEvents();
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }));
    SingleEventView *row = list->rows().front();
    list->setUpdateEvents(false);
    QTest::qWait(500);  // lets a request in flight finish
    QTest::mousePress(row, Qt::LeftButton, {}, row->rect().center());
    EXPECT_EQ(row->findChild<QWidget *>(QStringLiteral("highlight"))->property("tag").toInt(), 238);
    const int updates = list->updates();
    const unsigned fresh = addEvent(R"({"objid":"102","tags":[3,7]})");
    list->setUpdateEvents(true);
    // The poller has the answer and waits for the finger; the event loop
    // keeps running (this wait itself spins it).
    const int polls = list->polls();
    ASSERT_TRUE(waitFor([&] { return list->polls() > polls; }));
    QTest::qWait(300);
    EXPECT_EQ(list->polls(), polls + 1);
    EXPECT_EQ(list->updates(), updates);
    EXPECT_EQ(list->rowForEvent(fresh), nullptr);
    QTest::mouseRelease(row, Qt::LeftButton, {}, row->rect().center());
    EXPECT_EQ(row->findChild<QWidget *>(QStringLiteral("highlight")), nullptr);
    EXPECT_NE(list->rowForEvent(fresh), nullptr);
    EXPECT_TRUE(row->clicked());
}

TEST_F(Events, ARowWhoseReleaseIsLostLetsTheListGoOn) {
    addEvent(R"({"objid":"101","tags":[3,7]})");
    EventsView *list = showEvents();
    readyForInput(viewer());
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }));
    SingleEventView *row = list->rows().front();
    auto highlighted = [&] { return row->findChild<QWidget *>(QStringLiteral("highlight")) != nullptr; };
    for (const LostRelease &lost : lostReleases()) {
        SCOPED_TRACE(lost.cause);
        QTest::mousePress(row, Qt::LeftButton, {}, row->rect().center());
        ASSERT_TRUE(highlighted());
        const bool clicked = row->clicked();
        const unsigned fresh = addEvent(R"({"objid":"102","tags":[3,7]})");
        // The row lets go as the cause happens: the list takes the new event
        // without another click.
        lost.happen(main(), *row, [&] { EXPECT_FALSE(highlighted()) << "still held"; });
        EXPECT_TRUE(waitFor([&] { return list->rowForEvent(fresh) != nullptr; }, 20000));
        // A touch that was cancelled is no click: the buttons stay as they were.
        EXPECT_EQ(row->clicked(), clicked);
        // The release that turns up later changes nothing.
        QTest::mouseRelease(row, Qt::LeftButton, {}, row->rect().center());
        EXPECT_EQ(row->clicked(), clicked);
    }
}

TEST_F(Events, FailuresGiveOneAlertPer31SecondsAndASuccessOneRecovery) {
    EventsView *list = showEvents();
    ASSERT_TRUE(waitPolls(list, 1));
    sim.control("POST", "/_control/fault",
                R"({"path":"/elog-restful/api/v2/alertlog/eventList","fail_code":500,"fail_status":500})");
    ASSERT_TRUE(waitFor([&] { return list->failedPolls() >= 1; }));
    ASSERT_TRUE(waitFor([&] { return list->failureAlerts() == 1; }));
    // Ten seconds later, still failing: no second alert.
    list->advanceClock(10s);
    int failed = list->failedPolls();
    ASSERT_TRUE(waitFor([&] { return list->failedPolls() >= failed + 2; }));
    EXPECT_EQ(list->failureAlerts(), 1);
    // 31 s after the first alert the failure is told again.
    list->advanceClock(21s);
    failed = list->failedPolls();
    ASSERT_TRUE(waitFor([&] { return list->failedPolls() >= failed + 2; }));
    EXPECT_EQ(list->failureAlerts(), 2);
    EXPECT_EQ(list->recoveryAlerts(), 0);
    // The first success: one recovery alert, however many successes follow.
    sim.control("POST", "/_control/reset");
    ASSERT_TRUE(waitFor([&] { return list->recoveryAlerts() == 1; }));
    ASSERT_TRUE(waitPolls(list, 3));
    EXPECT_EQ(list->recoveryAlerts(), 1);
    EXPECT_EQ(list->failureAlerts(), 2);

    // An answer that is not JSON is a failed poll like any other.
    list->advanceClock(40s);
    sim.control("POST", "/_control/script",
                R"({"path":"/elog-restful/api/v2/alertlog/eventList","status":200,)"
                R"("content_type":"application/json","body":"<html>busy</html>","times":1})");
    ASSERT_TRUE(waitFor([&] { return list->failureAlerts() == 3; }));
    ASSERT_TRUE(waitFor([&] { return list->recoveryAlerts() == 2; }));
}

TEST_F(Events, AcknowledgeAndClearChangeTheServersTagsAndTheRowsColour) {
    const unsigned id = addEvent(R"({"objid":"101","tags":[3,7],"bgColor":"#00FF00"})");
    EventsView *list = showEvents();
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }));
    SingleEventView *row = list->rows().front();
    // Built with the priority colour; the next answer colours it by tags.
    ASSERT_TRUE(waitFor([&] { return sameColour(row->backgroundColor(), 0.949, 0.31, 0.246); }));
    EXPECT_TRUE(sameColour(row->field("priority")->palette().color(QPalette::Window), 0, 1, 0));

    // Buttons appear on a click: Acknowledge and Clear enabled.
    EXPECT_DOUBLE_EQ(SingleEventView::alpha(button(row, "acknowlegeButton")), 0.0);
    click(row);
    EXPECT_TRUE(row->clicked());
    EXPECT_DOUBLE_EQ(SingleEventView::alpha(button(row, "acknowlegeButton")), 0.8);
    EXPECT_DOUBLE_EQ(SingleEventView::alpha(button(row, "clearButton")), 0.8);
    EXPECT_DOUBLE_EQ(SingleEventView::alpha(button(row, "playButton")), 0.8);

    click(button(row, "acknowlegeButton"));
    EXPECT_FALSE(button(row, "acknowlegeButton")->isEnabled());
    EXPECT_DOUBLE_EQ(SingleEventView::alpha(button(row, "acknowlegeButton")), 0.2);
    ASSERT_TRUE(waitFor([&] { return storedTags(id) == "3,7,4" || storedTags(id) == "3,4,7"; }))
        << storedTags(id);
    ASSERT_TRUE(waitFor([&] { return sameColour(row->backgroundColor(), 0.96, 0.96, 0.488); }));
    EXPECT_TRUE(button(row, "clearButton")->isEnabled());

    click(button(row, "clearButton"));
    ASSERT_TRUE(waitFor([&] { return storedTags(id).find('8') != std::string::npos; })) << storedTags(id);
    ASSERT_TRUE(waitFor([&] { return sameColour(row->backgroundColor(), 1, 1, 1); }));
    EXPECT_FALSE(button(row, "clearButton")->isEnabled());
    EXPECT_FALSE(button(row, "acknowlegeButton")->isEnabled());
    EXPECT_EQ(row->actionFailures(), 0);
    // A second click on the row hides the buttons again.
    click(row);
    EXPECT_FALSE(row->clicked());
    EXPECT_DOUBLE_EQ(SingleEventView::alpha(button(row, "playButton")), 0.0);
}

TEST_F(Events, ARefusedAcknowledgeShowsTheServersTextAndLeavesTheRow) {
    const unsigned id = addEvent(R"({"objid":"101","tags":[3,7]})");
    EventsView *list = showEvents();
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }));
    SingleEventView *row = list->rows().front();
    ASSERT_TRUE(waitFor([&] { return sameColour(row->backgroundColor(), 0.949, 0.31, 0.246); }));
    sim.control("POST", "/_control/fault",
                R"({"path":"/api/call/submitAction","fail_code":403,"fail_status":403,)"
                R"("error":"Access denied to the events of object 101"})");
    StderrCapture log;
    click(row);
    click(button(row, "acknowlegeButton"));
    ASSERT_TRUE(waitFor([&] { return row->actionAnswers() == 1; }));
    const std::string logged = log.text();
    EXPECT_EQ(row->actionFailures(), 1);
    EXPECT_NE(logged.find("Fail to submitAction: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("(postData: name=ack&parameters={\"eventid\":\"" + std::to_string(id) +
                          "\"}&properties={})"),
              std::string::npos)
        << logged;
    const QList<QMessageBox *> alerts = alertsTitled(QStringLiteral("Error"));
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts.front()->text().contains(QStringLiteral("Access denied to the events of object 101")))
        << alerts.front()->text().toStdString();
    // The row as it was: the server's tags, its colour and an Acknowledge
    // that can be tried again.
    EXPECT_EQ(storedTags(id), "3,7");
    EXPECT_TRUE(button(row, "acknowlegeButton")->isEnabled());
    EXPECT_DOUBLE_EQ(SingleEventView::alpha(button(row, "acknowlegeButton")), 0.8);
    ASSERT_TRUE(waitPolls(list, 2));
    EXPECT_TRUE(sameColour(row->backgroundColor(), 0.949, 0.31, 0.246));
}

TEST_F(Events, PlayAsksForTheEventsSpanOnItsCamera) {
    const long from = 1790000000;  // whole seconds: the list shows seconds
    addEvent(R"({"objid":"101","from_ms":)" + std::to_string(from * 1000) + R"(,"when_ms":)" +
             std::to_string((from + 40) * 1000) + R"(,"to_ms":)" + std::to_string((from + 75) * 1000) + "}");
    // A sensor plays the camera its ASSOCIATE attribute begins with.
    addEvent(R"({"objid":"201","from_ms":)" + std::to_string(from * 1000) + R"(,"to_ms":)" +
             std::to_string((from + 5) * 1000) + R"(,"when_ms":)" + std::to_string((from + 5) * 1000) + "}");
    EventsView *list = showEvents();
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 2; }));
    SingleEventView *camera = list->rows()[0];
    SingleEventView *sensor = list->rows()[1];
    EXPECT_EQ(camera->viewObjID(), "101");
    EXPECT_EQ(sensor->viewObjID(), "102");
    EXPECT_EQ(camera->field("device")->property("fullText").toString(), QStringLiteral("Camera 101 #101..."));

    click(camera);
    click(button(camera, "playButton"));
    ASSERT_EQ(main().playRequests().size(), 1u);
    EXPECT_EQ(main().playRequests()[0].objid, "101");
    EXPECT_EQ(main().playRequests()[0].startTime, from);
    EXPECT_EQ(main().playRequests()[0].endTime, from + 75);
    EXPECT_FALSE(camera->clicked());
    EXPECT_DOUBLE_EQ(SingleEventView::alpha(button(camera, "playButton")), 0.0);

    click(sensor);
    click(button(sensor, "playButton"));
    ASSERT_EQ(main().playRequests().size(), 2u);
    EXPECT_EQ(main().playRequests()[1].objid, "102");
    EXPECT_EQ(main().playRequests()[1].startTime, from);
    EXPECT_EQ(main().playRequests()[1].endTime, from + 5);
}

TEST_F(Events, TheColourTableAndTheButtonsByTags) {
    struct Case {
        const char *tags;
        double r, g, b;
        bool ack, clear;
    } cases[] = {
        {"3", 0.949, 0.31, 0.246, true, false}, {"3,4", 0.96, 0.96, 0.488, false, false},
        {"7", 0.949, 0.31, 0.246, false, true}, {"7,8", 1, 1, 1, false, false},
        {"3,7,9", 1, 1, 1, true, true},         {"14", 0.96, 0.96, 0.488, false, false},
        {"", 0.949, 0.31, 0.246, false, false}, {"13,17", 0.949, 0.31, 0.246, true, true},
    };
    EventsView *list = showEvents();
    ASSERT_NE(list, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tags);
        const QColor colour = SingleEventView::colorByEventTags(c.tags);
        EXPECT_TRUE(sameColour(colour, c.r, c.g, c.b)) << colour.name().toStdString();
        SingleEventView row(QRect(0, 0, 340, 96),
                            media::makeEvent(9, {{"objId", "201"}, {"eventId", "9"}, {"tagList", c.tags}}),
                            &main(), nullptr, 1, nullptr);
        EXPECT_EQ(row.acknowlegeButton()->isEnabled(), c.ack);
        EXPECT_EQ(row.clearButton()->isEnabled(), c.clear);
    }
    StderrCapture log;
    EXPECT_TRUE(sameColour(SingleEventView::colorByPriority("#00FF00"), 0, 1, 0));
    EXPECT_TRUE(
        sameColour(SingleEventView::colorByPriority("#F24F3F"), 0xF2 / 255.0, 0x4F / 255.0, 0x3F / 255.0));
    EXPECT_TRUE(sameColour(SingleEventView::colorByPriority("green"), 0.9, 0.9, 0.9));
    EXPECT_TRUE(sameColour(SingleEventView::colorByPriority("#F2"), 0.9, 0.9, 0.9));
    const std::string logged = log.text();
    EXPECT_NE(logged.find("Unknown color: green\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Unknown color: #F2\n"), std::string::npos) << logged;
}

TEST_F(Events, BadEventsAreShownWithoutHarm) {
    const std::string longMessage(5000, 'x');
    const unsigned zero = addEvent(R"({"objid":"101","from_ms":0,"when_ms":0,"to_ms":0})");
    const unsigned grey = addEvent(R"({"objid":"102","bgColor":"blue","message":")" + longMessage + "\"}");
    // A picture time far ahead: every attempt fails (the server has no
    // picture of the future), and the slot shows the stand-in.
    const long ahead = long(std::time(nullptr)) + 3600;
    const unsigned future =
        addEvent(R"({"objid":"101","from_ms":)" + std::to_string(ahead * 1000) + R"(,"when_ms":)" +
                 std::to_string(ahead * 1000) + R"(,"to_ms":)" + std::to_string(ahead * 1000) + "}");
    const unsigned elsewhere = addEvent(R"({"objid":"103"})");  // a camera the list does not know
    StderrCapture log;
    EventsView *list = showEvents();
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 3; }));
    EXPECT_EQ(list->rowForEvent(elsewhere), nullptr);

    SingleEventView *z = list->rowForEvent(zero);
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(sameColour(list->rowForEvent(grey)->palette().color(QPalette::Window), 0.9, 0.9, 0.9));
    const QString message = list->rowForEvent(grey)->field("message")->property("fullText").toString();
    EXPECT_EQ(message.size(), SingleEventView::kMaxFieldBytes + 1);
    EXPECT_TRUE(message.endsWith(QChar(0x2026)));
    EXPECT_TRUE(list->rowForEvent(grey)->field("message")->text().endsWith(QChar(0x2026)));

    SingleEventView *f = list->rowForEvent(future);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(waitFor([&] { return f->stillImagesShown() == 1; }, 30000));
    EXPECT_TRUE(f->slotShowsNoVideo(0));
    EXPECT_FALSE(f->slotSpinning(0));
    EXPECT_GE(snapshotRequests("101"), 5);
    ASSERT_TRUE(waitPolls(list, 1));
    const std::string logged = log.text();
    EXPECT_NE(logged.find("NO such camera: 103 (event id: " + std::to_string(elsewhere) + ")\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Unknown color: blue\n"), std::string::npos);

    // A row for an unknown camera stays empty and starts no thread.
    const int threads = SingleEventView::liveSnapshotThreads();
    SingleEventView empty(QRect(0, 0, 340, 96), media::makeEvent(77, {{"objId", "999"}, {"eventId", "77"}}),
                          &main(), nullptr, 1, nullptr);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.tag(), 0);
    EXPECT_EQ(SingleEventView::liveSnapshotThreads(), threads);
    EXPECT_EQ(empty.field("message"), nullptr);
}

// Identifiers of the set that hold JSON's own characters stay identifiers:
// they neither break the filter (the server refuses it: no events at all)
// nor widen it (events of a camera outside the set).
TEST_F(Events, HostileObjectIdentifiersNeitherBreakNorWidenTheFilter) {
    const unsigned inSet = addEvent(R"({"objid":"101"})");
    const unsigned outside = addEvent(R"({"objid":"102"})");
    const std::set<std::string> hostileSets[] = {
        {"101", "a\"b"},
        {"101", "103\",\"102"},
        {"101", "x\\"},
        {"101", "1\"]},\"pagebreak\":{\"pagesize\":1"},
    };
    for (const std::set<std::string> &ids : hostileSets) {
        SCOPED_TRACE(*ids.rbegin());
        EventsView *list = showEvents();
        ASSERT_NE(list, nullptr);
        main().setCatalogue({}, {{"31", media::makeMediaObjectsSet("31", "Lobby", ids)}},
                            {{"101", camera("101", "101")}, {"102", camera("102", "102")}}, "", "31");
        // Every request after the one in flight is asked with this set; the
        // refresh then rebuilds the rows from such an answer.
        ASSERT_TRUE(waitPolls(list, 1));
        list->refresh();
        const int failedBefore = list->failedPolls();
        ASSERT_TRUE(waitPolls(list, 2));
        EXPECT_EQ(list->failedPolls(), failedBefore);
        ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; })) << list->rows().size() << " rows";
        EXPECT_NE(list->rowForEvent(inSet), nullptr);
        EXPECT_EQ(list->rowForEvent(outside), nullptr);
    }
}

TEST_F(Events, EveryRowShowsItsCamerasPictureAtTheEventsTime) {
    const unsigned id = addEvent(R"({"objid":"101"})");
    EventsView *list = showEvents();
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }));
    SingleEventView *row = list->rowForEvent(id);
    ASSERT_TRUE(waitFor([&] { return row->stillImagesShown() == 1; }, 20000));
    EXPECT_FALSE(row->slotShowsNoVideo(0));
    EXPECT_EQ(row->imageSlot(0)->pixmap().width(), SingleEventView::kImageWidth);
    // The picture at the event's "when", downscaled.
    const std::string requests = sim.control("GET", "/_control/requests");
    EXPECT_NE(requests.find("/api/snapshot?objid=101&ts="), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Events, OnATabletFourPicturesSpanTheEvent) {
    const long from = 1790000000;
    const unsigned id = addEvent(R"({"objid":"101","from_ms":)" + std::to_string(from * 1000) +
                                 R"(,"when_ms":)" + std::to_string((from + 50) * 1000) + R"(,"to_ms":)" +
                                 std::to_string((from + 80) * 1000) + "}");
    LaunchOptions tablet;
    tablet.idiom = corvane::platform::Idiom::tablet;
    EventsView *list = showEvents(tablet);
    ASSERT_TRUE(waitFor([&] { return list->rows().size() == 1; }));
    SingleEventView *row = list->rowForEvent(id);
    ASSERT_EQ(row->imageCount(), 4);
    ASSERT_TRUE(waitFor([&] { return row->stillImagesShown() == 4; }, 30000));
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_FALSE(row->slotShowsNoVideo(slot)) << slot;
        EXPECT_EQ(row->imageSlot(slot)->x(), slot * SingleEventView::kImageWidth);
    }
    // At "from", then a quarter of the length further each time, never
    // beyond "when" (from + 50).
    const std::string requests = sim.control("GET", "/_control/requests");
    for (long t : {from, from + 20, from + 40, from + 50})
        EXPECT_NE(requests.find("/api/snapshot?objid=101&ts=" + std::to_string(t) + "&downscale"),
                  std::string::npos)
            << t;
    EXPECT_EQ(requests.find("&ts=" + std::to_string(from + 60)), std::string::npos);
}

}  // namespace
