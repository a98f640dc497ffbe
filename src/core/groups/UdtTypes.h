#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace arvane::core {

struct UdtMemberDef {
    std::string name;
    std::string type;  // bool, int32, int64, float, double, string, expression, udt
    std::string udtRef;
    std::string expression;
    std::string units;
    nlohmann::json defaultValue;  // the `default` key; null when none
};

struct UdtDefinition {
    std::string name;
    std::string description;
    std::vector<UdtMemberDef> members;
};

struct UdtInstance {
    std::string path;  // verbatim; without a bracketed provider it lives in DEFAULT
    std::string udtType;
    nlohmann::json overrides = nlohmann::json::object();
};

// The instance at the top of the nesting that a member belongs to.
struct UdtMemberOwner {
    std::string instancePath;
    std::string udtType;
};

struct PromotionNode {
    std::string subPath;
    std::string suggestedName;
    std::vector<UdtMemberDef> members;
};

struct PromotionSubDefinition {
    std::string subPath;
    std::string udtName;
};

// The stored `udtDefinitions` entry: empty texts and a null default are left out.
nlohmann::json udtDefinitionToJson(const UdtDefinition& definition);

}  // namespace arvane::core
