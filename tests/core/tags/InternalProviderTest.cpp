/*
 * Drives one InternalProvider against a real database file in a temporary folder and checks three
 * outputs after each call: the live sample, the recorded listener calls and the stored row. The
 * fixture registers both listeners before a test body runs, so calls accumulate in shared vectors
 * from the first registration on. Tests therefore clear the route vector or remember its size
 * before the step they measure. A tag has to be registered before writes, loads or migration reach
 * it, and the persistence flag given there decides whether its values go to the database.
 */
#include "core/tags/InternalProvider.h"

#include <gtest/gtest.h>

#include "TagTestSupport.h"
#include "core/tags/MemoryTagStore.h"

using namespace arvane::core;
using tagtest::good;

namespace {

// Each test gets a fresh fixture, so no tag, event or row carries over from one test to the next.
class InternalProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name is given in mixed case on purpose: events and routes are expected to come back
        // with the upper-case form PLANT.
        provider = std::make_unique<InternalProvider>("Plant", dir.file("p.db"));
        // Both listeners append to fixture members through the captured this, so the vectors show
        // the order of calls as well as their content.
        provider->setChangeListener([this](const TagChangeEvent& e) { events.push_back(e); });
        provider->setHistoryRoutingListener([this](const HistoryRoutingChange& c) { routes.push_back(c); });
    }
    // Declared before the provider because members are destroyed in reverse order: the provider
    // lets go of its database before the folder object is destroyed.
    tagtest::TempDir dir;
    std::unique_ptr<InternalProvider> provider;
    std::vector<TagChangeEvent> events;
    std::vector<HistoryRoutingChange> routes;
};

