// The write pipeline on its own, against a small memory tag store and a real
// audit database: what each value becomes in each tag type, where the
// engineering range and the tag's blocks stop a write, and how a device's
// refusal comes back. The doors that call it (REST, WebSocket, OPC UA, MCP)
// each have their own tests of how they show these outcomes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tags/DeviceWriteCompletion.h"
#include "core/tags/TagChangeEvent.h"
#include "core/tags/TagManager.h"
#include "security/AuditLogger.h"
#include "services/TagWritePipeline.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace arvane::services {
namespace {

using core::TagValue;
using kordo::tagsupport::good;
using kordo::tagsupport::makeTagManager;

// Sends single writes through authorizeAndWrite and checks three results of each: the outcome
// handed back, the value left in the tag and the row in the audit database. SetUp() makes one tag
// for each value type and gives two of them engineering limits. The tests call write(), then read
// back with valueOf() and auditOf(). Tags keep their values between the writes of a test, so the
// order of the cases matters wherever an old value is compared.
class TagWritePipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        tags_ = makeTagManager(dir_);
        audit_ = std::make_unique<security::AuditLogger>(dir_.file("audit.db"));
        tags_->createTag("DEFAULT", "Flag", good(false));
        tags_->createTag("DEFAULT", "Count", good(std::int32_t{5}));
        tags_->createTag("DEFAULT", "Big", good(std::int64_t{0}));
        tags_->createTag("DEFAULT", "Ratio", good(0.5f));
        // Level has both limits, -5 and 50, and a unit, while Count has an upper limit alone. The
        // limits are stored as doubles on one and as an int32 on the other, and the write must
        // respect both kinds.
        tags_->createTag("DEFAULT", "Level", good(10.0));
        tags_->createTag("DEFAULT", "Name", good(std::string("pump")));
        tags_->setTagProperty("[DEFAULT]Level", "EngLow", -5.0);
        tags_->setTagProperty("[DEFAULT]Level", "EngHigh", 50.0);
        tags_->setTagProperty("[DEFAULT]Level", "EngUnit", std::string("m"));
        tags_->setTagProperty("[DEFAULT]Count", "EngHigh", std::int32_t{100});
    }

    // Writes as the operator "ann". The origin is User unless a test passes another, and the write
    // rate cap and the device test both depend on it.
    WriteOutcome write(const std::string& path, TagValue value, core::ChangeOrigin origin = core::ChangeOrigin::User) {
        WriteRequest request;
        request.path = path;
        request.value = std::move(value);
        request.caller.username = "ann";
        request.caller.role = "Operator";
        request.origin = origin;
        // The last argument is a point in time and not a duration, so it is worked out anew for
        // each write, five seconds ahead.
        return authorizeAndWrite(WriteServices{tags_.get(), audit_.get(), nullptr}, request,
                                 std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }

    // Reads through the result without checking it, so the path must name an existing tag.
    TagValue valueOf(const std::string& path) const { return tags_->readTag(path)->value; }

    // The audit rows of `path`, oldest first, as "action result old->new".
    std::vector<std::string> auditOf(const std::string& path) const {
        // The query is not narrowed, so rows of other tags are skipped here. Putting each match at
        // the front turns the logger's order round, which makes back() the newest row.
        std::vector<std::string> rows;
        for (const auto& e : audit_->query("", "", "", 0))
            if (e.target == path) rows.insert(rows.begin(), e.action + " " + e.result + " " + e.oldValue + "->" + e.newValue);
        return rows;
    }

    kordo::testsupport::TempDir dir_{"pipeline"};
    std::unique_ptr<core::TagManager> tags_;
    std::unique_ptr<security::AuditLogger> audit_;
};

