#pragma once

#include "api/udts/IUdtService.h"

namespace arvane::core {
class UdtManager;
}

namespace arvane::api {

// The UDT manager as the REST layer sees it: records are copied across the
// boundary, every call goes straight to the manager (which does its own
// locking and writes the project file). The manager must outlive this.
class UdtManagerService final : public IUdtService {
public:
    explicit UdtManagerService(core::UdtManager* manager) : manager_(manager) {}

    std::vector<UdtDefinition> definitions() const override;
    std::optional<UdtDefinition> findDefinition(const std::string& name) const override;
    std::vector<UdtInstance> instances() const override;
    std::vector<UdtInstance> instancesOfType(const std::string& name) const override;
    std::optional<UdtInstance> instanceTypeAt(const std::string& tagPath) const override;

    bool createDefinition(const UdtDefinition& def, std::string& error) override;
    bool updateDefinition(const std::string& name, const UdtDefinition& def, std::string& error) override;
    bool deleteDefinition(const std::string& name, std::string& error) override;
    bool createInstance(const std::string& path, const std::string& type, std::string& error) override;
    bool deleteInstance(const std::string& path, std::string& error) override;
    bool renameInstance(const std::string& oldPath, const std::string& newPath, std::string& error) override;
    bool updateOverrides(const std::string& path, const nlohmann::json& overrides, std::string& error) override;
    std::vector<PromotionNode> previewPromotion(const std::string& folderPath) const override;
    bool promoteFolder(const std::string& folderPath, const std::string& udtName,
                       const std::vector<std::pair<std::string, std::string>>& subDefinitions,
                       bool replaceWithInstance, std::string& error) override;

private:
    core::UdtManager* manager_;
};

}  // namespace arvane::api
