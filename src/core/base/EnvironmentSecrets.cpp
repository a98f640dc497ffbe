/*
 * Moves credentials out of the process environment into a private map. Names are collected by
 * suffix or given by the caller, and each then goes through the same steps: copy the value, blank
 * it in place, unset the variable. Lookups try the map first and fall back to the live
 * environment. Taking changes memory shared by the whole process, so it must not run while another
 * thread uses the environment.
 */
#include "core/base/EnvironmentSecrets.h"

#include <cstdlib>
#include <cstring>

#include "core/base/Ascii.h"

extern char** environ;

namespace arvane::core {

namespace {

constexpr std::string_view kCredentialSuffixes[] = {"_SECRET", "_PASSWORD", "_PASSWD", "_KEY",
                                                    "_TOKEN", "_PASSPHRASE", "_CREDENTIALS"};

}  // namespace

bool EnvironmentSecrets::isCredentialName(std::string_view name) noexcept {
    const std::string upper = upperAscii(name);
    for (const auto suffix : kCredentialSuffixes) {
        // The strict size check demands something before the suffix: "api_key" matches through
        // "API_KEY", while a bare "_KEY" does not, nor does "APIKEY", which lacks the underscore.
        if (upper.size() > suffix.size() && upper.ends_with(suffix)) return true;
    }
    return false;
}

EnvironmentSecrets EnvironmentSecrets::takeFromEnvironment() {
    // Names first: unsetenv changes the array being walked.
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        const std::string_view name = text.substr(0, equals);
        if (isCredentialName(name)) names.emplace_back(name);
    }
    EnvironmentSecrets secrets;
    secrets.take(names);
    return secrets;
}

void EnvironmentSecrets::take(const std::vector<std::string>& names) {
    for (const auto& name : names) takeOne(name);
}

void EnvironmentSecrets::takeOne(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return;
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) return;
    // The copy must come before the blanking below, since text points into the environment itself.
    // Taking the same name again finds it unset and returns early, which keeps the stored value.
    values_[name] = text;
    // The strings the process started with stay in its memory, and
    // /proc/<pid>/environ shows them after unsetenv: blank the value first.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // The '=' check stops a name from matching a longer one that starts with it, as "DB" would
        // "DB_KEY=...". It reads within the string, because the comparison has already matched
        // that many characters.
        if (std::strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=') {
            char* value = *entry + name.size() + 1;
            std::memset(value, 0, std::strlen(value));
        }
    }
    ::unsetenv(name.c_str());
}

std::optional<std::string> EnvironmentSecrets::value(const std::string& name) const {
    if (const auto it = values_.find(name); it != values_.end()) return it->second;
    if (name.empty()) return std::nullopt;
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

}  // namespace arvane::core
