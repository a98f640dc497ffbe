// UDT and device endpoints over HTTP against the real services: the UDT
// manager on the project file, and the device connection manager polling a
// pymodbus peer on 127.0.0.1.

#include <chrono>
#include <memory>

#include "PolledPlant.h"
#include "TagApiFixture.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/groups/UdtManager.h"

namespace arvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Counts newline characters, so the result equals the number of rows only when each row ends in
// one: "a\nb\n" gives 2 and "a\nb" gives 1.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The order of calls matters: the definition has to exist before its instance, and at the end the
// instance has to go before the definition can.
TEST(UdtHttp, DefinitionsAndInstancesOnTheRealManager) {
    const json project{{"providers", json::array({json{{"name", "DEFAULT"}, {"tags", json::array()}}})}};
    std::unique_ptr<core::UdtManager> manager;  // outlives the server that uses it
    // The manager works on the server's own tags and configuration, so it is built inside this
    // callback, which fills the outer pointer. It is loaded before parts.udts receives the raw
    // pointer; ownership stays with the test.
    TagApiServer gw(project, [&](TagApiServer& server, TestParts& parts, api::ControllerProviders&) {
        manager = std::make_unique<core::UdtManager>(&server.tags(), nullptr, *parts.config);
        manager->loadFromConfig();
        parts.udts = manager.get();
    });
    const std::string configPath = gw.server().configPath().string();

    const json def{{"name", "Motor"},
                   {"description", "drive"},
                   {"members", json::array({json{{"name", "Speed"}, {"type", "float"}, {"defaultValue", 3.5}},
                                            json{{"name", "Running"}, {"type", "bool"}}})}};
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/udts", "Developer", def)), (json{{"created", true}, {"name", "Motor"}}));
    // The same body sent twice is a conflict, yet from a Viewer it answers 403 and not 409, so the
    // role is checked before the name.
    EXPECT_EQ(gw.call("POST", "/api/udts", "Developer", def).status, 409);
    EXPECT_EQ(gw.call("POST", "/api/udts", "Viewer", def).status, 403);
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/udts", "Developer", json{{"description", "x"}}))["error"],
              "Field 'name' is required");
    const auto got = bodyOf(gw.call("GET", "/api/udts/Motor", "Viewer"));
    // A member comes back with the fields the request left out: udtRef, expression and units were
    // not sent and read as empty strings, while the default 3.5 is kept.
    EXPECT_EQ(got["members"][0], (json{{"name", "Speed"},
                                       {"type", "float"},
                                       {"udtRef", ""},
                                       {"expression", ""},
                                       {"units", ""},
                                       {"defaultValue", 3.5}}));
    EXPECT_EQ(got["instanceCount"], 0);
    // An update whose body names another definition is refused.
    EXPECT_EQ(gw.call("PUT", "/api/udts/Motor", "Developer", json{{"name", "Pump"}}).status, 400);
    EXPECT_EQ(gw.call("PUT", "/api/udts/Motor", "Developer", def).status, 200);

    // The folder Line does not exist beforehand; creating the instance needs only its full path
    // and a known definition.
    const auto created =
        gw.call("POST", "/api/udts/instances", "Developer", json{{"path", "[DEFAULT]Line/M1"}, {"udtType", "Motor"}});
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(
        gw.call("POST", "/api/udts/instances", "Developer", json{{"path", "[DEFAULT]M2"}, {"udtType", "Nope"}}).status,
        400);
    // The exact comparison also shows that the refused M2 left no entry behind, and that an
    // instance created without overrides lists an empty object.
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/udts/instances", "Viewer"))["instances"],
              json::array({json{{"path", "[DEFAULT]Line/M1"}, {"udtType", "Motor"}, {"overrides", json::object()}}}));
    // The member tags are live and read as tags of the instance.
    const auto speed = bodyOf(gw.call("GET", "/api/tags/[DEFAULT]Line/M1/Speed", "Viewer"));
    // Nothing has written to Speed, so 3.5 can only be the default from the definition.
    EXPECT_EQ(speed["value"], 3.5) << speed.dump();
    // Stays false both when the tag is absent from the list and when it is there with the wrong
    // instance or type; the dumped list tells the two apart.
    bool listed = false;
    const auto all = bodyOf(gw.call("GET", "/api/tags", "Viewer"));
    for (const auto& t : all["tags"])
        if (t["path"] == "[DEFAULT]Line/M1/Speed")
            listed = t["udtInstance"] == "[DEFAULT]Line/M1" && t["udtType"] == "Motor";
    EXPECT_TRUE(listed) << all.dump();
    // A member, or a folder holding an instance, is renamed through the instance only.
    EXPECT_EQ(
        bodyOf(gw.call("POST", "/api/tags/rename", "Developer",
                       json{{"oldPath", "[DEFAULT]Line/M1/Speed"}, {"newPath", "[DEFAULT]Line/M1/Rate"}}))["error"],
        "Tag belongs to a UDT instance \xE2\x80\x94 rename the instance or edit the definition");
    // Moving Line to Area would change the path of Line/M1 from outside the instance, so the
    // answer names the instance in the way. The escaped bytes E2 80 94 are the UTF-8 form of a
    // long dash.
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/tags/rename", "Developer",
                             json{{"oldPath", "[DEFAULT]Line"}, {"newPath", "[DEFAULT]Area"}}))["error"],
              "Path contains UDT instance '[DEFAULT]Line/M1' \xE2\x80\x94 rename the instance via "
              "/api/udts/instances/rename");
    // Line/M1 still uses Motor, so this is a conflict; the same request succeeds below once the
    // instance is deleted.
    EXPECT_EQ(gw.call("DELETE", "/api/udts/Motor", "Developer").status, 409);

    // Definitions and instances are in the project file: a fresh runtime loads the same.
    {
        // This store, tag manager and UDT manager share no objects with the running server, so
        // what they hold can only have come from the file.
        core::ConfigStore freshStore;
        core::ConfigLoader loader(configPath);
        auto reloaded = loader.load(freshStore);
        core::UdtManager again(reloaded.tagManager.get(), nullptr, *reloaded.ownConfig);
        again.loadFromConfig();
        // Fatal on purpose: the next check indexes element 0, which an empty list does not have.
        ASSERT_EQ(again.definitions().size(), 1u);
        EXPECT_EQ(core::udtDefinitionToJson(again.definitions()[0]),
                  core::udtDefinitionToJson(*manager->findDefinition("Motor")));
        ASSERT_EQ(again.instances().size(), 1u);
        EXPECT_EQ(again.instances()[0].path, "[DEFAULT]Line/M1");
        EXPECT_TRUE(reloaded.tagManager->tagExists("[DEFAULT]Line/M1/Running"));
    }

    // The instance is named by the query, and a request without it is malformed, not a delete of
    // everything.
    EXPECT_EQ(gw.call("DELETE", "/api/udts/instances", "Developer").status, 400);
    // The query decodes to [DEFAULT]Line/M1: %5B and %5D are the brackets and %2F the slash.
    EXPECT_EQ(gw.call("DELETE", "/api/udts/instances?path=%5BDEFAULT%5DLine%2FM1", "Developer").status, 200);
    // Deleting the instance takes its member tags with it.
    EXPECT_FALSE(gw.tags().tagExists("[DEFAULT]Line/M1/Speed"));
    EXPECT_EQ(gw.call("DELETE", "/api/udts/Motor", "Developer").status, 200);
    EXPECT_EQ(gw.call("GET", "/api/udts/Motor", "Viewer").status, 404);
    // The five are definition create, definition update, instance create, instance delete and
    // definition delete. The update counts although its body changed nothing; refused requests do
    // not count.
    EXPECT_EQ(lineCount(gw.auditRows("action LIKE 'UDT_%' AND result = 'success'")), 5u)
        << gw.auditRows("action LIKE 'UDT_%'");

    // No callback here, so the server runs without a UDT manager and the route has to answer with
    // an error instead of using a null pointer.
    TagApiServer withoutUdts(project);
    EXPECT_EQ(bodyOf(withoutUdts.call("GET", "/api/udts", "Viewer"))["error"], "UdtManager not set");
}