// Follows one tag through a plain write, a quality-only change and a command, which differ in what
// they store and which flags their event carries.
TEST_F(InternalProviderTest, EventsCarryCanonicalPathsAndFlags) {
    provider->registerTag("Line1/Speed", good(1.0), false, "hist");
    EXPECT_TRUE(events.empty());  // registration raises no event
    provider->writeTag("Line1/Speed", good(2.0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fullPath, "[PLANT]Line1/Speed");
    EXPECT_EQ(events[0].provider, "PLANT");
    EXPECT_EQ(events[0].path, "Line1/Speed");
    EXPECT_EQ(events[0].historyConnection, "hist");
    EXPECT_FALSE(events[0].qualityOnly || events[0].commanded);

    // HistoryEnabled only hides the route when it is the bool false.
    for (const auto& [flag, expected] : std::vector<std::pair<TagValue, std::string>>{
             {false, ""}, {std::string("false"), "hist"}, {true, "hist"}}) {
        // The flag is read at each write, so one tag can switch back and forth: false gives an
        // empty connection, the text "false" still gives "hist", and true gives "hist".
        provider->setProperty("Line1/Speed", "HistoryEnabled", flag);
        provider->writeTag("Line1/Speed", good(3.0));
        EXPECT_EQ(events.back().historyConnection, expected);
    }

    // Kept as the reference point: the next call must leave this timestamp alone, and the later
    // change to Stale must move it.
    const auto before = provider->readTag("Line1/Speed");
    provider->writeTagQuality("Line1/Speed", TagQuality::Good);  // same quality: nothing
    EXPECT_EQ(provider->readTag("Line1/Speed")->timestamp, before->timestamp);
    const auto n = events.size();
    provider->writeTagQuality("Line1/Speed", TagQuality::Stale);
    ASSERT_EQ(events.size(), n + 1);
    EXPECT_TRUE(events.back().qualityOnly);
    // A quality change repeats the stored value, here the 3.0 left by the last write of the loop
    // above.
    EXPECT_EQ(events.back().value, TagValue{3.0});
    EXPECT_NE(provider->readTag("Line1/Speed")->timestamp, before->timestamp);

    // A command is announced but not stored: the event carries 9.0 while a read still returns 3.0.
    provider->commandWriteTag("Line1/Speed", good(9.0));
    EXPECT_TRUE(events.back().commanded);
    EXPECT_EQ(events.back().value, TagValue{9.0});
    EXPECT_EQ(provider->readTag("Line1/Speed")->value, TagValue{3.0});
}

// Each call on an unregistered path has to return quietly, without creating the tag or raising an
// event. Only the log tells the cases apart: a plain write warns, while quality and command writes
// log at debug level.
TEST_F(InternalProviderTest, UnknownPathsRaiseNothing) {
    tagtest::LogCapture log;
    provider->writeTag("ghost", good(1.0));
    provider->writeTagQuality("ghost", TagQuality::Bad);
    provider->commandWriteTag("ghost", good(1.0));
    provider->noteLiveRead("ghost");
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(provider->readTag("ghost"));
    EXPECT_FALSE(provider->lastTagReadAt("ghost"));
    EXPECT_EQ(log.count(spdlog::level::warn, "[TagStore] Attempted to write to non-existent tag: ghost"), 1u);
    EXPECT_EQ(log.count(spdlog::level::debug, "writeTagQuality on unknown tag 'ghost' — ignored."), 1u);
    EXPECT_EQ(log.count(spdlog::level::debug, "commandWriteTag on unknown tag 'ghost' — ignored."), 1u);
    // Scaling an unknown path leaves the sample as it was, type included, and returns a default
    // configuration whose raw span is 1.0. The reverse direction returns an empty result instead.
    TagSample s = good(std::int32_t{5});
    const auto cfg = provider->scaleIncoming("ghost", s);
    EXPECT_EQ(s.value, TagValue{std::int32_t{5}});
    EXPECT_EQ(cfg.rawSpan, 1.0);
    EXPECT_FALSE(provider->unscaleForWrite("ghost", 1.0));
}

// The return value says whether the tag is new, so it is true once and false for the repeat. The
// mode then decides whether the live value survives or the configured one replaces it.
TEST_F(InternalProviderTest, ReRegistrationModes) {
    tagtest::LogCapture log;
    EXPECT_TRUE(provider->registerTag("t", good(1.0, 10), true, "h1"));
    provider->writeTag("t", good(2.0, 20));
    // KeepLive drops the offered 5.0 and keeps the written 2.0, which is why reloading a
    // configuration does not reset running values.
    EXPECT_FALSE(provider->registerTag("t", good(5.0, 30), false, "h1", RegistrationMode::KeepLive));
    EXPECT_EQ(provider->readTag("t")->value, TagValue{2.0});
    EXPECT_EQ(log.count(spdlog::level::info, "'t' re-registered while already live"), 1u);
    EXPECT_EQ(provider->persistentPathsCopy().count("t"), 1u);  // false never removes persistence

    provider->registerTag("t", good(6.0, 40), false, "h1", RegistrationMode::ApplyConfiguredValue);
    EXPECT_EQ(provider->readTag("t")->value, TagValue{6.0});
    // A changed binding makes the old reading meaningless for the new source, so the offered
    // sample replaces it whole, including its Uncertain quality.
    provider->registerTag("t", TagSample{7.0, TagQuality::Uncertain, 50}, false, "h1", RegistrationMode::BindingChanged);
    EXPECT_EQ(provider->readTag("t")->quality, TagQuality::Uncertain);
    EXPECT_EQ(log.count(spdlog::level::info, "changed device/address binding"), 1u);
    // The live value is a double and the offered one a 32-bit integer. A type change overrides
    // KeepLive, so the configured 1 wins over the live 7.0.
    provider->registerTag("t", good(std::int32_t{1}), false, "h1", RegistrationMode::KeepLive);
    EXPECT_EQ(provider->readTag("t")->value, TagValue{std::int32_t{1}});
    EXPECT_EQ(log.count(spdlog::level::warn, "re-registered with a changed data type"), 1u);

    routes.clear();
    // The same connection name again is not a routing change, so no listener call is expected.
    // Only the move from h1 to h2 below reports one.
    provider->registerTag("t", good(std::int32_t{1}), false, "h1");
    EXPECT_TRUE(routes.empty());
    provider->registerTag("t", good(std::int32_t{1}), false, "h2");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].fullPath, "[PLANT]t");
    EXPECT_EQ(routes[0].historyConnection, "h2");
    EXPECT_TRUE(routes[0].routeOpened);
}

