#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace arvane::services {

// Who may touch which tag without a token, and which tags need AdminTagWrite.
// One record for the running gateway, rebuilt whole from the gateway document
// and read under a shared lock; a rebuild swaps a complete record in.
class TagAccessPolicy final {
public:
    struct Sets {
        bool defaultOpen = false;
        bool anonymousRuntime = false;
        std::unordered_set<std::string> adminWriteTags;
        std::unordered_set<std::string> publicWriteTags;
        std::unordered_set<std::string> writePrivateTags;
        std::unordered_set<std::string> publicReadTags;
        std::unordered_set<std::string> readPrivateTags;
    };

    // Throws the JSON library's type error for a wrongly typed key it reads;
    // the previous policy then stays in force.
    void apply(const nlohmann::json& document);
    // Back to the state before the first rebuild (tests).
    void reset();

    bool isAdminWriteTag(std::string_view path) const;
    bool isPublicWritable(std::string_view path) const;
    // Readable without signing in, at every door alike: an explicitly private
    // tag never is; with anonymous runtime access on, every other tag and
    // member is; otherwise a whole tag (no member path) that is public by its
    // own entry or by the open default.
    bool isPublicReadable(std::string_view path) const;
    bool anonymousRuntimeEnabled() const;
    bool defaultTagAccessOpen() const;
    bool hasPrivateReadTags() const;

    // Built without touching the lock, so a rebuild never blocks readers.
    static Sets build(const nlohmann::json& document);

private:
    mutable std::shared_mutex lock_;
    std::shared_ptr<const Sets> sets_ = std::make_shared<Sets>();
};

}  // namespace arvane::services
