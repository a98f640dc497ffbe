/*
 * Puts AI change proposals behind HTTP: a handler checks the request on the calling thread, then
 * hands the service call to a small worker pool, which sends the reply. Before a reply leaves,
 * file contents are taken out for callers who may not open the designer. The constructor gives the
 * proposal service what it needs to apply changes, including hooks that write files through this
 * controller's own GitController. The destructor stops the workers and then takes those services
 * back, in that order.
 */
#include "api/ai/ProposalController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <functional>

#include "ai/AiService.h"
#include "ai/proposals/ChangeProposal.h"
#include "ai/proposals/ProposalService.h"
#include "api/BoundedWorkers.h"
#include "api/ControllerConfig.h"
#include "api/OutcomeStatus.h"
#include "api/RequestAuth.h"
#include "api/git/GitController.h"
#include "api/git/SourceControl.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using json = nlohmann::json;
using security::auth::Capability;
using security::auth::TokenClaims;
namespace proposals = ai::proposals;

namespace {

// Two requests can be worked on at once while up to 32 wait; with both threads busy and the queue
// full, the next one is answered 503 BUSY.
constexpr std::size_t kWorkers = 2;
constexpr std::size_t kQueuedRequests = 32;

web::HttpResponsePtr noStoreJsonReply(int status, const json& body) {
    auto reply = web::HttpResponse::newResponse(status);
    reply->setContentType("application/json");
    reply->setBody(body.dump(-1, ' ', false, json::error_handler_t::replace));
    reply->setHeader("Cache-Control", "no-store");
    return reply;
}

web::HttpResponsePtr errorReply(int status, const std::string& code, const std::string& message) {
    return noStoreJsonReply(status, json{{"error", code}, {"message", message}});
}

// "42" and "0042" give 42. "0", "-5", "7a", an empty text and a number beyond 64 bits give
// nothing. The sign is taken off first, and a negative number is then refused with the rest.
std::optional<std::int64_t> parsePositiveId(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const bool negative = text.front() == '-';
    // Leading zeros are allowed, however many: the request line bounds them.
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || negative || value <= 0) return std::nullopt;
    return value;
}