// Routing changes are reported for tags that have a history connection. Tag a has one and tag b
// does not, so the same calls give different listener traffic.
TEST_F(InternalProviderTest, RoutingIntervalsRemovalAndReplay) {
    provider->registerTag("a", good(1.0), false, "h");
    provider->registerTag("b", good(1.0), false, "");
    routes.clear();
    // The call succeeds because the tag exists, yet nothing is reported: b has no route whose
    // interval could change.
    EXPECT_TRUE(provider->setHistoryMaxInterval("b", -5));
    EXPECT_TRUE(routes.empty());
    EXPECT_TRUE(provider->setHistoryMaxInterval("a", 60));
    EXPECT_EQ(routes.back().maxIntervalSec, 60);
    // An interval change on an open route is not an opening, so a receiver can tell the two apart
    // by this flag.
    EXPECT_FALSE(routes.back().routeOpened);
    EXPECT_TRUE(provider->setHistoryMaxInterval("a", 0));
    EXPECT_EQ(routes.back().maxIntervalSec, 0);
    EXPECT_FALSE(provider->setHistoryMaxInterval("ghost", 1));

    routes.clear();
    // Replay announces the current routes again as opened, for a listener that was attached late.
    // With a routed and b not, exactly one call is due.
    provider->replayHistoryRouting();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_TRUE(routes[0].routeOpened);

    routes.clear();
    EXPECT_TRUE(provider->removeTag("a"));
    ASSERT_EQ(routes.size(), 1u);
    // Removal closes the route: the connection name is empty and current is false. The second
    // removal then fails because the tag is gone.
    EXPECT_EQ(routes[0].historyConnection, "");
    EXPECT_FALSE(routes[0].current);
    EXPECT_FALSE(provider->removeTag("a"));
    EXPECT_FALSE(provider->setHistoryConnection("a", "x"));
    // A tag registered without history can be given a connection later, and its history sample
    // carries the new name at once.
    EXPECT_TRUE(provider->setHistoryConnection("b", "x"));
    EXPECT_EQ(provider->historySample("b")->historyConnection, "x");
}

// Plain writes of a persistent tag reach the database. Quality changes and commands do not, so the
// row keeps 2.5 with Good quality although the live tag is Stale and a command asked for 99.0.
TEST_F(InternalProviderTest, PersistenceFollowsPlainWritesOfPersistentTagsOnly) {
    provider->registerTag("mem", good(1.0), true, "");
    provider->registerTag("plain", good(1.0), false, "");
    provider->writeTag("mem", good(2.5));
    provider->writeTag("plain", good(3.5));
    provider->writeTagQuality("mem", TagQuality::Stale);
    provider->commandWriteTag("mem", good(99.0));
    auto& store = provider->persistenceStore();
    ASSERT_TRUE(store.loadOne("mem"));
    EXPECT_EQ(store.loadOne("mem")->value, TagValue{2.5});
    EXPECT_EQ(store.loadOne("mem")->quality, TagQuality::Good);
    EXPECT_FALSE(store.loadOne("plain"));

    // Without a listener values are still stored and persisted.
    provider->setChangeListener({});
    provider->writeTag("mem", good(4.0));
    EXPECT_EQ(store.loadOne("mem")->value, TagValue{4.0});
}

