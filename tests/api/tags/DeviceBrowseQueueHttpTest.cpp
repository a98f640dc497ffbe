// Device browses wait for their device on one worker; when a device holds it,
// the requests that pile up beyond a short queue are refused at once instead
// of being held without bound.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TagApiFixture.h"
#include "api/devices/IDeviceDirectory.h"
#include "drivers/IDeviceConnection.h"

namespace arvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A connected device whose browse holds the caller until released.
class HeldDevice final : public drivers::IDeviceConnection {
public:
    void connect() override {}
    void disconnect() override {}
    bool isConnected() const override { return true; }
    bool isOnline() const override { return true; }
    const std::string& name() const override { return name_; }
    std::string driverName() const override { return "modbus-tcp"; }
    void setTagManager(std::shared_ptr<core::TagManager>) override {}
    std::vector<drivers::DeviceBrowseNode> browse(const std::string&) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return {};
    }
    std::string lastError() const override { return {}; }
    std::int64_t lastAttemptMs() const override { return 0; }
    bool hasSettled() const override { return true; }
    json configJson() const override { return json::object(); }
    json statusJson() const override { return json::object(); }

    bool waitEntered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::string name_ = "plc";
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

class OneDevice final : public api::IDeviceDirectory {
public:
    explicit OneDevice(std::shared_ptr<drivers::IDeviceConnection> device) : device_(std::move(device)) {}
    json statusJson() const override { return json::array(); }
    std::shared_ptr<drivers::IDeviceConnection> find(const std::string& name) const override {
        return name == device_->name() ? device_ : nullptr;
    }

private:
    std::shared_ptr<drivers::IDeviceConnection> device_;
};

TEST(DeviceBrowseHttp, BrowsesBeyondTheWaitingQueueAreRefusedAtOnce) {
    TagApiServer gw(json{{"providers", json::array({json{{"name", "DEFAULT"}, {"tags", json::array()}}})}});
    auto device = std::make_shared<HeldDevice>();
    OneDevice directory(device);
    gw.useDevices(&directory);
    const std::map<std::string, std::string> auth = {{"Authorization", gw.token("Developer")}};

    // The first browse takes the worker and stays on the device.
    std::vector<int> statuses(41, 0);
    std::vector<std::thread> callers;
    callers.emplace_back([&] { statuses[0] = gw.call("GET", "/api/devices/plc/browse", "", nullptr, auth).status; });
    if (!device->waitEntered(1)) {
        device->release();
        callers[0].join();
        FAIL() << "the first browse never reached the device";
    }
    std::atomic<int> refused{0};
    for (int i = 1; i < 41; ++i)
        callers.emplace_back([&, i] {
            const auto reply = gw.call("GET", "/api/devices/plc/browse", "", nullptr, auth);
            statuses[i] = reply.status;
            if (reply.status == 503) {
                EXPECT_EQ(bodyOf(reply)["error"], "Too many device browses are waiting; try again shortly");
                ++refused;
            }
        });
    // 32 wait their turn; the other 8 are answered while the device still holds the worker.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (refused.load() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(refused.load(), 8);
    device->release();
    for (auto& t : callers) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 33);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 8);
    gw.useDevices(nullptr);
}

}  // namespace
}  // namespace arvane::test
