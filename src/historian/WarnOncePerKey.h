#pragma once

#include <string>

namespace arvane::historian {

// Logs "[HistorianController] <message>" at warn level the first time a
// (tag path, error text) pair occurs and at debug level after that. The set
// of pairs seen is bounded; once it is full, new pairs log at debug level
// after one warning that says so.
void warnOncePerKey(const std::string& tagPath, const std::string& errorText, const std::string& message);

}  // namespace arvane::historian