// Seeds a database through a store of its own, then opens a provider on the same file. The inner
// scope closes the seeding store first.
TEST_F(InternalProviderTest, LoadPersistedAppliesOnlyPersistentRows) {
    {
        PersistenceStore seed(dir.file("seed.db"));
        // The timestamp is a whole number of seconds, 7 s in nanoseconds, because rows keep second
        // resolution. A fraction would be lost and the exact comparison below would fail.
        seed.persistTag("mem", TagSample{42.0, TagQuality::Good, 7'000'000'000});
        seed.persistTag("wasMemory", TagSample{13.0, TagQuality::Good, 7'000'000'000});
        seed.persistTag("unregistered", TagSample{1.0, TagQuality::Good, 0});
        seed.addFolder("Area1");
    }
    InternalProvider p("P", dir.file("seed.db"));
    // Registration comes before loading, since a row is applied to a tag that already exists and
    // is persistent. The row for wasMemory is ignored because the tag is now registered without
    // persistence, and the unregistered row creates no tag.
    p.registerTag("mem", good(0.0), true, "");
    p.registerTag("wasMemory", good(0.0), false, "");
    EXPECT_FALSE(p.isLoaded());
    EXPECT_TRUE(p.loadPersisted());
    EXPECT_TRUE(p.isLoaded());
    EXPECT_EQ(p.readTag("mem")->value, TagValue{42.0});
    EXPECT_EQ(p.readTag("mem")->timestamp, 7'000'000'000);
    EXPECT_EQ(p.readTag("wasMemory")->value, TagValue{0.0});
    EXPECT_FALSE(p.readTag("unregistered"));
    EXPECT_FALSE(p.lastTagReadAt("mem"));  // a restore is not a live reading
    EXPECT_EQ(p.listFolders(), std::vector<std::string>{"Area1"});

    std::vector<TagChangeEvent> seen;
    p.setChangeListener([&](const TagChangeEvent& e) { seen.push_back(e); });
    // Going offline clears the loaded state and marks both tags Bad, one event each, while their
    // values stay readable.
    p.markOffline();
    EXPECT_FALSE(p.isLoaded());
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(p.readTag("mem")->quality, TagQuality::Bad);
    EXPECT_EQ(p.readTag("mem")->value, TagValue{42.0});
}

// A rename has to carry the live value, properties, history interval and database row together.
// The folder steps later build on the tag names left by the earlier ones, so their order matters.
TEST_F(InternalProviderTest, RenamesMoveEverythingAndConfirmTheRow) {
    provider->registerTag("A/t1", good(1.5, 5'000'000'000), true, "h");
    provider->setHistoryMaxInterval("A/t1", 30);
    provider->setProperty("A/t1", "EngUnit", std::string("bar"));
    provider->writeTag("A/t1", good(2.5, 6'000'000'000));
    provider->registerTag("A/X/t2", good(std::int32_t{3}), false, "");
    provider->createFolder("A");
    provider->createFolder("A/X");
    provider->registerTag("B", good(0.0), false, "");

    routes.clear();
    bool confirmed = false;
    // The optional flag reports that the database row was moved too, which the return value alone
    // does not say.
    EXPECT_TRUE(provider->renameTag("A/t1", "A/t1b", &confirmed));
    EXPECT_TRUE(confirmed);
    ASSERT_EQ(routes.size(), 3u);  // open new, interval of new, close old
    EXPECT_TRUE(routes[0].routeOpened);
    EXPECT_EQ(routes[1].maxIntervalSec, 30);
    EXPECT_EQ(routes[2].fullPath, "[PLANT]A/t1");
    EXPECT_EQ(provider->readTag("A/t1b")->value, TagValue{2.5});
    EXPECT_EQ(provider->getProperty("A/t1b", "EngUnit"), TagValue{std::string("bar")});
    EXPECT_FALSE(provider->persistenceStore().loadOne("A/t1"));
    EXPECT_EQ(provider->persistenceStore().loadOne("A/t1b")->value, TagValue{2.5});

    // The refused cases are, in order: same name, empty target, unknown source and a target
    // already in use.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"A/t1b", "A/t1b"}, {"A/t1b", ""}, {"ghost", "x"}, {"A/t1b", "B"}}) {
        EXPECT_FALSE(provider->renameTag(from, to)) << from << "->" << to;
    }
    // A folder cannot move into itself, since A/B would then lie below the folder being renamed.
    // The result -1 means refused, while other results count moved tags.
    EXPECT_EQ(provider->renameFolder("A", "A/B"), -1);
    EXPECT_EQ(provider->renameFolder("A", "B"), -1);  // a tag B exists
    // The two tags are A/t1b and the nested A/X/t2. Folder entries move along but are not part of
    // the count.
    EXPECT_EQ(provider->renameFolder("A", "C"), 2);
    auto folders = provider->listFolders();
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"C", "C/X"}));
    EXPECT_TRUE(provider->readTag("C/t1b"));
    EXPECT_TRUE(provider->readTag("C/X/t2"));

    provider->registerTag("D/t", good(0.0), false, "");  // D is not a folder entry
    // The rename adds an entry for E although D had none, so the list grows from C and C/X to
    // three.
    EXPECT_EQ(provider->renameFolder("D", "E"), 1);
    EXPECT_EQ(provider->listFolders().size(), 3u);

    provider->registerTag("CD/t", good(0.0), false, "");
    // Matching stops at the path separator: C/t1b and C/X/t2 go, while CD/t merely starts with the
    // same letter and stays.
    EXPECT_EQ(provider->removeTagsUnder("C"), 2);
    EXPECT_TRUE(provider->readTag("CD/t"));
    provider->removeFolderTree("C");
    EXPECT_EQ(provider->listFolders(), std::vector<std::string>{"E"});
}

// Covers four situations: a row that moves, a path listed as ambiguous, a tag that already has its
// own row, and a tag with no shared row. The last two appear in none of the counters.
TEST_F(InternalProviderTest, MigrationOutOfTheSharedStore) {
    auto shared = std::make_unique<PersistenceStore>(dir.file("shared.db"));
    shared->persistTag("mine", TagSample{1.0, TagQuality::Good, 0});
    shared->persistTag("both", TagSample{2.0, TagQuality::Good, 0});
    shared->persistTag("done", TagSample{3.0, TagQuality::Good, 0});
    provider->registerTag("mine", good(0.0), true, "");
    provider->registerTag("both", good(0.0), true, "");
    provider->registerTag("done", good(0.0), true, "");
    provider->registerTag("none", good(0.0), true, "");
    provider->persistenceStore().persistTag("done", TagSample{30.0, TagQuality::Good, 0});
    // Starting at -1 makes a counter that the call left unset show up as a failure, since 0 is a
    // valid result.
    std::int32_t migrated = -1, ambiguous = -1, notMigrated = -1;
    provider->migrateFromSharedStore(*shared, {"both"}, migrated, ambiguous, notMigrated);
    EXPECT_EQ(migrated, 1);
    EXPECT_EQ(ambiguous, 1);
    EXPECT_EQ(notMigrated, 0);
    EXPECT_FALSE(shared->loadOne("mine"));
    // An ambiguous row stays in the shared store, because the call cannot tell which provider owns
    // it.
    EXPECT_TRUE(shared->loadOne("both"));
    EXPECT_EQ(provider->persistenceStore().loadOne("mine")->value, TagValue{1.0});
    // The provider's own row wins: 30.0 stays and the older shared 3.0 does not overwrite it.
    EXPECT_EQ(provider->persistenceStore().loadOne("done")->value, TagValue{30.0});
}

// Scaling keeps state per tag: the configuration, the type of the raw readings and the running
// filter value. The steps share one tag, so each result depends on the readings before it.
TEST_F(InternalProviderTest, TagScalingStateFollowsProperties) {
    provider->registerTag("s", good(0.0), false, "");
    EXPECT_EQ(provider->scalingConfig("s")->scaledSpan, 1.0);  // never touched: default spans
    provider->setProperty("s", "ScaleMode", std::string("Linear"));
    TagSample in = good(std::int32_t{50});
    provider->scaleIncoming("s", in);
    // With the default limits 50 is halfway through a raw range of 100, which gives 5.0 of a
    // scaled range of 10.
    EXPECT_EQ(in.value, TagValue{5.0});
    // The tag was registered as a double, so the integer result shows that the raw type was
    // learned from the incoming reading.
    EXPECT_EQ(provider->unscaleForWrite("s", 5.0)->value, TagValue{std::int32_t{50}});

    provider->applyPropertyChanges("s", {{"ScaleMode", std::string("ExponentialFilter")}, {"ScaleFactor", 0.5}});
    const auto feed = [&](TagValue v, TagQuality q = TagQuality::Good) {
        TagSample s{std::move(v), q, 0};
        provider->scaleIncoming("s", s);
        return s.value;
    };
    EXPECT_EQ(feed(std::int32_t{10}), TagValue{10.0});
    // The first reading seeds the filter. The second gives 0.5 * 20 + 0.5 * 10 = 15.
    EXPECT_EQ(feed(std::int32_t{20}), TagValue{15.0});
    // A Bad reading bypasses scaling and keeps its integer type.
    EXPECT_EQ(feed(std::int32_t{99}, TagQuality::Bad), TagValue{std::int32_t{99}});
    provider->setProperty("s", "Deadband", 1.0);  // deadband changes keep the filter running
    EXPECT_EQ(feed(std::int32_t{15}), TagValue{15.0});
    provider->setProperty("s", "ScaleFactor", 0.25);  // restarts it
    // A filter still running at 15 would give 0.25 * 40 + 0.75 * 15 = 21.25, so 40.0 shows that it
    // started afresh.
    EXPECT_EQ(feed(std::int32_t{40}), TagValue{40.0});
    // Removing a property that was never set reports false, while an empty set of changes counts
    // as applied.
    EXPECT_FALSE(provider->removeProperty("s", "RawLow"));
    EXPECT_TRUE(provider->applyPropertyChanges("s", {}));
}

}  // namespace
