// The read tools called through the registry's call path on a gateway made of
// the real subsystems: a tag manager behind the tag services, a SQLite
// historian, the alarm manager with its journal, the audit log and the
// project document. Results are checked whole where their shape matters, and
// a caller with a lower role sees no more than REST would show it.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/AiService.h"
#include "ai/ToolRegistry.h"
#include "ai/tools/ReadTools.h"
#include "alarms/AlarmManager.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqliteBackend.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace arvane::ai::tools {
namespace {

using nlohmann::json;
using kordo::tagsupport::good;

// Tag and sample times in these tests are nanoseconds since the Unix epoch, so whole seconds are
// multiplied by this.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-03-10T12:00:00Z
constexpr std::int64_t kNoon = 1'710'072'000LL * kSecond;

// Makes a caller whose rights come from its role. The kind keeps its default, and tests that need
// a key or an agent set it themselves.
Principal person(const std::string& role) {
    Principal p;
    p.name = "user-" + role;
    p.role = role;
    return p;
}

// Builds the subsystems on files in one temporary directory and registers the read tools over
// them. The services are passed to the tools as plain pointers, so the members declared before
// registry_ have to outlive it, which the reverse order of destruction provides.
class ReadToolsTest : public ::testing::Test {
protected:
    // The order matters in several places: the historian runs before samples are queued, the alarm
    // limits are loaded before values arrive, and the tools are registered once everything they
    // point at exists.
    ReadToolsTest() {
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        tags_->createTag("DEFAULT", "Riverbend/EQTank/TransferPump", good(true, kNoon));
        // The time is 42.999999 ms past noon. The read test expects .042Z, so the fraction is cut
        // off; rounding would show .043Z. The value 42.5 is exact in a float, so it can be
        // compared as written.
        tags_->createTag("DEFAULT", "Tank1/Level", good(42.5f, kNoon + 42'999'999));
        // JSON has no NaN, so this tag shows what a reader gets instead: a null value.
        tags_->createTag("DEFAULT", "Tank1/Temp", good(std::numeric_limits<double>::quiet_NaN(), kNoon));
        // 2 to the power of 40 does not fit in 32 bits, so narrowing on the way to JSON would
        // change it.
        tags_->createTag("DEFAULT", "Tank2", good(std::int64_t{1} << 40, kNoon));
        tags_->createTag("DEFAULT", "Vault/Secret", good(std::string("hidden"), kNoon));
        // Neither trailing byte is valid UTF-8: FF occurs in no sequence, and C3 starts one that
        // is not finished.
        tags_->createTag("DEFAULT", "Raw", good(std::string("ok\xFF\xC3"), kNoon));
        tags_->setTagProperty("[DEFAULT]Tank1/Level", "EngUnit", std::string("m"));
        // This flag hides the tag even from an Admin. The listing, search, history, alarm and
        // count tests all rely on that.
        tags_->setTagProperty("[DEFAULT]Vault/Secret", "CanRead", false);
        auth_ = std::make_unique<security::auth::AuthManager>(std::string(48, 'k'), 3600, dir_.file("users.json"), 86400,
                                                              dir_.file("refresh.json"));
        tagService_ = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags_.get(), auth_.get(), nullptr, nullptr, {}}, policy_, idempotency_);

        auto connections = std::make_unique<historian::DatabaseConnectionRegistry>(
            std::make_unique<historian::SqliteBackend>(dir_.file("buffer.db")), 30000);
        // The name has to equal the connection named in the samples below and in the project
        // document.
        connections->addConnection("plant", std::make_unique<historian::SqliteBackend>(dir_.file("plant.db")));
        history_ = std::make_unique<historian::Historian>(std::move(connections), historian::HistorianOptions{});
        history_->registry()->start();
        // Samples 0 to 4 are one minute apart from noon to 12:04, each with its index as value.
        // Only number 3 is Bad, so the raw and the bucket results can tell the qualities apart.
        for (int i = 0; i < 5; ++i)
            history_->enqueue({"[DEFAULT]Tank1/Level", core::TagValue(double(i)),
                               i == 3 ? core::TagQuality::Bad : core::TagQuality::Good, kNoon + i * 60 * kSecond, "plant"});
        // Samples are only queued by enqueue, so the flush comes before any test queries them.
        history_->flush();

