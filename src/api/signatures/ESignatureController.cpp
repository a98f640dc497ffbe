/*
 * Takes one signed tag write from HTTP request to JSON reply. signAndExecute checks transport,
 * body and field lengths, insists that the signer is the signed-in caller, and then asks the
 * idempotency store whether the same signing was already done. New work goes to a bounded pool,
 * where the signature service runs it and the worker sends the reply. A caller turned away before
 * the handler runs is recorded through callerRefusal instead. First replies and replays share the
 * same rendering functions, so a repeated request gets the same body and status.
 */
#include "api/signatures/ESignatureController.h"
#include "core/base/ValueJson.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"
#include "core/base/Ascii.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagSample.h"
#include "security/AuditLogger.h"
#include "security/auth/Loopback.h"
#include "services/IdempotencyStore.h"
#include "services/WriteOutcome.h"
#include "signatures/ESignatureService.h"

namespace arvane::api {

using nlohmann::json;
using signatures::SignatureStatus;

namespace {

// Bounds on what a request may hand to the password hashing and the chain.
constexpr std::size_t kMaxNameLength = 256;
constexpr std::size_t kMaxPasswordLength = 1024;
constexpr std::size_t kMaxPathLength = 1024;
// The limits are compared with std::string::size, so they count bytes: 4096 bytes hold 2048
// characters of two UTF-8 bytes each.
constexpr std::size_t kMaxCommentLength = 4096;

// Used for fresh and replayed outcomes alike. Rejected credentials give 401, a missing witness or
// one who is the signer gives 400 because the request itself has to change, and a witness without
// the right gives 403. A status not listed here falls to 500.
int httpStatusOf(SignatureStatus status) {
    switch (status) {
        case SignatureStatus::Executed: return 200;
        case SignatureStatus::SignerRejected: return 401;
        case SignatureStatus::WitnessRequired: return 400;
        case SignatureStatus::WitnessRejected: return 401;
        case SignatureStatus::WitnessIsSigner: return 400;
        case SignatureStatus::WitnessNotPermitted: return 403;
        case SignatureStatus::NotFound: return 404;
        case SignatureStatus::Failed: return 500;
        case SignatureStatus::Forbidden: return 403;
        case SignatureStatus::InvalidRequest: return 400;
        case SignatureStatus::TooManyAttempts: return 429;
        default: return 500;
    }
}

// Success adds the pending flag and, if the outcome carries one, the value with its type; a
// refusal carries message and code without them. The record is added whenever the outcome has one,
// whatever the status.
json replyBody(const signatures::SignatureOutcome& outcome) {
    const bool executed = outcome.status == SignatureStatus::Executed;
    json body{{"outcome", executed ? "success" : "failure"}, {"message", outcome.message}};
    if (!outcome.code.empty()) body["code"] = outcome.code;
    if (executed) {
        body["pending"] = outcome.pending;
        if (outcome.value) {
            body["dataType"] = core::dataTypeName(*outcome.value);
            body["value"] = core::tagValueToJson(*outcome.value);
        }
    }
    if (const auto& r = outcome.record) {
        body["record"] = {
            {"entryId", r->entryId},         {"timestamp", r->timestamp}, {"signer", r->signerUsername},
            {"witness", r->witnessUsername}, {"action", r->action},       {"targetPath", r->targetPath},
            {"meaning", r->meaning},         {"result", r->result},       {"currentHash", r->currentHash}};
    }
    return body;
}

// Null for an absent key and for a value that is not a string, so a number sent as "comment"
// counts as no comment. The pointer leads into the parsed body and is valid only as long as that
// lives; signAndExecute copies the texts into the request before queueing it.
const std::string* optionalString(const json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A refused signing leaves its row: a signed-in caller without the right is
// named; only a caller without a valid token is "anonymous".
void auditRefusedSigning(security::AuditLogger* audit, const security::auth::TokenClaims* known,
                         const std::string& address) {
    audit->log(known ? known->username : "anonymous", known ? known->role : "anonymous", "ESIGNATURE_SIGN_UNAUTHORIZED",
               "audit:sign-and-execute", "failure", address);
}

}  // namespace

// The signature service may be null, in which case signAndExecute answers 503; the audit log and
// the idempotency store are references and always there.
ESignatureController::ESignatureController(Deps deps)
    : audit_(&deps.audit),
      service_(deps.signatures),
      idempotency_(&deps.idempotency),
      workers_(std::make_unique<system_endpoints::BoundedWorkers>(2, 32)) {}

// Running tasks use the service through a raw pointer, so the pool is stopped here and the service
// has to outlive this controller.
ESignatureController::~ESignatureController() { workers_->stop(); }

void ESignatureController::bind(ControllerHandlers& handlers) {
    handlers["signAndExecute"] = web::RouteHandler::member(this, &ESignatureController::signAndExecute);
}

web::HttpResponsePtr ESignatureController::callerRefusal(std::string_view handler, const std::vector<std::string>& args,
                                                         const web::HttpRequest& request,
                                                         const VerifiedRequestCaller& caller,
                                                         web::HttpResponsePtr refusal) {
    // The name has to match the key used in bind, or refused signings would leave no row. OPTIONS
    // is left out because it asks for no signing. An unverified caller is passed as null and
    // recorded as anonymous.
    if (handler == "signAndExecute" && request.method() != web::HttpMethod::Options)
        auditRefusedSigning(audit_, caller.verified() ? &caller.caller.identity : nullptr, request.peerAddress());
    return Controller::callerRefusal(handler, args, request, caller, std::move(refusal));
}

void ESignatureController::signAndExecute(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    // Answered before any check, since an OPTIONS request carries no signing to judge.
    if (req->method() == web::HttpMethod::Options) return callback(web::HttpResponse::newResponse(200));
    security::AuditLogger* audit = audit_;
    const std::string address = req->peerAddress();

    // A refused caller's row is written where the route refuses it (callerRefusal).
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    signatures::ESignatureService* service = service_;
    if (service == nullptr) return callback(jsonErrorReply(503, "E-signature subsystem not available"));
    // Passwords travel in this body: never in clear across a network.
    if (!req->isSecure() && !security::auth::isLoopbackAddress(address))
        return callback(jsonErrorReply(403, "Signing sends passwords; use HTTPS for it"));

    // Has to stay in scope to the end of the method: body and the string pointers below all refer
    // into it.
    const auto parsed = req->jsonObject();
    if (!parsed || !parsed->is_object()) return callback(jsonErrorReply(400, "Request body must be JSON"));
    const json& body = *parsed;

    const std::string* action = optionalString(body, "action");
    if (action == nullptr) return callback(jsonErrorReply(400, "Request body must include 'action'"));
    // A tag write is the one kind accepted here, which is why the request further down sets it as
    // a constant.
    if (signatures::parseSignedActionKind(*action) != signatures::SignedActionKind::tagWrite)
        return callback(jsonErrorReply(400, "Unknown 'action'"));
    const std::string* meaningText = optionalString(body, "meaning");
    if (meaningText == nullptr) return callback(jsonErrorReply(400, "Request body must include 'meaning'"));
    const auto meaning = signatures::parseSignatureMeaning(*meaningText);
    if (!meaning) {
        return callback(jsonErrorReply(
            400, "Unknown signature 'meaning' \xE2\x80\x94 must be one of: approved, reviewed, responsibility"));
    }
    const std::string* target = optionalString(body, "targetPath");
    if (target == nullptr || target->empty())
        return callback(jsonErrorReply(400, "Request body must include a non-empty 'targetPath'"));
    // Presence is tested apart from type: an explicit null passes this line and is then judged by
    // tagValueFromJson.
    if (!body.contains("value")) return callback(jsonErrorReply(400, "Request body must include 'value'"));
    const auto value = core::tagValueFromJson(body["value"]);
    if (!value) return callback(jsonErrorReply(400, "Unsupported 'value' type"));
    const std::string* username = optionalString(body, "username");
    const std::string* password = optionalString(body, "password");
    if (username == nullptr || username->empty() || password == nullptr)
        return callback(jsonErrorReply(400, "Request body must include 'username' and 'password'"));
    const std::string* comment = optionalString(body, "comment");
    const std::string* witnessUsername = optionalString(body, "witnessUsername");
    const std::string* witnessPassword = optionalString(body, "witnessPassword");
    // Runs before the texts reach the audit log, the idempotency key or the password check, so
    // none of them has to handle an oversized field.
    if (target->size() > kMaxPathLength || username->size() > kMaxNameLength || password->size() > kMaxPasswordLength ||
        (comment && comment->size() > kMaxCommentLength) ||
        (witnessUsername && witnessUsername->size() > kMaxNameLength) ||
        (witnessPassword && witnessPassword->size() > kMaxPasswordLength))
        return callback(jsonErrorReply(400, "A field of the request is too long"));

    // A session can sign only in its own name. Case is ignored, so "JSmith" is accepted for the
    // session "jsmith", and a mismatch is logged under the session's user, not the name that was
    // typed.
    if (!core::equalsIgnoreCase(*username, caller.username)) {
        audit->log(caller.username, caller.role, "ESIGNATURE_SIGNER_MISMATCH", *target, "failure", address);
        return callback(jsonErrorReply(403, "'username' must match the authenticated session's own username"));
    }

    signatures::SignatureRequest request;
    request.action = signatures::SignedActionKind::tagWrite;
    request.targetPath = *target;
    request.value = *value;
    request.meaning = *meaning;
    if (comment) request.comment = *comment;
    // The session's spelling is used, not the one from the body, so that one user's signatures do
    // not differ in case.
    request.signerUsername = caller.username;
    request.signerPassword = *password;
    // A value that is absent or not a boolean leaves the request's own default in place.
    if (const auto w = body.find("requireWitness"); w != body.end() && w->is_boolean()) request.requireWitness = *w;
    if (witnessUsername) request.witnessUsername = *witnessUsername;
    if (witnessPassword) request.witnessPassword = *witnessPassword;
    request.clientAddress = address;

    // Ties the client's key to user, normalised path and typed value, so the same header sent for
    // another tag or value is a different entry. The "signed:" prefix keeps signings apart from
    // plain tag writes. An empty key turns the replay logic off.
    const std::string key =
        services::idempotencyStoreKey(req->getHeader("Idempotency-Key"), caller.username,
                                      core::normaliseTagPath(*target), "signed:" + services::typedValueText(*value));
    // A keyed signing that could not be replayed might sign twice on a retry.
    if (!key.empty()) {
        services::IdempotentReply earlier;
        switch (idempotency_->begin(key, earlier, std::chrono::steady_clock::now())) {
            // Answers from the stored outcome without calling the service, so a client retrying
            // after a lost reply does not write the tag a second time. The header lets it tell a
            // replay from a new signing.
            case services::IdempotencyStore::Replay: {
                const auto* first = std::any_cast<signatures::SignatureOutcome>(&earlier.result);
                if (first == nullptr) break;  // a tag write's key cannot match a signing's
                auto reply = web::HttpResponse::newTextResponse(replyBody(*first).dump(), httpStatusOf(first->status),
                                                                "application/json");
                reply->setHeader("Idempotent-Replay", "true");
                return callback(reply);
            }
            case services::IdempotencyStore::InProgress:
                return callback(jsonErrorReply(409, "A request with this Idempotency-Key is still in progress"));
            default: break;
        }
    }

    // Shared because two places may need the callback: the task, or this method when the pool
    // refuses the task. Moved into the task alone, it would be lost on refusal. Only one of the
    // two calls it.
    auto reply = std::make_shared<web::ResponseCallback>(std::move(callback));
    // Held by the task, so the attempt lives until the task is gone, whether or not it was
    // completed.
    auto attempt = key.empty() ? nullptr : std::make_shared<services::IdempotentAttempt>(*idempotency_, key);
    // The request is moved into the task and must not be used after this line. The service pointer
    // is captured by itself, so the task does not touch the controller.
    const bool queued = workers_->submit([service, request = std::move(request), reply, attempt] {
        // Runs on a pool thread, which keeps password checks off the web threads. The outcome is
        // stored for replay before the reply goes out, so a retry sent after receiving the reply
        // already finds it.
        const signatures::SignatureOutcome outcome = service->signAndExecute(request);
        const int status = httpStatusOf(outcome.status);
        const std::string text = replyBody(outcome).dump();
        // Only a signing that happened is replayed; a refused one may be retried.
        if (attempt && outcome.status == SignatureStatus::Executed)
            attempt->complete({outcome}, std::chrono::steady_clock::now());
        (*reply)(web::HttpResponse::newTextResponse(text, status, "application/json"));
    });
    // A refused task never runs, so the callback is still unused and the 503 is the only reply.
    // Nothing was signed, and the client may send the request again.
    if (!queued) (*reply)(jsonErrorReply(503, "Too many signings are running; try again shortly"));
}

}  // namespace arvane::api
