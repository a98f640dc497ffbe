/*
 * Checks the general contract of TagManager: path parsing, registration, writes, properties,
 * permissions, tree changes and write rate limits. Each test gets a fresh manager, creates tags in
 * the DEFAULT provider, calls the public methods, and then compares stored samples, log lines or
 * calls received by a fake alarm evaluator. A theme throughout is how failures differ by call:
 * some throw, some return an empty or restrictive answer, and some do nothing. Another is
 * spelling, since provider names ignore case while the path after the bracket does not.
 */
#include "core/tags/TagManager.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TagTestSupport.h"
#include "core/tags/IAlarmEvaluator.h"

using namespace arvane::core;
using tagtest::good;

namespace {

// Stands in for the alarm side and records what the manager hands over. The manager is given a
// plain pointer to a local object that dies before the fixture's manager does, so tests detach it
// with nullptr before they end.
struct FakeAlarms final : IAlarmEvaluator {
    std::set<std::string> configured;
    // Pairs of path and number in order of arrival; the path is the one the manager passes, not
    // necessarily the one the writer used.
    std::vector<std::pair<std::string, double>> values;
    std::vector<std::string> disabled;
    bool hasAlarmConfig(const std::string& p) const override { return configured.count(p) != 0; }
    void setEvaluationEnabled(const std::string& p, bool flag) override {
        EXPECT_TRUE(flag);
        disabled.push_back(p);
    }
    void onTagValue(const std::string& p, double v) override { values.emplace_back(p, v); }
};

class TagManagerTest : public ::testing::Test {
protected:
    void SetUp() override { tm = tagtest::makeManager(dir); }
    void make(const std::string& path, TagValue v, bool persistent = false) {
        tm->registerTagInProvider("DEFAULT", path, good(std::move(v)), persistent, "");
    }
    tagtest::TempDir dir;
    std::unique_ptr<TagManager> tm;
};

TEST_F(TagManagerTest, PathParsingAndProviderCase) {
    tagtest::LogCapture log;
    make("Tank1/Level", 1.0);
    // The provider name matches in either case, so this write lands on the tag just created. The
    // later read of "tank1/level" finds nothing, because the inner path is case-sensitive.
    tm->writeTag("[default]Tank1/Level", good(2.0));
    EXPECT_EQ(tm->readTag("[DEFAULT]Tank1/Level")->value, TagValue{2.0});
    EXPECT_FALSE(tm->readTag("[DEFAULT]tank1/level"));

    // The rejected path is appended to the message, so the row for an empty path ends right after
    // the colon. A lone "[" passes the first check and fails on the closing bracket.
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"", "Invalid tag path - must start with [Provider]: "},
        {"Tank1/Level", "Invalid tag path - must start with [Provider]: Tank1/Level"},
        {"[DEFAULT", "Invalid tag path - missing closing bracket: [DEFAULT"},
        {"[", "Invalid tag path - missing closing bracket: ["},
    };
    for (const auto& c : cases) {
        try {
            tm->writeTag(c.path, good(1.0));
            // Reached only if the write did not throw, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << c.path;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Asking whether a malformed path exists answers no, where writing to it throws.
        EXPECT_FALSE(tm->tagExists(c.path));
    }
    EXPECT_GE(log.count(spdlog::level::err, "[TagManager] Invalid tag path (must start with '['): Tank1/Level"), 1u);
    try {
        // Empty brackets are well-formed, so parsing succeeds with an empty provider name and the
        // failure comes from the provider lookup.
        tm->writeTag("[]x", good(1.0));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown Provider: ");
    }
    // Reading from an unknown provider logs a warning and returns empty, while writing to one
    // throws.
    EXPECT_FALSE(tm->readTag("[NOPE]x"));
    EXPECT_EQ(log.count(spdlog::level::warn, "[TagManager] Read failed - Unknown Provider: NOPE"), 1u);
}

