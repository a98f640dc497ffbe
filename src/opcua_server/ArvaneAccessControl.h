#pragma once

// Who may open a session on the gateway's OPC UA server and what each
// session may do with each tag node: anonymous sessions when allowed, and the
// one service account whose credentials come from the environment. Failed
// sign-ins are audited and throttled per client address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/server/Server.h"
#include "services/Caller.h"

namespace arvane::security {
class AuditLogger;
}
namespace arvane::services {
class TagService;
}

namespace arvane::opcua_server {

class ArvaneAccessControl final : public opcua::server::IAccessControl {
public:
    ArvaneAccessControl(bool allowAnonymous, std::string serviceUsername, std::string servicePassword);
    ~ArvaneAccessControl() override;

    // Whether anything under a folder (by its key, "PROVIDER/a/b") is visible to a caller.
    using FolderProbe = std::function<bool(const std::string& key, const services::Caller& caller)>;
    void setTagContext(std::uint16_t tagNamespaceIndex, const services::TagService* tags, security::AuditLogger* audit,
                       FolderProbe folderVisible);

    std::vector<opcua::UserTokenPolicy> userTokenPolicies() const override;
    opcua::StatusCode activateSession(const opcua::NodeId& sessionId, const opcua::server::UserIdentity& identity,
                                      const std::string& clientAddress) override;
    void closeSession(const opcua::NodeId& sessionId) override;
    std::uint8_t userAccessLevel(const opcua::NodeId& sessionId, const opcua::NodeId& node,
                                 std::uint8_t nodeAccessLevel) override;
    bool allowBrowseNode(const opcua::NodeId& sessionId, const opcua::NodeId& node) override;

    bool isAnonymousSession(const opcua::NodeId& sessionId) const;
    // Who the session is to the tag service: anonymous, or the service account.
    services::Caller callerOf(const opcua::NodeId& sessionId) const;
    const std::string& serviceUsername() const { return serviceUsername_; }

    // Failed sign-ins per client address before the address waits.
    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::seconds kLockout{60};

private:
    bool allowAnonymous_;
    std::string serviceUsername_;
    std::string servicePassword_;
    std::uint16_t tagNamespaceIndex_ = 0;
    const services::TagService* tags_ = nullptr;
    security::AuditLogger* audit_ = nullptr;
    FolderProbe folderVisible_;
    mutable std::mutex mutex_;
    std::map<std::string, bool> sessions_;  // session id text -> anonymous
    struct Failures {
        int count = 0;
        std::chrono::steady_clock::time_point first;
        std::chrono::steady_clock::time_point lockedUntil;
    };
    std::map<std::string, Failures> failures_;
};

}  // namespace arvane::opcua_server
