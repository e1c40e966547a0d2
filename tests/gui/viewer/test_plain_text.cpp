// A server whose texts carry markup (camera names, role and set names, the
// login banner, event fields, error texts) against the viewer: every widget
// shows the literal text in plain-text mode, no message box opens a link,
// and tool tips built from such text show it literally.
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>

#include "Classes/Accessibility.h"
#include "Classes/EventsView.h"
#include "Classes/LoginController.h"
#include "Classes/SegmentedControl.h"
#include "Classes/SingleEventView.h"
#include "Classes/VideoPlayerView.h"
#include "ViewerTestSupport.h"
#include "platform/ServerSettings.h"
#include "sim_process.h"

using namespace viewer_test;
namespace platform = corvane::platform;

namespace {

// The grid test compares the cell's title and its accessible name with this whole string, so the
// name the simulator serves for the camera has to match it character for character.
const QString kCameraName =
    QStringLiteral("<b>Gate</b> <a href=\"http://127.0.0.1/\">open</a> <img src=\"/etc/hostname\">");
const QString kBannerText = QStringLiteral("<b>Authorised</b> use <a href=\"http://127.0.0.1/\">only</a>.");

// Falls back to the current directory when CORVANE_SOURCE_DIR is unset, so without the variable
// the tests have to run from the top of the source tree.
corvane::test::SimOptions htmlScenario() {
    corvane::test::SimOptions options;
    const char *source = std::getenv("CORVANE_SOURCE_DIR");
    options.scenario =
        std::string(source != nullptr ? source : ".") + "/tests/gui/viewer/scenarios/html.json";
    return options;
}

// What a message box shows: its text, in plain-text mode, and no label of
// it that opens links.
void expectPlainBox(QMessageBox *box, const QString &text, const char *what) {
    // A failed ASSERT in a helper returns from the helper only: a missing box is reported here
    // without being dereferenced, and the calling test goes on.
    ASSERT_NE(box, nullptr) << what;
    EXPECT_EQ(box->textFormat(), Qt::PlainText) << what;
    EXPECT_EQ(box->text(), text) << what;
    // Every label inside the box must refuse to open links, but the plain-text format is required
    // only of a label holding exactly the expected text.
    for (QLabel *label : box->findChildren<QLabel *>()) {
        EXPECT_FALSE(label->openExternalLinks()) << what << " " << label->objectName().toStdString();
        if (label->text() == text) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << what;
        }
    }
}

void expectPlainLabel(QLabel *label, const QString &text, const char *what) {
    ASSERT_NE(label, nullptr) << what;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << what;
    EXPECT_EQ(label->text(), text) << what;
}

// The wait's result is dropped on purpose of the return value: after 30 s without an alert the
// list is still empty and the caller gets nullptr, which expectPlainBox reports. The first match
// is returned, so an earlier "Error" alert has to be closed before the next one is awaited.
QMessageBox *errorAlert() {
    QMessageBox *box = nullptr;
    waitFor([&] { return !alertsTitled(QStringLiteral("Error")).isEmpty(); }, 30000);
    const auto all = alertsTitled(QStringLiteral("Error"));
    if (!all.isEmpty()) box = all.front();
    return box;
}

TEST(PlainToolTip, ShowsTheTextLiterally) {
    ensureApplication();
    const QString texts[] = {
        QStringLiteral("<b>bold</b> & <a href=\"x\">link</a>"),
        QStringLiteral("plain words"),
        QStringLiteral("a < b > c &amp; d"),
        QStringLiteral("<img src=\"/etc/passwd\">"),
    };
    for (const QString &text : texts) {
        const QString tip = corvane::viewer::plainToolTip(text);
        // Qt shows such a tool tip as rich text; what it renders is the text.
        QTextDocument doc;
        // Rich text is decoded once and plain text not at all. The third sample therefore comes
        // back with its literal "&amp;" only if a rich tip carries it as "&amp;amp;"; escaped once
        // too few, it would read "&" and the comparison would fail.
        if (Qt::mightBeRichText(tip)) {
            doc.setHtml(tip);
        } else {
            doc.setPlainText(tip);
        }
        EXPECT_EQ(doc.toPlainText(), text) << text.toStdString();
    }
    // An empty text must not gain wrapping markup, because Qt shows no tool tip only when the
    // string is empty.
    EXPECT_TRUE(corvane::viewer::plainToolTip(QString()).isEmpty());
}