TEST_F(TagManagerTest, RegistrationCountsOnlyNewTags) {
    tagtest::LogCapture log;
    // The log line keeps the provider spelling the caller used, here in lower case.
    tm->createTag("default", "A/b", good(1.0));
    EXPECT_EQ(log.count(spdlog::level::info, "[TagManager] Created tag '[default]A/b'."), 1u);
    EXPECT_EQ(tm->countTags(), 1);
    // Registering an existing path again must not raise the count, whichever form the last
    // argument takes, or the total would drift from the number of real tags.
    tm->registerTagInProvider("DEFAULT", "A/b", good(1.0), false, "", 1);
    tm->registerTagInProvider("DEFAULT", "A/b", good(1.0), false, "", RegistrationMode::BindingChanged);
    EXPECT_EQ(tm->countTags(), 1);
    EXPECT_THROW(tm->registerTagInProvider("NOPE", "x", good(1.0), false, ""), std::invalid_argument);

    // Implements just the provider interface. That is enough to be registered and read, but
    // creating tags or folders in it fails with a runtime error, distinct from the invalid
    // argument raised for an unknown provider.
    struct Foreign final : ITagProvider {
        std::string getName() const override { return "X"; }
        bool loadPersisted() override { return true; }
        void markOffline() override {}
        bool isLoaded() const override { return true; }
        std::optional<TagSample> readTag(const std::string&) const override { return std::nullopt; }
        TagWriteResult writeTag(const std::string&, const TagSample&) override { return TagWriteResult::Stored; }
        void markAllBad() override {}
        void writeTagQuality(const std::string&, TagQuality) override {}
        void noteLiveRead(const std::string&) override {}
        std::optional<TimePoint> lastTagReadAt(const std::string&) const override { return std::nullopt; }
        void commandWriteTag(const std::string&, const TagSample&) override {}
        bool setProperty(const std::string&, const std::string&, const TagValue&) override { return false; }
        std::optional<TagValue> getProperty(const std::string&, const std::string&) const override { return {}; }
        bool removeProperty(const std::string&, const std::string&) override { return false; }
        bool applyPropertyChanges(const std::string&, const std::vector<PropertyChange>&) override { return false; }
        std::optional<ScalingConfig> scalingConfig(const std::string&) const override { return std::nullopt; }
        ScalingConfig scaleIncoming(const std::string&, TagSample&) override { return {}; }
        std::optional<UnscaledValue> unscaleForWrite(const std::string&, const TagValue&) const override {
            return std::nullopt;
        }
        bool setHistoryConnection(const std::string&, const std::string&) override { return false; }
        PropertyList properties(const std::string&) const override { return {}; }
        std::vector<TagSnapshotEntry> snapshot() const override { return {}; }
        std::vector<std::string> listFolders() const override { return {}; }
    };
    // The key is the name given here, folded to upper case. The provider's own getName(), which
    // returns "X", does not appear in the list of names.
    tm->registerProvider("foreign", std::make_shared<Foreign>());
    EXPECT_THROW(tm->registerTagInProvider("FOREIGN", "x", good(1.0), false, ""), std::runtime_error);
    EXPECT_THROW(tm->createFolder("foreign", "a"), std::runtime_error);
    tm->removeTag("[FOREIGN]x");  // silently nothing
    auto names = tm->providerNames();
    // Sorted first so the test does not depend on the order in which the manager lists its
    // providers.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DEFAULT", "FOREIGN"}));
}

TEST_F(TagManagerTest, UnregisteredWritesRaiseNoEvent) {
    int seen = 0;
    tm->subscribeToAll([&](const TagChangeEvent&) { ++seen; });
    // The write to an unknown tag does not throw; the missing event is the only sign visible here
    // that it had no effect.
    tm->writeTag("[DEFAULT]ghost", good(1.0));
    EXPECT_EQ(seen, 0);
    make("real", 1.0);
    tm->writeTag("[default]real", good(2.0));
    EXPECT_EQ(seen, 1);
}

