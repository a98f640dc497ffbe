// A tag tree changed through the tag API re-applies tag policies and alarm
// limits through the same reload the configuration API uses, as installed by
// the web server's activation.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/config/ConfigController.h"
#include "api/support/TestControllers.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigMigration.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/tags/TagManager.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/HttpClient.h"
#include "support/ServerFixture.h"

namespace arvane::test {
namespace {

using nlohmann::json;

TEST(TagReloadHookHttp, TagTreeChangesReachTheTagConfigurationReload) {
    // Deletes one tag over HTTP and looks at what the reload hook was given, then calls the
    // configuration API's hook by hand to show that both end in the same function.
    RunningServer gw(json{
        {"schemaVersion", core::kCurrentSchemaVersion},
        {"deviceConnections", json::array()},
        {"providers",
         json::array(
             {json{{"name", "DEFAULT"},
                   {"tags",
                    json::array({json{{"path", "Line/Speed"}, {"dataType", "int"}, {"alarms", json::object()}}})}}})}});
    // The loader and the ConfigService further down share this store and the same file path, so
    // the delete changes the document the tags were loaded from.
    core::ConfigStore store;
    core::ConfigLoader loader(gw.configPath().string());
    auto bundle = loader.load(store);
    security::auth::AuthManager auth(std::string(48, 'k'), 3600, (gw.dir() / "users.json").string(), 86400,
                                     (gw.dir() / "refresh.json").string());
    security::AuditLogger audit((gw.dir() / "audit.db").string());
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    services::TagService tags(policy, idempotency);
    core::TagGroupManager groups;
    // The groups, the monitor and the parts below all point into the bundle's tag manager, so the
    // bundle is declared ahead of them and outlives them.
    groups.setTagManager(bundle.tagManager.get());
    core::TagQualityMonitor monitor(bundle.tagManager.get());
    outbound::OutboundHttp outbound;
    settings::SecurityLiveState securityLive;

    // The hook runs while the server handles a request, and the test reads the list from its own
    // thread, so every access to the list takes this lock.
    std::mutex mutex;
    std::vector<json> reloaded;
    api::RestServerHooks hooks;
    hooks.reloadTagConfig = [&](const json& doc) {
        std::lock_guard lock(mutex);
        reloaded.push_back(doc);
    };
    // The hooks are handed over before activate, which is the step that connects them to the
    // routes.
    gw.server().setHooks(std::move(hooks));
    core::ConfigService config(store, gw.configPath());
    const test::TestParts parts{.config = &config,
                                .auth = &auth,
                                .audit = &audit,
                                .tagManager = bundle.tagManager.get(),
                                .tags = &tags,
                                .policy = &policy,
                                .deviceTags = bundle.deviceTagRegistry.get(),
                                .groups = &groups,
                                .monitor = &monitor,
                                .outbound = &outbound,
                                .securityLive = &securityLive,
                                .server = &gw.server()};
    api::ControllerProviders providers;
    test::addCoreControllers(providers, parts);
    gw.server().activate(std::move(providers), test::serverServicesOf(parts));
    // Opened last, once the controllers are there to answer.
    gw.gate().open();

    // The role is added only when it is missing, so the test does not depend on which roles a new
    // user file starts with.
    if (!auth.roleExists("Developer")) auth.addRole("Developer", {});
    const auto token = "Bearer " + auth.issueTokenFor("user-Developer", "Developer").value_or("");
    // The target names the provider in brackets and then the tag path, here the only tag of the
    // document above.
    const auto reply = request(gw.port(), "DELETE", "/api/tags/[DEFAULT]Line/Speed", {{"Authorization", token}});
    ASSERT_EQ(reply.status, 200) << reply.body;

    {
        // The reload receives the saved document, without the deleted tag.
        std::lock_guard lock(mutex);
        // One delete must cause exactly one reload. ASSERT stops the test here, as the index reads
        // below need the entry.
        ASSERT_EQ(reloaded.size(), 1u);
        EXPECT_TRUE(reloaded[0].contains("providers")) << reloaded[0].dump();
        EXPECT_EQ(reloaded[0].dump().find("Line/Speed"), std::string::npos) << reloaded[0].dump();
    }
    // The configuration API's hook is the same reload.
    ASSERT_TRUE(gw.server().configHooks().tagConfigChanged);
    // The marker tells this document from the one the delete sent. The hook takes the mutex itself
    // on this same thread, so the call stays outside the locked blocks: a std::mutex cannot be
    // locked twice by one thread.
    gw.server().configHooks().tagConfigChanged(json{{"marker", 1}});
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(reloaded.size(), 2u);
        EXPECT_EQ(reloaded[1], (json{{"marker", 1}}));
    }
}

}  // namespace
}  // namespace arvane::test
