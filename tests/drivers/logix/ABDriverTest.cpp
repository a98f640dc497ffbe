// The Allen-Bradley driver against the Logix simulator of tests/peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/DriverRegistry.h"
#include "drivers/logix/AbSettings.h"
#include "drivers/cip/LogixSimulator.h"
#include "drivers/logix/ABDriver.h"

namespace arvane::drivers {
namespace {

using kordo::test::LogixSimulator;

// Exercises the Allen-Bradley driver through its public calls against a simulated controller in a
// child process. A test usually calls start(), which launches the simulator with the tags it needs
// and connects a driver to it. Results are then checked from two sides: the values the driver
// returns, and what the simulator reports, namely the raw bytes of a tag and the number of
// requests per service. Those counts show what values cannot, such as whether a cached layout was
// reused or reads were packed together.
constexpr int kTimeout = 2000;

// The gateway and path go into the options twice, as fields and inside the attribute string, so
// both are built here from the same arguments.
ABDriverOptions optionsFor(const std::string& gateway, const std::string& plcType = "controllogix",
                           const std::string& path = "1,0") {
    ABDriverOptions o;
    o.gateway = gateway;
    o.path = path;
    o.attributes = abConnectionAttributes("ab_eip", gateway, path, plcType);
    o.timeoutMs = 3000;
    return o;
}

class ABDriverTest : public ::testing::Test {
protected:
    // Called by the tests and not by SetUp, because the number of extra tags and the simulator's
    // arguments differ per test. The simulator must be up first, since the driver's options need
    // its gateway.
    void start(int extraTags = 0, int extraMotors = 0, std::vector<std::string> args = {}) {
        sim_ = std::make_unique<LogixSimulator>(extraTags, extraMotors, std::move(args));
        ASSERT_TRUE(sim_->ready()) << "the Logix simulator did not start";
        driver_ = std::make_unique<ABDriver>(optionsFor(sim_->gateway()));
        ASSERT_TRUE(driver_->connect()) << driver_->lastError();
    }
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A Bad read is
    // reported with its address, and the value is still returned for the caller's comparison.
    core::TagValue read(const std::string& address) {
        const auto r = driver_->readTagTimestamped(address, kTimeout);
        EXPECT_TRUE(r.isGood()) << address;
        return r.value;
    }
    // The simulator keys its counts by service number written as text, and a service not yet used
    // counts as 0. The counts are running totals, so tests compare the difference between two
    // calls.
    int serviceCount(const char* service) {
        const auto stats = nlohmann::json::parse(sim_->stats());
        return stats["services"].value(service, 0);
    }
    int listingReads() { return serviceCount("85"); }
    int templateReads() { return serviceCount("3"); }