TEST_F(TagManagerTest, NonFiniteValuesAreStoredBadAndWarnedOncePerPath) {
    tagtest::LogCapture log;
    FakeAlarms alarms;
    // Both tags are configured for alarms, so an empty list of values later proves that the
    // non-finite guard held them back, not a missing configuration.
    alarms.configured = {"[DEFAULT]f", "[DEFAULT]d"};
    tm->setAlarmManager(&alarms);
    make("f", 0.0f);
    make("d", 0.0);
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // Two NaN writes in a row give one warning. A finite write then re-arms the path, so the next
    // NaN warns again and brings the count to two.
    tm->writeTag("[DEFAULT]f", good(nan));
    tm->writeTag("[DEFAULT]f", good(nan));
    EXPECT_EQ(tm->readTag("[DEFAULT]f")->quality, TagQuality::Bad);
    EXPECT_TRUE(alarms.values.empty());
    EXPECT_EQ(log.count(spdlog::level::warn, "'[DEFAULT]f' received NaN or Infinity"), 1u);
    tm->writeTag("[DEFAULT]f", good(1.5f));
    tm->writeTag("[DEFAULT]f", good(nan));
    EXPECT_EQ(log.count(spdlog::level::warn, "'[DEFAULT]f' received NaN or Infinity"), 2u);
    // The warning set is keyed by the path as written, so the lower-case spelling takes a second
    // slot for the same tag.
    tm->writeTag("[default]f", good(nan));  // another spelling is another entry
    EXPECT_EQ(tm->nonFiniteWarningCount(), 2u);

    const TagSample inf = good(std::numeric_limits<double>::infinity());
    tm->writeTag("[DEFAULT]d", inf);
    EXPECT_EQ(inf.quality, TagQuality::Good);  // the caller's sample is untouched
    EXPECT_EQ(tm->readTag("[DEFAULT]d")->quality, TagQuality::Bad);
    // Good is refused while the stored value is infinite, and the tag stays Bad. Uncertain is
    // accepted, because it does not claim that the value is usable.
    tm->setQuality("[DEFAULT]d", TagQuality::Good);
    EXPECT_EQ(tm->readTag("[DEFAULT]d")->quality, TagQuality::Bad);
    tm->setQuality("[DEFAULT]d", TagQuality::Uncertain);
    EXPECT_EQ(tm->readTag("[DEFAULT]d")->quality, TagQuality::Uncertain);
    tm->setAlarmManager(nullptr);
}

TEST_F(TagManagerTest, WarningSetIsBoundedAndRecovers) {
    tagtest::LogCapture log;
    make("x", 0.0);
    // The set must have a limit, since callers can name endless paths, including ones with no tag
    // behind them.
    for (int i = 0; i < 4096; ++i) tm->writeTag("[DEFAULT]x?" + std::to_string(i), good(std::nan("")));
    // Writes to unknown tags still go through the guard: 4096 distinct paths fill the set.
    EXPECT_EQ(tm->nonFiniteWarningCount(), 4096u);
    log.clear();
    // With the set full, the path cannot be remembered, so one general notice replaces the
    // per-path warning and is not repeated for the second write. The sample is still stored as
    // Bad; only the logging is limited.
    tm->writeTag("[DEFAULT]x", good(std::nan("")));
    tm->writeTag("[DEFAULT]x", good(std::nan("")));
    EXPECT_EQ(log.count("further non-finite warnings suppressed"), 1u);
    EXPECT_EQ(log.count("'[DEFAULT]x' received NaN"), 0u);
    EXPECT_EQ(tm->readTag("[DEFAULT]x")->quality, TagQuality::Bad);
    // Freeing one slot takes the count to 4095, and the next NaN on "x" can be remembered and gets
    // its own warning again.
    tm->writeTag("[DEFAULT]x?7", good(1.0));  // a finite write frees a slot
    EXPECT_EQ(tm->nonFiniteWarningCount(), 4095u);
    tm->writeTag("[DEFAULT]x", good(std::nan("")));
    EXPECT_EQ(log.count("'[DEFAULT]x' received NaN"), 1u);
}