TEST(DeviceHttp, DeviceListAndBrowseWithThePeerUpAndDown) {
    kordo::test::TempDir peerDir("tagapi-modbus");
    kordo::test::ModbusPeer peer(peerDir,
                                 json::array({{{"area", "hr"}, {"offset", 5}, {"type", "int16"}, {"value", 7}}}));
    // The peer starts first because the project is built around the port it returns.
    const int port = peer.startTcp();
    ASSERT_NE(port, 0);
    TagApiServer gw(plantProject(port));
    PolledPlant plant(gw, gw.server().configPath().string());
    EXPECT_EQ(gw.call("GET", "/api/devices", "Viewer").status, 403);

    json row;
    // Each call replaces the shared row, so the checks and failure messages after a wait see the
    // last state polled. A row is taken only when exactly one device is listed.
    const auto deviceRow = [&] {
        const auto devices = bodyOf(gw.call("GET", "/api/devices", "Developer"))["devices"];
        row = devices.is_array() && devices.size() == 1 ? devices[0] : json();
        return row;
    };
    // The connection is made in the background, so the list is polled for up to 30 seconds. The
    // three checks below read the row that ended the wait.
    ASSERT_TRUE(kordo::test::waitFor([&] { return deviceRow().value("connected", false); }, 30s)) << row.dump();
    EXPECT_EQ(row["name"], "plc");
    EXPECT_EQ(row["driver"], "modbus-tcp");
    EXPECT_EQ(row["lastError"], "");
    const auto browsed = gw.call("GET", "/api/devices/plc/browse", "Developer");
    EXPECT_EQ(browsed.status, 200) << browsed.body;
    // Only the shape is fixed: nodes has to be an array, whatever it contains.
    EXPECT_TRUE(bodyOf(browsed)["nodes"].is_array()) << browsed.body;
    EXPECT_EQ(gw.call("GET", "/api/devices/ghost/browse", "Developer").status, 404);

    // The wait below needs both a lost connection and a recorded error, since a device may be seen
    // as disconnected before an attempt has failed. Its defaults keep it waiting while either
    // field is missing.
    peer.stop();
    // The next failed connection attempt records its error.
    ASSERT_TRUE(kordo::test::waitFor(
        [&] { return deviceRow().is_object() && !row.value("connected", true) && row.value("lastError", "") != ""; },
        60s))
        << row.dump();
    EXPECT_GT(row["lastAttemptMs"].get<std::int64_t>(), 0);
    // The device is still configured, so the answer differs from the 404 for the unknown ghost.
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/devices/plc/browse", "Developer"))["error"], "Device not connected");
}

}  // namespace
}  // namespace arvane::test
