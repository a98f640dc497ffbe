/*
 * Decides who may open an OPC UA session and what that session may browse, read and write.
 * activateSession checks the identity and records under the session id whether it is anonymous;
 * later questions turn that record into a caller, and the tag service or folder probe judges the
 * caller's rights. Failed sign-ins are counted per client address and lead to a temporary lockout.
 * The session and failure maps are shared and guarded by mutex_. The tag context has to be set
 * before tags can be seen.
 */
#include "opcua_server/ArvaneAccessControl.h"

#include <spdlog/spdlog.h>

#include "opcua/StatusCodes.h"
#include "opcua_server/TagNodes.h"
#include "security/AuditLogger.h"
#include "security/CryptoUtils.h"
#include "services/TagService.h"

namespace arvane::opcua_server {

using opcua::NodeId;
using opcua::StatusCode;
namespace status = opcua::status;

ArvaneAccessControl::ArvaneAccessControl(bool allowAnonymous, std::string serviceUsername, std::string servicePassword)
    : allowAnonymous_(allowAnonymous),
      serviceUsername_(std::move(serviceUsername)),
      servicePassword_(std::move(servicePassword)) {}

ArvaneAccessControl::~ArvaneAccessControl() { std::fill(servicePassword_.begin(), servicePassword_.end(), '\0'); }

// The tag service and audit logger are kept as plain pointers, so both must outlive this object.
// The fields are written without mutex_, so call this before sessions are served. Without tags
// every tag is hidden, and without audit no rows are written.
void ArvaneAccessControl::setTagContext(std::uint16_t ns, const services::TagService* tags, security::AuditLogger* audit,
                                        FolderProbe folderVisible) {
    tagNamespaceIndex_ = ns;
    tags_ = tags;
    audit_ = audit;
    folderVisible_ = std::move(folderVisible);
}

// Offers just what activateSession can accept; with anonymous access off and no service user name
// the list is empty.
std::vector<opcua::UserTokenPolicy> ArvaneAccessControl::userTokenPolicies() const {
    std::vector<opcua::UserTokenPolicy> out;
    if (allowAnonymous_) out.push_back({"anonymous", opcua::UserTokenType::Anonymous, "", "", ""});
    if (!serviceUsername_.empty()) out.push_back({"username", opcua::UserTokenType::UserName, "", "", ""});
    return out;
}

StatusCode ArvaneAccessControl::activateSession(const NodeId& sessionId, const opcua::server::UserIdentity& identity,
                                                const std::string& clientAddress) {
    bool anonymous = true;
    if (identity.kind == opcua::server::UserIdentity::Kind::Anonymous) {
        if (!allowAnonymous_) {
            spdlog::warn("[OpcUaServer] anonymous session refused — allowAnonymous is false.");
            return status::BadIdentityTokenRejected;
        }
    } else {
        // An empty configured name turns password sign-in off. It must be tested first, or an
        // empty name and password could match empty settings.
        if (serviceUsername_.empty()) return status::BadIdentityTokenRejected;
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            auto& f = failures_[clientAddress];
            // Tested before the password, so even the right one is refused until the lock ends.
            // These attempts return before the counting below and do not prolong the lock.
            if (f.lockedUntil > now) {
                spdlog::warn("[OpcUaServer] session refused — too many failed sign-ins from {}; waiting.", clientAddress);
                if (audit_)
                    audit_->logAsync(identity.userName.substr(0, 128), "OpcUaClient", "OPCUA_LOGIN_THROTTLED", "opcua-server",
                                     "failure", clientAddress, {});
                return status::BadUserAccessDenied;
            }
        }
        // Both comparisons run before either result is used, so a wrong name does not answer
        // sooner by skipping the password.
        const bool userOk = security::CryptoUtils::constantTimeEquals(identity.userName, serviceUsername_);
        const bool passwordOk = security::CryptoUtils::constantTimeEquals(identity.password, servicePassword_);
        if (!(userOk && passwordOk)) {
            spdlog::warn("[OpcUaServer] session refused — bad username/password.");
            {
                std::lock_guard lock(mutex_);
                // Keeps the map from growing without bound as addresses change. It has to come
                // before the lookup, because clearing would leave f dangling.
                if (failures_.size() > 4096) failures_.clear();
                auto& f = failures_[clientAddress];
                // The window runs from the first failure and is not moved by later ones. A failure
                // more than kLockout after it starts again at one.
                if (f.count == 0 || now - f.first > kLockout) {
                    f.count = 0;
                    f.first = now;
                }
                if (++f.count >= kMaxFailures) {
                    f.lockedUntil = now + kLockout;
                    // Starting from zero gives the address a fresh window once the lock has run
                    // out.
                    f.count = 0;
                }
            }
            if (audit_)
                audit_->logAsync(identity.userName.substr(0, 128), "OpcUaClient", "OPCUA_LOGIN_FAILED", "opcua-server",
                                 "failure", clientAddress, {});
            return status::BadUserAccessDenied;
        }
        {
            std::lock_guard lock(mutex_);
            // A successful sign-in wipes earlier failures, so occasional typing errors do not add
            // up to a lockout.
            failures_.erase(clientAddress);
        }
        anonymous = false;
    }
    std::lock_guard lock(mutex_);
    // Activating the same session again overwrites the entry, so a change of identity counts from
    // the next access check.
    sessions_[sessionId.toString()] = anonymous;
    return status::Good;
}

