#pragma once

// Shared fixtures of the authentication tests: a temp data folder, a clock
// that can be moved forward, and an in-memory secret store with fault
// injection.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "security/auth/AuthManager.h"
#include "security/auth/Totp.h"
#include "core/base/ISecretStore.h"
#include "support/TempDir.h"

namespace kordo::test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Real time plus an offset that tests move forward. pin() stops both clocks
// where they are, so margins of a second or less cannot be eaten by a loaded
// machine; unpin() lets them run on from there. Code paths that sleep to let
// time pass (re-issue after a revocation) need the clock unpinned.
class TestClock {
public:
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        offset_ += d;
    }
    void pin() {
        std::lock_guard lock(mutex_);
        pinnedSystem_ = std::chrono::system_clock::now();
        pinnedSteady_ = std::chrono::steady_clock::now();
    }
    void unpin() {
        std::lock_guard lock(mutex_);
        if (!pinnedSystem_) return;
        // Resume from the pinned instant: real time that passed while pinned is skipped.
        systemSkew_ += *pinnedSystem_ - std::chrono::system_clock::now();
        steadySkew_ += *pinnedSteady_ - std::chrono::steady_clock::now();
        pinnedSystem_.reset();
        pinnedSteady_.reset();
    }
    arvane::security::auth::SysTime system() const {
        std::lock_guard lock(mutex_);
        const auto base = pinnedSystem_ ? *pinnedSystem_ : std::chrono::system_clock::now() + systemSkew_;
        return base + std::chrono::duration_cast<arvane::security::auth::SysTime::duration>(offset_);
    }
    arvane::security::auth::MonoTime steady() const {
        std::lock_guard lock(mutex_);
        const auto base = pinnedSteady_ ? *pinnedSteady_ : std::chrono::steady_clock::now() + steadySkew_;
        return base + offset_;
    }
    arvane::security::auth::AuthManager::Clocks clocks() {
        return {[this] { return system(); }, [this] { return steady(); }};
    }

private:
    mutable std::mutex mutex_;
    std::chrono::nanoseconds offset_{0};
    std::chrono::nanoseconds systemSkew_{0};
    std::chrono::nanoseconds steadySkew_{0};
    std::optional<arvane::security::auth::SysTime> pinnedSystem_;
    std::optional<arvane::security::auth::MonoTime> pinnedSteady_;
};

class MemorySecretStore final : public arvane::core::ISecretStore {
public:
    std::optional<std::string> get(std::string_view name) const override {
        std::lock_guard lock(mutex_);
        const auto it = secrets_.find(std::string(name));
        if (it == secrets_.end()) return std::nullopt;
        return it->second;
    }
    void put(std::string_view name, std::string_view value) override {
        std::lock_guard lock(mutex_);
        if (failWrites) throw std::runtime_error("secrets file could not be written");
        secrets_[std::string(name)] = std::string(value);
    }
    void remove(std::string_view name) override {
        std::lock_guard lock(mutex_);
        if (failWrites) throw std::runtime_error("secrets file could not be written");
        secrets_.erase(std::string(name));
    }
    std::vector<std::string> list() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& [k, v] : secrets_) names.push_back(k);
        return names;
    }
    std::size_t size() const { return list().size(); }
    std::atomic<bool> failWrites{false};

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

// Each test folder keeps its own temp-folder tag.
class TempDir : public kordo::testsupport::TempDir {
public:
    TempDir() : kordo::testsupport::TempDir("auth") {}
};

inline const std::string kSecret = "kordo-test-secret-0123456789abcdef0123456789";

// The current one-time code for a base-32 secret at the given Unix time.
inline std::string totpCode(const std::string& secretText, std::int64_t unixTime) {
    using namespace arvane::security::auth::totp;
    const auto secret = *base32Decode(secretText);
    return formatCode(hotp(secret.data(), secret.size(), timeStep(unixTime, 30), 6), 6);
}

inline std::int64_t unixNow(const TestClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system().time_since_epoch()).count();
}

}  // namespace kordo::test
