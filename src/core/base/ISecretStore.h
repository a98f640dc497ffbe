#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::core {

// Turns a secret name into its value; nothing when the store holds no such
// secret. A default-constructed resolver means that no store is wired.
using SecretResolver = std::function<std::optional<std::string>(std::string_view)>;

// Named credentials kept outside the project configuration. Every change is
// on disk before put/remove return; a failed write leaves the store as it was.
class ISecretStore {
public:
    virtual ~ISecretStore() = default;

    virtual std::optional<std::string> get(std::string_view name) const = 0;
    // Throws when the change cannot be written.
    virtual void put(std::string_view name, std::string_view value) = 0;
    // An absent name is no error and writes nothing.
    virtual void remove(std::string_view name) = 0;
    // Names in ascending byte order.
    virtual std::vector<std::string> list() const = 0;

    // The resolver holds a plain pointer: the store must outlive every copy.
    SecretResolver resolver() const {
        return [this](std::string_view name) { return get(name); };
    }

protected:
    ISecretStore() = default;
    ISecretStore(const ISecretStore&) = default;
    ISecretStore& operator=(const ISecretStore&) = default;
};

}  // namespace arvane::core