        alarms_ = std::make_unique<alarms::AlarmManager>(dir_.file("alarms.db"));
        // Three gaps here are on purpose: Tank1/Temp turns its history off, the loLo limit has no
        // priority or deadband so the defaults show, and Line2 holds nothing of its own besides
        // the project it inherits from.
        const json document = {
            {"historian", {{"connections", json::array({{{"name", "plant"}}})}}},
            {"providers",
             json::array({{{"name", "DEFAULT"},
                           {"defaultHistoryConnection", "plant"},
                           {"tags", json::array({{{"path", "Tank1/Level"},
                                                  {"alarms",
                                                   {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"}}},
                                                    {"loLo", {{"enabled", true}, {"setpoint", 5}, {"mode", "belowSetpoint"}}}}}},
                                                 {{"path", "Tank1/Temp"}, {"historyEnabled", false}},
                                                 {{"path", "Vault/Secret"},
                                                  {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 1}}}}}}})}}})},
            {"projects",
             json::array({{{"name", "Line1"},
                           {"description", "Packing line"},
                           {"screens", json::array({{{"name", "Main"}, {"root", {{"type", "coordinate"}}}}})},
                           {"namedQueries",
                            json::array({{{"name", "Daily"},
                                          {"description", "Per day"},
                                          {"sql", "SELECT 1"},
                                          {"queryType", "select"},
                                          {"parameters", json::array()}}})},
                           {"alarmPipelines", {{"pipelines", json::array({{{"id", "p1"}, {"name", "Escalate"}}})}}},
                           {"projectScripts",
                            json::array({{{"name", "util"}, {"source", "KEY='sk-live-0123456789abcdef0123456789'"}}})}},
                          {{"name", "Line2"}, {"inheritsFrom", "Line1"}}})}};
        std::ofstream(dir_.file("project.json")) << document.dump();
        config_ = std::make_unique<core::ConfigService>(store_, dir_.file("project.json"));
        alarms_->loadConfig(document);
        // This value goes to the alarm manager alone. It is over the hi setpoint of 80 and raises
        // the alarm, while the tag itself keeps 42.5.
        alarms_->onTagValue("[DEFAULT]Tank1/Level", 85.0);
        // 5 is over the setpoint of 1, so the hidden tag has an alarm too, one that the tools must
        // leave out.
        alarms_->onTagValue("[DEFAULT]Vault/Secret", 5.0);

        audit_ = std::make_unique<security::AuditLogger>(dir_.file("audit.db"));
        audit_->log("admin", "Admin", "TAG_WRITE", "[DEFAULT]Tank1/Level", "success", "127.0.0.1");
        // The target carries a password so that the audit test can check that it is masked.
        audit_->log("admin", "Admin", "LOGIN", "password=hunter22", "success", "127.0.0.1");

        // The file has one entry at each of three levels and an indented line without a header,
        // which belongs to the warning above it.
        std::ofstream(dir_.file("kordo.log")) << "[2024-03-10 12:00:00.000] [info] [Web] started\n"
                                                 "[2024-03-10 12:00:01.000] [warning] [Modbus] slow, token=abcdef123456\n"
                                                 "  continuation line\n"
                                                 "[2024-03-10 12:00:02.000] [error] [Modbus] Device DOWN\n";

        ReadToolServices services;
        // No device manager is set in these services, which is what the tests for an unavailable
        // service depend on.
        services.tags = tagService_.get();
        services.historian = history_.get();
        services.alarms = alarms_.get();
        services.audit = audit_.get();
        services.config = config_.get();
        services.logFile = dir_.file("kordo.log");
        services.version = "9.9.9";
        // The gates come from the service's own factory, so the role checks in these tests follow
        // its rules and not a copy of them.
        registry_ = std::make_unique<ToolRegistry>(AiService::makeGates(auth_.get(), [] { return true; }), nullptr, pool_);
        registerReadTools(*registry_, services);
    }
    ~ReadToolsTest() override {
        // Workers stop first, because a running tool may still query the historian. Both stops run
        // before any member is destroyed.
        pool_->stop();
        history_->registry()->stop();
    }

    ToolCallOutcome call(const std::string& tool, const json& args, const Principal& who = person("Admin")) {
        return registry_->call(who, tool, args);
    }
    // Calls a tool that is expected to succeed and returns its result. A failure is recorded with
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the caller then goes
    // on with whatever result there is.
    json ok(const std::string& tool, const json& args, const Principal& who = person("Admin")) {
        const auto outcome = call(tool, args, who);
        EXPECT_EQ(outcome.code, ToolOutcome::OK) << tool << ": " << outcome.errorCode << " " << outcome.message;
        return outcome.result;
    }

    // Declared first and so destroyed last, after the databases and files inside the directory
    // have been closed by their owners.
    kordo::testsupport::TempDir dir_{"ai-read-tools"};
    std::unique_ptr<core::TagManager> tags_;
    std::unique_ptr<security::auth::AuthManager> auth_;
    services::TagAccessPolicy policy_;
    services::IdempotencyStore idempotency_;
    std::unique_ptr<services::TagService> tagService_;
    std::unique_ptr<historian::Historian> history_;
    std::unique_ptr<alarms::AlarmManager> alarms_;
    core::ConfigStore store_;
    std::unique_ptr<core::ConfigService> config_;
    std::unique_ptr<security::AuditLogger> audit_;
    std::shared_ptr<AiWorkPool> pool_ = std::make_shared<AiWorkPool>(AiWorkPool::Options{2, 16});
    std::unique_ptr<ToolRegistry> registry_;
};