class PlainText : public ::testing::Test {
  protected:
    void SetUp() override { ensureApplication(); }
    // Runs before the fixture's members are destroyed, so the simulator is still there while the
    // viewer's worker threads finish. The thread counts are static, so a thread left running here
    // would also be counted in the next test.
    void TearDown() override {
        answerer.reset();
        closeAllAlerts();
        v.reset();
        EXPECT_TRUE(waitFor([] { return EventsView::livePollingThreads() == 0; }, 20000));
        EXPECT_TRUE(waitFor([] { return SingleEventView::liveSnapshotThreads() == 0; }, 30000));
        EXPECT_TRUE(waitFor([] { return SingleCameraView::livePictureThreads() == 0; }, 15000));
    }

    // The viewer with the simulator as its current server, logging in; the
    // banner question is answered "Accept" after `inspect` saw it.
    void login(std::function<void(QMessageBox *)> inspect = {}) {
        v = std::make_unique<LaunchedViewer>(dir.path());
        ASSERT_TRUE(v->settings->servers()
                        .storeServer(std::nullopt, adminServer(sim.address(), sim.httpPort()))
                        .ok());
        ASSERT_TRUE(v->settings->servers().selectServer(sim.address()).ok());
        ASSERT_TRUE(waitFor([&] { return v->main->serversListViewController() != nullptr; }));
        // Has to exist before the login starts, so that the banner question finds someone to
        // answer it.
        answerer = std::make_unique<QuestionAnswerer>(QStringLiteral("Accept"), std::move(inspect));
        v->main->loginFromServerList();
    }
    // Returns false on a timeout instead of failing itself, which lets the caller add the
    // answerer's problem to the message.
    bool mainShown() {
        return waitFor(
            [&] { return !v->main->mainContentView->isHidden() && v->main->loginView->isHidden(); }, 60000);
    }

    // Members are destroyed in reverse order, so the viewer goes before the directory and the
    // simulator it was set up with.
    corvane::test::SimProcess sim{htmlScenario()};
    TempDir dir;
    std::unique_ptr<LaunchedViewer> v;
    std::unique_ptr<QuestionAnswerer> answerer;
};