    // Declared before driver_ and therefore destroyed after it, so the driver shuts down while its
    // controller is still there.
    std::unique_ptr<LogixSimulator> sim_;
    std::unique_ptr<ABDriver> driver_;
};

TEST_F(ABDriverTest, ReadsAndWritesAtomicStringAndStructureMemberTags) {
    start();
    EXPECT_TRUE(driver_->lastError().empty());
    const std::map<std::string, core::TagValue> expected = {
        {"Count", 42},           {"Ratio", 1.5f},          {"Label", std::string("hello")},
        {"Motor1.Speed", 12.5f}, {"Motor1.Running", true}, {"Motor1.Fault", false},
        {"Motor1.Name", std::string("Pump")},              {"Arr[7]", 70},
        {"Program:Main.Step", 5}, {"Flags.3", true},       {"Flags.4", false},
        {"Small", -5},           {"Big", std::int64_t{1234567890123}},
        {"Line1.Temps[2]", 22.0f}, {"Motors[3].Count", 103}};
    for (const auto& [address, value] : expected) EXPECT_EQ(read(address), value) << address;

    EXPECT_TRUE(driver_->writeTag("Count", kTimeout, 1234));
    // 1234 is 0x04D2, stored with the low byte first, hence d2 04 00 00.
    EXPECT_EQ(sim_->bytesOf("Count"), "d2040000");
    EXPECT_TRUE(driver_->writeTag("Ratio", kTimeout, 0.25));
    EXPECT_TRUE(driver_->writeTag("Label", kTimeout, std::string("line two")));
    EXPECT_TRUE(driver_->writeTag("Motor1.Count", kTimeout, std::int64_t{-1}));
    // Two hex digits per byte: position 16 is byte 8 of Motor1, where Count lies, and 8 digits are
    // its four bytes. The 64-bit -1 is accepted because it fits the 32-bit member.
    EXPECT_EQ(sim_->bytesOf("Motor1").substr(16, 8), "ffffffff");
    EXPECT_TRUE(driver_->writeTag("Motor1.Name", kTimeout, std::string("Fan")));
    // A floating value may go to an integer tag when it has no fraction: 9.0 is stored as 9, while
    // 3.5 is refused below.
    EXPECT_TRUE(driver_->writeTag("Program:Main.Step", kTimeout, 9.0));
    EXPECT_TRUE(driver_->writeTag("Motors[2].Speed", kTimeout, 7.5f));
    EXPECT_EQ(read("Ratio"), core::TagValue(0.25f));
    EXPECT_EQ(read("Label"), core::TagValue(std::string("line two")));
    EXPECT_EQ(read("Motor1.Name"), core::TagValue(std::string("Fan")));
    EXPECT_EQ(read("Program:Main.Step"), core::TagValue(9));
    EXPECT_EQ(read("Motors[2].Speed"), core::TagValue(7.5f));

    // Refusals send nothing the controller would take.
    const std::vector<std::pair<std::string, core::TagValue>> refused = {
        {"Flags.3", true},                  // a bit of an integer is read only
        {"Nope", 5},                        // no type known: never guessed from the value
        {"Tag-1", 5},                       // outside the tag-name rule
        {"Count", 3.5},                     // would lose the fraction
        {"Count", std::string("x")},        // a string to a DINT
        {"Label", 5},                       // a number to a STRING
        {"Label", std::string(83, 'x')},    // longer than the STRING holds
        {"Small", 40000}};                  // outside INT
    for (const auto& [address, value] : refused) EXPECT_FALSE(driver_->writeTag(address, kTimeout, value)) << address;
    // Still the 1234 written above, so neither 3.5 nor the text changed the tag.
    EXPECT_EQ(sim_->bytesOf("Count"), "d2040000");
    EXPECT_FALSE(driver_->readTagTimestamped("Nope", kTimeout).isGood());
    // A whole array or structure has no single value: Bad, not a made-up false.
    EXPECT_FALSE(driver_->readTagTimestamped("Arr", kTimeout).isGood());
    EXPECT_FALSE(driver_->readTagTimestamped("Motor1", kTimeout).isGood());
}

TEST_F(ABDriverTest, BatchReadsShareStructureReadsAndDeduplicateAddresses) {
    start();
    // Chosen so that each kind of sharing occurs: seven addresses lie in Motor1, Count appears
    // twice, Line1 has two members at different depths, and Nope does not exist.
    const std::vector<std::string> addresses = {
        "Motor1.Speed", "Motor1.Current", "Motor1.Count", "Motor1.Running", "Motor1.Fault", "Motor1.Name",
        "Count",        "Count",          "Ratio",        "Line1.Motor.Speed", "Line1.Status", "Nope", "Arr[2]", "Motor1.Name.LEN"};
    // The first pass creates the handles and the second must reuse them, which the per-cycle
    // figures after the loop check.
    for (int cycle = 0; cycle < 2; ++cycle) {
        const auto results = driver_->readTagsTimestamped(addresses, kTimeout);
        ASSERT_EQ(results.size(), addresses.size());
        EXPECT_EQ(results[0].value, core::TagValue(12.5f));
        EXPECT_EQ(results[1].value, core::TagValue(3.25f));
        EXPECT_EQ(results[2].value, core::TagValue(7));
        EXPECT_EQ(results[3].value, core::TagValue(true));
        EXPECT_EQ(results[4].value, core::TagValue(false));
        EXPECT_EQ(results[5].value, core::TagValue(std::string("Pump")));
        EXPECT_EQ(results[6].value, core::TagValue(42));
        // A repeated address is read once, but each of its slots gets the value.
        EXPECT_EQ(results[7].value, core::TagValue(42));
        EXPECT_EQ(results[9].value, core::TagValue(100.0f));
        EXPECT_EQ(results[10].value, core::TagValue(3));
        EXPECT_FALSE(results[11].isGood());
        EXPECT_EQ(results[12].value, core::TagValue(20));
        EXPECT_EQ(results[13].value, core::TagValue(4));  // the STRING's own LEN beside the STRING
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (i == 11) continue;
            EXPECT_TRUE(results[i].isGood()) << addresses[i];
        }
    }
    const auto d = driver_->pollDiagnostics();
    EXPECT_EQ(d.slotsLastCycle, 14);
    EXPECT_EQ(d.aggregateReadsLastCycle, 1);  // Motor1 whole, for its seven members
    EXPECT_EQ(d.dedupedSlotsLastCycle, 1);
    // One read for Motor1 plus six single ones. Of 14 slots, seven belong to Motor1 and one is the
    // repeated Count, which leaves Count, Ratio, the two Line1 members, Nope and Arr[2].
    EXPECT_EQ(d.cipRequestsLastCycle, 1 + 6);
    EXPECT_EQ(d.handlesCreatedLastCycle, 0);  // kept from the first cycle
    // Nope fails once in each of the two cycles.
    EXPECT_EQ(d.readErrorsTotal, 2);
    EXPECT_EQ(d.cycles, 2);
    nlohmann::json status;
    driver_->describeStatus(status);
    EXPECT_EQ(status["pollDiagnostics"]["aggregateReadsLastCycle"], 1);

