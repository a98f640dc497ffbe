#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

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
#include "support/TempDir.h"

namespace arvane::core::test {

namespace fs = std::filesystem;

// Each test folder keeps its own temp-folder tag.
class TempDir : public kordo::testsupport::TempDir {
public:
    TempDir() : kordo::testsupport::TempDir("config") {}
};

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline nlohmann::json readJson(const fs::path& path) { return nlohmann::json::parse(readText(path)); }

inline unsigned permissions(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Captures the default logger's lines for the life of the object.
class LogCapture final {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return stream_.str(); }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    std::size_t count(const std::string& needle) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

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
