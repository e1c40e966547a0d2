// The desktop conveniences: the window and the main view as the user left
// them after a restart, the wall layout setting, the shortcuts panel, and
// event rows that stay readable whatever the application's palette.
#include <optional>
#include <set>
#include <QParallelAnimationGroup>
#include <QShortcut>
#include <QTableWidget>

#include "Classes/EventsView.h"
#include "Classes/SegmentedControl.h"
#include "Classes/ShortcutsHelp.h"
#include "Classes/SingleEventView.h"
#include "GridTestSupport.h"

using namespace viewer_test;

namespace {

using DesktopTest = GridTest;

// Three runs on one settings directory: each restores what the previous one
// left (window position, grid or event list in front) and leaves something
// else for the next.
TEST_F(DesktopTest, RestartRestoresWindowPositionAndLastView) {
    struct Run {
        QPoint moveTo;    // where this run puts the window
        int showSegment;  // the view this run leaves in front (0 grid, 1 events)
    };
    const Run runs[] = {{{37, 53}, 1}, {{121, 9}, 0}, {{64, 80}, 1}};
    std::optional<Run> previous;
    const std::set<std::string> ids{"1"};
    const std::map<std::string, corvane::media::MediaObject> objects{{"1", camera("1", "1")}};
    for (const Run &run : runs) {
        SCOPED_TRACE(run.moveTo.x());
        LaunchedViewer v(dir.path());
        QWidget *window = v.delegate->window();
        ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
        showGrid(v, ids, objects);
        if (previous) {
            EXPECT_EQ(window->pos(), previous->moveTo);
            EXPECT_EQ(v.main->actionItemsControl->selectedSegmentIndex(), previous->showSegment);
            const bool events = previous->showSegment == 1;
            EXPECT_EQ(v.main->eventsView != nullptr && !v.main->eventsView->isHidden(), events);
            EXPECT_EQ(v.main->stillImageUpdates(), !events);
            if (events) {
                EXPECT_TRUE(v.main->eventsView->updateEvents());
            }
        } else {
            EXPECT_EQ(v.main->actionItemsControl->selectedSegmentIndex(), 0);
            EXPECT_TRUE(v.main->eventsView == nullptr || v.main->eventsView->isHidden());
        }
        if (v.main->actionItemsControl->selectedSegmentIndex() != run.showSegment)
            QTest::mouseClick(v.main->actionItemsControl->segment(run.showSegment), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] {
            return v.main->mainSwitchAnimation() == nullptr ||
                   v.main->mainSwitchAnimation()->state() == QAbstractAnimation::Stopped;
        }));
        window->move(run.moveTo);
        // Stored once the window stops moving.
        EXPECT_TRUE(waitFor([&] { return v.settings->windowPosition() == run.moveTo; }));
        EXPECT_EQ(v.settings->mainView(), run.showSegment == 1 ? "events" : "grid");
        previous = run;
    }
}

// A remembered point that no screen shows any more leaves the window where
// the window manager puts it; a value that does not parse is no position.
TEST(DesktopSettings, StoredPlacementIsCheckedBeforeUse) {
    TempDir dir;
    ensureApplication();
    QPoint defaultPos;
    {
        LaunchedViewer v(dir.path());
        defaultPos = v.delegate->window()->pos();
    }
    const struct {
        const char *stored;
        bool used;
    } table[] = {{"20000,20000", false}, {"-9000,40", false}, {"12;40", false}, {"abc", false}, {"15,25", true}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.stored);
        {
            AppSettings s(dir.path(), corvane::platform::makeMemoryCredentialStore("GUI test"));
            ASSERT_TRUE(s.defaults().setObject(AppSettings::kWindowPositionKey, std::string(row.stored)).ok());
        }
        LaunchedViewer v(dir.path());
        EXPECT_EQ(v.delegate->window()->pos(), row.used ? QPoint(15, 25) : defaultPos);
    }
}