TEST_F(ReadToolsTest, CatalogHoldsTheFifteenToolsInOrderWithStrictSchemas) {
    std::vector<std::string> names;
    // Each schema refuses properties it does not list, so a misspelt argument is reported to the
    // caller and not silently dropped.
    for (const auto& entry : registry_->list()) {
        names.push_back(entry->name);
        EXPECT_EQ(entry->inputSchema.at("additionalProperties"), false) << entry->name;
    }
    // The comparison covers the order as well as the names, so a new or moved registration has to
    // be entered here at the same place.
    EXPECT_EQ(names, (std::vector<std::string>{"list_tags", "search_tags", "read_tags", "query_history",
                                               "list_active_alarms", "query_alarm_journal", "list_devices",
                                               "get_gateway_diagnostics", "read_logs", "list_projects",
                                               "list_project_resources", "get_screen", "get_project_resource",
                                               "list_named_queries", "query_audit_log"}));
    EXPECT_EQ(registry_->find("query_history")->inputSchema.at("required"), json({"path", "from", "to"}));
    // The schema is compared as text. That is stable because nlohmann::json writes object keys
    // sorted, and it pins the descriptions and limits down to the character.
    EXPECT_EQ(registry_->find("list_tags")->inputSchema.dump(),
              R"({"additionalProperties":false,"properties":{"cursor":{"description":"nextCursor from the previous page.","maxLength":24,"type":"string"},"limit":{"description":"Page size.","maximum":1000,"minimum":1,"type":"integer"},"path":{"description":"Folder path such as \"[DEFAULT]Tanks\". Omit for the root.","maxLength":512,"type":"string"}},"type":"object"})");
}

TEST_F(ReadToolsTest, ListTagsBrowsesTheTreeAndLeavesOutUnreadableTags) {
    // Without a path the tool answers with the providers, not with the tags of a default one.
    const json root = ok("list_tags", json::object());
    ASSERT_EQ(root.at("children").size(), 1u);
    EXPECT_EQ(root.at("children")[0], json({{"name", "DEFAULT"}, {"path", "[DEFAULT]"}, {"kind", "provider"}}));

    // Folders come before tags, and each group is sorted by name. Vault is missing because its
    // only tag may not be read, and the total of 4 leaves it out too, so the count does not give
    // it away.
    const json top = ok("list_tags", {{"path", "[DEFAULT]"}});
    EXPECT_EQ(top, json::parse(R"({"children":[
        {"kind":"folder","name":"Riverbend","path":"[DEFAULT]Riverbend"},
        {"kind":"folder","name":"Tank1","path":"[DEFAULT]Tank1"},
        {"dataType":"String","kind":"tag","name":"Raw","path":"[DEFAULT]Raw"},
        {"dataType":"Long","kind":"tag","name":"Tank2","path":"[DEFAULT]Tank2"}],
        "total":4,"truncatedByBytes":false})"));

    // The cursor stands for the entries already given. Of Riverbend, Tank1, Raw and Tank2 the
    // first page holds two, so "o2" goes on with Raw.
    const json paged = ok("list_tags", {{"path", "[DEFAULT]"}, {"limit", 2}});
    EXPECT_EQ(paged.at("children").size(), 2u);
    EXPECT_EQ(paged.at("nextCursor"), "o2");
    EXPECT_EQ(ok("list_tags", {{"path", "[DEFAULT]"}, {"cursor", "o2"}}).at("children")[0].at("name"), "Raw");
    // A folder that is not there is an error, not an empty folder.
    for (const char* missing : {"[DEFAULT]Nowhere", "[NOPE]", "[DEFAULT]Tank1/Level/Below", "[DEFAULT]Vault"}) {
        // Vault does exist, but everything in it is unreadable, so it gets the same answer as a
        // folder that was never there. A path that goes on below a tag is not found either.
        const auto outcome = call("list_tags", {{"path", missing}});
        EXPECT_EQ(outcome.code, ToolOutcome::TOOL_ERROR) << missing << " " << outcome.result.dump();
        EXPECT_EQ(outcome.errorCode, "NOT_FOUND") << missing;
    }

    // A malformed cursor is found by the tool itself and reported as an error code, whereas the
    // unknown argument in the next call breaks the schema and gives a different outcome.
    const auto bad = call("list_tags", {{"cursor", "not-ours"}});
    EXPECT_EQ(bad.errorCode, "BAD_ARGUMENT");
    EXPECT_EQ(call("list_tags", {{"path", "[DEFAULT]"}, {"depth", 2}}).code, ToolOutcome::BAD_ARGUMENTS);
}