TEST_F(TagManagerTest, AlarmHandOff) {
    FakeAlarms alarms;
    // Of the six writes below, two reach the evaluator: true arrives as 1.0, and the Uncertain
    // integer 7 as 7.0. The Bad sample, the text value, the tag with evaluation switched off and
    // the tag without a configuration are all held back.
    alarms.configured = {"[DEFAULT]n", "[DEFAULT]off"};
    tm->setAlarmManager(&alarms);
    make("n", 0.0);
    make("s", std::string());
    make("off", 0.0);
    make("noconfig", 0.0);
    tm->setTagProperty("[DEFAULT]off", "AlarmEvalEnabled", false);
    // Written with a lower-case provider but delivered as "[DEFAULT]n", so the evaluator can look
    // up its configuration under one spelling.
    tm->writeTag("[default]n", good(true));
    tm->writeTag("[DEFAULT]n", TagSample{std::int64_t{7}, TagQuality::Uncertain, 0});
    tm->writeTag("[DEFAULT]n", TagSample{3.0, TagQuality::Bad, 0});
    tm->writeTag("[DEFAULT]s", good(std::string("x")));
    tm->writeTag("[DEFAULT]off", good(5.0));
    tm->writeTag("[DEFAULT]noconfig", good(5.0));
    ASSERT_EQ(alarms.values.size(), 2u);
    EXPECT_EQ(alarms.values[0], (std::pair<std::string, double>{"[DEFAULT]n", 1.0}));
    EXPECT_EQ(alarms.values[1].second, 7.0);
    EXPECT_EQ(alarms.disabled, std::vector<std::string>{"[DEFAULT]off"});
    EXPECT_FALSE(tm->isAlarmEvalEnabled("[DEFAULT]off"));
    EXPECT_TRUE(tm->isAlarmEvalEnabled("[DEFAULT]n"));
    // When the flag cannot be looked up the answer is true, so a wrong path does not silently
    // switch alarms off.
    EXPECT_TRUE(tm->isAlarmEvalEnabled("[NOPE]n"));
    EXPECT_TRUE(tm->isAlarmEvalEnabled("bad path"));
    tm->setAlarmManager(nullptr);
}

