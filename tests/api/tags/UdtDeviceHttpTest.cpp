// UDT and device endpoints over HTTP. The UDT manager and the device
// connection manager are not built yet, so small in-memory stand-ins sit
// behind the interfaces the controllers use.

#include <map>
#include <memory>

#include "TagApiFixture.h"
#include "api/devices/IDeviceDirectory.h"
#include "drivers/IDeviceConnection.h"

namespace arvane::test {
namespace {

using nlohmann::json;

class MemoryUdts final : public api::IUdtService {
public:
    std::vector<api::UdtDefinition> definitions() const override {
        std::vector<api::UdtDefinition> out;
        for (const auto& [n, d] : defs) out.push_back(d);
        return out;
    }
    std::optional<api::UdtDefinition> findDefinition(const std::string& n) const override {
        const auto it = defs.find(n);
        return it == defs.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<api::UdtInstance> instances() const override { return list; }
    std::vector<api::UdtInstance> instancesOfType(const std::string& n) const override {
        std::vector<api::UdtInstance> out;
        for (const auto& i : list)
            if (i.udtType == n) out.push_back(i);
        return out;
    }
    std::optional<api::UdtInstance> instanceTypeAt(const std::string&) const override { return std::nullopt; }
    bool createDefinition(const api::UdtDefinition& d, std::string& e) override {
        if (defs.count(d.name)) return e = "Definition '" + d.name + "' already exists", false;
        defs[d.name] = d;
        return true;
    }
    bool updateDefinition(const std::string& n, const api::UdtDefinition& d, std::string& e) override {
        if (!defs.count(n)) return e = "Definition '" + n + "' not found", false;
        defs[n] = d;
        return true;
    }
    bool deleteDefinition(const std::string& n, std::string& e) override {
        if (!defs.count(n)) return e = "Definition '" + n + "' not found", false;
        if (const auto c = instancesOfType(n).size())
            return e = "Cannot delete '" + n + "': " + std::to_string(c) + " instance(s) exist", false;
        defs.erase(n);
        return true;
    }
    bool createInstance(const std::string& p, const std::string& t, std::string& e) override {
        if (!defs.count(t)) return e = "Unknown UDT type '" + t + "'", false;
        list.push_back({p, t, json::object()});
        return true;
    }
    bool deleteInstance(const std::string& p, std::string& e) override {
        const auto n = std::erase_if(list, [&](const auto& i) { return i.path == p; });
        if (!n) e = "Instance '" + p + "' not found";
        return n > 0;
    }
    bool renameInstance(const std::string&, const std::string&, std::string& e) override { return e = "x", false; }
    bool updateOverrides(const std::string&, const json&, std::string& e) override { return e = "x", false; }
    std::vector<api::PromotionNode> previewPromotion(const std::string&) const override { return {}; }
    bool promoteFolder(const std::string&, const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                       bool, std::string& e) override {
        return e = "x", false;
    }
    std::map<std::string, api::UdtDefinition> defs;
    std::vector<api::UdtInstance> list;
};

TEST(UdtHttp, DefinitionsAndInstances) {
    TagApiServer gw(json{{"providers", json::array()}});
    MemoryUdts udts;
    api::UdtController::setUdtService(&udts);
    const json def{{"name", "Motor"}, {"members", json::array({json{{"name", "Speed"}, {"type", "float"}, {"defaultValue", 3.5}}})}};
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/udts", "Developer", def)), (json{{"created", true}, {"name", "Motor"}}));
    EXPECT_EQ(gw.call("POST", "/api/udts", "Developer", def).status, 409);
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/udts", "Developer", json{{"description", "x"}}))["error"], "Field 'name' is required");
    const auto got = bodyOf(gw.call("GET", "/api/udts/Motor", "Viewer"));
    EXPECT_EQ(got["members"][0], (json{{"name", "Speed"}, {"type", "float"}, {"udtRef", ""}, {"expression", ""}, {"units", ""}, {"defaultValue", 3.5}}));
    EXPECT_EQ(got["instanceCount"], 0);
    // An update whose body names another definition is refused.
    EXPECT_EQ(gw.call("PUT", "/api/udts/Motor", "Developer", json{{"name", "Pump"}}).status, 400);
    EXPECT_EQ(gw.call("PUT", "/api/udts/Motor", "Developer", def).status, 200);

    EXPECT_EQ(gw.call("POST", "/api/udts/instances", "Developer", json{{"path", "[DEFAULT]M1"}, {"udtType", "Motor"}}).status, 200);
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/udts/instances", "Viewer"))["instances"],
              json::array({json{{"path", "[DEFAULT]M1"}, {"udtType", "Motor"}, {"overrides", json::object()}}}));
    EXPECT_EQ(gw.call("DELETE", "/api/udts/Motor", "Developer").status, 409);
    EXPECT_EQ(gw.call("DELETE", "/api/udts/instances", "Developer").status, 400);
    EXPECT_EQ(gw.call("DELETE", "/api/udts/instances?path=%5BDEFAULT%5DM1", "Developer").status, 200);
    EXPECT_EQ(gw.call("DELETE", "/api/udts/Motor", "Developer").status, 200);
    EXPECT_EQ(gw.call("GET", "/api/udts/Motor", "Viewer").status, 404);
    const auto rows = gw.auditRows("action LIKE 'UDT_%'");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 5) << rows;

