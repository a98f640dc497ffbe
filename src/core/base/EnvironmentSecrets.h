#pragma once
// Credentials the gateway takes from its environment. They are read once, at
// start, and removed from the process environment before any script or child
// process could look there: afterwards only the holder of this object can
// read them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::core {

class EnvironmentSecrets final {
public:
    EnvironmentSecrets() = default;

    // Takes every variable whose name says it holds a credential (ends in
    // _SECRET, _PASSWORD, _PASSWD, _KEY, _TOKEN, _PASSPHRASE or _CREDENTIALS,
    // any case) out of the environment.
    static EnvironmentSecrets takeFromEnvironment();
    static bool isCredentialName(std::string_view name) noexcept;

    // Takes these variables too, whatever their names: the ones the project
    // names as holding a credential. A name not set is ignored.
    void take(const std::vector<std::string>& names);

    // The value taken under `name`; a name never taken is read from the
    // environment, where only non-credentials are left.
    std::optional<std::string> value(const std::string& name) const;
    bool holds(const std::string& name) const { return values_.count(name) != 0; }

private:
    void takeOne(const std::string& name);

    std::map<std::string, std::string> values_;
};

}  // namespace arvane::core