// A value of the wrong kind gives E_TYPE: 7.5 or "0x10" for an integer, 2 or "yes" for a flag,
// "nan" for a float. A number that is too large gives E_RANGE, whichever limit it breaks:
// 3,000,000,000 does not fit an int32, 1e39 does not fit a float, and 101 fits Count's type but
// lies above its EngHigh of 100.
TEST_F(TagWritePipelineTest, EachValueBecomesTheTagsTypeOrIsRefusedWithTheReason) {
    // Text is read as the tag's own type. 9007199254740993 is 2^53 + 1, which a double cannot
    // hold, so going through one would store a number ending in 992. Flags take text in any case
    // with spaces around it, 7.0 is whole enough for an integer, and 50 is accepted for Level
    // because the limit itself is allowed.
    const struct {
        const char* path;
        TagValue value;
        std::optional<TagValue> stored;  // nullopt: refused
        const char* code;
    } cases[] = {
        {"[DEFAULT]Flag", std::string(" TRUE "), TagValue(true), ""},
        {"[DEFAULT]Flag", std::int32_t{0}, TagValue(false), ""},
        {"[DEFAULT]Flag", std::int32_t{2}, std::nullopt, "E_TYPE"},
        {"[DEFAULT]Flag", std::string("yes"), std::nullopt, "E_TYPE"},
        {"[DEFAULT]Count", std::string("+42"), TagValue(std::int32_t{42}), ""},
        {"[DEFAULT]Count", 7.0, TagValue(std::int32_t{7}), ""},
        {"[DEFAULT]Count", 7.5, std::nullopt, "E_TYPE"},
        {"[DEFAULT]Count", std::string("0x10"), std::nullopt, "E_TYPE"},
        {"[DEFAULT]Count", std::int64_t{3'000'000'000}, std::nullopt, "E_RANGE"},
        {"[DEFAULT]Count", std::int32_t{101}, std::nullopt, "E_RANGE"},
        {"[DEFAULT]Big", std::string("9007199254740993"), TagValue(std::int64_t{9007199254740993}), ""},
        {"[DEFAULT]Ratio", std::string("0.1"), TagValue(0.1f), ""},
        {"[DEFAULT]Ratio", 1e39, std::nullopt, "E_RANGE"},
        {"[DEFAULT]Ratio", std::string("nan"), std::nullopt, "E_TYPE"},
        {"[DEFAULT]Level", std::string("50"), TagValue(50.0), ""},
        {"[DEFAULT]Level", 50.5, std::nullopt, "E_RANGE"},
        {"[DEFAULT]Level", std::int32_t{-6}, std::nullopt, "E_RANGE"},
        {"[DEFAULT]Name", 2.5, TagValue(std::string("2.5")), ""},
        {"[DEFAULT]Name", std::int32_t{12}, TagValue(std::string("12")), ""},
        {"[DEFAULT]Name", true, std::nullopt, "E_TYPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " <- " + tagValueText(c.value));
        // Read before the write, since a success overwrites it and the audit row must show it as
        // the old value. For Count the first success moves 5 to 42, and the next one starts from
        // 42.
        const TagValue before = valueOf(c.path);
        const WriteOutcome out = write(c.path, c.value);
        EXPECT_EQ(out.code, c.code) << out.message;
        if (c.stored) {
            // Stops the test here if there is no value, because the next line reads through the
            // optional.
            ASSERT_TRUE(out.value.has_value());
            EXPECT_EQ(*out.value, *c.stored);
            EXPECT_EQ(valueOf(c.path), *c.stored);
            EXPECT_EQ(auditOf(c.path).back(),
                      "TAG_WRITE success " + tagValueText(before) + "->" + tagValueText(*c.stored));
        } else {
            EXPECT_EQ(valueOf(c.path), before) << "a refused write leaves the tag as it was";
            // Refused values leave both value columns of the row empty, so the text ends in "->".
            // The action tells the two kinds of refusal apart.
            EXPECT_EQ(auditOf(c.path).back(), std::string(std::string(c.code) == "E_RANGE" ? "TAG_WRITE_OUT_OF_RANGE"
                                                                                            : "TAG_WRITE_BAD_TYPE") +
                                                  " failure ->");
        }
    }
}

// The refusal carries its parts as separate fields, so a caller need not take the message apart.
// The unit is in its own field and not in the message, which prints both numbers with six
// decimals.
TEST_F(TagWritePipelineTest, ARangeRefusalNamesTheBoundTheLimitAndTheUnit) {
    const WriteOutcome high = write("[DEFAULT]Level", 75.0);
    EXPECT_EQ(high.code, "E_RANGE");
    EXPECT_EQ(high.bound, "high");
    EXPECT_EQ(high.limit, 50.0);
    EXPECT_EQ(high.attempted, 75.0);
    EXPECT_EQ(high.unit, "m");
    EXPECT_EQ(high.message, "Tag '[DEFAULT]Level': 75.000000 is above EngHigh (50.000000)");

    // The value arrives as text, and attempted holds the number read from it: -5.5, just under the
    // lower limit of -5.
    const WriteOutcome low = write("[DEFAULT]Level", std::string("-5.5"));
    EXPECT_EQ(low.bound, "low");
    EXPECT_EQ(low.limit, -5.0);
    EXPECT_EQ(low.attempted, -5.5);
}

// Each tag gets one block of its own, so the code that comes back shows which block answered.
// ReadOnly set to true and CanWrite set to false share a code and an audit action.
TEST_F(TagWritePipelineTest, TheTagsOwnBlocksRefuseBeforeAnyValueIsLookedAt) {
    tags_->createTag("DEFAULT", "Locked", good(1.0));
    tags_->setTagProperty("[DEFAULT]Locked", "ReadOnly", true);
    tags_->createTag("DEFAULT", "Closed", good(1.0));
    tags_->setTagProperty("[DEFAULT]Closed", "CanWrite", false);
    tags_->createTag("DEFAULT", "Off", good(1.0));
    tags_->setTagProperty("[DEFAULT]Off", "Enabled", false);
    tags_->createTag("DEFAULT", "Signed", good(1.0));
    tags_->setTagProperty("[DEFAULT]Signed", "RequiresSignature", true);
    // The last two paths leave no audit row: one names a tag that does not exist, the other a path
    // under the System provider.
    const struct {
        const char* path;
        const char* code;
        const char* action;  // empty: no audit row
    } cases[] = {
        {"[DEFAULT]Locked", "E_READONLY", "TAG_WRITE_READONLY"},
        {"[DEFAULT]Closed", "E_READONLY", "TAG_WRITE_READONLY"},
        {"[DEFAULT]Off", "E_DISABLED", "TAG_WRITE_DISABLED"},
        {"[DEFAULT]Signed", "SIGNATURE_REQUIRED", "TAG_WRITE_SIGNATURE_REQUIRED"},
        {"[DEFAULT]Missing", "E_NOT_FOUND", ""},
        {"[System]Gateway/Uptime", "E_READONLY", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A value no tag type takes: the block must answer first.
        const WriteOutcome out = write(c.path, std::string("not a number"));
        EXPECT_EQ(out.code, c.code) << out.message;
        EXPECT_FALSE(out.value.has_value());
        const auto rows = auditOf(c.path);
        // Tests the first character of the action, which is the terminating zero for an empty
        // string.
        if (*c.action) {
            // Each path is written once in this test, so one refusal must leave exactly one row.
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], std::string(c.action) + " failure ->");
        } else {
            EXPECT_TRUE(rows.empty());
        }
    }
    EXPECT_EQ(valueOf("[DEFAULT]Locked"), TagValue(1.0));
}

TEST_F(TagWritePipelineTest, TheWriteRateCapHoldsOutsideWritersButNotTheGatewaysOwn) {
    // The limit is low enough that a second write straight after the first is refused.
    tags_->setWriteRateLimit("[DEFAULT]Level", 0.001);
    EXPECT_EQ(write("[DEFAULT]Level", 1.0).code, "");
    EXPECT_EQ(write("[DEFAULT]Level", 2.0).code, "E_THROTTLED");
    EXPECT_EQ(valueOf("[DEFAULT]Level"), TagValue(1.0));
    EXPECT_EQ(auditOf("[DEFAULT]Level").back(), "TAG_WRITE_THROTTLED failure ->");
    // These writes come while the cap still holds User writes back, so they pass because of their
    // origin and not because time has gone by. The Mcp write that follows counts as an outside
    // one.
    for (const auto origin : {core::ChangeOrigin::Script, core::ChangeOrigin::Expression, core::ChangeOrigin::System})
        EXPECT_EQ(write("[DEFAULT]Level", 3.0, origin).code, "");
    EXPECT_EQ(write("[DEFAULT]Level", 4.0, core::ChangeOrigin::Mcp).code, "E_THROTTLED");
}

// A device connection that refuses a write before sending anything reports it
// while the change is delivered; the writer answers it and puts the tag back.
TEST_F(TagWritePipelineTest, ADevicesRefusalComesBackAsItsCodeAndTheTagGoesBack) {
    tags_->createTag("DEFAULT", "Valve", good(std::int32_t{1}));
    // The subscriber below captures this by reference, so each case sets it before its write and
    // the same subscription then reports a different refusal.
    core::DeviceRefusal refusal = core::DeviceRefusal::None;
    tags_->subscribe("[DEFAULT]Valve", [&](const core::TagChangeEvent& e) {
        // Refuses just the changes that write() sends with its default origin. Changes to the tag
        // from another origin pass without a report.
        if (e.origin != core::ChangeOrigin::User) return;
        // The event does not keep the completion alive, so it must be locked first. When nobody
        // waits for the device any longer, there is nothing to report to.
        if (auto completion = e.deviceWrite.lock()) completion->reportRefused("plc1", refusal, "no such coil");
    });
    // Three refusals have codes of their own, and BadAddress comes back as the general
    // E_DEVICE_REFUSED.
    const struct {
        core::DeviceRefusal refusal;
        const char* code;
    } cases[] = {
        {core::DeviceRefusal::OutOfRange, "E_RANGE"},
        {core::DeviceRefusal::ReadOnly, "E_READONLY"},
        {core::DeviceRefusal::Unavailable, "E_DEVICE_UNAVAILABLE"},
        {core::DeviceRefusal::BadAddress, "E_DEVICE_REFUSED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        refusal = c.refusal;
        const WriteOutcome out = write("[DEFAULT]Valve", std::int32_t{9});
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.message, "Device 'plc1' refused the write: no such coil");
        EXPECT_EQ(valueOf("[DEFAULT]Valve"), TagValue(std::int32_t{1}));
        // The row names both values, unlike the refusals decided before the write: 9 had reached
        // the tag before the device turned it down and the tag went back to 1. That also lets each
        // case start from 1 again.
        EXPECT_EQ(auditOf("[DEFAULT]Valve").back(), "TAG_WRITE failure 1->9");
    }
}

}  // namespace
}  // namespace arvane::services
