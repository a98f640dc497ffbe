/*
 * Lets an AI administrator switch the MCP server, set its allowed origins, manage its API keys and
 * see the registered tools. Handlers that change something are queued through saves_, while the
 * reads run directly. Input is checked before the key store is touched, and the audit row follows
 * a successful change. Creating a key is stricter: its reply waits for the audit row, and the key
 * is withdrawn if that row fails. Whether a key may write also depends on the gateway's tag
 * access, which is looked up per request and not stored with the key.
 */
#include "api/mcp/VyraAdminController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "ai/AiService.h"
#include "ai/ToolRegistry.h"
#include "api/RequestAuth.h"
#include "api/mcp/McpController.h"
#include "core/base/StorageFull.h"
#include "mcp/McpService.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using json = nlohmann::json;
using security::auth::Capability;
using security::auth::TokenClaims;

namespace {

// putSettings repeats this number in its error text, so the two have to change together.
constexpr std::size_t kMaxOrigins = 32;
// Compared with std::string::size(), so it counts bytes and not characters.
constexpr std::size_t kMaxOriginBytes = 256;
// Applied to the array as sent, before duplicate names are merged.
constexpr std::size_t kMaxKeyTools = 256;

const char* const kWriteSuspended =
    "The gateway's tag access is open. Write features need defaultTagAccess set to \"restricted\" (ADR-160 N8).";

// Derives the state from two flags at the time of the reply. Without allowWrites it is "none"
// whatever the gateway does; with it, an open gateway gives "suspended" plus the reason, and a
// restricted one gives "active". Restricting the gateway therefore turns a suspended key active
// with no change to the key.
json keyWriteStatus(bool allowWrites, bool restricted) {
    if (!allowWrites) return json{{"state", "none"}};
    if (!restricted) return json{{"state", "suspended"}, {"reason", kWriteSuspended}};
    return json{{"state", "active"}};
}

// Empty only for text that is not JSON. A body of null, 5 or [] parses and comes back as a value,
// so callers still have to test is_object() before looking up fields.
std::optional<json> parseJsonBody(const web::HttpRequestPtr& req) {
    json body = json::parse(req->body(), nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    return body;
}

// An unknown role gives an empty set, the same as a role without capabilities. Callers that need
// to tell them apart must ask roleExists().
std::set<Capability> capabilitiesOf(const security::auth::AuthManager* auth, const std::string& role) {
    std::set<Capability> set;
    if (const auto caps = auth->getRole(role))
        for (const Capability c : *caps) set.insert(c);
    return set;
}

}  // namespace

// auth comes in as a reference and so is there from the start, while mcp may be null; the handlers
// answer 503 in that case.
VyraAdminController::VyraAdminController(Deps deps)
    : mcp_(deps.mcp), auth_(&deps.auth), tlsDisable_(deps.tlsDisable), saves_(deps.workers, 16, "VyraAdmin") {}

// The four handlers that write to the key store go through saves_, with one shared text for when
// too many are waiting. The three reads are bound directly, so they do not queue behind pending
// changes.
void VyraAdminController::bind(ControllerHandlers& h) {
    using web::RouteHandler;
    static constexpr const char* kBusy = "Too many Vyra settings changes are waiting; try again shortly";
    h["getSettings"] = RouteHandler::member(this, &VyraAdminController::getSettings);
    h["putSettings"] = saves_.run(RouteHandler::member(this, &VyraAdminController::putSettings), kBusy);
    h["listKeys"] = RouteHandler::member(this, &VyraAdminController::listKeys);
    h["createKey"] = saves_.run(RouteHandler::member(this, &VyraAdminController::createKey), kBusy);
    h["patchKey"] = saves_.run(RouteHandler::member(this, &VyraAdminController::patchKey), kBusy);
    h["revokeKey"] = saves_.run(RouteHandler::member(this, &VyraAdminController::revokeKey), kBusy);
    h["listTools"] = RouteHandler::member(this, &VyraAdminController::listTools);
}

// OPTIONS first; then the caller the route admitted; then the service.
#define MCP_ADMIN_OPEN(claims)                                                                     \
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200)); \
    [[maybe_unused]] const TokenClaims& claims = admittedIdentity(*req);                           \
    if (mcp_ == nullptr) return cb(mcpErrorReply(503, "UNAVAILABLE", "Vyra is not available."));

