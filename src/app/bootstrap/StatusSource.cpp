/*
 * Adapts up to four gateway services to the status interface of the web server. The factory stores
 * the pointers it is given in a source object, and each query then goes straight to the matching
 * service and keeps no copy of an answer. An absent service shows as a neutral reply: zero, false,
 * an empty map or no value.
 */
#include "app/bootstrap/StatusSource.h"

#include <nlohmann/json.hpp>

#include "core/tags/TagManager.h"
#include "drivers/DeviceConnectionManager.h"
#include "historian/Historian.h"
#include "scripting/ScriptEngine.h"

namespace arvane::app {
namespace {

class TagManagerStatusSource final : public api::IStatusSource {
public:
    // Stores the pointers without taking ownership, so each service that is given must outlive
    // this object; any of them may be null.
    TagManagerStatusSource(core::TagManager* tagManager, const drivers::DeviceConnectionManager* devices,
                           const historian::Historian* historian, const scripting::ScriptEngine* scripts)
        : tagManager_(tagManager), devices_(devices), historian_(historian), scripts_(scripts) {}

    std::int32_t tagCount() const override { return tagManager_ != nullptr ? tagManager_->countTags() : 0; }
    // Gives no value both when there is no tag manager and when it has no sample for the path, so
    // a caller cannot tell the two apart. Just the value of the sample is passed on.
    std::optional<core::TagValue> readTag(const std::string& path) const override {
        if (tagManager_ == nullptr) return std::nullopt;
        const auto sample = tagManager_->readTag(path);
        if (!sample) return std::nullopt;
        return sample->value;
    }
    // A missing historian and a stopped one both read as false.
    bool historianRunning() const override { return historian_ != nullptr && historian_->isRunning(); }
    bool scriptEngineRunning() const override { return scripts_ != nullptr && scripts_->isRunning(); }
    std::map<std::string, bool> historianConnections() const override {
        return historian_ != nullptr ? historian_->connectionStatus() : std::map<std::string, bool>{};
    }
    std::optional<nlohmann::json> deviceStatus() const override {
        if (devices_ == nullptr) return std::nullopt;
        return devices_->statusJson();
    }

private:
    core::TagManager* tagManager_;
    const drivers::DeviceConnectionManager* devices_;
    const historian::Historian* historian_;
    const scripting::ScriptEngine* scripts_;
};

}  // namespace

std::unique_ptr<api::IStatusSource> makeStatusSource(core::TagManager* tagManager,
                                                     const drivers::DeviceConnectionManager* devices,
                                                     const historian::Historian* historian,
                                                     const scripting::ScriptEngine* scripts) {
    return std::make_unique<TagManagerStatusSource>(tagManager, devices, historian, scripts);
}

}  // namespace arvane::app