// An empty body counts as {}, so every option takes its default: an approve without a body is a
// real approval, not a dry run. Nullopt means the body is not JSON or not an object.
std::optional<json> parseJsonObjectBody(const web::HttpRequestPtr& req) {
    if (req->body().empty()) return json::object();
    json body = json::parse(req->body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

// Built while the request is at hand, because the worker jobs carry only this actor and not the
// request.
proposals::Actor actorFromRequest(const TokenClaims& caller, const web::HttpRequestPtr& req) {
    return proposals::Actor{caller.username, caller.role, req->peerAddress()};
}

// Only proposals of kind resourceChange are touched; others keep their values. newValue stays as
// null, so the member is still there, and contentWithheld tells a client that the null is not the
// real value.
void withholdProposalContent(json& proposal) {
    if (!proposal.is_object() || proposal.value("kind", std::string()) != "resourceChange") return;
    proposal["newValue"] = nullptr;
    proposal.erase("diff");
    proposal["contentWithheld"] = true;
}

// File contents and diffs are design material: a caller who may not open
// the designer sees that a file would change, not what it would hold.
void withholdReplyContent(json& reply) {
    // erase with a key throws on a value that is not an object, so such replies leave here. The
    // contains tests matter too: operator[] on a missing key would add that member to the reply.
    if (!reply.is_object()) return;
    if (reply.contains("proposal")) withholdProposalContent(reply["proposal"]);
    if (reply.contains("proposals") && reply["proposals"].is_array())
        for (auto& p : reply["proposals"]) withholdProposalContent(p);
    if (reply.contains("current") && reply["current"].is_object() && reply["current"].contains("content")) {
        reply["current"].erase("content");
        reply["current"]["contentWithheld"] = true;
    }
    reply.erase("diff");
    if (reply.contains("proposed")) reply["proposed"] = nullptr;
}

// The members a route's body may carry, each with its JSON type test.
struct BodyMember {
    const char* name;
    // Called before the value is read; false sends `message` as the 400 text.
    bool (*typeOk)(const json&);
    const char* message;
};
bool isBool(const json& v) { return v.is_boolean(); }
bool isString(const json& v) { return v.is_string(); }

// Nullopt means the body may be used. Members are optional, but an unknown name or a wrong type is
// refused, and the first one found decides the text: {"dryRun": 1} gets the boolean message and
// {"dryrun": true} is an unknown field. Handlers must call this before body->value(), which throws
// when a member has another type than its default.
std::optional<web::HttpResponsePtr> checkBody(const json& body, std::initializer_list<BodyMember> allowed) {
    for (const auto& [name, value] : body.items()) {
        const BodyMember* member = nullptr;
        for (const auto& m : allowed)
            if (name == m.name) member = &m;
        if (member == nullptr) return errorReply(400, "BAD_REQUEST", "Unknown field '" + name + "'.");
        if (!member->typeOk(value)) return errorReply(400, "BAD_REQUEST", member->message);
    }
    return std::nullopt;
}

// Without a reply in the result, the default WorkingCopyReply goes back. Otherwise the HTTP status
// becomes an outcome, and the body is parsed again but kept only when it is an object.
proposals::WorkingCopyReply workingCopyReply(const WorkingCopyWriteResult& result) {
    proposals::WorkingCopyReply reply;
    if (!result.reply) return reply;
    reply.outcome = outcomeOfHttpStatus(result.reply->status());
    json body = json::parse(result.reply->body(), nullptr, false);
    if (body.is_object()) reply.body = std::move(body);
    return reply;
}

}  // namespace

ProposalController::ProposalController(Deps deps)
    : ai_(deps.ai),
      auth_(&deps.auth),
      git_(std::make_unique<GitController>(deps.git)),
      workers_(std::make_unique<system_endpoints::BoundedWorkers>(kWorkers, kQueuedRequests)) {
    // The GitController and the workers exist even without an AI service, so the destructor can
    // stop the workers in either case.
    if (ai_ == nullptr) return;
    proposals::ProposalServices wired;
    wired.tags = &deps.tags;
    wired.tagPolicy = &deps.tagPolicy;
    wired.repository = deps.git.sourceControl != nullptr ? deps.git.sourceControl->repository : nullptr;
    wired.configPath = deps.git.configPath;
    wired.eSignature = deps.signatures;
    core::ConfigStore* store = &deps.git.config.store();
    // The store's own mutex is shared, not a new one: a separate mutex would not keep out code
    // that holds this one.
    wired.configWriteMutex = &store->documentMutex();
    // Without a repository both file hooks stay empty.
    if (wired.repository != nullptr) {
        GitController* git = git_.get();
        const auto* auth = auth_;
        const std::string configPath = deps.git.configPath;
        // Captures by value because the closure outlives `deps`; auth and store are bare pointers
        // whose objects must live as long as the hooks. A dry run gets a default guard tied to no
        // caller. A real write gets one for the acting person, whose claims are rebuilt from name
        // and role alone, leaving the other fields at their defaults.
        const auto guardFor = [auth, store, configPath](const proposals::Actor& actor, bool dryRun) {
            if (dryRun) return ProtectedMaterialGuard();
            TokenClaims claims;
            claims.username = actor.name;
            claims.role = actor.role;
            return ProtectedMaterialGuard(auth, claims, store, configPath);
        };
        wired.writeWorkingCopyFile = [git, guardFor](const proposals::Actor& actor, const std::string& path,
                                                     const std::string& content, bool dryRun) {
            return workingCopyReply(git->writeWorkingCopyFile(path, content, dryRun, guardFor(actor, dryRun)));
        };
        // The hook takes the path before dryRun, while GitController::restoreFile wants dryRun
        // before the path; mind the order when changing either.
        wired.restoreFile = [git, guardFor](const proposals::Actor& actor, const std::string& ref,
                                            const std::string& path, bool dryRun) {
            return workingCopyReply(git->restoreFile(ref, dryRun, path, guardFor(actor, dryRun)));
        };
    }
    ai_->proposals().setServices(std::move(wired));
}

// Workers stop first so that no job is inside the proposal service when its services are replaced.
// The hooks hold a bare pointer to git_, which is destroyed after this body, so they must be gone
// by then.
ProposalController::~ProposalController() {
    workers_->stop();
    if (ai_ != nullptr) ai_->proposals().setServices({});
}

// The handlers are bound unwrapped: they check the request on the calling thread, so a 400 costs
// no place in the queue, and go to the workers through offLoop.
void ProposalController::bind(ControllerHandlers& h) {
    using web::RouteHandler;
    h["list"] = RouteHandler::member(this, &ProposalController::list);
    h["getOne"] = RouteHandler::member(this, &ProposalController::getOne);
    h["approve"] = RouteHandler::member(this, &ProposalController::approve);
    h["reject"] = RouteHandler::member(this, &ProposalController::reject);
    h["restore"] = RouteHandler::member(this, &ProposalController::restore);
    h["proposeOldValue"] = RouteHandler::member(this, &ProposalController::proposeOldValue);
}

namespace {

// OPTIONS and availability; false when answered. The route admitted the
// caller with the capability its row names before a missing service shows.
bool admit(ai::AiService* ai, const web::HttpRequestPtr& req, web::ResponseCallback& cb) {
    // Runs before admittedIdentity, which throws for a request without an admitted caller, so
    // OPTIONS has to be answered here.
    if (req->method() == web::HttpMethod::Options) {
        cb(web::HttpResponse::newResponse(200));
        return false;
    }
    if (ai == nullptr) {
        cb(errorReply(503, "UNAVAILABLE", "Vyra is not available."));
        return false;
    }
    return true;
}

}  // namespace

// A macro because it must return from the handler and leave two locals behind; it expects
// parameters named req and cb. `caller` refers to the record kept on the request, so it must not
// be captured by reference in a job. seesContent is settled here and travels to the worker as a
// plain bool.
#define PROPOSAL_OPEN()                                 \
    if (!admit(ai_, req, cb)) return;                   \
    const TokenClaims& caller = admittedIdentity(*req); \
    const bool seesContent = auth_ != nullptr && auth_->hasCapability(caller, Capability::DesignerAccess);

// Leaves an optional named proposalId that is known to be filled, so the jobs may dereference it
// without a test.
#define PROPOSAL_ID(text)                          \
    const auto proposalId = parsePositiveId(text); \
    if (!proposalId) return cb(errorReply(400, "BAD_REQUEST", "The proposal id must be a positive integer."));

namespace {

// Runs the service call on the controller's threads and answers from there.
void offLoop(system_endpoints::BoundedWorkers& workers, web::ResponseCallback&& cb, bool seesContent,
             std::function<proposals::ProposalReply()> work) {
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    const bool queued = workers.submit([reply, seesContent, work = std::move(work)] {
        proposals::ProposalReply answer;
        try {
            answer = work();
        } catch (const std::exception& e) {
            spdlog::error("[Vyra] A proposal request failed: {}", e.what());
            answer = proposals::proposalErrorJson(services::Outcome::Failed, "INTERNAL_ERROR",
                                                  "The proposal request failed.", nullptr);
        }
        // Every answer of a job passes this line, whichever handler it came from, so a new handler
        // gets the withholding by passing its seesContent on.
        if (!seesContent) withholdReplyContent(answer.body);
        (*reply)(noStoreJsonReply(httpStatusOf(answer.outcome), answer.body));
    });
    if (!queued) (*reply)(errorReply(503, "BUSY", "Proposals are busy; try again shortly."));
}

}  // namespace

void ProposalController::list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    PROPOSAL_OPEN()
    const std::string& state = req->getParameter("state");
    // An empty state skips the check and reaches the service as an empty string.
    if (!state.empty() && !proposals::parseProposalState(state))
        return cb(errorReply(400, "BAD_REQUEST", "state must be pending, approved, rejected, expired or failed."));
    std::uint64_t limit = 100;
    if (const std::string& text = req->getParameter("limit"); !text.empty()) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
        // Unlike the limit of the agent runs, a bad one is refused, not pulled into range: 500
        // passes, while 0, 501 and "10x" are a 400. "-1" fails as well, since from_chars takes no
        // minus sign for an unsigned type.
        if (error != std::errc() || end != text.data() + text.size() || limit < 1 || limit > 500)
            return cb(errorReply(400, "BAD_REQUEST", "limit must be 1-500."));
    }
    std::int64_t before = 0;
    if (const std::string& text = req->getParameter("before"); !text.empty()) {
        const auto parsed = parsePositiveId(text);
        if (!parsed) return cb(errorReply(400, "BAD_REQUEST", "before must be a proposal id."));
        before = *parsed;
    }
    auto* service = &ai_->proposals();
    // `state` is a reference into the request, but capturing it by value copies the string, so the
    // job does not depend on the request.
    offLoop(*workers_, std::move(cb), seesContent, [service, state, limit, before] {
        return proposals::ProposalReply{services::Outcome::Ok, service->list(state, limit, before)};
    });
}

