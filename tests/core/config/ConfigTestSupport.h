#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "core/config/ConfigStore.h"
#include "core/base/ISecretStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TextFiles.h"

namespace arvane::core::test {

namespace fs = std::filesystem;

// Each test folder keeps its own temp-folder tag.
class TempDir : public kordo::testsupport::TempDir {
public:
    TempDir() : kordo::testsupport::TempDir("config") {}
};

using kordo::testsupport::readText;
using kordo::testsupport::writeText;

inline nlohmann::json readJson(const fs::path& path) { return nlohmann::json::parse(readText(path)); }

inline unsigned permissions(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

using kordo::testsupport::LogCapture;

// An in-memory secret store for fault injection; the real store is used
// wherever a test reads the secrets file.
class MemorySecretStore final : public core::ISecretStore {
public:
    std::optional<std::string> get(std::string_view name) const override {
        const auto it = secrets.find(std::string(name));
        if (it == secrets.end()) return std::nullopt;
        return it->second;
    }
    void put(std::string_view name, std::string_view value) override {
        ++puts;
        if (failPuts) throw std::runtime_error("disk full");
        secrets[std::string(name)] = std::string(value);
    }
    void remove(std::string_view name) override {
        ++removes;
        secrets.erase(std::string(name));
    }
    std::vector<std::string> list() const override {
        std::vector<std::string> names;
        for (const auto& [k, v] : secrets) names.push_back(k);
        return names;
    }

    std::map<std::string, std::string> secrets;
    int puts = 0;
    int removes = 0;
    bool failPuts = false;
};

// Each test gets a store of its own, so nothing one installs (write
// observer, secret store) reaches the next.
class ConfigStoreFixture : public ::testing::Test {
protected:
    TempDir dir;
    ConfigStore configStore;
    fs::path configPath() const { return dir / "arvane_project.json"; }
};

inline std::string fixturePath(const std::string& name) {
    return std::string(KORDO_SOURCE_DIR) + "/tests/core/config/fixtures/" + name;
}

}  // namespace arvane::core::test