    // A lost controller makes every address Bad, not a hang.
    sim_->stop();
    // The result keeps one row per address even when nothing can be read, so callers may go on
    // indexing by position.
    const auto lost = driver_->readTagsTimestamped(addresses, 500);
    ASSERT_EQ(lost.size(), addresses.size());
    for (const auto& r : lost) EXPECT_FALSE(r.isGood());
}

TEST_F(ABDriverTest, AThousandTagsWithStructureMembersComeBackInOneTwoSecondCycle) {
    start(800, 50);
    std::vector<std::string> addresses;
    for (int i = 0; i < 800; ++i) addresses.push_back("Tag" + std::to_string(i));
    for (int i = 0; i < 50; ++i) {
        addresses.push_back("Motor_" + std::to_string(i) + ".Speed");
        addresses.push_back("Motor_" + std::to_string(i) + ".Count");
    }
    // Repeats the first 100 tags, which brings the list to 800 + 100 + 100 = 1000 slots of which
    // only 900 are distinct.
    for (int i = 0; i < 100; ++i) addresses.push_back("Tag" + std::to_string(i));
    ASSERT_EQ(addresses.size(), 1000u);
    const auto framesBefore = nlohmann::json::parse(sim_->stats()).value("multiPackets", 0);
    for (int cycle = 0; cycle < 2; ++cycle) {
        // Every read must finish inside the cycle's budget: a late one comes back Bad.
        const auto results = driver_->readTagsTimestamped(addresses, 2000);
        ASSERT_EQ(results.size(), 1000u);
        for (std::size_t i = 0; i < results.size(); ++i) ASSERT_TRUE(results[i].isGood()) << addresses[i];
        // The indices sit at the edges of the three groups: 799 is the last plain tag, 800 is
        // Motor_0.Speed, 899 is Motor_49.Count and 999 is the repeated Tag99.
        EXPECT_EQ(results[799].value, core::TagValue(799));
        EXPECT_EQ(results[800].value, core::TagValue(0.5f));
        EXPECT_EQ(results[899].value, core::TagValue(49));
        EXPECT_EQ(results[999].value, core::TagValue(99));
    }
    const auto d = driver_->pollDiagnostics();
    EXPECT_EQ(d.aggregateReadsLastCycle, 50);
    EXPECT_EQ(d.individualReadsLastCycle, 800);
    EXPECT_EQ(d.dedupedSlotsLastCycle, 100);
    // 800 plain tags and 50 whole motors. Two members of the same motor share one read, and the
    // repeated tags cost nothing.
    EXPECT_EQ(d.cipRequestsLastCycle, 850);
    EXPECT_EQ(d.timeoutsTotal, 0);
    // The reads travelled packed in Multiple Service Packets, not one frame each.
    const auto packets = nlohmann::json::parse(sim_->stats()).value("multiPackets", 0) - framesBefore;
    EXPECT_GT(packets, 0);
    // The difference spans both cycles, so the bound means under 100 packets per cycle on average,
    // against 850 requests in the last cycle alone.
    EXPECT_LT(packets, 200);
}

TEST_F(ABDriverTest, ListingRereadsAreGatedAndStaleResolutionsAreDropped) {
    start();
    const int before = listingReads();
    EXPECT_EQ(read("Flags.3"), core::TagValue(true));
    for (const char* missing : {"Missing1", "Missing2", "Missing1.Member", "Missing3"})
        EXPECT_FALSE(driver_->readTagTimestamped(missing, kTimeout).isGood());
    EXPECT_EQ(listingReads() - before, 1) << "misses within ten seconds re-read the listing once";

    // A dropped template takes the paths resolved through it along: the next
    // resolution reads the template again instead of trusting the old layout.
    ASSERT_TRUE(driver_->resolveElementType("Motor1.Speed"));
    // Taken after the first resolution, which may itself have had to load the template. The second
    // one must then be answered without another template read.
    const int templatesBefore = templateReads();
    ASSERT_TRUE(driver_->resolveElementType("Motor1.Speed"));
    EXPECT_EQ(templateReads(), templatesBefore);
    // 0x100 is the template behind Motor1, as the extra template read on the next resolution
    // shows.
    driver_->dropUdtTemplate(0x100);
    const auto again = driver_->resolveElementType("Motor1.Speed");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->typeWord, 0x00CA);  // REAL
    EXPECT_EQ(templateReads(), templatesBefore + 1);