void ProposalController::getOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    PROPOSAL_OPEN()
    PROPOSAL_ID(id)
    auto* service = &ai_->proposals();
    offLoop(*workers_, std::move(cb), seesContent, [service, proposalId, actor = actorFromRequest(caller, req)] {
        return service->describe(*proposalId, actor);
    });
}

void ProposalController::approve(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    PROPOSAL_OPEN()
    PROPOSAL_ID(id)
    const auto body = parseJsonObjectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    if (auto refusal = checkBody(*body, {{"dryRun", isBool, "'dryRun' must be a boolean."},
                                         {"password", isString, "'password' must be a string."}}))
        return cb(*refusal);
    proposals::ApproveOptions options;
    options.dryRun = body->value("dryRun", false);
    options.password = body->value("password", std::string());
    auto* service = &ai_->proposals();
    offLoop(*workers_, std::move(cb), seesContent,
            [service, proposalId, options, actor = actorFromRequest(caller, req)] {
                auto reply = service->approve(*proposalId, actor, options);
                // Dry runs and refusals are not logged as applied.
                if (reply.outcome == services::Outcome::Ok && !options.dryRun)
                    spdlog::info("[Vyra] Proposal #{} approved and applied by '{}'.", *proposalId, actor.name);
                return reply;
            });
}

