// One access decision for every door: the same caller asking about the same
// tag gets the same read, write and access-level answer whether it comes
// through REST, WebSocket, a script, the OPC UA server, MCP or a report.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/tags/TagManager.h"
#include "core/tags/TagPropertySchema.h"
#include "security/auth/AuthManager.h"
#include "reporting/ReportRunner.h"
#include "services/IdempotencyStore.h"
#include "services/ReportTagReads.h"
#include "services/TagAccessPolicy.h"
#include "services/TagPropertyView.h"
#include "services/TagService.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace arvane::services {
namespace {

using nlohmann::json;

enum class Who { Anonymous, Viewer, Operator, Admin, Gateway, ServiceAccount };

const char* whoName(Who who) {
    switch (who) {
        case Who::Anonymous: return "anonymous";
        case Who::Viewer: return "Viewer";
        case Who::Operator: return "Operator";
        case Who::Admin: return "Admin";
        case Who::Gateway: return "gateway";
        case Who::ServiceAccount: return "service account";
    }
    return "?";
}

Caller callerFor(Who who, CallerSource door) {
    const auto person = [door](const char* role) {
        security::auth::TokenClaims claims;
        claims.username = std::string("user-") + role;
        claims.role = role;
        return Caller::signedInAs(claims, door, "127.0.0.1");
    };
    switch (who) {
        case Who::Anonymous: return Caller::anonymous(door, "127.0.0.1");
        case Who::Viewer: return person("Viewer");
        case Who::Operator: return person("Operator");
        case Who::Admin: return person("Admin");
        case Who::Gateway: return Caller::gatewayAs("script", "script", door);
        case Who::ServiceAccount:
            return Caller::serviceAccount("svc", "OpcUaClient", door,
                                          {security::auth::Capability::RuntimeAccess, security::auth::Capability::TagWrite});
    }
    return Caller::anonymous(door);
}

class TagAccessDoorTable : public ::testing::Test {
protected:
    TagAccessDoorTable() {
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        for (const char* path : {"Open/Public", "Plant/Plain", "Plant/Hidden", "Plant/Locked", "Plant/Signed",
                                 "Plant/Off", "Plant/Admin", "Vault/Only"})
            tags_->createTag("DEFAULT", path, kordo::tagsupport::good(std::int32_t{1}));
        tags_->setTagProperty("[DEFAULT]Plant/Hidden", "CanRead", false);
        tags_->setTagProperty("[DEFAULT]Vault/Only", "CanRead", false);
        tags_->setTagProperty("[DEFAULT]Plant/Locked", "ReadOnly", true);
        tags_->setTagProperty("[DEFAULT]Plant/Signed", "RequiresSignature", true);
        tags_->setTagProperty("[DEFAULT]Plant/Off", "Enabled", false);
        // Hidden and Vault/Only are public by the policy: CanRead still wins.
        policy_.apply(json::parse(R"({"providers": [{"name": "DEFAULT", "tags": [
            {"path": "Open/Public", "publicRead": true, "publicWrite": true},
            {"path": "Plant/Hidden", "publicRead": true, "publicWrite": true},
            {"path": "Vault/Only", "publicRead": true},
            {"path": "Plant/Admin", "writeAccess": "admin"}]}]})"));
        auth_ = std::make_unique<security::auth::AuthManager>(std::string(48, 'k'), 3600, dir_.file("users.json"), 86400,
                                                   dir_.file("refresh.json"));
        service_ = std::make_unique<TagService>(TagServiceDeps{tags_.get(), auth_.get(), nullptr, nullptr, {}},
                                                policy_, idempotency_);
    }

    kordo::testsupport::TempDir dir_{"door-table"};
    std::unique_ptr<core::TagManager> tags_;
    TagAccessPolicy policy_;
    IdempotencyStore idempotency_;
    std::unique_ptr<security::auth::AuthManager> auth_;
    std::unique_ptr<TagService> service_;
};

struct Row {
    Who who;
    const char* tag;
    Outcome read;
    Outcome write;
    const char* code;  // the write's refusal code from the tag's own checks; "" for none
    bool levelRead;
    bool levelWrite;
};

constexpr auto Ok = Outcome::Ok;
constexpr auto SignIn = Outcome::SignInRequired;
constexpr auto Forbidden = Outcome::Forbidden;
constexpr auto Absent = Outcome::NotFound;

