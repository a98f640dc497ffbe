#pragma once
// Finds the tags a script binding reads without running it: the literal
// first arguments of arvane.read_tag calls, outside comments and strings.

#include <string>
#include <vector>

namespace arvane::transforms {

// Distinct paths in order of first appearance.
std::vector<std::string> findReadTagPaths(const std::string& source);

}  // namespace arvane::transforms
