#pragma once
// The backends the conformance suite runs against. A server backend's
// factory answers nothing when its test server is not configured, and its
// cases are then skipped.

#include <filesystem>

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <string>

#include "historian/IHistorianBackend.h"

namespace kordo_test {

struct BackendFactory {
    std::string name;
    // A fresh, connected, empty backend; nullptr when unavailable here.
    std::function<std::unique_ptr<arvane::historian::IHistorianBackend>(const std::filesystem::path& scratch)> make;
};

inline std::string backendFactoryName(const testing::TestParamInfo<BackendFactory>& info) { return info.param.name; }
// What a failing case prints as its parameter: the backend's name, not bytes.
inline void PrintTo(const BackendFactory& factory, std::ostream* out) { *out << factory.name; }

}  // namespace kordo_test