// Who reads or writes which tag, and what every door must answer.
const std::vector<Row>& doorRows() {
    static const std::vector<Row> rows = {
        {Who::Anonymous, "Open/Public", Ok, Ok, "", true, true},
        {Who::Anonymous, "Plant/Plain", SignIn, SignIn, "", false, false},
        {Who::Anonymous, "Plant/Hidden", Absent, Absent, "", false, false},
        {Who::Anonymous, "Plant/Locked", SignIn, SignIn, "", false, false},
        {Who::Anonymous, "Plant/Admin", SignIn, SignIn, "", false, false},
        {Who::Viewer, "Open/Public", Ok, Forbidden, "", true, false},
        {Who::Viewer, "Plant/Plain", Ok, Forbidden, "", true, false},
        {Who::Viewer, "Plant/Hidden", Absent, Forbidden, "", false, false},
        {Who::Operator, "Plant/Plain", Ok, Ok, "", true, true},
        {Who::Operator, "Plant/Hidden", Absent, Absent, "", false, false},
        {Who::Operator, "Plant/Locked", Ok, Forbidden, "E_READONLY", true, false},
        {Who::Operator, "Plant/Signed", Ok, Forbidden, "SIGNATURE_REQUIRED", true, false},
        {Who::Operator, "Plant/Off", Ok, Forbidden, "E_DISABLED", true, false},
        {Who::Operator, "Plant/Admin", Ok, Forbidden, "", true, false},
        {Who::Admin, "Plant/Admin", Ok, Ok, "", true, true},
        {Who::Admin, "Plant/Hidden", Absent, Absent, "", false, false},
        {Who::Admin, "Plant/Signed", Ok, Forbidden, "SIGNATURE_REQUIRED", true, false},
        {Who::Gateway, "Plant/Admin", Ok, Ok, "", true, true},
        {Who::Gateway, "Plant/Hidden", Absent, Absent, "", false, false},
        {Who::Gateway, "Plant/Locked", Ok, Forbidden, "E_READONLY", true, false},
        {Who::Gateway, "Plant/Signed", Ok, Forbidden, "SIGNATURE_REQUIRED", true, false},
        {Who::ServiceAccount, "Plant/Plain", Ok, Ok, "", true, true},
        {Who::ServiceAccount, "Plant/Admin", Ok, Forbidden, "", true, false},
        {Who::ServiceAccount, "Plant/Hidden", Absent, Absent, "", false, false},
    };
    return rows;
}

TEST_F(TagAccessDoorTable, EveryDoorGivesTheSameAnswer) {
    const auto& rows = doorRows();
    for (const auto door : {CallerSource::Rest, CallerSource::WebSocket, CallerSource::Script, CallerSource::OpcUa,
                            CallerSource::Mcp}) {
        for (const auto& row : rows) {
            const std::string path = std::string("[DEFAULT]") + row.tag;
            SCOPED_TRACE(std::string(callerSourceName(door)) + " / " + whoName(row.who) + " / " + path);
            const Caller caller = callerFor(row.who, door);
            EXPECT_EQ(service_->read(caller, TagAddress(path)).outcome, row.read);
            EXPECT_EQ(service_->visible(caller, path), row.levelRead);
            const auto level = service_->accessLevel(caller, path);
            EXPECT_EQ(level.read, row.levelRead);
            EXPECT_EQ(level.write, row.levelWrite);
            const auto written = service_->write(caller, TagAddress(path), core::TagValue(std::int32_t{7}));
            EXPECT_EQ(written.outcome, row.write);
            EXPECT_EQ(written.detail.code, row.code);
        }
    }
}

// A report's tag source shows a tag's value exactly when its reader may
// read the tag: the render's caller on demand, the gateway for a scheduled
// run. A tag it may not read is left out of the page, as REST leaves it out.
TEST_F(TagAccessDoorTable, ReportTagSourcesReadAsTheirCaller) {
    kordo::testsupport::TempDir reports("door-table-reports");
    for (const auto& row : doorRows()) {
        const std::string path = std::string("[DEFAULT]") + row.tag;
        SCOPED_TRACE(std::string(whoName(row.who)) + " / " + path);
        const json report{{"id", "r"}, {"name", "R"}, {"format", "html"},
                          {"dataSources", {{{"name", "t"}, {"type", "tag"}, {"definition", path}}}},
                          {"layout", {{"bands", {{{"type", "detail"}, {"height", 20},
                                                  {"shapes", {{{"type", "label"}, {"width", 200},
                                                               {"properties", {{"text", "V={tag." + path + "}"}}}}}}}}}}}};
        reporting::ReportRunner runner(reporting::ReportRunnerServices{});
        reporting::ReportRunRequest request;
        request.document = std::make_shared<const json>(
            json{{"projects", {{{"name", "Plant"}, {"reporting", {{"reports", {report}}}}}}}});
        request.project = "Plant";
        request.reportId = "r";
        const Caller caller = callerFor(row.who, row.who == Who::Gateway ? CallerSource::Script : CallerSource::Rest);
        request.tags = reportTagReader(*service_, caller);
        const auto outcome = runner.run(request);
        ASSERT_EQ(outcome.status, reporting::RunStatus::Rendered) << outcome.error;
        const std::string page(outcome.rendered.bytes.begin(), outcome.rendered.bytes.end());
        EXPECT_EQ(page.find("V=1") != std::string::npos, row.read == Ok);
        // History follows the history rule of the same service.
        EXPECT_EQ(request.tags->mayReadHistory(path), service_->admitHistory(caller, path).outcome == Ok);
    }
}