    // Flags becomes a REAL: its bit address must not keep its old resolution.
    sim_->retype("Flags", "ca");
    // Connecting again makes the driver take up the changed type. Flags.3 was resolved earlier in
    // this test, and a REAL has no bits to address, so that address must now be Bad.
    ASSERT_TRUE(driver_->connect());
    EXPECT_FALSE(driver_->readTagTimestamped("Flags.3", kTimeout).isGood());
    EXPECT_EQ(read("Flags"), core::TagValue(0.0f));
}

TEST_F(ABDriverTest, AnOverlongListingNameDoesNotDerailTheListing) {
    start(0, 0, {"--long-name", "420"});
    const auto tags = driver_->listTags(kTimeout);
    // Each entry is the tag name, a tab and the type. AfterLong shows that reading goes on
    // correctly past the 420-character name, and Count shows that the ordinary tags are still
    // listed.
    EXPECT_NE(std::find(tags.begin(), tags.end(), "AfterLong\tI32"), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), "Count\tI32"), tags.end());
    EXPECT_EQ(read("AfterLong"), core::TagValue(77));
}

TEST_F(ABDriverTest, BrowsesControllerProgramsMembersAndArrays) {
    start();
    // Turns one browse level into a map from path to type and folder flag, so that entries can be
    // checked without regard to their order.
    auto paths = [&](const std::string& path) {
        std::map<std::string, std::pair<std::string, bool>> out;
        for (const auto& e : driver_->browseLevel(path, 3000)) out[e.path] = {e.dataType, e.isFolder};
        return out;
    };
    const auto root = paths("");
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root.at("<Programs>").first, "1 programs");
    EXPECT_EQ(root.at("<System>").first, "2 entries");

    const auto controller = paths("<Controller>");
    EXPECT_EQ(controller.at("Count"), (std::pair<std::string, bool>{"I32", false}));
    EXPECT_EQ(controller.at("Motor1"), (std::pair<std::string, bool>{"MotorData", true}));
    EXPECT_EQ(controller.at("Arr"), (std::pair<std::string, bool>{"Array<I32>", true}));
    EXPECT_FALSE(controller.at("Label").second);
    // Programs have their own branch and must not show up a second time among the controller's
    // tags.
    EXPECT_EQ(controller.count("Program:Main"), 0u);
    EXPECT_EQ(paths("<Programs>").count("Program:Main"), 1u);
    const auto program = paths("Program:Main");
    EXPECT_EQ(program.at("Program:Main.Step").first, "I32");
    EXPECT_TRUE(program.at("Program:Main.Local").second);

    const auto motor = paths("Motor1");
    ASSERT_EQ(motor.size(), 7u);
    EXPECT_EQ(motor.at("Motor1.Speed").first, "Float");
    EXPECT_FALSE(motor.at("Motor1.Name").second);  // a STRING is a leaf
    // A STRING is a structure inside, with members such as LEN, but browsing treats it as a single
    // value and opens nothing below it.
    EXPECT_TRUE(paths("Motor1.Name").empty());
    EXPECT_EQ(paths("Line1.Motor").size(), 7u);
    EXPECT_EQ(paths("Line1.Temps").size(), 4u);

    const auto arr = paths("Arr");
    ASSERT_EQ(arr.size(), 10u);
    EXPECT_EQ(arr.at("Arr[9]"), (std::pair<std::string, bool>{"I32", false}));
    const auto motors = paths("Motors");
    ASSERT_EQ(motors.size(), 5u);
    EXPECT_TRUE(motors.at("Motors[4]").second);
    EXPECT_EQ(paths("Motors[3]").count("Motors[3].Count"), 1u);
    // The array is larger than the cap, so browsing stops there and does not return an entry per
    // element.
    EXPECT_EQ(paths("BigArr").size(), ABDriver::kBrowseArrayCap);
    // A path that leads to no structure or array gives an empty level.
    EXPECT_TRUE(paths("Motor1.speed").empty());
    EXPECT_TRUE(paths("Nothing").empty());
}