// Provider names are not case-sensitive on the tag bus: every tag read tool
// answers a path whose provider is written in another case as it answers
// the canonical one.
TEST_F(ReadToolsTest, ProviderNamesCompareWithoutCaseInEveryTagTool) {
    const json canonicalRead = ok("read_tags", {{"paths", {"[DEFAULT]Tank1/Level"}}}).at("values")[0];
    // The limits are the part of the answer that a case-sensitive comparison of paths would lose,
    // so the test is only worth something if the canonical answer has them.
    ASSERT_TRUE(canonicalRead.contains("alarmLimits"));
    const json canonicalList = ok("list_tags", {{"path", "[DEFAULT]Tank1"}}).at("children");
    const json window{{"from", "2024-03-10T12:00:00Z"}, {"to", "2024-03-10T12:10:00Z"}};
    json canonicalWindow = window;
    canonicalWindow["path"] = "[DEFAULT]Tank1/Level";
    const json canonicalHistory = ok("query_history", canonicalWindow);
    // An empty canonical history would equal an empty one for the other spellings, and the loop
    // would then prove nothing.
    ASSERT_EQ(canonicalHistory.at("total"), 5);
    for (const std::string provider : {"[default]", "[Default]", "[dEfAuLt]"}) {
        SCOPED_TRACE(provider);
        json read = ok("read_tags", {{"paths", {provider + "Tank1/Level"}}}).at("values")[0];
        EXPECT_EQ(read.at("path"), provider + "Tank1/Level");
        // The answer repeats the path as the caller wrote it. Once that is checked, the canonical
        // path is put in its place so that the rest can be compared whole.
        read["path"] = canonicalRead.at("path");
        EXPECT_EQ(read, canonicalRead);
        EXPECT_EQ(ok("list_tags", {{"path", provider + "Tank1"}}).at("children"), canonicalList);
        EXPECT_EQ(ok("list_tags", {{"path", provider}}).at("total"), 4);
        json history = window;
        history["path"] = provider + "Tank1/Level";
        EXPECT_EQ(ok("query_history", history).at("samples"), canonicalHistory.at("samples"));
    }
    // The path after the provider keeps its case.
    EXPECT_EQ(call("list_tags", {{"path", "[default]tank1"}}).errorCode, "NOT_FOUND");
}

