// The trend tracker and the memory-growth detector on synthetic series: the
// time is passed in, so hours of samples replay in microseconds.
#include <cmath>
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "app/system/MemoryGrowthDetector.h"
#include "app/system/TrendTracker.h"

namespace arvane::app {
namespace {

// Checks how a verdict moves between learning, ok and growing as samples accumulate. The tracker
// tests build a whole series in one call and inspect the resulting fit, while the detector tests
// keep one detector alive and advance it minute by minute, reading its status at chosen minutes.
// Those minutes matter: the expected notes and states follow from a 60-minute warm-up, a 90-minute
// window and evaluations ten minutes apart, so changing one of these in the detector shifts the
// numbers here.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kOrigin = 5 * kSecond;  // any steady-clock origin

// In order: 12 samples, a span of 1800 seconds, a slope of 2 per hour, a rise of 8 and a fit of
// 0.6. The growth test picks its series around the last two.
TrendThresholds threadThresholds() { return {12, 1800, 2.0, 8.0, 0.6}; }

// n samples evenly over `span`, value = f(i).
TrendTracker trackerWith(std::size_t n, std::int64_t span, const std::function<double(std::size_t)>& f,
                         TrendThresholds thresholds = {}) {
    TrendTracker t(2000, thresholds);
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing by n - 1 puts the first sample at kOrigin and the last exactly at kOrigin +
        // span, which the 1799 and 1800 second cases rely on. It needs n of at least 2, since n =
        // 1 would divide by zero.
        t.addSample(kOrigin + static_cast<std::int64_t>(i) * span / static_cast<std::int64_t>(n - 1), f(i));
    }
    return t;
}

TEST(TrendTracker, LearnsUntilEnoughSamplesOverEnoughTime) {
    const auto rising = [](std::size_t i) { return 10.0 * static_cast<double>(i); };
    // Each of the first two cases misses one limit by the smallest step: 11 samples despite a long
    // span, then 12 samples one second short. The third meets both limits exactly, so both are
    // inclusive.
    EXPECT_EQ(trackerWith(11, 2 * 3600 * kSecond, rising).verdict(), TrendVerdict::Learning);
    EXPECT_EQ(trackerWith(12, 1799 * kSecond, rising).verdict(), TrendVerdict::Learning);
    EXPECT_NE(trackerWith(12, 1800 * kSecond, rising).verdict(), TrendVerdict::Learning);
    EXPECT_EQ(trackerWith(12, 1800 * kSecond, [](std::size_t) { return 7.0; }).verdict(), TrendVerdict::Ok);
    // A constant series has no variance to explain, so the usual R² would be 0/0; the tracker
    // reports a perfect fit instead.
    EXPECT_EQ(trackerWith(12, 1800 * kSecond, [](std::size_t) { return 7.0; }).fitR2().value(), 1.0);
}

TEST(TrendTracker, GrowingNeedsSlopeRiseAndFit) {
    // 25 samples over two hours; a rise of 5/h (10 over the span) with a
    // zig-zag whose size sets the fit.
    const auto series = [](double perHour, double wiggle) {
        // At 5 per hour the last sample (i = 24) has risen by 5 * 2 * 24 / 24 = 10. The
        // alternating sign is symmetric about the middle sample, i = 12, so it leaves a
        // least-squares slope unchanged and lowers just the fit.
        return [perHour, wiggle](std::size_t i) {
            return perHour * 2.0 * static_cast<double>(i) / 24.0 + (i % 2 == 0 ? wiggle : -wiggle);
        };
    };
    const auto fitOf = [&](double wiggle) {
        return trackerWith(25, 2 * 3600 * kSecond, series(5.0, wiggle), threadThresholds()).fitR2().value();
    };
    // Find zig-zag sizes that give fits of about 0.5 and 0.7.
    double loose = 0.0;
    double tight = 0.0;
    // The fit starts at 1 for w = 0 and falls as w grows. With ordinary least squares the line's
    // variance is about 9.03 and the zig-zag adds about w², so the search should end near 1.96 for
    // tight and 3.01 for loose.
    for (double w = 0.0; w < 10.0; w += 0.01) {
        const double r2 = fitOf(w);
        // Stepping back by 0.01 returns to the last size whose fit was still at least 0.7. The
        // check for 0.0 keeps the first crossing from being overwritten later.
        if (tight == 0.0 && r2 < 0.7) tight = w - 0.01;
        if (r2 < 0.5) {
            loose = w;
            break;
        }
    }
    // Both variables stay 0 if the search never crosses its limits, so these two assertions stop
    // the test before it judges meaningless series.
    ASSERT_GT(tight, 0.0);
    ASSERT_GT(loose, tight);
    EXPECT_EQ(trackerWith(25, 2 * 3600 * kSecond, series(5.0, loose), threadThresholds()).verdict(),
              TrendVerdict::Ok);
    EXPECT_EQ(trackerWith(25, 2 * 3600 * kSecond, series(5.0, tight), threadThresholds()).verdict(),
              TrendVerdict::Growing);
    // Rise 6 over the span stays below the minimum rise 8 even with a perfect fit.
    EXPECT_EQ(trackerWith(25, 2 * 3600 * kSecond, series(3.0, 0.0), threadThresholds()).verdict(), TrendVerdict::Ok);
    // Falling is never growth.
    EXPECT_EQ(trackerWith(25, 2 * 3600 * kSecond, series(-50.0, 0.0), threadThresholds()).verdict(),
              TrendVerdict::Ok);
}

TEST(TrendTracker, KeepsAtLeastTwoSamplesAndIgnoresTimeGoingBack) {
    // A capacity of 1 is raised to 2, because a span or a slope needs two points. The third sample
    // therefore pushes out the one at kOrigin, leaving those at 1 s and 2 s.
    TrendTracker t(1);
    t.addSample(kOrigin, 1.0);
    t.addSample(kOrigin + kSecond, 2.0);
    t.addSample(kOrigin + 2 * kSecond, 3.0);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.spanSeconds(), 1);
    t.addSample(kOrigin, 99.0);
    EXPECT_EQ(t.size(), 2u);
    t.addSample(kOrigin + 2 * kSecond, 4.0);  // an equal time is accepted
    // The sample at 1 s has been dropped, and the two that remain share the same time.
    EXPECT_EQ(t.spanSeconds(), 0);
    EXPECT_FALSE(TrendTracker(5).fit().valid);
    EXPECT_STREQ(verdictName(0), "learning");
    EXPECT_STREQ(verdictName(1), "ok");
    EXPECT_STREQ(verdictName(2), "growing");
    // A number outside the three verdicts reads as "ok" rather than failing.
    EXPECT_STREQ(verdictName(7), "ok");
}

