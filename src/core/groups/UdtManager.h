#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/TagValue.h"
#include "core/config/RuntimeServices.h"
#include "core/groups/UdtExpressions.h"
#include "core/groups/UdtTypes.h"

namespace arvane::core {

class TagManager;
class ConfigService;

// Holds the user-defined types and their instances, turns every instance into
// live member tags and derived tags, and writes every change back into the
// gateway document through the configuration service. Member tags, expression keys and the member index use full
// canonical paths ("[PROVIDER]instance/member").
class UdtManager final : public IUdtManager {
public:
    UdtManager(TagManager* tagManager, IUdtExpressions* expressions, ConfigService& config);
    ~UdtManager() override;
    UdtManager(const UdtManager&) = delete;
    UdtManager& operator=(const UdtManager&) = delete;

    void loadFromConfig() override;
    // Types and instances whose entries differ between the two documents are
    // brought in line with `after`: an instance added, removed, retyped or
    // given other overrides, or of a type that changed (also through a nested
    // type), has its members made anew, as a restart would; the rest keep
    // their live values. Loading at start is this step from nothing. A
    // malformed section of `after` throws before anything changes.
    void followEdit(const nlohmann::json& before, const nlohmann::json& after) override;

    // Queries; copies under the shared lock.
    std::vector<UdtInstance> instances() const;
    std::vector<UdtInstance> instancesOfType(const std::string& udtType) const;
    // The instance owning the member at `tagPath`, in any spelling of its provider.
    std::optional<UdtMemberOwner> instanceTypeAt(const std::string& tagPath) const;
    std::vector<UdtDefinition> definitions() const;
    std::optional<UdtDefinition> findDefinition(const std::string& name) const;

    // Definitions.
    static bool validateDefinitionJson(const nlohmann::json& input, UdtDefinition& out,
                                       std::vector<std::string>& errors);
    void checkDefinitionReferences(const UdtDefinition& definition, std::vector<std::string>& errors,
                                   std::vector<std::string>& warnings) const;
    // Call with the lock held.
    bool hasCircularRef(const std::string& name, const std::vector<UdtMemberDef>& members, std::string& cycle) const;
    bool createDefinition(const UdtDefinition& definition, std::string& error);
    bool updateDefinition(const std::string& name, const UdtDefinition& definition, std::string& error);
    bool deleteDefinition(const std::string& name, std::string& error);
    std::vector<PromotionNode> previewPromotion(const std::string& folderPath) const;
    bool promoteFolder(const std::string& folderPath, const std::string& udtName,
                       const std::vector<PromotionSubDefinition>& subDefinitions, bool replaceWithInstance,
                       std::string& error);

    // Instances. A failed write-back throws after the in-memory change.
    bool createInstance(const std::string& path, const std::string& udtType, std::string& error);
    bool deleteInstance(const std::string& path, std::string& error);
    bool renameInstance(const std::string& oldPath, const std::string& newPath, std::string& error);
    bool updateOverrides(const std::string& path, const nlohmann::json& overrides, std::string& error);
    void syncInstancesOfType(const std::string& udtType);
    void materialize(const UdtInstance& instance);
    void dematerialize(const std::string& instancePath);
    bool checkInstanceProvider(const std::string& path, std::string& error) const;

    static std::string providerOfPath(const std::string& path);
    // The path inside the provider: after the first "]" of a bracketed path.
    static std::string relativePathOf(const std::string& path);
    static std::string canonicalPathOf(const std::string& path);
    static TagValue defaultToTagValue(const std::string& type, const nlohmann::json& value, bool& mismatch);
    static std::string rewriteMemberReferences(const std::string& expression, const std::string& prefix,
                                               const std::vector<UdtMemberDef>& members);

private:
    struct MemberContext;
    void materializeMembers(const std::string& prefix, const UdtDefinition& definition, const MemberContext& context,
                            std::vector<std::string>& chain);
    bool registerMemberTag(const std::string& fullPath, const std::string& provider, const std::string& innerPath,
                           const TagValue& initial, TagQuality quality, const std::string& units);
    // The document; an empty object when it cannot be read.
    std::shared_ptr<const nlohmann::json> loadDocument() const;
    // Changes the document through the service's one writer; throws without
    // saving when the document cannot be read.
    void writeBack(const std::function<void(nlohmann::json&)>& change) const;
    bool visitCycle(const std::string& name, const std::string& target, std::vector<std::string>& path) const;

    TagManager* const tagManager_;
    IUdtExpressions* expressions_;
    std::unique_ptr<IUdtExpressions> ownedExpressions_;
    ConfigService& config_;
    std::unordered_map<std::string, UdtDefinition> definitions_;
    std::vector<UdtInstance> instances_;
    std::unordered_map<std::string, UdtMemberOwner> memberIndex_;
    mutable std::shared_mutex lock_;

    friend std::function<std::unique_ptr<IUdtManager>(TagManager&, IExpressionEngine*, ConfigService&)>
    makeUdtManagerFactory();
};

// The maker the configuration loader calls (RuntimeFactories::makeUdtManager).
// An engine that does not implement IUdtExpressions is reached through its
// IExpressionEngine side.
std::function<std::unique_ptr<IUdtManager>(TagManager&, IExpressionEngine*, ConfigService&)> makeUdtManagerFactory();

}  // namespace arvane::core