void VyraAdminController::getSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    MCP_ADMIN_OPEN(caller)
    const mcp::McpSettings settings = mcp_->keys().settings();
    // Read once, so that tagAccess, writeKeysAllowed and the reason further down cannot contradict
    // each other within one reply.
    const bool restricted = mcp_->ai().tagAccessRestricted();
    // cleartextKeysAccepted repeats the tlsDisable setting. The loopback entry is fixed at true
    // because keys from this machine are accepted without TLS in either case.
    json reply{{"enabled", settings.enabled},
               {"allowedOrigins", settings.allowedOrigins},
               {"tagAccess", restricted ? "restricted" : "open"},
               {"writeKeysAllowed", restricted},
               {"cleartextKeysAccepted", tlsDisable_},
               {"cleartextKeysFromLoopback", true},
               {"keyFileError", mcp_->keys().loadError()},
               {"endpoint", "/api/mcp"},
               {"restartRequired", false}};
    if (!restricted)
        reply["writeKeysReason"] =
            "Tag access is open on this gateway. Write keys and propose/act tools need defaultTagAccess set to "
            "\"restricted\" (ADR-160 N8): Kordo Settings > Tag access. Read-only keys work either way.";
    cb(mcpJsonReply(200, reply));
}

// A partial update: fields missing from the body keep their current value. For example,
// {"enabled": false} switches the server off and leaves the origins alone.
void VyraAdminController::putSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    MCP_ADMIN_OPEN(caller)
    const auto body = parseJsonBody(req);
    if (!body || !body->is_object()) return cb(mcpErrorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    // Edits go into this copy, so a bad origin halfway through the list returns 400 with the
    // stored settings untouched.
    mcp::McpSettings next = mcp_->keys().settings();
    if (body->contains("enabled")) {
        if (!(*body)["enabled"].is_boolean())
            return cb(mcpErrorReply(400, "BAD_REQUEST", "'enabled' must be a boolean."));
        next.enabled = (*body)["enabled"].get<bool>();
    }
    if (body->contains("allowedOrigins")) {
        const json& origins = (*body)["allowedOrigins"];
        if (!origins.is_array() || origins.size() > kMaxOrigins)
            return cb(mcpErrorReply(400, "BAD_REQUEST", "'allowedOrigins' must be an array of up to 32 origins."));
        // The sent list replaces the old one and is not added to it, so an empty array removes all
        // origins.
        next.allowedOrigins.clear();
        for (const auto& origin : origins) {
            if (!origin.is_string()) return cb(mcpErrorReply(400, "BAD_REQUEST", "Each origin must be a string."));
            const std::string text = origin.get<std::string>();
            if (text.size() > kMaxOriginBytes || (!text.starts_with("https://") && !text.starts_with("http://")) ||
                text.find('*') != std::string::npos)
                return cb(
                    mcpErrorReply(400, "BAD_REQUEST", "Origins look like https://host[:port], with no wildcards."));
            next.allowedOrigins.push_back(text);
        }
    }
    // Nothing is audited or logged until this succeeds, so the row below describes settings that
    // were stored.
    if (!mcp_->keys().updateSettings(next))
        return cb(mcpErrorReply(500, "SAVE_FAILED", "The MCP settings could not be saved."));
    // The row holds the number of origins and not their text.
    if (auto* audit = mcp_->ai().auditLogger())
        audit->logAsync(caller.username, caller.role, "MCP_SETTINGS_UPDATE",
                        std::string("enabled=") + (next.enabled ? "true" : "false") +
                            " origins=" + std::to_string(next.allowedOrigins.size()),
                        "success", req->peerAddress(), {});
    spdlog::info("[McpServer] MCP {} by '{}' (live, no restart).", next.enabled ? "enabled" : "disabled",
                 caller.username);
    cb(mcpJsonReply(
        200, json{{"enabled", next.enabled}, {"allowedOrigins", next.allowedOrigins}, {"restartRequired", false}}));
}

void VyraAdminController::listKeys(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    MCP_ADMIN_OPEN(caller)
    const bool restricted = mcp_->ai().tagAccessRestricted();
    json keys = json::array();
    for (const auto& record : mcp_->keys().listKeys()) {
        json j = record.toJson();
        // A role can disappear after a key was made for it, so its existence is looked up for each
        // listing.
        j["roleExists"] = auth_->roleExists(record.role);
        j["writeStatus"] = keyWriteStatus(record.allowWrites, restricted);
        keys.push_back(std::move(j));
    }
    cb(mcpJsonReply(200, json{{"keys", std::move(keys)}}));
}

