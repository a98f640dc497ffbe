#include "app/bootstrap/StatusSource.h"

#include <nlohmann/json.hpp>

#include "core/tags/TagManager.h"

namespace arvane::core {
namespace {

class TagManagerStatusSource final : public api::IStatusSource {
public:
    explicit TagManagerStatusSource(TagManager* tagManager) : tagManager_(tagManager) {}

    std::int32_t tagCount() const override { return tagManager_ != nullptr ? tagManager_->countTags() : 0; }
    std::optional<TagValue> readTag(const std::string& path) const override {
        if (tagManager_ == nullptr) return std::nullopt;
        const auto sample = tagManager_->readTag(path);
        if (!sample) return std::nullopt;
        return sample->value;
    }
    bool historianRunning() const override { return false; }
    bool scriptEngineRunning() const override { return false; }
    std::map<std::string, bool> historianConnections() const override { return {}; }
    std::optional<nlohmann::json> deviceStatus() const override { return std::nullopt; }

private:
    TagManager* tagManager_;
};

}  // namespace

std::unique_ptr<api::IStatusSource> makeStatusSource(TagManager* tagManager) {
    return std::make_unique<TagManagerStatusSource>(tagManager);
}

}  // namespace arvane::core
