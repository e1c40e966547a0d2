// Shared pieces of the event-list tests: a session on corvane-sim with an
// empty alert log and no generated events, a viewer showing the event list
// of one set, events added through the control endpoint, and the stored
// tags of an event.
#pragma once

#include <QPushButton>
#include <chrono>
#include <string>

#include "Classes/EventsView.h"
#include "Classes/SegmentedControl.h"
#include "Classes/SingleEventView.h"
#include "GridTestSupport.h"

namespace viewer_test {

class EventsTest : public GridTest {
  protected:
    void SetUp() override {
        GridTest::SetUp();
        sim.control("POST", "/_control/events/generation", R"({"per_minute":0})");
        sim.control("POST", "/_control/events/clear", "{}");
    }
    void TearDown() override {
        viewer_.reset();
        // No thread of the list or its rows may outlive the test.
        EXPECT_TRUE(waitFor([] { return EventsView::livePollingThreads() == 0; }, 20000));
        EXPECT_TRUE(waitFor([] { return SingleEventView::liveSnapshotThreads() == 0; }, 30000));
        GridTest::TearDown();
    }

    // The main screen on set 31 with cameras 101 and 102 and the sensor 201
    // (associated with camera 102), switched to the event list, polling
    // with short pauses. 103 is in the set (its events are asked for) but
    // not among the cameras (its events are dropped).
    EventsView *showEvents(LaunchOptions options = {}) {
        viewer_ = std::make_unique<LaunchedViewer>(dir.path(), options);
        ZelViewController &c = *viewer_->main;
        std::map<std::string, corvane::media::MediaObject> objects = {
            {"101", camera("101", "101")},
            {"102", camera("102", "102")},
            {"201",
             object("201", {{"otype", "X"}, {"subtype", "S"}, {"ASSOCIATE", "102-door"}, {"OBJID", "201"}})},
        };
        c.setCatalogue(
            {}, {{"31", corvane::media::makeMediaObjectsSet("31", "Lobby", {"101", "102", "103", "201"})}},
            objects, "", "31");
        c.cancelServerList();
        c.showMainContent();
        c.actionItemsControl->setSelectedSegmentIndex(1);
        c.didChangeMainContentView();
        EventsView *list = c.eventsView;
        // Covered (updates off), the list waits long: a test that switches
        // updates off knows that no request starts until it switches them
        // on again or refreshes.
        if (list != nullptr) list->setPauses({kPause, kPause, kPause, std::chrono::minutes(1)});
        return list;
    }
    ZelViewController &main() { return *viewer_->main; }
    LaunchedViewer &viewer() { return *viewer_; }

    // Adds an event; returns its identifier.
    unsigned addEvent(const std::string &json) {
        const std::string answer = sim.control("POST", "/_control/events", json);
        const size_t at = answer.find("\"eventId\":\"");
        if (at == std::string::npos) throw std::runtime_error("no eventId in " + answer);
        return static_cast<unsigned>(std::stoul(answer.substr(at + 11)));
    }
    // The stored tags of an event as the control endpoint lists them.
    std::string storedTags(unsigned id) {
        const std::string all = sim.control("GET", "/_control/events");
        const size_t at = all.find("\"eventId\":\"" + std::to_string(id) + "\"");
        if (at == std::string::npos) return "?";
        const size_t tags = all.find("\"tagList\":[", at);
        return all.substr(tags + 11, all.find(']', tags) - tags - 11);
    }
    // Polls answered from now on (waits for `n` more).
    bool waitPolls(EventsView *list, int n, int timeoutMs = 20000) {
        const int target = list->polls() + n;
        return waitFor([&] { return list->polls() >= target; }, timeoutMs);
    }
    static QPushButton *button(SingleEventView *row, const char *name) {
        return row->findChild<QPushButton *>(QLatin1String(name));
    }
    static void click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
    static bool sameColour(const QColor &a, double r, double g, double b) {
        return std::abs(a.redF() - r) < 0.01 && std::abs(a.greenF() - g) < 0.01 &&
               std::abs(a.blueF() - b) < 0.01;
    }

    static constexpr std::chrono::milliseconds kPause{60};
    std::unique_ptr<LaunchedViewer> viewer_;
};

}  // namespace viewer_test