// Makes a key and returns its secret once. Malformed fields get a plain 400; after that come the
// checks on role, authority, tools and write access, whose refusals are audited. The key is then
// stored, and the 201 is held back until the audit row is committed.
void VyraAdminController::createKey(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    MCP_ADMIN_OPEN(caller)
    const auto body = parseJsonBody(req);
    if (!body || !body->is_object()) return cb(mcpErrorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    // A field that is missing or not a string reads as empty and is not refused here. {"role": 5}
    // thus behaves like a body without a role, and the later checks decide what becomes of it.
    const auto text = [&](const char* name) {
        const auto it = body->find(name);
        return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    mcp::McpKeyRequest request;
    request.name = text("name");
    request.role = text("role");
    request.expiresAt = text("expiresAt");
    // Taken from the signed-in caller, so a body cannot name someone else as the creator.
    request.createdBy = caller.username;
    if (body->contains("allowWrites")) {
        if (!(*body)["allowWrites"].is_boolean())
            return cb(mcpErrorReply(400, "BAD_REQUEST", "'allowWrites' must be a boolean."));
        request.allowWrites = (*body)["allowWrites"].get<bool>();
    }
    // Unknown names are collected and not refused on the spot, because the refusal has to go
    // through refuse() below to reach the audit trail.
    std::vector<std::string> unknownTools;
    // When "tools" is absent or null, request.tools keeps its default, which the message below
    // describes as every tool the role allows.
    if (body->contains("tools") && !(*body)["tools"].is_null()) {
        const json& tools = (*body)["tools"];
        if (!tools.is_array() || tools.size() > kMaxKeyTools)
            return cb(mcpErrorReply(400, "BAD_REQUEST",
                                    "'tools' must be an array of tool names, or null for every tool the role allows."));
        // A set, so a name sent twice is kept once.
        std::set<std::string> names;
        for (const auto& name : tools) {
            if (!name.is_string()) return cb(mcpErrorReply(400, "BAD_REQUEST", "Tool names are strings."));
            if (mcp_->ai().tools().find(name.get<std::string>()) == nullptr)
                unknownTools.push_back(name.get<std::string>());
            names.insert(name.get<std::string>());
        }
        request.tools = std::move(names);
    }
    const bool roleExists = auth_->roleExists(request.role);
    const auto keyCaps = capabilitiesOf(auth_, request.role);
    const auto creatorCaps = capabilitiesOf(auth_, caller.role);
    const bool restricted = mcp_->ai().tagAccessRestricted();
    const std::string address = req->peerAddress();
    security::AuditLogger* audit = mcp_->ai().auditLogger();
    // Answers the client and writes a "denied" row with the error code. It refers to cb and other
    // locals by reference, so it may be used only inside this call and before cb is moved into the
    // shared reply below.
    const auto refuse = [&](int status, const std::string& code, const std::string& message) {
        if (audit != nullptr)
            audit->logAsync(caller.username, caller.role, "MCP_KEY_CREATE", "name=" + request.name + " " + code,
                            "denied", address, {});
        cb(mcpErrorReply(status, code, message));
    };
    // Has to come before the capability loop: an unknown role has an empty set, and the loop would
    // find nothing to object to.
    if (!roleExists) return refuse(400, "UNKNOWN_ROLE", "No role named '" + request.role + "'.");
    // The key's capabilities must be a subset of the creator's. If the role holds A and B and the
    // creator just A, B is missing and the request ends in 403; equal sets pass.
    for (const Capability c : keyCaps)
        if (creatorCaps.count(c) == 0)
            return refuse(403, "ROLE_EXCEEDS_CREATOR",
                          "A key cannot have more authority than the person creating it: role '" + request.role +
                              "' holds a capability yours does not.");
    if (!unknownTools.empty()) return refuse(400, "UNKNOWN_TOOL", "Unknown tool '" + unknownTools.front() + "'.");
    // Refused outright at creation, although a write key that already exists on an open gateway is
    // merely shown as suspended.
    if (request.allowWrites && !restricted)
        return refuse(409, "TAG_ACCESS_NOT_RESTRICTED",
                      "A write key needs the gateway's tag access set to \"restricted\" first. On an open gateway any "
                      "client can already write any tag, so an approval gate on AI writes would protect nothing "
                      "(ADR-160 N8). Restrict it in Kordo Settings > Tag access. Read-only keys work either way.");
    // Clears the mark of an earlier failed write, so that the check for a full disk after
    // createKey() speaks of this attempt.
    core::noteStoreWrite(false);
    auto created = mcp_->keys().createKey(request);
    // createKey() returns either a problem text or the new key. A full disk also arrives as a
    // text, so it is asked about first; otherwise the client would get a 400 for a fault that is
    // not in its request.
    if (auto* problem = std::get_if<std::string>(&created)) {
        if (core::lastStoreWriteFailedForSpace()) return refuse(507, "STORAGE_FULL", core::kStorageFullReason);
        return refuse(400, "BAD_REQUEST", *problem);
    }
    const auto& made = std::get<mcp::McpKeyCreated>(created);
    spdlog::info("[McpServer] API key '{}' ({}) created by '{}' with role '{}'.", made.record.name, made.record.id,
                 caller.username, made.record.role);
    json key = made.record.toJson();
    key["writeStatus"] = keyWriteStatus(request.allowWrites, restricted);
    // Built now, while the secret is at hand, and shared so that the completion callback can carry
    // it. The secret goes into this reply alone; the log line and the audit row identify the key
    // by name and id.
    auto created201 = std::make_shared<web::HttpResponsePtr>(
        mcpJsonReply(201, json{{"key", std::move(key)},
                               {"secret", made.secret},
                               {"notice", "Copy this key now. It is not stored and will not be shown again."},
                               {"restartRequired", false}}));
    // With no audit logger there is no row to wait for, so the key is shown at once.
    if (audit == nullptr) return cb(*created201);
    // The secret is shown only once the creation is in the audit trail; a
    // key whose row cannot be written is taken back and never shown.
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    // The callback can outlive this call, so it holds shared pointers and a copy of the id, not
    // references to locals. It also keeps a pointer to the key store, which must still exist when
    // the row completes.
    audit->logAsync(
        caller.username, caller.role, "MCP_KEY_CREATE",
        "key:" + made.record.name + " id=" + made.record.id + " role=" + made.record.role +
            " writes=" + (made.record.allowWrites ? "true" : "false"),
        "success", address, [reply, created201, keys = &mcp_->keys(), id = made.record.id](bool committed) {
            if (committed) return (*reply)(*created201);
            // Fetched before revokeKey() does any further work, since it describes the audit write
            // that has just failed.
            const auto failure = security::AuditLogger::failureOfCompletion();
            // If the withdrawal fails too, the key stays in the store and the error log is what
            // tells an operator. The client gets the same failure reply in both cases, without the
            // secret.
            if (!keys->revokeKey(id))
                spdlog::error(
                    "[McpServer] API key {} has no audit row and could not be taken back; its "
                    "secret was never shown.",
                    id);
            (*reply)(failure.storageFull
                         ? mcpErrorReply(507, "STORAGE_FULL", core::kStorageFullReason)
                         : mcpErrorReply(500, "AUDIT_FAILED",
                                         "The key was not created: its audit record could not be written."));
        });
}

void VyraAdminController::patchKey(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    MCP_ADMIN_OPEN(caller)
    const auto body = parseJsonBody(req);
    // Only "enabled" is read and it must be a boolean; other fields in the body are ignored and
    // change nothing.
    if (!body || !body->is_object() || !body->contains("enabled") || !(*body)["enabled"].is_boolean())
        return cb(mcpErrorReply(400, "BAD_REQUEST", "Body must be {\"enabled\": true|false}."));
    const bool enabled = (*body)["enabled"].get<bool>();
    if (!mcp_->keys().setKeyEnabled(id, enabled)) return cb(mcpErrorReply(404, "NOT_FOUND", "No key with that id."));
    if (auto* audit = mcp_->ai().auditLogger())
        audit->logAsync(caller.username, caller.role, enabled ? "MCP_KEY_ENABLE" : "MCP_KEY_DISABLE", "id=" + id,
                        "success", req->peerAddress(), {});
    const auto record = mcp_->keys().findKey(id);
    // Revoked by another request since the flag was stored.
    if (!record) return cb(mcpErrorReply(404, "NOT_FOUND", "No key with that id."));
    cb(mcpJsonReply(200, json{{"key", record->toJson()}, {"restartRequired", false}}));
}

void VyraAdminController::revokeKey(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    MCP_ADMIN_OPEN(caller)
    const auto record = mcp_->keys().findKey(id);
    // The record is fetched before the key is revoked because the audit row and the log line still
    // need its name. A failed lookup and a failed revoke give the same 404.
    if (!record || !mcp_->keys().revokeKey(id)) return cb(mcpErrorReply(404, "NOT_FOUND", "No key with that id."));
    if (auto* audit = mcp_->ai().auditLogger())
        audit->logAsync(caller.username, caller.role, "MCP_KEY_REVOKE", "key:" + record->name + " id=" + id, "success",
                        req->peerAddress(), {});
    spdlog::info("[McpServer] API key '{}' ({}) revoked by '{}'.", record->name, id, caller.username);
    cb(mcpJsonReply(200, json{{"revoked", id}, {"restartRequired", false}}));
}

void VyraAdminController::listTools(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    MCP_ADMIN_OPEN(caller)
    json tools = json::array();
    for (const auto& entry : mcp_->ai().tools().list()) {
        json capabilities = json::array();
        for (const Capability c : entry->capabilities) capabilities.push_back(security::auth::capabilityName(c));
        // Each inner pair starts with a string, which makes nlohmann build an object from this
        // list and not an array of arrays.
        tools.push_back({{"name", entry->name},
                         {"title", entry->title},
                         {"description", entry->description},
                         {"class", ai::toolClassName(entry->toolClass)},
                         {"capabilities", std::move(capabilities)},
                         {"maxResponseBytes", entry->maxResponseBytes},
                         {"supportsDryRun", entry->supportsDryRun}});
    }
    cb(mcpJsonReply(200, json{{"tools", std::move(tools)}}));
}

}  // namespace arvane::api