TEST_F(ReadToolsTest, SearchFindsBySubstringThenByWords) {
    // The search ignores case and looks at the whole path: both Tank1/Level and Tank1/Temp contain
    // the text in their folder name.
    const json hit = ok("search_tags", {{"query", "tank1"}});
    EXPECT_EQ(hit.at("total"), 2) << hit.dump();
    EXPECT_EQ(hit.at("truncated"), false);
    EXPECT_FALSE(hit.contains("fuzzy"));

    // No path contains this text in one piece, so the substring search finds nothing. The words
    // EQ, transfer and pump each occur in Riverbend/EQTank/TransferPump, which the word search
    // then returns, marked as fuzzy.
    const json fuzzy = ok("search_tags", {{"query", "EQ transfer pump"}});
    EXPECT_EQ(fuzzy, json::parse(R"({"matches":[{"dataType":"Boolean","kind":"tag","name":"TransferPump",
        "path":"[DEFAULT]Riverbend/EQTank/TransferPump"}],"total":1,"truncated":false,"truncatedByBytes":false,
        "fuzzy":true,"note":"No path contains that text exactly; these paths contain all of its words. Use the full path."})"));

    // The word match runs on the kept index: a tag added since is found,
    // a removed one is not, and the type shown is the value's type now.
    tags_->createTag("DEFAULT", "Riverbend/EQTank/TransferPumpSpare", good(std::string("off"), kNoon));
    // The new tag is a String where the old one was a Boolean, so a stale entry would show in the
    // type as well as in the path.
    tags_->removeTag("[DEFAULT]Riverbend/EQTank/TransferPump");
    EXPECT_EQ(ok("search_tags", {{"query", "EQ transfer pump"}}).at("matches"),
              json::parse(R"([{"dataType":"String","kind":"tag","name":"TransferPumpSpare",
                  "path":"[DEFAULT]Riverbend/EQTank/TransferPumpSpare"}])"));
    // The suggestions for unknown paths follow the same changes: the removed tag is no longer
    // offered here.
    EXPECT_EQ(ok("read_tags", {{"paths", {"transfer pump"}}}).at("didYouMean"),
              json::parse(R"({"transfer pump":["[DEFAULT]Riverbend/EQTank/TransferPumpSpare"]})"));

    const json none = ok("search_tags", {{"query", "zzqq"}});
    EXPECT_EQ(none.at("matches"), json::array());
    EXPECT_EQ(none.at("note"), "Nothing matched, even by words. Try one distinctive word, or browse with list_tags.");
    // A tag nobody may read is found neither by substring nor by words.
    EXPECT_EQ(ok("search_tags", {{"query", "Secret"}}).at("matches"), json::array());
    // A single character is refused as an argument and is not searched for.
    EXPECT_EQ(call("search_tags", {{"query", "x"}}).code, ToolOutcome::BAD_ARGUMENTS);
}

