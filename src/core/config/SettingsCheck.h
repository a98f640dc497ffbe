#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace arvane::core {

// The settings of a gateway document that the running gateway reads, checked
// for their JSON type and range before anything starts or is written: the
// server settings of `kordo` and `gateway`, the audit retention, and the
// sections that must be arrays or objects. A readable setting of the wrong
// kind is an error, never a silent default. Each text names the setting and
// what it holds ("kordo.port must be a whole number from 0 to 65535, but is
// the string \"37489\""); none when the document is not an object.
std::vector<std::string> settingErrors(const nlohmann::json& document);

// The members of `kordo` (and `gateway`) that the check above reads, in its order.
std::vector<std::string_view> serverSettingNames();

// The errors joined with "; ".
std::string joinSettingErrors(const std::vector<std::string>& errors);

}  // namespace arvane::core