void ArvaneAccessControl::closeSession(const NodeId& sessionId) {
    std::lock_guard lock(mutex_);
    sessions_.erase(sessionId.toString());
}

bool ArvaneAccessControl::isAnonymousSession(const NodeId& sessionId) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(sessionId.toString());
    // A session not on record is treated as anonymous, the lesser of the two callers.
    return it == sessions_.end() || it->second;
}

services::Caller ArvaneAccessControl::callerOf(const NodeId& sessionId) const {
    if (isAnonymousSession(sessionId)) {
        // Audit rows name the door's clients by this role, signed in or not.
        auto caller = services::Caller::anonymous(services::CallerSource::OpcUa, "opc-ua");
        caller.identity.role = "OpcUaClient";
        return caller;
    }
    // The one service account reads what any runtime client may and writes
    // what an operator may; admin-write tags stay out of its reach.
    return services::Caller::serviceAccount(
        serviceUsername_, "OpcUaClient", services::CallerSource::OpcUa,
        {security::auth::Capability::RuntimeAccess, security::auth::Capability::TagWrite, security::auth::Capability::HistoryRead}, "opc-ua");
}

// The result is a bit mask: 1 is read, 2 is write, so 3 is both. Nodes that are not tags are
// read-only, and a tag that can't be read gives 0 even if writing were allowed. The level passed
// in plays no part.
std::uint8_t ArvaneAccessControl::userAccessLevel(const NodeId& sessionId, const NodeId& node, std::uint8_t) {
    const auto path = tagPathFromNodeId(node, tagNamespaceIndex_);
    if (!path) return 1;
    if (!tags_) return 0;
    const auto level = tags_->accessLevel(callerOf(sessionId), *path);
    if (!level.read) return 0;
    return level.write ? 3 : 1;
}

bool ArvaneAccessControl::allowBrowseNode(const NodeId& sessionId, const NodeId& node) {
    // Nodes outside the tag namespace are open to every session, and a tag namespace of 0 turns
    // the filter off.
    if (node.namespaceIndex != tagNamespaceIndex_ || tagNamespaceIndex_ == 0) return true;
    // Nobody learns of a tag it may not read, nor of a folder with nothing it may read under it.
    if (const auto path = tagPathFromNodeId(node, tagNamespaceIndex_))
        return tags_ != nullptr && tags_->visible(callerOf(sessionId), *path);
    const auto* id = std::get_if<std::string>(&node.identifier);
    if (!id || id->rfind("folder:", 0) != 0) return true;
    // The prefix is seven characters long, so "folder:Line1" gives the key "Line1".
    const std::string key = id->substr(7);
    // This folder shows even when no probe is set; any other folder is then hidden.
    if (key == "Arvane") return true;
    return folderVisible_ && folderVisible_(key, callerOf(sessionId));
}

}  // namespace arvane::opcua_server