    api::UdtController::setUdtService(nullptr);
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/udts", "Viewer"))["error"], "UdtManager not set");
}

class StubConnection final : public drivers::IDeviceConnection {
public:
    void connect() override {}
    void disconnect() override {}
    bool isConnected() const override { return up; }
    bool isOnline() const override { return up; }
    const std::string& name() const override { return name_; }
    std::string driverName() const override { return "modbus-tcp"; }
    void setTagManager(std::shared_ptr<core::TagManager>) override {}
    std::vector<drivers::DeviceBrowseNode> browse(const std::string& path) override {
        return {{"HR", path + "/HR", "", true}};
    }
    std::string lastError() const override { return up ? "" : "connect attempt failed"; }
    std::int64_t lastAttemptMs() const override { return up ? 0 : 1700000000000; }
    bool hasSettled() const override { return true; }
    json configJson() const override { return json::object(); }
    json statusJson() const override {
        return json{{"name", name_}, {"driver", "modbus-tcp"}, {"connected", up}, {"lastError", lastError()},
                    {"lastAttemptMs", lastAttemptMs()}, {"pollStats", json{{"cycles", 3}}}};
    }
    bool up = true;
    std::string name_ = "plc";
};

class StubDirectory final : public api::IDeviceDirectory {
public:
    json statusJson() const override { return json::array({connection->statusJson()}); }
    std::shared_ptr<drivers::IDeviceConnection> find(const std::string& n) const override {
        return n == connection->name() ? connection : nullptr;
    }
    std::shared_ptr<StubConnection> connection = std::make_shared<StubConnection>();
};

TEST(DeviceHttp, StatusRowsAndBrowseWithThePeerUpAndDown) {
    TagApiServer gw(json{{"providers", json::array()}});
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/devices", "Developer"))["error"], "DeviceConnectionManager not set");
    StubDirectory dir;
    api::DeviceController::setDeviceDirectory(&dir);
    EXPECT_EQ(gw.call("GET", "/api/devices", "Viewer").status, 403);
    const auto up = bodyOf(gw.call("GET", "/api/devices", "Developer"))["devices"][0];
    EXPECT_EQ(up, (json{{"name", "plc"}, {"driver", "modbus-tcp"}, {"endpoint", ""}, {"protocol", "tcp"}, {"connected", true},
                        {"lastError", ""}, {"lastAttemptMs", 0}, {"pollStats", json{{"cycles", 3}}}}));
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/devices/plc/browse?path=x", "Developer"))["nodes"],
              json::array({json{{"name", "HR"}, {"path", "x/HR"}, {"dataType", ""}, {"isFolder", true}}}));
    EXPECT_EQ(gw.call("GET", "/api/devices/ghost/browse", "Developer").status, 404);

    dir.connection->up = false;
    const auto down = bodyOf(gw.call("GET", "/api/devices", "Developer"))["devices"][0];
    EXPECT_EQ(down["connected"], false);
    EXPECT_EQ(down["lastError"], "connect attempt failed");
    EXPECT_EQ(down["lastAttemptMs"], 1700000000000);
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/devices/plc/browse", "Developer"))["error"], "Device not connected");
}

}  // namespace
}  // namespace arvane::test