TEST_F(TagManagerTest, PropertiesComputedMembersAndCanonicalNames) {
    tagtest::LogCapture log;
    make("Area1/Pump3", 4.0);
    make("Pump3", 1.0);
    tm->setQuality("[DEFAULT]Area1/Pump3", TagQuality::Stale);
    tm->writeTag("[DEFAULT]Pump3", good(2.0, 1'234'567'890'123));
    // Value, Quality, Timestamp and Name are worked out from the tag itself, and their names match
    // in any case.
    EXPECT_EQ(tm->getTagProperty("[DEFAULT]Area1/Pump3", "VALUE"), TagValue{4.0});
    EXPECT_EQ(tm->getTagProperty("[DEFAULT]Area1/Pump3", "quality"), TagValue{std::string("Stale")});
    // Sample times are in nanoseconds and the property is in milliseconds: 1'234'567'890'123 /
    // 1'000'000 is 1'234'567, with the rest cut off.
    EXPECT_EQ(tm->getTagProperty("[DEFAULT]Pump3", "Timestamp"), TagValue{std::int64_t{1'234'567}});
    // Name is the part after the last slash, or the whole inner path when there is none.
    EXPECT_EQ(tm->getTagProperty("[DEFAULT]Area1/Pump3", "Name"), TagValue{std::string("Pump3")});
    EXPECT_EQ(tm->getTagProperty("[DEFAULT]Pump3", "Name"), TagValue{std::string("Pump3")});
    // The computed Name throws on a malformed path, whereas a stored property such as EngUnit
    // simply comes back empty.
    EXPECT_THROW(tm->getTagProperty("Pump3", "Name"), std::invalid_argument);
    EXPECT_FALSE(tm->getTagProperty("Pump3", "EngUnit"));

    // Member names are stored canonically, so every later check finds them.
    EXPECT_TRUE(tm->setTagProperty("[DEFAULT]Pump3", "engunit", std::string("bar")));
    EXPECT_TRUE(tm->setTagProperty("[DEFAULT]Pump3", "Area", std::string("North")));
    const auto props = tm->getTagProperties("[DEFAULT]Pump3");
    EXPECT_NE(std::find(props.begin(), props.end(), std::pair<std::string, TagValue>{"EngUnit", std::string("bar")}),
              props.end());
    // EngUnit is a built-in member however it was typed, so it does not count as custom. Custom
    // names such as Area keep their exact case, and "area" is a different name.
    EXPECT_FALSE(tm->hasCustomProperty("[DEFAULT]Pump3", "EngUnit"));
    EXPECT_TRUE(tm->hasCustomProperty("[DEFAULT]Pump3", "Area"));
    EXPECT_FALSE(tm->hasCustomProperty("[DEFAULT]Pump3", "area"));
    EXPECT_FALSE(tm->setTagProperty("[DEFAULT]ghost", "EngUnit", std::string("x")));
    EXPECT_TRUE(tm->removeTagProperty("[DEFAULT]Pump3", "ENGUNIT"));
    EXPECT_FALSE(tm->getTagProperty("[DEFAULT]Pump3", "EngUnit"));

    // The bad mode is still stored and the call returns true; the warning is the only signal that
    // the deadband is not working.
    EXPECT_TRUE(tm->setTagProperty("[DEFAULT]Pump3", "DeadbandMode", std::string("Sometimes")));
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "[TagManager] Tag '[DEFAULT]Pump3': DeadbandMode must be Absolute, Percent or Off — its "
                        "deadband is off until the tag's configuration is fixed."),
              1u);
    // The changes go in as one batch, so the scaling is judged once on the final state and gives
    // one warning. An empty optional removes the property.
    EXPECT_TRUE(tm->applyPropertyChanges("[DEFAULT]Pump3", {{"scalemode", std::string("Linear")},
                                                            {"RawLow", 5.0},
                                                            {"RawHigh", 5.0},
                                                            {"DeadbandMode", std::nullopt}}));
    EXPECT_EQ(log.count(spdlog::level::warn, "readings pass through unscaled"), 1u);
    // RawLow equals RawHigh, so the linear formula would divide by 5 - 5 = 0. The configuration
    // carries an error code, and readings pass through unchanged.
    EXPECT_EQ(tm->scalingFor("[DEFAULT]Pump3")->errorCode, RawRangeEmpty);
    EXPECT_FALSE(tm->scalingFor("[DEFAULT]ghost"));
}

// The whole-tag read takes the sample and the properties in one look-up;
// they must be what the two separate reads give.
TEST_F(TagManagerTest, ASampleWithItsPropertiesIsWhatTheTwoReadsGive) {
    make("Area1/Pump3", 4.0);
    ASSERT_TRUE(tm->setTagProperty("[DEFAULT]Area1/Pump3", "Area", std::string("North")));
    // Runs with both provider spellings, so the combined read must resolve the name just as the
    // single reads do.
    for (const std::string path : {"[DEFAULT]Area1/Pump3", "[default]Area1/Pump3"}) {
        const auto both = tm->readTagWithProperties(path);
        const auto sample = tm->readTag(path);
        // Stops the test if either result is empty, since the lines below dereference both.
        ASSERT_TRUE(both && sample) << path;
        EXPECT_EQ(both->sample.value, sample->value) << path;
        EXPECT_EQ(both->sample.quality, sample->quality) << path;
        EXPECT_EQ(both->sample.timestamp, sample->timestamp) << path;
        EXPECT_EQ(both->properties, tm->getTagProperties(path)) << path;
    }
    // A missing tag and an unknown provider give an empty result, but a malformed path throws.
    EXPECT_FALSE(tm->readTagWithProperties("[DEFAULT]Area1/Ghost"));
    EXPECT_FALSE(tm->readTagWithProperties("[ELSEWHERE]Area1/Pump3"));
    EXPECT_THROW(tm->readTagWithProperties("Area1/Pump3"), std::invalid_argument);
}

