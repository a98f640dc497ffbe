/*
 * Translates between the API's UDT records and the core's, and forwards each call to the UDT
 * manager. Queries ask the manager first and convert its answer with toApi, while createDefinition
 * and updateDefinition convert their input with toCore on the way in. The manager pointer is the
 * sole state and is dereferenced without a check, so it must not be null. The changing calls hand
 * back the manager's own result and error text.
 */
#include "api/udts/UdtManagerService.h"

#include "core/groups/UdtManager.h"

namespace arvane::api {

namespace {

// Both structs are filled by position, so their fields must keep the same order. Swapping two
// fields of the same type in one struct would still compile and silently exchange their values.
// The other converters depend on this too.
UdtMemberDef toApi(const core::UdtMemberDef& m) {
    return UdtMemberDef{m.name, m.type, m.udtRef, m.expression, m.units, m.defaultValue};
}

core::UdtMemberDef toCore(const UdtMemberDef& m) {
    return core::UdtMemberDef{m.name, m.type, m.udtRef, m.expression, m.units, m.defaultValue};
}

// The member list starts empty and is filled one by one, in order, because the two member types
// are distinct. The inner toApi call picks the member overload by its argument type.
UdtDefinition toApi(const core::UdtDefinition& d) {
    UdtDefinition out{d.name, d.description, {}};
    out.members.reserve(d.members.size());
    for (const auto& m : d.members) out.members.push_back(toApi(m));
    return out;
}

core::UdtDefinition toCore(const UdtDefinition& d) {
    core::UdtDefinition out{d.name, d.description, {}};
    out.members.reserve(d.members.size());
    for (const auto& m : d.members) out.members.push_back(toCore(m));
    return out;
}

UdtInstance toApi(const core::UdtInstance& i) { return UdtInstance{i.path, i.udtType, i.overrides}; }

std::vector<UdtInstance> toApi(const std::vector<core::UdtInstance>& list) {
    std::vector<UdtInstance> out;
    out.reserve(list.size());
    for (const auto& i : list) out.push_back(toApi(i));
    return out;
}

}  // namespace

std::vector<UdtDefinition> UdtManagerService::definitions() const {
    std::vector<UdtDefinition> out;
    for (const auto& d : manager_->definitions()) out.push_back(toApi(d));
    return out;
}

std::optional<UdtDefinition> UdtManagerService::findDefinition(const std::string& name) const {
    if (auto d = manager_->findDefinition(name)) return toApi(*d);
    return std::nullopt;
}

std::vector<UdtInstance> UdtManagerService::instances() const { return toApi(manager_->instances()); }

std::vector<UdtInstance> UdtManagerService::instancesOfType(const std::string& name) const {
    return toApi(manager_->instancesOfType(name));
}

std::optional<UdtInstance> UdtManagerService::instanceTypeAt(const std::string& tagPath) const {
    // Path and type are filled in here and overrides keeps its default, so an empty value in this
    // answer does not mean the instance has none.
    if (auto owner = manager_->instanceTypeAt(tagPath)) return UdtInstance{owner->instancePath, owner->udtType};
    return std::nullopt;
}

bool UdtManagerService::createDefinition(const UdtDefinition& def, std::string& error) {
    return manager_->createDefinition(toCore(def), error);
}

// `name` selects the definition and def.name travels inside the record, so the two can differ; the
// manager decides what that means.
bool UdtManagerService::updateDefinition(const std::string& name, const UdtDefinition& def, std::string& error) {
    return manager_->updateDefinition(name, toCore(def), error);
}

bool UdtManagerService::deleteDefinition(const std::string& name, std::string& error) {
    return manager_->deleteDefinition(name, error);
}

bool UdtManagerService::createInstance(const std::string& path, const std::string& type, std::string& error) {
    return manager_->createInstance(path, type, error);
}

bool UdtManagerService::deleteInstance(const std::string& path, std::string& error) {
    return manager_->deleteInstance(path, error);
}

bool UdtManagerService::renameInstance(const std::string& oldPath, const std::string& newPath, std::string& error) {
    return manager_->renameInstance(oldPath, newPath, error);
}

bool UdtManagerService::updateOverrides(const std::string& path, const nlohmann::json& overrides, std::string& error) {
    return manager_->updateOverrides(path, overrides, error);
}

std::vector<PromotionNode> UdtManagerService::previewPromotion(const std::string& folderPath) const {
    std::vector<PromotionNode> out;
    for (const auto& n : manager_->previewPromotion(folderPath)) {
        PromotionNode node{n.subPath, n.suggestedName, {}};
        for (const auto& m : n.members) node.members.push_back(toApi(m));
        out.push_back(std::move(node));
    }
    return out;
}

bool UdtManagerService::promoteFolder(const std::string& folderPath, const std::string& udtName,
                                      const std::vector<std::pair<std::string, std::string>>& subDefinitions,
                                      bool replaceWithInstance, std::string& error) {
    // In each pair the first string is the sub-path and the second the name for it, so {"pumps/a",
    // "Pump"} becomes subPath "pumps/a" and name "Pump". An empty list is passed on as an empty
    // list.
    std::vector<core::PromotionSubDefinition> subs;
    subs.reserve(subDefinitions.size());
    for (const auto& [subPath, name] : subDefinitions) subs.push_back(core::PromotionSubDefinition{subPath, name});
    return manager_->promoteFolder(folderPath, udtName, subs, replaceWithInstance, error);
}

}  // namespace arvane::api
