/*
 * Serves device status rows and device browses over HTTP. Both handlers go through one directory,
 * either the supplied one or a wrapper built here over the connection manager. Status is read and
 * answered on the calling thread, while a browse is checked there and then queued to a single
 * worker thread that sends the reply. The queue is bounded, and a request that doesn't fit is
 * answered at once with 503.
 */
#include "api/devices/DeviceController.h"

#include <memory>

#include "api/devices/DeviceManagerDirectory.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "api/devices/IDeviceDirectory.h"
#include "drivers/IDeviceConnection.h"

namespace arvane::api {

using nlohmann::json;

namespace {

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

std::string textMember(const json& s, const char* key) {
    const auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// One thread for device browses, joined when the controller goes.
class DeviceController::BrowseWorker final {
public:
    BrowseWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}
    ~BrowseWorker() {
        // The thread is joined when thread_ is destroyed, after this body. Jobs already queued
        // still run first, so destruction can take as long as the waiting browses.
        thread_.request_stop();
        cv_.notify_all();
    }
    // A browse waits at most a fraction of a second on its device, so a
    // short queue is plenty; past it a request is refused rather than held.
    static constexpr std::size_t kMaxWaiting = 32;

    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            // The running job has left the queue and isn't counted: one can run while 32 wait, and
            // the next is refused.
            if (jobs_.size() >= kMaxWaiting) return false;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

private:
    void run(std::stop_token stop) {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, stop, [this] { return !jobs_.empty(); });
                // The wait returns with an empty queue only after a stop request, so a stop drains
                // the queue before the loop ends.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // An exception leaving the thread function would end the process.
            try {
                job();
            } catch (const std::exception& e) {
                spdlog::error("[DeviceController] Device browse failed: {}", e.what());
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<std::function<void()>> jobs_;
    // Declared last: the thread starts after the mutex, condition and queue exist, and is joined
    // before they are destroyed.
    std::jthread thread_;
};

namespace {

// Null when a directory was supplied or there is no manager to wrap.
std::unique_ptr<IDeviceDirectory> directoryOver(drivers::DeviceConnectionManager* devices, IDeviceDirectory* given) {
    if (given || !devices) return nullptr;
    return std::make_unique<DeviceManagerDirectory>(devices);
}

}  // namespace

// ownDirectory_ is set before directory_ reads it because the header declares them in that order;
// swapping them there would read an unset pointer.
DeviceController::DeviceController(Deps deps)
    : ownDirectory_(directoryOver(deps.devices, deps.directory)),
      directory_(deps.directory ? deps.directory : ownDirectory_.get()),
      browses_(std::make_unique<BrowseWorker>()) {}

// Defined here, where BrowseWorker is a complete type; the unique_ptr needs that to delete it.
DeviceController::~DeviceController() = default;

void DeviceController::bind(ControllerHandlers& handlers) {
    handlers["getDevices"] = web::RouteHandler::member(this, &DeviceController::getDevices);
    handlers["browseDevice"] = web::RouteHandler::member(this, &DeviceController::browseDevice);
}

json DeviceController::statusRow(const json& s) {
    // operator[] on a const json needs the key to exist, hence the contains checks ahead of it.
    json row{
        {"name", textMember(s, "name")},
        {"driver", textMember(s, "driver")},
        {"endpoint", textMember(s, "endpoint")},
        {"protocol", s.contains("protocol") && s["protocol"].is_string() ? s["protocol"].get<std::string>() : "tcp"},
        {"connected", s.contains("connected") && s["connected"].is_boolean() && s["connected"].get<bool>()},
        {"lastError", textMember(s, "lastError")},
        {"lastAttemptMs", std::int64_t{0}}};
    // Integers pass through, 12.9 becomes 12 and true becomes 1; text or null leaves 0.
    if (const auto it = s.find("lastAttemptMs"); it != s.end()) {
        if (it->is_number_integer())
            row["lastAttemptMs"] = it->get<std::int64_t>();
        else if (it->is_number_float())
            row["lastAttemptMs"] = static_cast<std::int64_t>(it->get<double>());
        else if (it->is_boolean())
            row["lastAttemptMs"] = it->get<bool>() ? 1 : 0;
    }
    if (s.contains("pollDiagnostics")) row["pollDiagnostics"] = s["pollDiagnostics"];
    if (s.contains("pollStats")) row["pollStats"] = s["pollStats"];
    return row;
}

void DeviceController::getDevices(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    auto* dir = directory_;
    if (!dir || !dir->available()) return cb(jsonErrorReply(503, "DeviceConnectionManager not set"));
    json rows = json::array();
    const json statuses = dir->statusJson();
    if (statuses.is_array())
        for (const auto& s : statuses)
            if (s.is_object()) rows.push_back(statusRow(s));
    cb(web::HttpResponse::newJsonResponse(json{{"devices", std::move(rows)}}));
}

void DeviceController::browseDevice(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    auto* dir = directory_;
    if (!dir || !dir->available()) return cb(jsonErrorReply(503, "DeviceConnectionManager not set"));
    auto connection = dir->find(name);
    if (!connection) return cb(jsonErrorReply(404, "Device not found: " + name));
    if (!connection->isConnected()) return cb(jsonErrorReply(409, "Device not connected"));
    // Shared because either the queued job or the refusal below sends the answer; cb must not be
    // used after the move.
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    // The job captures the connection by shared pointer and nothing of this controller, so a
    // device removed while it waits stays alive.
    const bool queued = browses_->post([connection, path = req->getParameter("path"), reply] {
        json nodes = json::array();
        // A failed browse is still answered with a nodes array, left empty; the cause goes to the
        // log.
        try {
            for (const auto& n : connection->browse(path))
                nodes.push_back(
                    json{{"name", n.name}, {"path", n.path}, {"dataType", n.dataType}, {"isFolder", n.isFolder}});
        } catch (const std::exception& e) {
            spdlog::warn("[DeviceController] Browse of '{}' failed: {}", connection->name(), e.what());
        }
        (*reply)(web::HttpResponse::newJsonResponse(json{{"nodes", std::move(nodes)}}));
    });
    if (!queued) {
        spdlog::warn("[DeviceController] Refused a browse of '{}': too many browses are waiting", name);
        (*reply)(jsonErrorReply(503, "Too many device browses are waiting; try again shortly"));
    }
}

}  // namespace arvane::api