TEST_F(TagManagerTest, SecurityFlagsFailClosed) {
    make("t", 1.0);
    const std::string t = "[DEFAULT]t";
    // Each row sets one flag on a tag that has no others. A value of the wrong type takes the
    // restrictive meaning: the text "false" makes a tag read-only, and neither the text "true" nor
    // the integer 1 makes it writable.
    struct Case {
        const char* name;
        TagValue value;
        WriteBlock block;
    } cases[] = {
        {"ReadOnly", true, WriteBlock::ReadOnly},
        {"ReadOnly", false, WriteBlock::None},
        {"ReadOnly", std::string("false"), WriteBlock::ReadOnly},  // not a bool: restrictive
        {"CanWrite", false, WriteBlock::CannotWrite},
        {"CanWrite", std::string("true"), WriteBlock::CannotWrite},
        {"CanWrite", std::int32_t{1}, WriteBlock::CannotWrite},
        {"Enabled", false, WriteBlock::Disabled},
        {"Enabled", 1.0, WriteBlock::Disabled},
        {"Enabled", true, WriteBlock::None},
    };
    for (const auto& c : cases) {
        // Clears all three flags before each row. Without this, a leftover ReadOnly from an
        // earlier row would hide the result for CanWrite or Enabled.
        ASSERT_TRUE(tm->applyPropertyChanges(t, {{"ReadOnly", std::nullopt}, {"CanWrite", std::nullopt},
                                                 {"Enabled", std::nullopt}}));
        ASSERT_TRUE(tm->setTagProperty(t, c.name, c.value));
        // The variant index in the message tells which type of value failed.
        EXPECT_EQ(tm->writePermissions(t), c.block) << c.name << " " << c.value.index();
    }
    // With two reasons to block, ReadOnly is reported ahead of Disabled. Both flags stay set for
    // the combined check further down.
    tm->setTagProperty(t, "ReadOnly", true);
    tm->setTagProperty(t, "Enabled", false);
    EXPECT_EQ(tm->writePermissions(t), WriteBlock::ReadOnly);
    EXPECT_EQ(tm->writePermissions("no brackets"), WriteBlock::ReadOnly);  // cannot be read: closed

    EXPECT_FALSE(tm->requiresSignature(t));
    // The text "no" is not a bool and so counts as required; integer 0 does the same for the
    // witness flag. Only a real false, or no flag at all, lifts the requirement.
    tm->setTagProperty(t, "requiressignature", std::string("no"));
    EXPECT_TRUE(tm->requiresSignature(t));
    tm->setTagProperty(t, "RequiresSignature", false);
    EXPECT_FALSE(tm->requiresSignature(t));
    tm->setTagProperty(t, "RequireWitness", std::int32_t{0});
    EXPECT_TRUE(tm->requiresWitness(t));
    EXPECT_TRUE(tm->requiresSignature("no brackets"));
    // A well-formed path to a missing tag needs no signature, unlike a path that cannot be parsed.
    EXPECT_FALSE(tm->requiresSignature("[DEFAULT]ghost"));

    // A write reads the flags and the range in one look-up; it must agree
    // with the checks one by one.
    tm->setTagProperty(t, "englow", 2.0);
    // A limit of the wrong type is handed back as it was stored, so whoever checks the range has
    // to deal with text here.
    tm->setTagProperty(t, "EngHigh", std::string("ten"));
    tm->setTagProperty(t, "RequiresSignature", true);
    const auto checks = tm->writeChecks(t);
    EXPECT_EQ(checks.block, WriteBlock::ReadOnly);
    EXPECT_TRUE(checks.requiresSignature);
    EXPECT_EQ(checks.engLow, TagValue{2.0});
    EXPECT_EQ(checks.engHigh, TagValue{std::string("ten")});
    // An unknown tag gives no block and no limits, so this result alone does not prove that the
    // tag exists.
    const auto ghost = tm->writeChecks("[DEFAULT]ghost");
    EXPECT_EQ(ghost.block, WriteBlock::None);
    EXPECT_FALSE(ghost.engLow || ghost.engHigh || ghost.requiresSignature);
}