// Lists show a caller only what it may read: a folder whose every tag is
// hidden from the caller is left out, for anonymous browsing as for the
// visibility filter every list uses.
TEST_F(TagAccessDoorTable, AnonymousBrowsingShowsOnlyFoldersWithSomethingVisible) {
    const auto anonymous = Caller::anonymous(CallerSource::OpcUa);
    const auto names = [](const TagService::Listing& listing) {
        std::string out;
        for (const auto& e : listing.entries) out += e.name + ":" + e.kind + " ";
        return out;
    };
    policy_.apply(json::parse(R"({"defaultTagAccess": "open", "providers": [{"name": "DEFAULT", "tags": [
        {"path": "Plant/Plain", "publicRead": false}, {"path": "Plant/Locked", "publicRead": false},
        {"path": "Plant/Signed", "publicRead": false}, {"path": "Plant/Off", "publicRead": false},
        {"path": "Plant/Admin", "publicRead": false}]}]})"));
    const auto top = service_->browse(anonymous, "[DEFAULT]");
    ASSERT_EQ(top.outcome, Outcome::Ok);
    // Plant holds only tags that are private or hidden; Vault only a hidden one.
    EXPECT_EQ(names(top), "Open:folder ");
    // With nothing private, only the folder whose one tag is unreadable goes.
    policy_.apply(json::parse(R"({"defaultTagAccess": "open"})"));
    EXPECT_EQ(names(service_->browse(anonymous, "[DEFAULT]")), "Open:folder Plant:folder ");
    const auto viewer = callerFor(Who::Viewer, CallerSource::OpcUa);
    EXPECT_EQ(names(service_->browse(viewer, "[DEFAULT]Plant")),
              "Admin:tag Locked:tag Off:tag Plain:tag Signed:tag ");
}


// Anonymous runtime access opens the doors of runtime clients to every tag
// that is not private, and never a configuration property: a member path
// goes through the same filter as the tag's whole view, at every door. REST
// stays as the tag lists decide.
TEST_F(TagAccessDoorTable, AnonymousRuntimeLeavesRestClosedAndOpensNoWithheldMember) {
    policy_.apply(json::parse(R"({"defaultTagAccess": "restricted", "kordo": {"anonymousRuntime": true},
        "providers": [{"name": "DEFAULT", "tags": [{"path": "Open/Public", "publicRead": true},
                                                   {"path": "Plant/Locked", "publicRead": false}]}]})"));
    tags_->setTagProperty("[DEFAULT]Plant/Plain", "EngUnit", std::string("bar"));
    tags_->setTagProperty("[DEFAULT]Plant/Plain", "Note", std::string("custom"));
    struct Path {
        std::string path;
        bool runtime;  // readable anonymously at the doors of runtime clients
        bool rest;     // readable anonymously over REST
    };
    std::vector<Path> paths = {
        {"[DEFAULT]Plant/Plain", true, false},
        {"[default]Plant/Plain", true, false},
        {"[DEFAULT]Open/Public", true, true},
        {"[DEFAULT]Plant/Plain.EngUnit", true, false},
        {"[DEFAULT]Plant/Plain.Note", true, false},
    };
    // Every property the tag's view withholds from nobody-signed-in.
    std::size_t withheld = 0;
    for (const auto& def : core::tagPropertySchema()) {
        if (def.live || isPassedOnTagProperty(def.name)) continue;
        paths.push_back({"[DEFAULT]Plant/Plain." + def.name, false, false});
        paths.push_back({"[DEFAULT]Open/Public." + def.name, false, false});
        ++withheld;
    }
    EXPECT_GE(withheld, 2u);  // Enabled and RequiresSignature at least
    for (const auto door : {CallerSource::Rest, CallerSource::WebSocket, CallerSource::Script, CallerSource::OpcUa,
                            CallerSource::Mcp}) {
        const bool restDoor = door == CallerSource::Rest;
        for (const auto& p : paths) {
            SCOPED_TRACE(std::string(callerSourceName(door)) + " " + p.path);
            const auto read = service_->read(Caller::anonymous(door), TagAddress(p.path));
            const bool open = restDoor ? p.rest : p.runtime;
            EXPECT_EQ(read.outcome, open ? Outcome::Ok : Outcome::SignInRequired);
            if (!open) {
                EXPECT_FALSE(read.memberValue.has_value());
            }
        }
        // A private tag stays private at every door.
        EXPECT_EQ(service_->read(Caller::anonymous(door), TagAddress("[DEFAULT]Plant/Locked")).outcome,
                  Outcome::SignInRequired);
    }
    // Signed in, the members are there as before.
    EXPECT_EQ(service_->read(callerFor(Who::Viewer, CallerSource::Rest), TagAddress("[DEFAULT]Plant/Plain.Enabled")).outcome,
              Outcome::Ok);
}

}  // namespace
}  // namespace arvane::services
