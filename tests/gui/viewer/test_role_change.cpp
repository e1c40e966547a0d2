// The role choice against corvane-sim: the sheet lists the user's roles, a
// pick changes the session's role on the server and starts the reload of
// sets and cameras (login step 3) behind the busy overlay.
#include <QPushButton>
#include <map>
#include <string>

#include "Classes/ActionSheet.h"
#include "Classes/LoginFlow.h"
#include "ViewerTestSupport.h"
#include "client/MediaClient.h"
#include "sim_process.h"

using namespace viewer_test;
namespace media = corvane::media;

namespace {

// Records the steps the main controller asks of the login flow.
struct RecordingFlow : LoginFlow {
    std::vector<int> steps;
    int logins = 0;
    void performLogin(ZelViewController &) override { ++logins; }
    void step(ZelViewController &c) override { steps.push_back(c.loginPhase); }
    void relogin(ZelViewController &) override {}
};

// A session on the simulated server (set-up only: the test thread may wait on
// the server) and a viewer showing its main screen with a given catalogue.
class RoleChange : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApplication();
        client->login(&status, sim.address(), sim.httpPort(), "admin", "admin", false, 20);
        ASSERT_EQ(status.code, 0) << status.message;
        before = client->getUserRole();
    }
    void showMainWith(LaunchedViewer &v, const std::map<std::string, media::Role> &roles) {
        v.main->setLoginFlow(&flow);
        v.main->setCatalogue(roles, {}, {}, before, "");
        v.main->cancelServerList();
        v.main->showMainContent();
    }

    corvane::test::SimProcess sim;
    media::ResultStatus status;
    media::MediaClient *client = media::MediaClient::instance();
    std::string before;
    RecordingFlow flow;
    TempDir dir;
};

TEST_F(RoleChange, PickingARoleChangesItOnTheServerAndReloads) {
    std::map<std::string, media::Role> roles;
    client->getUserRoles(&status, &roles);
    ASSERT_EQ(status.code, 0) << status.message;
    ASSERT_GE(roles.size(), 2u);
    LaunchedViewer v(dir.path());
    showMainWith(v, roles);

    QTest::mouseClick(v.main->roleButton, Qt::LeftButton);
    ASSERT_NE(v.main->roleSelectSheet, nullptr);
    // Roles in key order, then "Cancel".
    int pick = -1, i = 0;
    for (const auto &[id, role] : roles) {
        EXPECT_EQ(v.main->roleSelectSheet->button(i)->text().toStdString(), role.name);
        if (id != before && pick < 0) pick = i;
        ++i;
    }
    EXPECT_EQ(v.main->roleSelectSheet->button(i)->text(), QStringLiteral("Cancel"));
    ASSERT_GE(pick, 0);
    const std::string wanted = std::next(roles.begin(), pick)->first;
    QTest::mouseClick(v.main->roleSelectSheet->button(pick), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !flow.steps.empty(); }, 30000));
    EXPECT_EQ(flow.steps, std::vector<int>{3});
    EXPECT_EQ(client->getUserRole(), wanted);
    EXPECT_NE(v.main->disableGUIView, nullptr);
    EXPECT_EQ(flow.logins, 0);
}

TEST_F(RoleChange, AFailedChangeShowsTheErrorAndKeepsTheRole) {
    LaunchedViewer v(dir.path());
    // A role the user does not have: the server refuses it.
    showMainWith(v, {{"9999", media::makeRole("9999", "Nobody's role", "")}});
    QTest::mouseClick(v.main->roleButton, Qt::LeftButton);
    ASSERT_NE(v.main->roleSelectSheet, nullptr);
    QTest::mouseClick(v.main->roleSelectSheet->button(0), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !alertsTitled(QStringLiteral("Error")).isEmpty(); }, 30000));
    EXPECT_TRUE(flow.steps.empty());
    EXPECT_EQ(v.main->disableGUIView, nullptr);
    EXPECT_EQ(client->getUserRole(), before);
}

}  // namespace