TEST_F(TagManagerTest, TreeOperationsAndCounts) {
    tagtest::LogCapture log;
    // The missing parent folders are created too, so one call gives three entries. The log line
    // shows the provider in upper case although it was passed in lower case.
    tm->createFolder("default", "A/B/C");
    EXPECT_EQ(log.count(spdlog::level::info, "[TagManager] Created folder '[DEFAULT]A/B/C'."), 1u);
    auto folders = tm->listFolders();
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"[DEFAULT]A", "[DEFAULT]A/B", "[DEFAULT]A/B/C"}));
    // Creating a folder that already exists is not an error.
    EXPECT_NO_THROW(tm->createFolder("DEFAULT", "A/B/C"));
    try {
        tm->createFolder("nope", "x");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "createFolder: unknown provider: NOPE");
    }

    // "Area1" is both a tag and the parent of others, and "Area10" shares its first letters
    // without being inside it.
    for (const char* p : {"Area1", "Area1/a", "Area1/b", "Area1/X/c", "Area10/d"}) make(p, 0.0);
    EXPECT_EQ(tm->countTags(), 5);
    // Removing a tag that is not there does nothing, and the count must not drop for it.
    tm->removeTag("[DEFAULT]nothing");
    EXPECT_EQ(tm->countTags(), 5);
    EXPECT_THROW(tm->removeTag("nothing"), std::invalid_argument);
    tm->removeFolderCascade("[DEFAULT]Area1");
    EXPECT_EQ(tm->countTags(), 1);
    EXPECT_EQ(log.count(spdlog::level::debug, "[TagManager] Cascade-removed 3 tags under '[DEFAULT]Area1'."), 1u);
    // The cascade respects the slash boundary, so Area10/d stays although its path begins with the
    // same text as Area1.
    EXPECT_TRUE(tm->tagExists("[DEFAULT]Area10/d"));

    // The rows also fix the order of the checks. The first has a missing source and a different
    // provider, yet reports the empty new path. The third passes the same-provider check because
    // case is ignored, and only then fails on the unknown provider. The last renames a tag onto
    // itself, which counts as a target already taken.
    struct Rename {
        std::string from, to, error;
    } renames[] = {
        {"[DEFAULT]ghost", "[OTHER]", "renameTag: new path is empty"},
        {"[DEFAULT]Area10/d", "[OTHER]x", "renameTag: cannot move a tag between providers"},
        {"[NOPE]a", "[nope]b", "renameTag: unknown provider: NOPE"},
        {"[DEFAULT]Area10/d", "[default]Area10/d", "renameTag: source tag does not exist or target path is already taken"},
    };
    for (const auto& r : renames) {
        try {
            tm->renameTag(r.from, r.to);
            ADD_FAILURE() << r.from;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), r.error);
        }
    }
    // A rename moves the tag without creating one, so the count stays at 1.
    tm->renameTag("[DEFAULT]Area10/d", "[default]Area10/e");
    EXPECT_EQ(log.count(spdlog::level::info, "Renamed tag '[DEFAULT]Area10/d' -> '[default]Area10/e'."), 1u);
    EXPECT_EQ(tm->countTags(), 1);

    for (int i = 0; i < 5; ++i) make("F/t" + std::to_string(i), 0.0);
    // The return value is the number of tags moved, not folders.
    EXPECT_EQ(tm->renameFolder("[DEFAULT]F", "[DEFAULT]G"), 5);
    EXPECT_EQ(log.count(spdlog::level::info, "Renamed folder '[DEFAULT]F' -> '[DEFAULT]G' (5 tag(s) moved)."), 1u);
    tm->createFolder("DEFAULT", "Empty");
    // An empty folder can be renamed and reports 0, so zero is not a sign of failure; a missing
    // folder throws instead.
    EXPECT_EQ(tm->renameFolder("[DEFAULT]Empty", "[DEFAULT]Full"), 0);
    EXPECT_THROW(tm->renameFolder("[DEFAULT]Missing", "[DEFAULT]X"), std::invalid_argument);
    // Five tags moved to G plus the renamed Area10/e make six. Snapshot paths carry the provider
    // prefix.
    EXPECT_EQ(tm->snapshotTags().size(), 6u);
    EXPECT_EQ(tm->snapshotTags()[0].path.rfind("[DEFAULT]", 0), 0u);
}

