#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace arvane::api {

// What the REST layer needs of the UDT manager. Each changing operation applies
// the change live and writes the project file before it returns; a refusal is
// false with the reason in `error`.
struct UdtMemberDef {
    std::string name;
    std::string type;
    std::string udtRef;
    std::string expression;
    std::string units;
    nlohmann::json defaultValue;  // null: no default
};

struct UdtDefinition {
    std::string name;
    std::string description;
    std::vector<UdtMemberDef> members;
};

struct UdtInstance {
    std::string path;
    std::string udtType;
    nlohmann::json overrides = nlohmann::json::object();
};

struct PromotionNode {
    std::string subPath;
    std::string suggestedName;
    std::vector<UdtMemberDef> members;
};

class IUdtService {
public:
    virtual ~IUdtService() = default;

    virtual std::vector<UdtDefinition> definitions() const = 0;
    virtual std::optional<UdtDefinition> findDefinition(const std::string& name) const = 0;
    virtual std::vector<UdtInstance> instances() const = 0;
    virtual std::vector<UdtInstance> instancesOfType(const std::string& name) const = 0;
    // The instance holding a tag path (the path itself or below it).
    virtual std::optional<UdtInstance> instanceTypeAt(const std::string& tagPath) const = 0;

    virtual bool createDefinition(const UdtDefinition& def, std::string& error) = 0;
    virtual bool updateDefinition(const std::string& name, const UdtDefinition& def, std::string& error) = 0;
    virtual bool deleteDefinition(const std::string& name, std::string& error) = 0;
    virtual bool createInstance(const std::string& path, const std::string& type, std::string& error) = 0;
    virtual bool deleteInstance(const std::string& path, std::string& error) = 0;
    virtual bool renameInstance(const std::string& oldPath, const std::string& newPath, std::string& error) = 0;
    virtual bool updateOverrides(const std::string& path, const nlohmann::json& overrides, std::string& error) = 0;
    virtual std::vector<PromotionNode> previewPromotion(const std::string& folderPath) const = 0;
    virtual bool promoteFolder(const std::string& folderPath, const std::string& udtName,
                               const std::vector<std::pair<std::string, std::string>>& subDefinitions,
                               bool replaceWithInstance, std::string& error) = 0;
};

}  // namespace arvane::api