void ProposalController::reject(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    PROPOSAL_OPEN()
    PROPOSAL_ID(id)
    const auto body = parseJsonObjectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    if (auto refusal = checkBody(*body, {{"reason", isString, "'reason' must be a string."}})) return cb(*refusal);
    auto* service = &ai_->proposals();
    // A missing reason is passed on as an empty string.
    offLoop(*workers_, std::move(cb), seesContent,
            [service, proposalId, reason = body->value("reason", std::string()),
             actor = actorFromRequest(caller, req)] { return service->reject(*proposalId, actor, reason); });
}

void ProposalController::restore(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    PROPOSAL_OPEN()
    PROPOSAL_ID(id)
    const auto body = parseJsonObjectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    if (auto refusal = checkBody(*body, {{"dryRun", isBool, "'dryRun' must be a boolean."}})) return cb(*refusal);
    auto* service = &ai_->proposals();
    // As with approve, dryRun is false when left out, so an empty body restores for real.
    offLoop(*workers_, std::move(cb), seesContent,
            [service, proposalId, dryRun = body->value("dryRun", false), actor = actorFromRequest(caller, req)] {
                return service->restore(*proposalId, actor, dryRun);
            });
}

void ProposalController::proposeOldValue(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                         const std::string& id) {
    PROPOSAL_OPEN()
    PROPOSAL_ID(id)
    auto* service = &ai_->proposals();
    // This route takes no options, so a body sent with it is not read.
    offLoop(*workers_, std::move(cb), seesContent, [service, proposalId, actor = actorFromRequest(caller, req)] {
        return service->proposeOldValue(*proposalId, actor);
    });
}

}  // namespace arvane::api
