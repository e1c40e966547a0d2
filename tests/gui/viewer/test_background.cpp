// Background operation on the desktop stand-ins: the background-task rules
// (one master, at most two open) and the location cycle that opens them.
#include "Classes/LocationController.h"
#include "ViewerTestSupport.h"

using namespace viewer_test;

namespace {

// The first task begun becomes the master and stays open; each later one takes the place of the
// previous non-master task, so the open set never grows past two.
TEST(BackgroundTasks, OneMasterAndAtMostTwoOpen) {
    BackgroundTasks platform;
    BackgroundTaskManager manager(platform);
    const unsigned master = manager.beginNewBackgroundTask();
    EXPECT_EQ(manager.masterTaskId(), master);
    EXPECT_EQ(platform.open().size(), 1u);
    unsigned newest = 0;
    for (int i = 0; i < 5; ++i) {
        newest = manager.beginNewBackgroundTask();
        // Comparing the whole set catches both a stale task left open and a master ended by
        // mistake; a count of two alone would miss the second.
        EXPECT_EQ(platform.open(), (std::set<unsigned>{master, newest}));
        EXPECT_EQ(manager.bgTaskIdList(), std::deque<unsigned>{newest});
    }
    manager.endAllBackgroundTasks();
    EXPECT_TRUE(platform.open().empty());
    EXPECT_EQ(manager.masterTaskId(), BackgroundTasks::kInvalid);
    EXPECT_TRUE(manager.bgTaskIdList().empty());

    BackgroundTasks unsupported;
    // On a platform without background tasks the manager must hand back the invalid id and open
    // nothing.
    unsupported.supported = false;
    BackgroundTaskManager none(unsupported);
    EXPECT_EQ(none.beginNewBackgroundTask(), BackgroundTasks::kInvalid);
    EXPECT_TRUE(unsupported.open().empty());
}

struct Cycle : ::testing::Test {
    LocationSource source;
    LocationShareModel model;
    BackgroundTasks platform;
    // The manager is built on the platform object, so platform has to be declared before it.
    BackgroundTaskManager manager{platform};
    void SetUp() override { ensureApplication(); }
};

TEST_F(Cycle, PositionsInTheBackgroundOpenOneTaskPerCycle) {
    lCLController c(source, model, manager, nullptr, {400, 200});
    c.startLocationTracking();
    EXPECT_TRUE(source.updating());
    // Foreground positions open nothing.
    source.feed(1, 2);
    EXPECT_TRUE(platform.open().empty());

    c.applicationEnterBackground();  // the master
    EXPECT_FALSE(model.bForeground);
    EXPECT_EQ(platform.open().size(), 1u);
    source.feed(1, 2);
    source.feed(1, 3);  // same cycle: no second task
    EXPECT_EQ(platform.open().size(), 2u);
    EXPECT_EQ(manager.bgTaskIdList().size(), 1u);
    // Kept because the count is two in both cycles; only a changed id shows that the task was
    // replaced.
    const unsigned first = manager.bgTaskIdList().front();
    // Updates stop after the short timer and restart after the long one.
    ASSERT_TRUE(waitFor([&] { return !source.updating(); }, 5000));
    // The next position must fall in a new cycle, so updates have to be running again with no
    // timer pending.
    ASSERT_TRUE(waitFor([&] { return source.updating() && !model.timer; }, 5000));
    source.feed(1, 4);  // next cycle: a new task, the old one ends
    EXPECT_EQ(platform.open().size(), 2u);
    EXPECT_NE(manager.bgTaskIdList().front(), first);
    EXPECT_EQ(platform.open().count(manager.masterTaskId()), 1u);

    c.applicationBecomeActive();
    EXPECT_FALSE(source.updating());
    EXPECT_TRUE(model.bForeground);
}

// Returning to the foreground does not end the tasks. If it did, the last entry would leave one
// task open, as a first entry does, instead of two.
TEST_F(Cycle, EnteringTheBackgroundTwiceKeepsTwoTasks) {
    lCLController c(source, model, manager, nullptr, {400, 200});
    c.applicationEnterBackground();
    c.applicationBecomeActive();
    c.applicationEnterBackground();
    c.applicationBecomeActive();
    c.applicationEnterBackground();
    EXPECT_EQ(platform.open().size(), 2u);
}

TEST_F(Cycle, RefusedTrackingStartsNoUpdates) {
    lCLController c(source, model, manager, nullptr, {400, 200});
    source.setAuthorization(LocationSource::Authorization::denied);
    c.startLocationTracking();
    EXPECT_FALSE(source.updating());
    // Authorization is put back first, so that the second refusal comes from the disabled services
    // alone.
    source.setAuthorization(LocationSource::Authorization::notDetermined);
    source.setServicesEnabled(false);
    c.startLocationTracking();
    EXPECT_FALSE(source.updating());
    // One alert after two refusals: the denied authorization raises none with this title.
    EXPECT_EQ(alertsTitled(QStringLiteral("Location Services Disabled")).size(), 1);
    closeAllAlerts();
}

}  // namespace
