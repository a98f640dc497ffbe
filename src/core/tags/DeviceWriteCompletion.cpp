/*
 * Gathers the results of one tag write into a single outcome and hands it to the writer's callback
 * from the destructor. Reports may come from several threads, so a mutex guards the outcome and
 * the awaited flag. Holding a shared_ptr is what delays the callback.
 */
#include "core/tags/DeviceWriteCompletion.h"

#include <exception>

#include <spdlog/spdlog.h>

namespace arvane::core {

std::shared_ptr<DeviceWriteCompletion> DeviceWriteCompletion::create(Callback callback) {
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<DeviceWriteCompletion>(new DeviceWriteCompletion(std::move(callback)));
}

DeviceWriteCompletion::~DeviceWriteCompletion() {
    if (!callback_) return;
    // The last holder may be any thread that delivers tag changes: nothing the
    // writer's callback throws may reach it.
    try {
        // Read without the mutex, as no other holder is left at this point.
        callback_(outcome_);
    } catch (const std::exception& e) {
        spdlog::error("[TagManager] Device write completion threw: {}", e.what());
    } catch (...) {
        spdlog::error("[TagManager] Device write completion threw a non-standard exception");
    }
}

void DeviceWriteCompletion::reportWritten(const std::string& device) {
    std::lock_guard lock(mutex_);
    // The first failure sticks. If "plc1" writes, "plc2" fails and "plc3" writes, the outcome
    // stays Failed and names "plc2".
    if (outcome_.status == DeviceWriteOutcome::Status::Failed) return;
    outcome_.status = DeviceWriteOutcome::Status::Written;
    outcome_.device = device;
}

void DeviceWriteCompletion::reportFailed(const std::string& device, const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (outcome_.status == DeviceWriteOutcome::Status::Failed) return;
    outcome_.status = DeviceWriteOutcome::Status::Failed;
    outcome_.device = device;
    outcome_.reason = reason;
}

void DeviceWriteCompletion::reportRefused(const std::string& device, DeviceRefusal refusal, const std::string& reason) {
    std::lock_guard lock(mutex_);
    // A refusal that follows an earlier failure is dropped too, so refusal() returns a value only
    // when the first failure was a refusal.
    if (outcome_.status == DeviceWriteOutcome::Status::Failed) return;
    outcome_.status = DeviceWriteOutcome::Status::Failed;
    outcome_.device = device;
    outcome_.reason = reason;
    outcome_.refusal = refusal;
}

std::optional<DeviceWriteOutcome> DeviceWriteCompletion::refusal() const {
    std::lock_guard lock(mutex_);
    if (outcome_.refusal == DeviceRefusal::None) return std::nullopt;
    return outcome_;
}

void DeviceWriteCompletion::awaitOutcome() {
    std::lock_guard lock(mutex_);
    awaited_ = true;
}

bool DeviceWriteCompletion::awaited() const {
    std::lock_guard lock(mutex_);
    return awaited_;
}

}  // namespace arvane::core
