#pragma once

#include <string>
#include <string_view>

namespace arvane::services {

// A tag path as a caller gave it, parsed once where it enters: the text as
// given (replies and lookups that keep the caller's spelling use it) and the
// normal form with the provider upper-cased (access decisions, writes).
class TagAddress final {
public:
    explicit TagAddress(std::string_view given);

    const std::string& given() const noexcept { return given_; }
    const std::string& normalised() const noexcept { return normalised_; }
    // Empty when the text has no "[provider]" part.
    const std::string& provider() const noexcept { return provider_; }
    const std::string& local() const noexcept { return local_; }
    bool hasProvider() const noexcept { return hasProvider_; }
    // "[P]" alone: a provider, no tag or folder inside it.
    bool isProviderRoot() const noexcept { return hasProvider_ && local_.empty(); }
    bool isSystem() const noexcept { return system_; }
    // A full stop anywhere may mark a member ("[P]Tank.EngUnit").
    bool mayNameMember() const noexcept { return given_.find('.') != std::string::npos; }

private:
    std::string given_;
    std::string normalised_;
    std::string provider_;
    std::string local_;
    bool hasProvider_ = false;
    bool system_ = false;
};

}  // namespace arvane::services