TEST_F(PlainText, BannerGridEventsAndVideoShowTheServersTextLiterally) {
    bool bannerSeen = false;
    login([&](QMessageBox *box) {
        // Without this flag a login that never asked the banner question would skip the check
        // above unnoticed.
        bannerSeen = true;
        expectPlainBox(box, kBannerText, "banner question");
    });
    ASSERT_TRUE(mainShown()) << answerer->problem().toStdString();
    EXPECT_TRUE(bannerSeen);
    ZelViewController &c = *v->main;
    EXPECT_EQ(c.loginState->textFormat(), Qt::PlainText);
    EXPECT_EQ(c.aboutMaster->textFormat(), Qt::PlainText);

    // The grid cell's title.
    ASSERT_TRUE(waitFor([&] { return c.cameraCells().size() == 1; }));
    SingleCameraView *cell = c.cameraCells().front();
    expectPlainLabel(cell->findChild<QLabel *>(QStringLiteral("title")), kCameraName, "cell title");
    EXPECT_EQ(cell->accessibleName(), kCameraName);

    // An event row's fields and tool tip; a failed action's alert.
    const QString message = QStringLiteral("<b>Motion</b> <a href=\"http://127.0.0.1/\">see</a>");
    // 107 characters with its tags; the tool tip must give back all of them.
    const QString note = QStringLiteral("<i>") + QString(100, QLatin1Char('n')) + QStringLiteral("</i>");
    // The message's quotes are escaped because the one after href= would otherwise end the JSON
    // string. The two-argument arg() fills both places in one pass, so neither text is searched
    // for place markers.
    const std::string added = sim.control(
        "POST", "/_control/events",
        QStringLiteral(R"({"objid":"101","tags":[3,7],"message":"%1","note":"%2","priority":"<u>High</u>"})")
            .arg(QString(message).replace(QLatin1Char('"'), QLatin1String("\\\"")), note)
            .toStdString());
    // The searched key, with its quotes and colon, is 11 characters long, so the number starts
    // right after it; stoul stops at the closing quote. A reply with "eventId":"57" gives 57.
    const unsigned eventId = unsigned(std::stoul(added.substr(added.find("\"eventId\":\"") + 11)));
    c.actionItemsControl->setSelectedSegmentIndex(1);
    c.didChangeMainContentView();
    ASSERT_NE(c.eventsView, nullptr);
    SingleEventView *row = nullptr;
    ASSERT_TRUE(waitFor([&] { return (row = c.eventsView->rowForEvent(eventId)) != nullptr; }, 30000));
    for (const char *name : {"message", "note", "priority", "device"}) {
        QLabel *field = row->field(name);
        ASSERT_NE(field, nullptr) << name;
        EXPECT_EQ(field->textFormat(), Qt::PlainText) << name;
    }
    EXPECT_EQ(row->field("message")->property("fullText").toString(), message);
    EXPECT_EQ(row->field("message")->accessibleName(), QStringLiteral("Message: ") + message);
    QTextDocument tip;
    // If the tip held the note unescaped, setHtml would take the <i> tags as markup and only the
    // 100 letters would come back.
    tip.setHtml(row->field("note")->toolTip());
    EXPECT_EQ(tip.toPlainText(), note);

    // The fault is set before the action is sent, so that this very call meets it.
    sim.control("POST", "/_control/fault",
                R"({"path":"/api/call/submitAction","fail_code":500,"fail_status":500,)"
                R"("error":"<b>refused</b> <a href='http://127.0.0.1/'>why</a>","times":1})");
    row->setAcknowleged();
    expectPlainBox(errorAlert(), QStringLiteral("<b>refused</b> <a href='http://127.0.0.1/'>why</a>"),
                   "event action alert");
    // errorAlert() takes the first "Error" box, so this one must be gone before the video alert is
    // awaited.
    closeAllAlerts();

    // The video screen's alert when the server refuses the media URL.
    c.actionItemsControl->setSelectedSegmentIndex(0);
    c.didChangeMainContentView();
    sim.control("POST", "/_control/fault",
                R"({"path":"/api/call/authorizationManager","fail_code":500,"fail_status":500,)"
                R"("error":"<h1>No</h1> <img src='/etc/hostname'>","times":1})");
    c.playVideo("101", 0, 0);
    ASSERT_NE(c.videoPlayerView(), nullptr);
    expectPlainBox(errorAlert(), QStringLiteral("<h1>No</h1> <img src='/etc/hostname'>"), "video alert");
}

TEST_F(PlainText, ARefusedLoginShowsTheServersTextLiterally) {
    // Set before login(), which starts the request itself; the simulator already runs, as the
    // fixture's construction started it.
    sim.control("POST", "/_control/fault",
                R"({"path":"/api/call/login","fail_code":500,"fail_status":500,)"
                R"("error":"<b>down</b> <a href='http://127.0.0.1/'>status</a>","times":0})");
    login();
    expectPlainBox(errorAlert(), QStringLiteral("<b>down</b> <a href='http://127.0.0.1/'>status</a>"),
                   "login alert");
}

}  // namespace
