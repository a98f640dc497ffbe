/*
 * Checks how a TagManager treats values that arrive from devices: which readings are published,
 * which are held back, and how values convert on the way in and back out. The fixture builds a
 * fresh manager and collects the events it publishes, so a test can compare return value, stored
 * sample and event count. One test registers a provider whose scaling throws, to show what happens
 * when conversion fails. The last tests cover declared safe states and command writes. Order
 * matters within a test, because a tag's stored value and last raw type shape the calls that
 * follow.
 */
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TagTestSupport.h"
#include "core/tags/TagManager.h"

using namespace arvane::core;
using tagtest::good;

namespace {

class DeviceSideTest : public ::testing::Test {
protected:
    // The subscription is made before a test registers its tags, so registration may already have
    // added events. Tests therefore save events.size() first and compare against it instead of
    // expecting absolute counts.
    void SetUp() override {
        tm = tagtest::makeManager(dir);
        tm->subscribeToAll([this](const TagChangeEvent& e) { events.push_back(e); });
    }
    // Takes the path without a provider prefix, while the manager's other calls need the full
    // "[DEFAULT]..." form.
    void make(const std::string& path, TagValue v) {
        tm->registerTagInProvider("DEFAULT", path, good(std::move(v)), false, "");
    }
    // Declared before the manager so that it is destroyed after it; members are destroyed in
    // reverse order.
    tagtest::TempDir dir;
    std::unique_ptr<TagManager> tm;
    std::vector<TagChangeEvent> events;
};

TEST_F(DeviceSideTest, DisabledTagsKeepTheirValue) {
    make("t", 1.0);
    // The text "true" is not a bool, so it disables the tag just as false does.
    for (const TagValue& flag : {TagValue{false}, TagValue{std::string("true")}}) {
        tm->setTagProperty("[DEFAULT]t", "Enabled", flag);
        EXPECT_FALSE(tm->applyDeviceValue("[DEFAULT]t", good(5.0)));
        EXPECT_FALSE(tm->ingestReading("[DEFAULT]t", good(6.0)));
        // A refused reading still leaves two traces: the quality drops to Bad and the read time is
        // recorded. The value stays at 1.0, neither 5.0 nor 6.0.
        const auto s = tm->readTag("[DEFAULT]t");
        EXPECT_EQ(s->value, TagValue{1.0});
        EXPECT_EQ(s->quality, TagQuality::Bad);
        EXPECT_TRUE(tm->lastTagReadAt("[DEFAULT]t"));
    }
    tm->setTagProperty("[DEFAULT]t", "Enabled", true);
    EXPECT_TRUE(tm->applyDeviceValue("[DEFAULT]t", good(5.0)));
    EXPECT_EQ(tm->readTag("[DEFAULT]t")->value, TagValue{5.0});
}

TEST_F(DeviceSideTest, ScalingDeadbandAndLiveReads) {
    make("lin", 0.0);
    // Maps raw 4..20 onto 0..100, so raw 12 gives (12 - 4) / 16 * 100 = 50. Sending 50 back gives
    // 4 + 0.5 * 16 = 12, as a 32-bit integer because that was the type of the reading before it.
    tm->applyPropertyChanges("[DEFAULT]lin", {{"ScaleMode", std::string("Linear")},
                                              {"RawLow", 4.0},
                                              {"RawHigh", 20.0},
                                              {"ScaledLow", 0.0},
                                              {"ScaledHigh", 100.0}});
    EXPECT_TRUE(tm->applyDeviceValue("[DEFAULT]lin", good(std::int32_t{12})));
    EXPECT_EQ(tm->readTag("[DEFAULT]lin")->value, TagValue{50.0});
    // The engineering value goes back in the device's own type.
    EXPECT_EQ(tm->toDeviceValue("[DEFAULT]lin", 50.0)->value, TagValue{std::int32_t{12}});

    make("db", 10.0);
    // No DeadbandMode is set, and the band acts as an absolute 0.5: a change of 0.4 from 10.0 is
    // dropped and one of 0.6 passes.
    tm->setTagProperty("[DEFAULT]db", "Deadband", 0.5);
    EXPECT_FALSE(tm->lastTagReadAt("[DEFAULT]db"));  // registration is not a reading
    tm->writeTag("[DEFAULT]db", good(10.0));
    EXPECT_FALSE(tm->lastTagReadAt("[DEFAULT]db"));  // nor is a plain write
    const auto n = events.size();
    // The dropped reading raises no event and does not replace the stored timestamp with its own
    // 99, yet it does count as a live read.
    EXPECT_FALSE(tm->ingestReading("[DEFAULT]db", good(10.4, 99)));
    EXPECT_EQ(events.size(), n);
    const auto firstRead = tm->lastTagReadAt("[DEFAULT]db");
    ASSERT_TRUE(firstRead);
    EXPECT_EQ(tm->readTag("[DEFAULT]db")->timestamp, 1'000'000'000);
    // The comparison is with the stored 10.0, not with the dropped 10.4. Measured from 10.4 the
    // step would be only 0.2 and would be dropped too, so a slow drift could go unnoticed.
    EXPECT_TRUE(tm->ingestReading("[DEFAULT]db", good(10.6)));
    EXPECT_EQ(events.size(), n + 1);
    EXPECT_EQ(events.back().fullPath, "[DEFAULT]db");
    EXPECT_GE(*tm->lastTagReadAt("[DEFAULT]db"), *firstRead);

    make("filt", 0.0);
    // The first reading seeds the filter at 10 instead of blending with the registered 0.0. The
    // second gives 0.5 * 20 + 0.5 * 10 = 15; a blended start at 5 would have given 12.5.
    tm->applyPropertyChanges("[DEFAULT]filt", {{"ScaleMode", std::string("ExponentialFilter")}, {"ScaleFactor", 0.5}});
    EXPECT_TRUE(tm->ingestReading("[DEFAULT]filt", good(10.0)));
    // A filtered tag still has to move when the device repeats itself, because its output has not
    // yet reached the raw value. A tag without a filter ignores this call, which is why "db" keeps
    // 10.6 even when offered 50.0.
    EXPECT_TRUE(tm->ingestUnchangedReading("[DEFAULT]filt", good(20.0)));
    EXPECT_EQ(tm->readTag("[DEFAULT]filt")->value, TagValue{15.0});
    EXPECT_FALSE(tm->ingestUnchangedReading("[DEFAULT]db", good(50.0)));
    EXPECT_EQ(tm->readTag("[DEFAULT]db")->value, TagValue{10.6});
    EXPECT_FALSE(tm->ingestUnchangedReading("bad path", good(1.0)));
}

TEST_F(DeviceSideTest, RepeatedNonFiniteReadingsAreDamped) {
    make("f", 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A repeat means the same kind of non-finite value, with the two infinities told apart by
    // sign. NaN does not compare equal to itself, so a plain equality test would let each repeated
    // NaN through as a change.
    struct Step {
        float value;
        bool written;
    } steps[] = {{nan, true}, {nan, false}, {inf, true}, {inf, false}, {-inf, true}, {nan, true}};
    for (const auto& s : steps) {
        EXPECT_EQ(tm->ingestReading("[DEFAULT]f", good(s.value)), s.written) << s.value;
        EXPECT_EQ(tm->readTag("[DEFAULT]f")->quality, TagQuality::Bad);
    }
    // A NaN held with Good quality (it cannot normally be) does not count as a repeat.
    make("g", 0.0f);
    // Writing straight to the provider bypasses the manager, which would have stored the NaN as
    // Bad. The next reading is then written, since the quality has to change.
    tm->defaultProvider().writeTag("g", good(nan));
    EXPECT_TRUE(tm->ingestReading("[DEFAULT]g", good(nan)));
}

TEST_F(DeviceSideTest, UnconvertibleDeviceWritesAreRefused) {
    // With raw 0..1e9 mapped to 0..1, an output of 0.5 becomes 5e8, which fits in 32 bits. An
    // output of 3.0 becomes 3e9, above the limit of 2147483647, and is refused instead of wrapping
    // or being clamped.
    make("i", std::int32_t{0});
    tm->applyPropertyChanges("[DEFAULT]i", {{"ScaleMode", std::string("Linear")},
                                            {"RawLow", 0.0},
                                            {"RawHigh", 1e9},
                                            {"ScaledLow", 0.0},
                                            {"ScaledHigh", 1.0}});
    tm->ingestReading("[DEFAULT]i", good(std::int32_t{5}));  // records the 32-bit raw type
    EXPECT_TRUE(tm->toDeviceValue("[DEFAULT]i", 0.5));
    EXPECT_FALSE(tm->toDeviceValue("[DEFAULT]i", 3.0));  // 3e9 does not fit 32 bits
    // An unknown tag, an unknown provider and a malformed path give an empty result here, not an
    // exception.
    EXPECT_FALSE(tm->toDeviceValue("[DEFAULT]ghost", 1.0));
    EXPECT_FALSE(tm->toDeviceValue("[NOPE]x", 1.0));
    EXPECT_FALSE(tm->toDeviceValue("bad path", 1.0));
}

// A provider whose scaling fails, to show that a raw count is never
// published as if it were an engineering value.
class FaultyScaling final : public ITagProvider {
public:
    // The starting value 42.0 is the last good engineering value, which should survive the failed
    // conversions.
    std::map<std::string, TagSample> tags{{"t", TagSample{42.0, TagQuality::Good, 1}}};
    // Keeps the samples in the order they were written, so the test can examine what was published
    // for each call.
    std::vector<TagSample> written;
    std::string getName() const override { return "FAULTY"; }
    bool loadPersisted() override { return true; }
    void markOffline() override {}
    bool isLoaded() const override { return true; }
    std::optional<TagSample> readTag(const std::string& p) const override {
        const auto it = tags.find(p);
        return it == tags.end() ? std::nullopt : std::optional<TagSample>(it->second);
    }
    TagWriteResult writeTag(const std::string& p, const TagSample& s) override {
        tags[p] = s;
        written.push_back(s);
        return TagWriteResult::Stored;
    }
    void markAllBad() override {}
    void writeTagQuality(const std::string& p, TagQuality q) override { tags[p].quality = q; }
    void noteLiveRead(const std::string&) override {}
    std::optional<TimePoint> lastTagReadAt(const std::string&) const override { return std::nullopt; }
    void commandWriteTag(const std::string&, const TagSample&) override {}
    bool setProperty(const std::string&, const std::string&, const TagValue&) override { return false; }
    std::optional<TagValue> getProperty(const std::string&, const std::string&) const override { return {}; }
    bool removeProperty(const std::string&, const std::string&) override { return false; }
    bool applyPropertyChanges(const std::string&, const std::vector<PropertyChange>&) override { return false; }
    // Returns a configuration instead of nothing, so the tag looks scalable and the failure comes
    // from the conversion itself.
    std::optional<ScalingConfig> scalingConfig(const std::string&) const override { return ScalingConfig{}; }
    // Throws before it touches the sample, so the caller still holds the raw count and must not
    // publish it.
    ScalingConfig scaleIncoming(const std::string&, TagSample&) override { throw std::runtime_error("no scaling"); }
    std::optional<UnscaledValue> unscaleForWrite(const std::string&, const TagValue&) const override {
        throw std::runtime_error("no scaling");
    }
    bool setHistoryConnection(const std::string&, const std::string&) override { return false; }
    PropertyList properties(const std::string&) const override { return {}; }
    std::vector<TagSnapshotEntry> snapshot() const override { return {}; }
    std::vector<std::string> listFolders() const override { return {}; }
};

TEST_F(DeviceSideTest, FailedScalingPublishesBadQualityNotTheRawCount) {
    auto faulty = std::make_shared<FaultyScaling>();
    tm->registerProvider("FAULTY", faulty);
    // Both calls report a write. What reaches the provider is the old 42.0 marked Bad, with the
    // time of the new reading, so consumers see the tag go bad without seeing 4095 as a
    // measurement.
    EXPECT_TRUE(tm->ingestReading("[FAULTY]t", good(std::int32_t{4095}, 7)));
    EXPECT_TRUE(tm->applyDeviceValue("[faulty]t", good(std::int32_t{4095}, 8)));
    ASSERT_EQ(faulty->written.size(), 2u);
    for (const auto& s : faulty->written) {
        EXPECT_EQ(s.value, TagValue{42.0});
        EXPECT_EQ(s.quality, TagQuality::Bad);
    }
    EXPECT_EQ(faulty->written[1].timestamp, 8);
    // The outbound direction catches the exception and gives an empty result, so nothing is sent
    // to the device.
    EXPECT_FALSE(tm->toDeviceValue("[FAULTY]t", 1.0));
    // Incoming values for an unknown provider or a malformed path do throw, unlike toDeviceValue,
    // which returns empty for the same mistakes.
    EXPECT_THROW(tm->ingestReading("[NOPE]t", good(1.0)), std::invalid_argument);
    EXPECT_THROW(tm->applyDeviceValue("nope", good(1.0)), std::invalid_argument);
}

TEST_F(DeviceSideTest, ReplacingTheSafeStateTableDropsEntriesItNoLongerNames) {
    make("Out/Valve", 1.0);
    make("Out/Pump", 1.0);
    tm->setSafeState("[DEFAULT]Out/Valve", good(0.0));
    // The new table holds only the pump, under a lower-case provider name that must still match
    // the later request. The valve's entry is gone, so driving it leaves 1.0 in place.
    tm->replaceSafeStates({{"[default]Out/Pump", good(-5.0)}});
    tm->driveSafeStatesForTags({"[DEFAULT]Out/Valve", "[DEFAULT]Out/Pump"});
    EXPECT_EQ(tm->readTag("[DEFAULT]Out/Valve")->value, TagValue{1.0});
    EXPECT_EQ(tm->readTag("[DEFAULT]Out/Pump")->value, TagValue{-5.0});
}

TEST_F(DeviceSideTest, SafeStates) {
    tagtest::LogCapture log;
    make("Out/Valve", 1.0);
    make("Out/Valve2", 1.0);
    make("Out/Pump", 1.0);
    tm->setSafeState("[default]Out/Valve", good(0.0));
    tm->setSafeState("[DEFAULT]Out/Valve", good(-1.0));  // one entry, the later one
    tm->setSafeState("[DEFAULT]Out/Valve2", good(0.0));
    // An entry for an unknown provider is accepted here and fails only when it is driven.
    tm->setSafeState("[NOPE]x", good(0.0));

    tm->driveSafeStatesForTags({"[DEFAULT]Out/Pump"});
    EXPECT_EQ(log.count("Driving"), 0u);
    // Three paths are passed, but two spell the same valve and the pump has no entry. The message
    // therefore counts one output for three device tags.
    tm->driveSafeStatesForTags({"[default]Out/Valve", "[DEFAULT]Out/Pump", "[DEFAULT]Out/Valve"});
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "[TagManager] Driving 1 output tag(s) to declared safe-state for 3 device tag(s) "
                        "(FINDING-024/ADR-098). Ultimate fail-safe remains a PLC responsibility."),
              1u);
    const auto valve = tm->readTag("[DEFAULT]Out/Valve");
    EXPECT_EQ(valve->value, TagValue{-1.0});
    EXPECT_EQ(valve->quality, TagQuality::Bad);  // the device is gone: nothing confirms it
    EXPECT_EQ(tm->readTag("[DEFAULT]Out/Pump")->value, TagValue{1.0});

    log.clear();
    // The argument is matched as a plain text prefix with no stop at a slash. This route also
    // leaves the driven tag with Good quality, whereas driving by device tags marks it Bad.
    tm->driveSafeStatesUnder("[default]Out/Valve");  // also covers Valve2
    EXPECT_EQ(log.count("Driving 2 output tag(s) to declared safe-state for '[default]Out/Valve'"), 1u);
    EXPECT_EQ(tm->readTag("[DEFAULT]Out/Valve2")->quality, TagQuality::Good);

    log.clear();
    // An empty prefix matches the whole table: the two valves and the entry for the unknown
    // provider. That last write fails, and the error is logged without escaping to the caller.
    tm->driveSafeStatesUnder("");
    EXPECT_EQ(log.count("Driving 3 output tag(s) to declared safe-state (FINDING"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "[TagManager] Safe-state write to '[NOPE]x' failed: Unknown Provider: NOPE"),
              1u);
    tm->clearSafeStates();
    log.clear();
    tm->driveSafeStatesUnder("");
    EXPECT_EQ(log.count("Driving"), 0u);
}

TEST_F(DeviceSideTest, CommandWritesPublishWithoutStoring) {
    make("cmd", 1.0);
    tm->commandWriteTag("[DEFAULT]cmd", 5.0);
    // The event carries 5.0 and the commanded flag, while a read still gives 1.0 until some other
    // write stores a new value.
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().commanded);
    EXPECT_EQ(events.back().value, TagValue{5.0});
    EXPECT_EQ(tm->readTag("[DEFAULT]cmd")->value, TagValue{1.0});
    const auto n = events.size();
    // These four calls ignore a malformed path or unknown provider: no exception and no event.
    tm->commandWriteTag("bad", 1.0);
    tm->commandWriteTag("[NOPE]x", 1.0);
    tm->setQuality("bad", TagQuality::Bad);
    tm->noteTagRead("bad");
    EXPECT_EQ(events.size(), n);
}

}  // namespace