TEST_F(TagManagerTest, WriteRateLimits) {
    const std::string t = "[DEFAULT]t";
    EXPECT_TRUE(tm->allowWrite(t));  // no cap
    // A cap of 2 allows two writes at once. The lower-case spelling uses the second one, so
    // changing case does not win a caller extra writes.
    tm->configureWriteRateLimit(2);
    EXPECT_TRUE(tm->allowWrite(t));
    EXPECT_TRUE(tm->allowWrite("[default]t"));  // same bucket
    EXPECT_FALSE(tm->allowWrite(t));
    EXPECT_TRUE(tm->allowWrite("[DEFAULT]T"));  // inner path case matters
    // An override of 0 means no limit for this tag, not that all its writes are blocked.
    tm->setWriteRateLimit("[default]free", 0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(tm->allowWrite("[DEFAULT]free"));
    // A replaced table forgets the caps it no longer names and normalises keys.
    tm->replaceWriteRateLimits({{"[default]capped", 1}});
    EXPECT_TRUE(tm->allowWrite("[DEFAULT]capped"));
    EXPECT_FALSE(tm->allowWrite("[DEFAULT]capped"));
    EXPECT_TRUE(tm->allowWrite("[DEFAULT]free"));
    EXPECT_TRUE(tm->allowWrite("[DEFAULT]free"));
    EXPECT_FALSE(tm->allowWrite("[DEFAULT]free"));  // back on the default cap of 2

    // Used directly because tryAcquire takes the time as an argument, in nanoseconds, so refills
    // can be tested without waiting.
    WriteRateLimiter limiter;
    limiter.setDefault(2);
    const std::int64_t s = 1'000'000'000;
    EXPECT_TRUE(limiter.tryAcquire("k", 10 * s));
    EXPECT_TRUE(limiter.tryAcquire("k", 10 * s));
    EXPECT_FALSE(limiter.tryAcquire("k", 10 * s));
    // Half a second at 2 writes per second earns back 0.5 * 2 = 1 write, so one passes and the
    // next is refused.
    EXPECT_TRUE(limiter.tryAcquire("k", 10 * s + s / 2));
    EXPECT_FALSE(limiter.tryAcquire("k", 10 * s + s / 2));
    limiter.setOverride("k", 5);
    int admitted = 0;
    // Nearly 90 idle seconds at 5 per second would earn over 400 writes, but the bucket holds no
    // more than the cap, so five of the ten attempts pass.
    for (int i = 0; i < 10; ++i) admitted += limiter.tryAcquire("k", 100 * s);
    EXPECT_EQ(admitted, 5);
    limiter.clearOverrides();
    // Clearing the override does not refill the bucket. It was emptied at this same instant, so
    // the write is refused.
    EXPECT_FALSE(limiter.tryAcquire("k", 100 * s));  // back on the default, same bucket

    // A cap below one write per second still lets one write through, then one per 1/cap seconds.
    WriteRateLimiter slow;
    // The bucket has to hold at least one write, or a cap of 0.5 could not admit any. After the
    // first, one second earns only 0.5 and is refused; the refusal does not lose that half, so at
    // two seconds a full write is available again.
    slow.setDefault(0.5);
    EXPECT_TRUE(slow.tryAcquire("k", 0));
    EXPECT_FALSE(slow.tryAcquire("k", s));
    EXPECT_TRUE(slow.tryAcquire("k", 2 * s));
    EXPECT_FALSE(slow.tryAcquire("k", 3 * s));
}

}  // namespace
