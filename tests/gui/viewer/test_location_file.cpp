// The position file that stands in for location hardware: the line format,
// the last valid line as the position, and the watch that follows the file
// through writes in place and replacements by rename.
#include <QFile>
#include <QSignalSpy>
#include <cmath>
#include <fstream>

#include "Classes/FileLocationFeed.h"
#include "Classes/LocationController.h"
#include "ViewerTestSupport.h"
#include "platform/UserDefaults.h"

using namespace viewer_test;

namespace {

TEST(LocationFile, LineFormat) {
    const double none = NAN;
    struct Case {
        const char *line;
        LocationLineError error;
        double latitude, longitude, accuracy;  // accuracy NAN: not given
    } cases[] = {
        {"45.5,7.25", LocationLineError::none, 45.5, 7.25, none},
        {" -33.8688 , 151.2093 ,12.5\r", LocationLineError::none, -33.8688, 151.2093, 12.5},
        {"+90,-180,0", LocationLineError::none, 90, -180, 0},
        {".5,3.", LocationLineError::none, 0.5, 3, none},
        {"", LocationLineError::blank, 0, 0, none},
        {"   \r", LocationLineError::blank, 0, 0, none},
        {"45.5", LocationLineError::malformed, 0, 0, none},
        {"45.5;7.25", LocationLineError::malformed, 0, 0, none},
        {"45.5,7.25,3,4", LocationLineError::malformed, 0, 0, none},
        {"45.5,,3", LocationLineError::malformed, 0, 0, none},
        {"45.5,7.25,", LocationLineError::malformed, 0, 0, none},
        {"north,east", LocationLineError::malformed, 0, 0, none},
        {"nan,7", LocationLineError::malformed, 0, 0, none},
        {"inf,7", LocationLineError::malformed, 0, 0, none},
        {"1e1,7", LocationLineError::malformed, 0, 0, none},
        {"0x10,7", LocationLineError::malformed, 0, 0, none},
        {"45°30',7", LocationLineError::malformed, 0, 0, none},
        {"90.0001,0", LocationLineError::outOfRange, 0, 0, none},
        {"-91,0", LocationLineError::outOfRange, 0, 0, none},
        {"0,180.5", LocationLineError::outOfRange, 0, 0, none},
        {"0,-1000", LocationLineError::outOfRange, 0, 0, none},
        {"10,10,-1", LocationLineError::outOfRange, 0, 0, none},
    };
    for (const Case &c : cases) {
        GeoPosition p{-1, -1, std::nullopt};
        const LocationLineError e = parseLocationLine(QString::fromUtf8(c.line), p);
        EXPECT_EQ(e, c.error) << c.line;
        if (c.error != LocationLineError::none) {
            EXPECT_EQ(p.latitude_deg, -1) << c.line << ": a refused line leaves the output alone";
            continue;
        }
        EXPECT_DOUBLE_EQ(p.latitude_deg, c.latitude) << c.line;
        EXPECT_DOUBLE_EQ(p.longitude_deg, c.longitude) << c.line;
        EXPECT_EQ(p.accuracy_m.has_value(), !std::isnan(c.accuracy)) << c.line;
        if (p.accuracy_m) {
            EXPECT_DOUBLE_EQ(*p.accuracy_m, c.accuracy) << c.line;
        }
    }
}

TEST(LocationFile, TheLastValidLineIsThePosition) {
    const LocationTextScan scan = scanLocationText(u"1,2\n3,4,10\nbroken\n\n95,0\n");
    ASSERT_TRUE(scan.position);
    EXPECT_DOUBLE_EQ(scan.position->latitude_deg, 3);
    EXPECT_DOUBLE_EQ(scan.position->longitude_deg, 4);
    ASSERT_EQ(scan.skipped.size(), 2u);  // the blank line is not worth a note
    EXPECT_EQ(scan.skipped[0].first, QStringLiteral("broken"));
    EXPECT_EQ(scan.skipped[0].second, LocationLineError::malformed);
    EXPECT_EQ(scan.skipped[1].second, LocationLineError::outOfRange);

    EXPECT_FALSE(scanLocationText(u"only,garbage\n").position);
    EXPECT_FALSE(scanLocationText(u"").position);
    // A last line without its newline counts.
    EXPECT_DOUBLE_EQ(scanLocationText(u"1,2\n5,6").position->latitude_deg, 5);
}

void writeFile(const std::filesystem::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Replaces the file the way editors and atomic writers do: a new file
// renamed over the old one.
void replaceFile(const std::filesystem::path &path, const std::string &text) {
    const std::filesystem::path next = path.string() + ".next";
    writeFile(next, text);
    std::filesystem::rename(next, path);
}

struct Feed : ::testing::Test {
    TempDir dir;
    std::filesystem::path file = dir.path() / "position.txt";
    LocationSource source;
    std::vector<std::pair<double, double>> seen;
    void SetUp() override {
        ensureApplication();
        QObject::connect(&source, &LocationSource::positionUpdated,
                         [this](double lat, double lon) { seen.emplace_back(lat, lon); });
    }
    bool waitForPosition(double lat, double lon) {
        return waitFor([&] { return !seen.empty() && seen.back() == std::make_pair(lat, lon); }, 10000);
    }
};

TEST_F(Feed, WritesAndReplacementsFeedTheNewPosition) {
    writeFile(file, "1,2\n");
    FileLocationFeed feed(QString::fromStdString(file.string()), source);
    LocationShareModel model;
    BackgroundTasks platform;
    BackgroundTaskManager manager(platform);
    lCLController controller(source, model, manager, nullptr, {60000, 60000});
    controller.startLocationTracking();  // updates start: the file's position now
    ASSERT_TRUE(waitForPosition(1, 2));

    writeFile(file, "1,2\n3,4,20\n");  // in place
    ASSERT_TRUE(waitForPosition(3, 4));
    // Nothing valid added: the position stays 3,4 (fed again, the file changed).
    const size_t before = seen.size();
    writeFile(file, "3,4,20\nnot a position\n");
    ASSERT_TRUE(waitFor([&] { return seen.size() > before; }, 10000));
    EXPECT_EQ(seen.back(), std::make_pair(3.0, 4.0));
    replaceFile(file, "5,6\n");
    ASSERT_TRUE(waitForPosition(5, 6));
    replaceFile(file, "7,8\n");  // the watch followed the replacement
    ASSERT_TRUE(waitForPosition(7, 8));
    writeFile(file, "9,10\n");  // and watches the new file for writes in place
    ASSERT_TRUE(waitForPosition(9, 10));

    // Gone, then back: the folder's watch sees it come.
    std::filesystem::remove(file);
    QTest::qWait(2 * FileLocationFeed::kSettleMs);
    replaceFile(file, "11,12\n");
    ASSERT_TRUE(waitForPosition(11, 12));

    // In the background the controller takes the position: a cycle starts.
    controller.applicationBecomeActive();
    controller.applicationEnterBackground();  // updates restart: a fresh position
    ASSERT_TRUE(waitFor([&] { return model.timer != nullptr; }, 10000));
    EXPECT_EQ(manager.bgTaskIdList().size(), 1u);
    // Only the written positions were fed, each with its own longitude.
    for (const auto &[lat, lon] : seen) {
        EXPECT_EQ(lon, lat + 1);
        EXPECT_EQ(std::fmod(lat, 2), 1);
    }
}

TEST_F(Feed, AFileThatIsNotThereYetFeedsWhenItAppears) {
    FileLocationFeed feed(QString::fromStdString(file.string()), source);
    source.startUpdating();
    QTest::qWait(2 * FileLocationFeed::kSettleMs);
    EXPECT_TRUE(seen.empty());
    writeFile(file, "-10.5,20.25,5\n");
    ASSERT_TRUE(waitForPosition(-10.5, 20.25));
}

TEST(LocationFile, TheDelegateFollowsTheFileNamedInTheSettings) {
    TempDir configDir;
    {
        LaunchedViewer none(configDir.path());
        EXPECT_EQ(none.delegate->locationFeed(), nullptr);
    }
    const std::filesystem::path file = configDir.path() / "here.txt";
    writeFile(file, "48.85,2.35,30\n");
    {
        corvane::platform::UserDefaults defaults(configDir.path());
        ASSERT_TRUE(defaults.load().ok());
        ASSERT_TRUE(defaults.setObject(AppSettings::kLocationFileKey, file.string()).ok());
    }
    LaunchedViewer v(configDir.path());
    ASSERT_NE(v.delegate->locationFeed(), nullptr);
    LocationSource *source = v.delegate->locationSource();
    v.delegate->applicationDidBecomeActive();  // updates off in the foreground
    QSignalSpy positions(source, &LocationSource::positionUpdated);
    v.delegate->applicationDidEnterBackground();
    ASSERT_TRUE(waitFor([&] { return !positions.isEmpty(); }, 10000));
    EXPECT_DOUBLE_EQ(positions.last().at(0).toDouble(), 48.85);
    EXPECT_DOUBLE_EQ(positions.last().at(1).toDouble(), 2.35);
    v.delegate->applicationDidBecomeActive();
}

}  // namespace