TEST_F(ABDriverTest, TheRegistryEntryChecksAttributeFieldsAndDropsAMicro800Path) {
    // Only the simulator is started here, without start(), because the drivers under test have to
    // come from the registry.
    sim_ = std::make_unique<LogixSimulator>();
    ASSERT_TRUE(sim_->ready());
    DriverRegistry registry;
    addAbDriver(registry);
    // Gateway, path and plcType all end up in one attribute string whose fields are joined with
    // '&', so a value containing '&' would add a field of its own. The last two entries break
    // plain limits: an empty gateway and zero concurrent reads.
    const std::vector<nlohmann::json> refused = {
        {{"gateway", sim_->gateway() + "&name=Other"}},
        {{"gateway", sim_->gateway()}, {"path", "1,0&plc=x"}},
        {{"gateway", sim_->gateway()}, {"plcType", "logix\nforged"}},
        {{"gateway", ""}},
        {{"gateway", sim_->gateway()}, {"maxConcurrentReads", 0}}};
    for (const auto& entry : refused) EXPECT_EQ(registry.create("ab-eip", entry), nullptr) << entry.dump();

    // The simulator has nothing in slot 3: only a path-less Micro800 reaches it.
    auto micro = registry.create("ab-eip", {{"gateway", sim_->gateway()}, {"plcType", "Micro800"}, {"path", "1,3"}});
    ASSERT_NE(micro, nullptr);
    ASSERT_TRUE(micro->connect()) << micro->lastError();
    EXPECT_EQ(micro->readTag("Count", kTimeout), core::TagValue(42));
    // The same path as above but without plcType, so the path is kept and leads to the empty slot.
    // The shorter timeout keeps the expected failure quick.
    auto slot3 = registry.create("ab-eip", {{"gateway", sim_->gateway()}, {"path", "1,3"}, {"timeoutMs", 1000}});
    ASSERT_NE(slot3, nullptr);
    EXPECT_FALSE(slot3->connect());
    EXPECT_NE(slot3->lastError().find("raise \"timeoutMs\""), std::string::npos);
}

}  // namespace
}  // namespace arvane::drivers
