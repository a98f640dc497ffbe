// The OPC UA server's settings section over HTTP: read and written through
// the gateway's configuration service, so a save is one the service and its
// subscribers see, and a refused body leaves the file alone.

#include <memory>
#include <string>
#include <vector>

#include "api/tags/TagApiFixture.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// Follows one accepted save through the reply, the subscriber, the service's document, the file
// and the audit trail, then sends refused ones and checks that neither the subscriber nor the file
// noticed them.
TEST(OpcUaServerConfigHttp, SettingsAreReadAndSavedThroughTheGatewaysService) {
    const json project{{"providers", json::array({json{{"name", "DEFAULT"}, {"tags", json::array()}}})},
                       {"opcuaServer", json{{"enabled", false}, {"port", 4841}}}};
    core::ConfigStore store;
    // config, store and heard are declared before gw so that they are destroyed after it: the
    // controller refers to *config, and the callback captures all three by reference.
    std::unique_ptr<core::ConfigService> config;
    std::vector<std::vector<std::string>> heard;
    TagApiServer gw(project, [&](TagApiServer& server, TestParts& parts, api::ControllerProviders& providers) {
        // Created inside the callback because the path comes from the server passed to it.
        config = std::make_unique<core::ConfigService>(store, server.server().configPath());
        config->subscribe([&](const core::ConfigChange& change) { heard.push_back(change.sections); });
        // Must come before the provider below, which copies parts by value; a pointer set later
        // would not reach that copy.
        parts.config = config.get();
        providers.add(api::kOpcUaServerControllerRow, [parts](const api::ControllerConfig&) {
            return std::make_unique<api::OpcUaServerController>(
                api::OpcUaServerController::Deps{.audit = *parts.audit, .config = *parts.config, .engine = nullptr});
        });
    });

    auto got = bodyOf(gw.call("GET", "/api/config/opcua-server", "Admin"));
    EXPECT_EQ(got["config"]["port"], 4841);
    EXPECT_EQ(got["problems"], json::array());

    const auto saved = gw.call("PUT", "/api/config/opcua-server", "Admin", json{{"enabled", false}, {"port", 4850}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(bodyOf(saved)["saved"], true);
    EXPECT_EQ(bodyOf(saved)["applied"], false);  // no engine on this server
    // One save gives one notification, and it names only the section that changed.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::vector<std::string>{"opcuaServer"});
    // The service's document, the file and a new GET must agree; a save that went around the
    // service would leave its document at 4841.
    EXPECT_EQ((*config->document())["opcuaServer"]["port"], 4850);
    EXPECT_EQ(json::parse(gw.readConfigText())["opcuaServer"]["port"], 4850);
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/config/opcua-server", "Admin"))["config"]["port"], 4850);
    EXPECT_NE(gw.auditRows("action = 'OPCUA_SERVER_CONFIG_CHANGE'").find("opcuaServer|success"), std::string::npos);

    struct Refused {
        const char* role;
        json body;
        int status;
    };
    // The Viewer sends a valid port, so only the role can cause the 403. The Admin may save, so
    // the 400s come from the values: one out of range, one of the wrong type.
    for (const auto& r : std::vector<Refused>{{"Viewer", json{{"port", 4860}}, 403},
                                              {"Admin", json{{"port", 0}}, 400},
                                              {"Admin", json{{"port", "high"}}, 400}}) {
        EXPECT_EQ(gw.call("PUT", "/api/config/opcua-server", r.role, r.body).status, r.status) << r.body.dump();
    }
    // Still the single notification from the accepted save, so the refused bodies announced
    // nothing.
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(json::parse(gw.readConfigText())["opcuaServer"]["port"], 4850);
}

}  // namespace
}  // namespace arvane::test
