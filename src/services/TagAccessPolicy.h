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
    // Readable without signing in: an explicitly private tag never is; a tag
    // public by its own entry or by the open default is.
    bool isPublicReadable(std::string_view path) const;
    // As isPublicReadable, for whole tags only: a member path never is. REST
    // reads and history decide by this; anonymous runtime access does not
    // open them.
    bool isPublicReadableTag(std::string_view path) const;
    // Readable by an anonymous runtime client (a WebSocket client, a script
    // run for nobody, an OPC UA session): with anonymous runtime access on,
    // every tag and member that is not explicitly private; otherwise as
    // isPublicReadableTag.
    bool isAnonymousReadable(std::string_view path) const;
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
