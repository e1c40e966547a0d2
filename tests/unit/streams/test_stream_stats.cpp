// Reception statistics: the first report's rate, the loss rule of later
// intervals, and the updates that report nothing.
#include <gtest/gtest.h>

#include "StreamsTestSupport.h"
#include "producers/StreamStats.h"
#include "rtsp/TaskScheduler.h"

using namespace corvane::media;
using namespace corvane::media::test;

namespace {

// Drives the reception statistics by hand: each test puts cumulative totals into a sample, calls
// update() directly and looks at what the recording owner received. The statistics object pulls
// the sample through a callback, so a test must change it before the update that should see it.
// Whether another update is scheduled is checked separately from whether a report was sent.
struct Fixture {
    std::unique_ptr<corvane::rtsp::TaskScheduler> scheduler = corvane::rtsp::TaskScheduler::createNew();
    corvane::rtsp::UsageEnvironment env{*scheduler};
    StreamInfo info;
    RecordingOwner owner;
    std::optional<StreamStats::Sample> sample;
    // Stays last: its initializer uses env, info and owner, and members are built in declaration
    // order. The lambda captures this, so it returns the sample as it stands at each call.
    StreamStats stats{env, [this] { return sample; }, info, owner};

    StreamStats::Sample &set(uint64_t received, int64_t lost, double bytes, double jitter = 0) {
        sample = StreamStats::Sample{received, lost, bytes, jitter};
        return *sample;
    }
};

}  // namespace

TEST(StreamStats, FirstReportCarriesTheRateAndJitter) {
    Fixture f;
    EXPECT_TRUE(f.stats.updateScheduled());
    f.set(2000, 0, 250000, 900);  // 250 kB in the first 10 s; 10 ms of jitter
    f.stats.update();
    auto reports = f.owner.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rateKBps, 25u);
    EXPECT_TRUE(reports[0].good);
    EXPECT_EQ(reports[0].jitterUs, 10000u);
    EXPECT_EQ(reports[0].streamInfo, &f.info);
    EXPECT_TRUE(f.stats.updateScheduled());
}

TEST(StreamStats, NothingReceivedYetSendsNoFirstReportButKeepsUpdating) {
    Fixture f;
    // A sample with zero packets is not the same as an empty optional, which ends the updates.
    f.set(0, 0, 0);
    f.stats.update();
    EXPECT_TRUE(f.owner.reports().empty());
    EXPECT_TRUE(f.stats.updateScheduled());
    // The next interval is judged by its loss, with rate 0.
    f.set(100, 0, 50000);
    f.stats.update();
    ASSERT_EQ(f.owner.reports().size(), 1u);
    EXPECT_EQ(f.owner.reports()[0].rateKBps, 0u);
    EXPECT_TRUE(f.owner.reports()[0].good);
}

TEST(StreamStats, LossOfLaterIntervals) {
    struct Case {
        int64_t lost;
        uint64_t received;
        bool good;
    };
    // A single-precision 7/100 lies just above 0.07.
    for (Case c : {Case{69, 1000, true}, Case{70, 1000, false}, Case{7, 100, false}, Case{0, 1, true},
                   Case{-3, 10, true}}) {
        Fixture f;
        f.set(5000, 100, 300000);
        f.stats.update();
        // Totals are cumulative, so the interval is the difference from the first sample. The
        // divisor is packets received: 70/1000 reaches 7%, while 70/1070 would be about 6.5% and
        // pass. With -3 the lost total falls from 100 to 97, which counts as good.
        f.set(5000 + c.received, 100 + c.lost, 400000);
        f.stats.update();
        auto reports = f.owner.reports();
        ASSERT_EQ(reports.size(), 2u) << c.lost << "/" << c.received;
        EXPECT_EQ(reports[1].good, c.good) << c.lost << "/" << c.received;
        // Bytes grew by 100000, yet only the first report carries a rate.
        EXPECT_EQ(reports[1].rateKBps, 0u);
    }
}

TEST(StreamStats, QuietIntervalAndMissingSender) {
    Fixture f;
    f.set(5000, 0, 300000);
    f.stats.update();
    f.stats.update();  // no new packets: no report, still updating
    EXPECT_EQ(f.owner.reports().size(), 1u);
    EXPECT_TRUE(f.stats.updateScheduled());
    f.sample.reset();  // the sender went away
    f.stats.update();
    EXPECT_EQ(f.owner.reports().size(), 1u);
    EXPECT_FALSE(f.stats.updateScheduled());
}