// Feeds one sample per minute (at second 30 of each minute) up to `untilMinute`.
class DetectorFeed {
public:
    explicit DetectorFeed(std::function<double(std::int64_t)> mb, std::function<std::int32_t(std::int64_t)> tags = {})
        : mb_(std::move(mb)), tags_(std::move(tags)) {}

    // Resumes at next_, so successive calls extend the same series and the end minute is included.
    // Asking for a minute already fed adds nothing.
    void runUntil(std::int64_t untilMinute) {
        for (; next_ <= untilMinute; ++next_) {
            // Without a tag function the count stays at 100, which keeps tag changes from starting
            // a settling period in tests about memory alone.
            detector.addSample(kOrigin + next_ * kMinute + 30 * kSecond, tags_ ? tags_(next_) : 100, mb_(next_));
        }
    }

    MemoryGrowthDetector detector;

private:
    std::function<double(std::int64_t)> mb_;
    std::function<std::int32_t(std::int64_t)> tags_;
    std::int64_t next_ = 0;
};

TEST(MemoryGrowthDetector, WarmUpThenCollectingEvidenceOnAFlatSeries) {
    DetectorFeed feed([](std::int64_t) { return 300.0; });
    feed.runUntil(5);
    auto s = feed.detector.status();
    EXPECT_STREQ(verdictName(s.state), "learning");
    // The first sample is at 0:30 and the latest at 5:30, so 5 of the 60 warm-up minutes have
    // passed.
    EXPECT_EQ(s.noVerdictMinutesLeft, 55);
    EXPECT_EQ(s.note, "warm-up / settling: no verdict for 55 more min");

    feed.runUntil(70);
    s = feed.detector.status();
    EXPECT_STREQ(verdictName(s.state), "ok");
    EXPECT_EQ(s.note, "collecting evidence");
    EXPECT_EQ(s.noVerdictMinutesLeft, 0);
    // A 90-minute window ending at minute 140 starts at 50, still inside the warm-up. Minute 150
    // is the first whose window starts at 60.
    feed.runUntil(140);  // the short window still reaches into the warm-up hour
    EXPECT_EQ(feed.detector.status().note, "collecting evidence");
    feed.runUntil(400);
    s = feed.detector.status();
    EXPECT_STREQ(verdictName(s.state), "ok");
    EXPECT_EQ(s.note, "");
    EXPECT_EQ(s.windowMinutes, 90);
    EXPECT_NEAR(s.slopeMbPerHour, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(s.floorMb, 300.0);
}

TEST(MemoryGrowthDetector, SteadyClimbIsConfirmedThreeTimesThenGrowing) {
    DetectorFeed feed([](std::int64_t minute) { return 200.0 + 20.0 * static_cast<double>(minute) / 60.0; });
    // One minute before the first full window there must be no confirmation yet. Minutes 150, 160
    // and 170 then supply the three, and the state stays "ok" until the last.
    feed.runUntil(149);
    EXPECT_EQ(feed.detector.status().confirmations, 0);
    feed.runUntil(150);
    auto s = feed.detector.status();
    EXPECT_EQ(s.note, "possible growth, confirming (1/3)");
    EXPECT_STREQ(verdictName(s.state), "ok");
    feed.runUntil(160);
    EXPECT_EQ(feed.detector.status().note, "possible growth, confirming (2/3)");
    feed.runUntil(170);
    s = feed.detector.status();
    EXPECT_STREQ(verdictName(s.state), "growing");
    EXPECT_EQ(s.windowMinutes, 90);
    EXPECT_EQ(s.note, "");
    EXPECT_NEAR(s.slopeMbPerHour, 20.0, 0.5);
    EXPECT_GT(s.fitR2, 0.99);
    // The series is exactly 200 at minute 0, so a larger baseline shows that it was taken from a
    // later part of the climb.
    EXPECT_GT(s.baselineMb, 200.0);
    EXPECT_EQ(s.confirmations, 3);
}

TEST(MemoryGrowthDetector, PlateauClearsGrowthAndNeedsAFreshWindow) {
    // Climbs 20 MB/h until minute 200, then stays flat.
    DetectorFeed feed([](std::int64_t minute) {
        return 200.0 + 20.0 * static_cast<double>(std::min<std::int64_t>(minute, 200)) / 60.0;
    });
    feed.runUntil(200);
    ASSERT_STREQ(verdictName(feed.detector.status().state), "growing");
    // The plateau test looks at the last hour: growing until that hour is flat,
    // then two flat evaluations in a row clear it.
    std::int64_t clearedAt = -1;
    // One-minute steps catch the minute of clearing itself. The last hour is fully flat from about
    // minute 260 and a second flat evaluation follows ten minutes later, so the bounds of 250 and
    // 290 leave room on both sides.
    for (std::int64_t m = 201; m <= 300 && clearedAt < 0; ++m) {
        feed.runUntil(m);
        if (feed.detector.status().state != 2) clearedAt = m;
    }
    ASSERT_GE(clearedAt, 250);
    ASSERT_LE(clearedAt, 290);
    const auto s = feed.detector.status();
    EXPECT_STREQ(verdictName(s.state), "ok");
    // Clearing resets the figures of the finished episode to zero, hence the exact comparisons.
    EXPECT_EQ(s.baselineMb, 0.0);
    EXPECT_EQ(s.slopeMbPerHour, 0.0);
    EXPECT_EQ(s.fitR2, 0.0);
    EXPECT_EQ(s.windowMinutes, 0);
    // A new episode needs a whole window of floors from after the clearing.
    feed.runUntil(clearedAt + 10);
    EXPECT_EQ(feed.detector.status().note, "collecting evidence");
}

// A line fitted across a jump of 600 MB has a large slope and rise, so those alone must not
// decide. Checking every ten minutes follows the jump as it enters, crosses and leaves the window.
TEST(MemoryGrowthDetector, AStepUpIsNeverGrowth) {
    DetectorFeed feed([](std::int64_t minute) { return minute < 200 ? 300.0 : 900.0; });
    for (std::int64_t m = 0; m <= 500; m += 10) {
        feed.runUntil(m);
        EXPECT_NE(feed.detector.status().state, 2) << "minute " << m;
    }
}

TEST(MemoryGrowthDetector, LargeTagCountChangesSettle) {
    struct Case {
        std::int32_t before;
        std::int32_t after;
        bool settles;
    };
    // A change of 60 settles from 400 (15 %) but not from 1000 (6 %), so the relative size counts.
    // A change of 49 from 400 (12.25 %) is too small, while 50 from zero is enough although there
    // is no base for a percentage.
    const Case cases[] = {{1000, 1060, false}, {400, 460, true}, {0, 50, true}, {400, 449, false}};
    for (const auto& c : cases) {
        DetectorFeed feed([](std::int64_t) { return 300.0; },
                          [c](std::int64_t minute) { return minute < 100 ? c.before : c.after; });
        feed.runUntil(105);
        const auto s = feed.detector.status();
        if (c.settles) {
            EXPECT_STREQ(verdictName(s.state), "learning") << c.before << "->" << c.after;
            // The count changes at minute 100 and 5 minutes have passed, so 25 left means a
            // settling period of 30 minutes. The change comes after the 60-minute warm-up so that
            // the two cannot be confused.
            EXPECT_EQ(s.noVerdictMinutesLeft, 25) << c.before << "->" << c.after;
        } else {
            EXPECT_STREQ(verdictName(s.state), "ok") << c.before << "->" << c.after;
            EXPECT_EQ(s.noVerdictMinutesLeft, 0);
        }
    }
}

TEST(MemoryGrowthDetector, SamplesGoingBackInTimeAreIgnored) {
    MemoryGrowthDetector d;
    d.addSample(kOrigin + 10 * kMinute, 10, 100.0);
    d.addSample(kOrigin + 5 * kMinute, 10, 1.0);
    EXPECT_DOUBLE_EQ(d.status().currentMb, 100.0);
    // A detector that has had no sample reports an empty note, not the warm-up text.
    EXPECT_EQ(MemoryGrowthDetector().status().note, "");
}

}  // namespace
}  // namespace arvane::app