// The wall's layout is one of 1, 4, 9, 16; anything else reads as the
// default and is refused on write.
TEST(DesktopSettings, WallLayoutKeepsOnlyLayouts) {
    TempDir dir;
    auto open = [&] {
        return std::make_unique<AppSettings>(dir.path(), corvane::platform::makeMemoryCredentialStore("t"));
    };
    EXPECT_EQ(open()->wallLayout(), AppSettings::kDefaultWallLayout);
    const struct {
        int tiles;
        bool stored;
    } writes[] = {{1, true}, {9, true}, {16, true}, {3, false}, {0, false}, {25, false}, {4, true}};
    int expected = AppSettings::kDefaultWallLayout;
    for (const auto &w : writes) {
        SCOPED_TRACE(w.tiles);
        EXPECT_EQ(open()->setWallLayout(w.tiles), w.stored);
        if (w.stored) expected = w.tiles;
        EXPECT_EQ(open()->wallLayout(), expected);  // read back by a new reader
    }
    for (const char *bad : {"5", "nine", ""}) {
        auto s = open();
        ASSERT_TRUE(s->defaults().setObject(AppSettings::kWallLayoutKey, std::string(bad)).ok());
        EXPECT_EQ(open()->wallLayout(), AppSettings::kDefaultWallLayout) << bad;
    }
    // The wall shares the main-view key with the grid and the event list.
    ASSERT_TRUE(open()->setMainView(QLatin1String(AppSettings::kMainViewWall)));
    EXPECT_EQ(open()->mainView(), "wall");
}

QTableWidget *openShortcutsTable() {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "shortcutsHelp" && w->isVisible())
            return w->findChild<QTableWidget *>(QStringLiteral("shortcutsTable"));
    }
    return nullptr;
}

// F1 and "?" (with or without the shift that types it) open the panel,
// which lists every key the video screen, the grid and the panel answer.
TEST(DesktopShortcuts, HelpPanelListsTheKeys) {
    TempDir dir;
    LaunchedViewer v(dir.path());
    QWidget *window = v.delegate->window();
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } openers[] = {{Qt::Key_F1, Qt::NoModifier}, {Qt::Key_Question, Qt::NoModifier},
                   {Qt::Key_Question, Qt::ShiftModifier}};
    for (const auto &o : openers) {
        SCOPED_TRACE(QKeySequence(o.key | o.modifiers).toString().toStdString());
        closeAllAlerts();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "shortcutsHelp") w->close();
        ASSERT_TRUE(waitFor([] { return openShortcutsTable() == nullptr; }));
        // Shortcuts answer while a window of the viewer is active.
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }));
        QTest::keyClick(window, o.key, o.modifiers);
        QTableWidget *table = nullptr;
        ASSERT_TRUE(waitFor([&] { return (table = openShortcutsTable()) != nullptr; }));
        QStringList keys;
        for (int row = 0; row < table->rowCount(); ++row) {
            keys << table->item(row, 1)->text();
            EXPECT_FALSE(table->item(row, 2)->text().isEmpty());
        }
        for (const char *want : {"Space", "Left", "Right", "Escape", "F", "M", "W", "F1 or ?"})
            EXPECT_TRUE(keys.contains(QLatin1String(want))) << want << " missing from " << keys.join(", ").toStdString();
    }
    // A second F1 brings the same panel forward, not a second one.
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }));
    QTest::keyClick(window, Qt::Key_F1);
    QApplication::processEvents();
    int panels = 0;
    for (QWidget *w : QApplication::topLevelWidgets()) panels += w->objectName() == "shortcutsHelp" ? 1 : 0;
    EXPECT_EQ(panels, 1);
}

// The rows keep their own colours on a dark palette: the text on each row
// and priority colour is black or white, whichever reads (contrast of at
// least 4.5:1), never the palette's light text on a light row.
TEST(DesktopColours, EventRowTextContrastsWithItsColour) {
    std::vector<QColor> colours;
    for (const char *tags : {"9", "8", "4", "3", ""}) colours.push_back(SingleEventView::colorByEventTags(tags));
    for (const char *priority : {"#FF0000", "#00FF00", "#0000FF", "#000080", "#FFFF00", "#202020", "#808080", "bad"})
        colours.push_back(SingleEventView::colorByPriority(priority));
    for (const QColor &c : colours) {
        const QColor text = SingleEventView::textColorOn(c);
        EXPECT_GE(contrast(text, c), 4.5) << c.name().toStdString() << " with " << text.name().toStdString();
    }
    EXPECT_EQ(SingleEventView::textColorOn(QColor("#000080")), QColor(Qt::white));
    EXPECT_EQ(SingleEventView::textColorOn(SingleEventView::colorByEventTags("")), QColor(Qt::black));
}

}  // namespace