TEST_F(ReadToolsTest, ReadTagsReportsValuesMembersAndUnknownPaths) {
    // Seven paths go in and four have values, so the indexes below count only those: Level, Temp,
    // the EngUnit member and Tank2, in the order they were asked for.
    const json result = ok("read_tags", {{"paths",
                                          {"[DEFAULT]Tank1/Level", "[DEFAULT]Tank1/Temp", "[DEFAULT]Tank1/Level.EngUnit",
                                           "[DEFAULT]Tank1/Level.Nope", "[DEFAULT]Vault/Secret", "transfer pump", "[DEFAULT]Tank2"}}});
    // The limits show the defaults that the document leaves out: a deadband of 0 for both, mode
    // aboveSetpoint for hi and priority low for loLo.
    EXPECT_EQ(result.at("values")[0], json::parse(R"({"path":"[DEFAULT]Tank1/Level","value":42.5,"dataType":"Float",
        "quality":"Good","timestamp":"2024-03-10T12:00:00.042Z","engUnit":"m","alarmLimits":[
        {"limit":"hi","setpoint":80.0,"deadband":0.0,"mode":"aboveSetpoint","priority":"high"},
        {"limit":"loLo","setpoint":5.0,"deadband":0.0,"mode":"belowSetpoint","priority":"low"}]})"));
    // The NaN becomes null, but the type is still reported, so the tag can be told from one that
    // is not there.
    EXPECT_TRUE(result.at("values")[1].at("value").is_null());
    EXPECT_EQ(result.at("values")[1].at("dataType"), "Double");
    EXPECT_EQ(result.at("values")[2],
              json({{"path", "[DEFAULT]Tank1/Level.EngUnit"}, {"value", "m"}, {"dataType", "String"}, {"member", true}}));
    EXPECT_EQ(result.at("values")[3].at("value"), std::int64_t{1} << 40);
    // A member that does not exist, a tag that may not be read and free text all land in the same
    // list, so the answer does not reveal that Vault/Secret exists.
    EXPECT_EQ(result.at("unknownPaths"), json({"[DEFAULT]Tank1/Level.Nope", "[DEFAULT]Vault/Secret", "transfer pump"}));
    EXPECT_EQ(result.at("didYouMean"), json::parse(R"({"transfer pump":["[DEFAULT]Riverbend/EQTank/TransferPump"]})"));
    // Suggestions come only from what this caller may read.
    EXPECT_FALSE(result.at("didYouMean").contains("[DEFAULT]Vault/Secret"));
    // A device string that is not UTF-8 is repaired, not a failed call.
    EXPECT_EQ(ok("read_tags", {{"paths", {"[DEFAULT]Raw"}}}).at("values")[0].at("value"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(call("read_tags", {{"paths", json::array()}}).code, ToolOutcome::BAD_ARGUMENTS);
    // One path of 513 characters is enough to refuse the whole call.
    EXPECT_EQ(call("read_tags", {{"paths", json::array({std::string(513, 'a')})}}).code, ToolOutcome::BAD_ARGUMENTS);
}

TEST_F(ReadToolsTest, HistoryIsReadRawOrInBucketsWithItsErrorsInOrder) {
    const json raw = ok("query_history",
                        {{"path", "[DEFAULT]Tank1/Level"}, {"from", "2024-03-10T12:00:00Z"}, {"to", "2024-03-10T12:10:00Z"}});
    EXPECT_EQ(raw.at("total"), 5);
    // Sample 1 was stored at noon plus one minute with the value 1. Raw samples keep their own
    // time, and the Bad one stays in the list with its quality.
    EXPECT_EQ(raw.at("samples")[1], json({{"t", "2024-03-10T12:01:00.000Z"}, {"v", 1.0}, {"q", "Good"}}));
    EXPECT_EQ(raw.at("samples")[3].at("q"), "Bad");
    EXPECT_EQ(raw.at("truncated"), false);

    const json buckets = ok("query_history", {{"path", "[DEFAULT]Tank1/Level"},
                                              {"from", "2024-03-10T12:00:00Z"},
                                              {"to", "2024-03-10T12:10:00Z"},
                                              {"buckets", 1}});
    EXPECT_EQ(buckets.at("mode"), "range");
    ASSERT_EQ(buckets.at("buckets").size(), 1u);
    // The only bucket spans all five samples. Values 0, 1, 2 and 4 are counted, and the Bad sample
    // with value 3 is counted apart, which gives 4 and 1.
    EXPECT_EQ(buckets.at("buckets")[0].at("count"), 4) << buckets.dump();
    EXPECT_EQ(buckets.at("buckets")[0].at("badCount"), 1);
    EXPECT_EQ(buckets.at("buckets")[0].at("max"), 4.0);

    struct Case {
        json args;
        std::string code;
        std::string message;
    };
    // The cases also fix the order of the checks. The second has both a bad time and a path
    // without a provider, and the time is what gets reported. The last has a hidden tag, which is
    // answered in the same words as a tag without history.
    const Case cases[] = {
        {{{"path", "[DEFAULT]Tank1/Level"}, {"from", "-1h"}, {"to", "-2h"}}, "BAD_ARGUMENT", "'from' is after 'to'."},
        {{{"path", "Tank1/Level"}, {"from", "yesterday"}, {"to", "now"}},
         "BAD_ARGUMENT",
         R"('from'/'to' must be "now", "-<n>[smhd]" or ISO-8601 UTC.)"},
        {{{"path", "Tank1/Level"}, {"from", "-1h"}, {"to", "now"}},
         "BAD_ARGUMENT",
         R"('path' is not a full tag path such as "[DEFAULT]Tank1/Level".)"},
        {{{"path", "[DEFAULT]Tank1/Temp"}, {"from", "-1h"}, {"to", "now"}},
         "NOT_HISTORISED",
         "No history is recorded for '[DEFAULT]Tank1/Temp'."},
        {{{"path", "[DEFAULT]Vault/Secret"}, {"from", "-1h"}, {"to", "now"}},
         "NOT_HISTORISED",
         "No history is recorded for '[DEFAULT]Vault/Secret'."},
    };
    for (const auto& c : cases) {
        const auto outcome = call("query_history", c.args);
        EXPECT_EQ(outcome.errorCode, c.code) << c.args.dump();
        EXPECT_EQ(outcome.message, c.message) << c.args.dump();
    }
    // A viewer holds HistoryRead; a key scoped to other tools does not see the tool at all.
    Principal key = person("Admin");
    // The allowed tools narrow what the role would permit: even with the Admin role this key finds
    // only list_tags.
    key.kind = PrincipalKind::Key;
    key.allowedTools = std::set<std::string>{"list_tags"};
    EXPECT_EQ(call("query_history", {{"path", "[DEFAULT]Tank1/Level"}, {"from", "-1h"}, {"to", "now"}}, key).code,
              ToolOutcome::UNKNOWN_TOOL);
}

TEST_F(ReadToolsTest, AlarmsAreListedWithTheirLimitAndValueAndTheJournalHonoursItsWindow) {
    const json active = ok("list_active_alarms", json::object());
    // Two alarms were raised in the fixture; the one on Vault/Secret is left out because its tag
    // may not be read.
    ASSERT_EQ(active.at("alarms").size(), 1u) << active.dump();
    const json& alarm = active.at("alarms")[0];
    EXPECT_EQ(alarm.at("tagPath"), "[DEFAULT]Tank1/Level");
    EXPECT_EQ(alarm.at("priority"), "high");
    EXPECT_EQ(alarm.at("limit").at("mode"), "aboveSetpoint");
    // The current value is read from the tag, which holds 42.5. The 85 that raised the alarm was
    // given to the alarm manager only.
    EXPECT_EQ(alarm.at("currentValue"), 42.5);
    EXPECT_TRUE(alarm.at("ackTime").is_null());
    // The alarm has priority high, which is below critical, so the filter removes it.
    EXPECT_EQ(ok("list_active_alarms", {{"minPriority", "critical"}}).at("total"), 0);

    // The journal entry may be written after the call that raised the alarm has returned, so the
    // test waits for it to appear.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return !alarms_->queryJournal(10, 0, 0).empty(); }));
    // The alarm was raised while the fixture was built, so the entry falls in the last hour of
    // real time and not on the date of the samples.
    const json journal = ok("query_alarm_journal", {{"lastMinutes", 60}});
    EXPECT_EQ(journal.at("total"), 1);
    EXPECT_TRUE(journal.contains("from") && journal.contains("to"));
    EXPECT_EQ(ok("query_alarm_journal", {{"to", "2000-01-01T00:00:00Z"}}).at("total"), 0);
    // The prefix is compared with its case. Unlike the provider in the tag tools, "[default]" does
    // not match "[DEFAULT]" here.
    EXPECT_EQ(ok("query_alarm_journal", {{"tagPathPrefix", "[default]"}}).at("total"), 0);
    EXPECT_EQ(call("query_alarm_journal", {{"lastMinutes", 60}, {"to", "now"}}).message,
              "Use either 'lastMinutes' or 'from'/'to', not both.");
    // Both ends are bad and only 'from' is named, so it is checked first.
    EXPECT_EQ(call("query_alarm_journal", {{"from", "bad"}, {"to", "bad"}}).message,
              R"('from' must be "now", "-<n>[smhd]" or ISO-8601 UTC.)");
}

TEST_F(ReadToolsTest, GatewayToolsRedactAndAnswerUnavailableWithoutTheirService) {
    // The tool stays registered without its service, so the caller learns that the device manager
    // is not available and is not told that the tool is unknown.
    const auto devices = call("list_devices", json::object());
    EXPECT_EQ(devices.errorCode, "UNAVAILABLE");
    EXPECT_EQ(devices.message, "The device manager is not available on this gateway.");

    const json diagnostics = ok("get_gateway_diagnostics", json::object());
    EXPECT_EQ(diagnostics.at("version"), "9.9.9");
    EXPECT_EQ(diagnostics.at("tagCount"), 5);  // the unreadable tag is not counted
    // Diagnostics simply leave out the section of a missing service; the call as a whole still
    // succeeds.
    EXPECT_FALSE(diagnostics.contains("devices"));

    // The warning and the error pass the level filter. The continuation line does not count as a
    // third entry.
    const json warnings = ok("read_logs", {{"minLevel", "warning"}});
    EXPECT_EQ(warnings.at("lines").size(), 2u);
    EXPECT_EQ(warnings.at("lines")[0].get<std::string>().find("abcdef123456"), std::string::npos);
    // The text filter and the line limit work together here: one entry contains the word, and one
    // is asked for.
    EXPECT_EQ(ok("read_logs", {{"contains", "DOWN"}, {"lines", 1}}).at("lines").size(), 1u);

    const json audit = ok("query_audit_log", {{"from", "-1h"}});
    ASSERT_EQ(audit.at("events").size(), 2u);
    // The newest event comes first: LOGIN was logged after TAG_WRITE. Both are stamped when the
    // fixture runs, so the window of one hour includes them.
    EXPECT_EQ(audit.at("events")[0].at("action"), "LOGIN");
    EXPECT_EQ(audit.at("events")[0].at("target").get<std::string>().find("hunter22"), std::string::npos);
    // Actions are matched with their case, so the lower-case spelling finds nothing and is not an
    // error.
    EXPECT_EQ(ok("query_audit_log", {{"action", "tag_write"}}).at("total"), 0);
    EXPECT_EQ(call("query_audit_log", {{"from", "soon"}}).message, R"('from' must be "now", "-<n>[smhd]" or ISO-8601 UTC.)");
}

TEST_F(ReadToolsTest, ProjectToolsResolveInheritanceAndRedactKnownSecrets) {
    const json projects = ok("list_projects", json::object());
    ASSERT_EQ(projects.at("projects").size(), 2u);
    EXPECT_EQ(projects.at("projects")[1].at("inheritsFrom"), "Line1");
    // Line2 defines no screen itself; the one counted is Main from Line1, so the counts are taken
    // after inheritance is resolved.
    EXPECT_EQ(projects.at("projects")[1].at("resources").at("screens"), 1);

    // An inherited screen names the project it comes from, so the caller knows where a change
    // would have to be made.
    EXPECT_EQ(ok("get_screen", {{"project", "Line2"}, {"name", "Main"}}).at("screen").at("inheritedFrom"), "Line1");
    // Screen names need their exact case, and the next call shows the same for project names.
    EXPECT_EQ(call("get_screen", {{"project", "Line1"}, {"name", "main"}}).message, "No screen named 'main' in 'Line1'.");
    EXPECT_EQ(call("list_named_queries", {{"project", "line1"}}).message, "No project named 'line1'.");

    const json pipelines = ok("list_project_resources", {{"project", "Line1"}, {"kind", "alarmPipelines"}});
    // A pipeline is listed by its id, and its display name goes into the title.
    EXPECT_EQ(pipelines.at("resources"), json::parse(R"([{"name":"p1","title":"Escalate"}])"));
    const json queries = ok("list_named_queries", {{"project", "Line1"}});
    // The whole entry is compared, which also shows that the SQL text is not part of the listing.
    EXPECT_EQ(queries.at("queries")[0],
              json({{"name", "Daily"}, {"description", "Per day"}, {"parameters", json::array()}, {"queryType", "select"}}));
    EXPECT_EQ(call("get_project_resource", {{"project", "Line1"}, {"kind", "namedQueries"}, {"name", "Weekly"}}).message,
              "No namedQueries entry 'Weekly' in 'Line1'.");
    const json script = ok("get_project_resource", {{"project", "Line1"}, {"kind", "projectScripts"}, {"name", "util"}});
    // Only the first part of the key is searched for, so a mask that covered just its end would
    // fail as well.
    EXPECT_EQ(script.at("resource").at("source").get<std::string>().find("sk-live-0123456789abcdef"), std::string::npos);

    // Designer content is not for a viewer: the tool is answered as unknown.
    EXPECT_EQ(call("get_project_resource", {{"project", "Line1"}, {"kind", "namedQueries"}, {"name", "Daily"}},
                   person("Viewer"))
                  .code,
              ToolOutcome::UNKNOWN_TOOL);
}

TEST_F(ReadToolsTest, AViewerIsOfferedOnlyWhatItsRoleMayRead) {
    std::vector<std::string> names;
    for (const auto& entry : registry_->listFor(person("Viewer"))) names.push_back(entry->name);
    // Ten of the fifteen tools remain, in the order of the full catalog. Devices, diagnostics,
    // logs, full project resources and the audit log are held back.
    EXPECT_EQ(names, (std::vector<std::string>{"list_tags", "search_tags", "read_tags", "query_history",
                                               "list_active_alarms", "query_alarm_journal", "list_projects",
                                               "list_project_resources", "get_screen", "list_named_queries"}));
    // Leaving a tool out of the list is not enough: a call by name has to be refused too, with the
    // answer an unknown name gets.
    for (const char* tool : {"read_logs", "query_audit_log", "list_devices"})
        EXPECT_EQ(call(tool, json::object(), person("Viewer")).code, ToolOutcome::UNKNOWN_TOOL) << tool;
    // An agent without RuntimeAccess cannot browse at all.
    Principal agent;
    // An agent is judged by the capabilities it was given and has no role here. HistoryRead alone
    // does not open the tag tree.
    agent.kind = PrincipalKind::Agent;
    agent.name = "night-shift";
    agent.capabilities = {Capability::HistoryRead};
    EXPECT_EQ(call("list_tags", json::object(), agent).code, ToolOutcome::UNKNOWN_TOOL);
}

}  // namespace
}  // namespace arvane::ai::tools
