#pragma once
// The rules a list of tag groups must meet before it is stored: the members
// a group is read with, and what the group parser accepts.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::core {

struct TagGroupIssue {
    int index;  // -1: the list as a whole
    std::string message;
};

// Every refusal of `list`, in entry order; empty when it may be stored.
std::vector<TagGroupIssue> validateTagGroupsBody(const nlohmann::json& list);

}  // namespace arvane::core
