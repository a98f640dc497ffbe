/*
 * Answers tag requests by asking the tag service on behalf of a caller and turning the result into
 * JSON and an HTTP status. A handler first answers OPTIONS, then settles who is calling, maps any
 * refusal to a status, and only then builds its reply. Reads of a whole tag take a faster path
 * that writes the JSON text by hand. The handlers share one State object holding the services and
 * the replaceable hooks, which are read and set under a single mutex.
 */
#include "api/tags/TagController.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/OutcomeStatus.h"
#include "api/RequestAuth.h"
#include "api/tags/TagControllerState.h"
#include "api/udts/UdtManagerService.h"
#include "core/base/ValueJson.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagPropertySchema.h"
#include "core/tags/TagSample.h"
#include "security/auth/AuthManager.h"
#include "services/TagBrowse.h"
#include "services/TagPropertyView.h"

namespace arvane::api {

namespace tag_controller_detail {

// Deps comes by value, so its path can be moved out here. udts stays null when no UDT manager was
// given, and getTags tests for that.
State::State(TagController::Deps deps)
    : tagManager(deps.tagManager),
      authManager(&deps.auth),
      auditLogger(&deps.audit),
      deviceTags(deps.deviceTags),
      tagGroups(deps.tagGroups),
      udts(deps.udts ? std::make_unique<UdtManagerService>(deps.udts) : nullptr),
      tree(&deps.tagManager),
      tags(deps.tags),
      policy(deps.policy),
      file(deps.config, std::move(deps.configPath)) {}

// Returns a copy made under the lock, so the caller runs the hooks with the mutex free. A hook
// that calls one of the setters therefore does not deadlock.
TagExpressionHooks State::expressionHooks() const {
    std::lock_guard lock(hooksMutex);
    return expressions;
}

// A copy taken just before setOnMemberWritten may still be called after the hook was replaced, so
// what a hook captures must live that long.
TagController::MemberWrittenHook State::memberWrittenHook() const {
    std::lock_guard lock(hooksMutex);
    return onMemberWritten;
}

TagController::TagTreeChangedHook State::tagTreeChangedHook() const {
    std::lock_guard lock(hooksMutex);
    return onTagTreeChanged;
}

web::HttpResponsePtr jsonError(int status, const std::string& message) { return jsonErrorReply(status, message); }

web::HttpResponsePtr jsonOk(const nlohmann::json& body) { return web::HttpResponse::newJsonResponse(body, 200); }

// "code" and "message" are always sent, but "error" varies: for the three codes named here it
// repeats the code, for the others it holds the message. A refusal with code E_RANGE thus has
// "E_RANGE" in both "error" and "code".
web::HttpResponsePtr writeErrorReply(const services::WriteOutcome& o) {
    nlohmann::json body;
    const bool codeAsError = o.code == "SIGNATURE_REQUIRED" || o.code == "E_TYPE" || o.code == "E_RANGE";
    body["error"] = codeAsError ? o.code : o.message;
    body["code"] = o.code;
    body["message"] = o.message;
    // A non-empty bound marks a refusal that broke a limit; only then are the limit, the attempted
    // value and the unit sent.
    if (!o.bound.empty()) {
        body["bound"] = o.bound;
        body["limit"] = o.limit;
        body["value"] = o.attempted;
        body["unit"] = o.unit;
    }
    return web::HttpResponse::newJsonResponse(body, httpStatusOf(o.outcome));
}

// Gives a reference, not a copy, so use it only while the request is alive. Without a JSON body it
// refers to a shared null value, which fails the is_object test of the caller instead of needing a
// pointer check.
const nlohmann::json& bodyJson(const web::HttpRequestPtr& req) {
    static const nlohmann::json none;
    const auto* parsed = req->jsonObject().get();
    return parsed ? *parsed : none;
}

// An empty result means that caller has been filled in; otherwise the value is the reply to send,
// and caller is not to be used.
std::optional<web::HttpResponsePtr> State::restCaller(const web::HttpRequestPtr& req, services::Caller& caller) const {
    return requestCaller(static_cast<const security::auth::AuthManager*>(authManager), req, caller);
}

// The qualified name is needed: a plain accessRefusal would find this member again and recurse
// without end.
web::HttpResponsePtr State::accessRefusal(services::Outcome outcome) const {
    return tag_controller_detail::accessRefusal(outcome);
}

// Whatever is not SignInRequired becomes a 403, even Ok or Unavailable, so callers must sort those
// out beforehand.
web::HttpResponsePtr accessRefusal(services::Outcome outcome) {
    if (outcome == services::Outcome::SignInRequired)
        return jsonError(401, "Missing or malformed Authorization header");
    return jsonError(403, "Insufficient capability");
}

}  // namespace tag_controller_detail

using namespace tag_controller_detail;
using nlohmann::json;

namespace {

// The switch has no default, which lets the compiler warn when a quality is added. The last return
// catches values outside the enum.
const char* qualityText(core::TagQuality q) {
    switch (q) {
        case core::TagQuality::Good: return "Good";
        case core::TagQuality::Bad: return "Bad";
        case core::TagQuality::Uncertain: return "Uncertain";
        case core::TagQuality::Stale: return "Stale";
    }
    return "Unknown";
}

// The timestamp divisor must stay the same as in wholeTagJson, or the tag list and the single read
// would give different times for one sample.
json tagValueJson(const std::string& path, const core::TagValue& value, core::TagQuality quality,
                  core::TimePoint timestamp) {
    return json{{"path", path},
                {"value", tagValueToJson(value)},
                {"quality", qualityText(quality)},
                {"timestamp", timestamp / 1000000}};
}

// The whole-tag read is the API's most asked reply. Its text is written
// straight rather than built as a tree and serialised, in the very form the
// JSON library gives it: keys in order, a repeated member's last value, text
// escaped as the library escapes it.
using core::appendJsonString;

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so the buffer suffices and
// the error code of to_chars needs no check.
template <class Integer>
void appendInteger(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, end);
}

// The case numbers are positions in the TagValue variant. If its alternatives are reordered,
// std::get throws here, so both must change together.
void appendJsonValue(std::string& out, const core::TagValue& value) {
    switch (value.index()) {
        case 0: out += std::get<bool>(value) ? "true" : "false"; return;
        case 1: appendInteger(out, std::get<std::int32_t>(value)); return;
        case 2: appendInteger(out, std::get<std::int64_t>(value)); return;
        case 5: appendJsonString(out, std::get<std::string>(value)); return;
        // The remaining alternatives go through the library. The replace handler substitutes
        // invalid UTF-8, where the default handler would throw.
        default: out += tagValueToJson(value).dump(-1, ' ', false, json::error_handler_t::replace); return;
    }
}

// Writes members, path, quality, timestamp and value in that alphabetical order, as the library's
// object would. A new key must go in at its sorted place. The reading must hold a sample, since it
// is dereferenced without a test.
std::string wholeTagJson(const services::TagService::Reading& r) {
    // The members by name, the order the library's object keeps: a tag's few
    // are sorted in place on the stack, a long list in a vector.
    using Member = const core::PropertyList::value_type*;
    // Up to 32 members use the stack array and from 33 on the vector. The sort below picks its
    // method by the same limit.
    constexpr std::size_t kOnStack = 32;
    std::array<Member, kOnStack> few{};
    std::vector<Member> many;
    std::span<Member> members;
    if (r.members.size() <= kOnStack) {
        members = std::span<Member>(few.data(), r.members.size());
    } else {
        many.resize(r.members.size());
        members = std::span<Member>(many);
    }
    // Only pointers are sorted, so the names and values are not copied and the reading keeps its
    // order.
    for (std::size_t i = 0; i < r.members.size(); ++i) members[i] = &r.members[i];
    const auto byName = [](const auto* a, const auto* b) { return a->first < b->first; };
    // An insertion sort. The strict comparison never swaps equal names, so b=1, a=5, b=2 becomes
    // a=5, b=1, b=2. The duplicate rule below relies on that order.
    if (members.size() <= kOnStack) {
        for (std::size_t i = 1; i < members.size(); ++i)  // stable, as the sort of many
            for (std::size_t j = i; j > 0 && byName(members[j], members[j - 1]); --j)
                std::swap(members[j], members[j - 1]);
    } else {
        std::stable_sort(members.begin(), members.end(), byName);
    }
    std::string out;
    out.reserve(128);
    out += "{\"members\":{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Equal names now lie side by side, so skipping each one with an equal successor leaves
        // the last: of b=1 and b=2, only b=2 is written.
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;  // the last one counts
        // Asks whether anything follows the opening brace yet. Testing i > 0 instead would leave a
        // stray comma when the first member was skipped as a duplicate. No written value ends in
        // an opening brace, since text closes with a quote.
        if (out.back() != '{') out.push_back(',');
        appendJsonString(out, members[i]->first);
        out.push_back(':');
        appendJsonValue(out, members[i]->second);
    }
    out += "},\"path\":";
    appendJsonString(out, r.path);
    out += ",\"quality\":";
    appendJsonString(out, qualityText(r.sample->quality));
    out += ",\"timestamp\":";
    appendInteger(out, r.sample->timestamp / 1000000);
    out += ",\"value\":";
    appendJsonValue(out, r.sample->value);
    out.push_back('}');
    return out;
}

// The admitted caller's view of the whole tree, or the reply that refuses it.
std::optional<web::HttpResponsePtr> runtimeTree(State& s, const web::HttpRequestPtr& req,
                                                services::TagService::Tree& tree) {
    // Takes the caller already admitted for this request, unlike queryTree, which works it out
    // through restCaller.
    const services::Caller& caller = admittedCaller(*req);
    services::TagService* tags = &s.tags;
    tree = tags->tree(caller);
    // Has to be tested before the general refusal, which would turn it into a 403.
    if (tree.outcome == services::Outcome::Unavailable) return jsonError(503, "TagManager not set");
    if (tree.outcome != services::Outcome::Ok) return s.accessRefusal(tree.outcome);
    return std::nullopt;
}

}  // namespace

TagProjectFile::TagProjectFile(core::ConfigService& config, std::string configPath)
    : configPath(std::move(configPath)), document(std::make_unique<ProjectDocument>(&config)) {}

TagProjectFile::~TagProjectFile() = default;

// Deps is copied into State, not moved, so the workers pointer can still be read for the save
// queue.
TagController::TagController(Deps deps)
    : state_(std::make_unique<State>(deps)), saves_(deps.workers, 64, "TagController") {}

// State is a complete type here through TagControllerState.h, which destroying it requires.
TagController::~TagController() = default;

// Creating, renaming and deleting tags pass through the save queue with a shared refusal text; the
// others, writeTag among them, run directly.
void TagController::bind(ControllerHandlers& handlers) {
    static constexpr const char* kBusy = "Too many tag changes are waiting; try again shortly";
    handlers["getTags"] = web::RouteHandler::member(this, &TagController::getTags);
    handlers["createTag"] = saves_.run(web::RouteHandler::member(this, &TagController::createTag), kBusy);
    handlers["renameTag"] = saves_.run(web::RouteHandler::member(this, &TagController::renameTag), kBusy);
    handlers["browseTags"] = web::RouteHandler::member(this, &TagController::browseTags);
    handlers["searchTags"] = web::RouteHandler::member(this, &TagController::searchTags);
    handlers["validateTags"] = web::RouteHandler::member(this, &TagController::validateTags);
    handlers["getTagMembers"] = web::RouteHandler::member(this, &TagController::getTagMembers);
    handlers["getProviders"] = web::RouteHandler::member(this, &TagController::getProviders);
    handlers["getTag"] = web::RouteHandler::member(this, &TagController::getTag);
    handlers["writeTag"] = web::RouteHandler::member(this, &TagController::writeTag);
    handlers["deleteTag"] = saves_.run(web::RouteHandler::member(this, &TagController::deleteTag), kBusy);
}

// Replaces the whole set in one step: a hook left empty in the new set is gone, not kept from the
// old one.
void TagController::setExpressionHooks(TagExpressionHooks hooks) {
    std::lock_guard lock(state_->hooksMutex);
    state_->expressions = std::move(hooks);
}

void TagController::setOnMemberWritten(MemberWrittenHook hook) {
    std::lock_guard lock(state_->hooksMutex);
    state_->onMemberWritten = std::move(hook);
}

void TagController::setOnTagTreeChanged(TagTreeChangedHook hook) {
    std::lock_guard lock(state_->hooksMutex);
    state_->onTagTreeChanged = std::move(hook);
}

// Reads a whole tag or one member of it, depending on the address. A whole tag gets the
// hand-written JSON, a member the ordinary kind.
void TagController::getTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
    if (isOptions(req)) return cb(emptyOk());
    // The caller the server verified is read where it lies, not copied.
    services::Caller own;
    // Points either at the verified caller kept with the request or at own, which restCaller
    // fills. Both outlive the read below.
    const services::Caller* caller = &own;
    if (const auto* verified = verifiedRequestCaller(*req); verified != nullptr && verified->verified()) {
        caller = &verified->caller;
    } else if (auto refusal = state_->restCaller(req, own)) {
        return cb(*refusal);
    }
    services::TagService* tags = &state_->tags;
    const auto r = tags->read(*caller, services::TagAddress(path));
    switch (r.outcome) {
        case services::Outcome::Ok: break;
        case services::Outcome::SignInRequired:
        case services::Outcome::Forbidden: return cb(state_->accessRefusal(r.outcome));
        case services::Outcome::Unavailable: return cb(jsonError(503, r.reason));
        // Any other outcome counts as not found, with the service's reason as the text.
        default: return cb(jsonError(404, r.reason));
    }
    // An empty member name means the whole tag was asked for. The body is ready-made text, so the
    // content type has to be set by hand.
    if (r.member.empty()) {
        auto reply = web::HttpResponse::newResponse(200);
        reply->setContentType("application/json; charset=utf-8");
        reply->setBody(wholeTagJson(r));
        return cb(reply);
    }
    // A member without a value is still a 200, with a null value and without the "custom" key.
    if (!r.memberValue) return cb(jsonOk(json{{"path", r.path}, {"member", r.member}, {"value", nullptr}}));
    return cb(jsonOk(
        json{{"path", r.path}, {"member", r.member}, {"value", tagValueToJson(*r.memberValue)}, {"custom", r.custom}}));
}

// Sends one flat list, the tags first and the folders after them. With 3 tags and 2 folders,
// "count" is 5.
void TagController::getTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    services::TagService::Tree tree;
    if (auto refusal = runtimeTree(*state_, req, tree)) return cb(*refusal);
    const auto& folders = tree.folders;
    json tags = json::array();
    for (const auto& t : tree.tags) {
        json o = tagValueJson(t.path, t.value, t.quality, t.timestamp);
        o["name"] = services::tag_query_detail::lastSegment(t.path);
        o["type"] = services::tag_query_detail::browseDataTypeName(t.value);
        // The two UDT keys are added only to tags for which an instance is found. Folder rows
        // carry them as empty strings.
        if (state_->udts)
            if (const auto inst = state_->udts->instanceTypeAt(t.path)) {
                o["udtInstance"] = inst->path;
                o["udtType"] = inst->udtType;
            }
        tags.push_back(std::move(o));
    }
    // Folders have no sample, so fixed values fill the fields a tag row has, and a client can read
    // both kinds alike.
    for (const auto& f : folders)
        tags.push_back(json{{"path", f},
                            {"name", services::tag_query_detail::lastSegment(f)},
                            {"type", "Folder"},
                            {"value", nullptr},
                            {"quality", "Good"},
                            {"timestamp", 0},
                            {"udtInstance", ""},
                            {"udtType", ""}});
    // Taken before the array is moved into the reply; asking for the size afterwards would read a
    // moved-from value.
    const auto count = tags.size();
    cb(jsonOk(json{{"tags", std::move(tags)}, {"count", count}}));
}

// Describes the property schema, not the members of a particular tag. It therefore asks only for
// runtime admission and does not fetch the tree.
void TagController::getTagMembers(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    const services::Caller& caller = admittedCaller(*req);
    services::TagService* tags = &state_->tags;
    if (const auto access = tags->admitRuntime(caller); access.outcome != services::Outcome::Ok)
        return cb(state_->accessRefusal(access.outcome));
    json members = json::array();
    for (const auto& def : core::tagPropertySchema()) {
        json o{{"name", def.name},
               {"category", core::propertyCategoryName(static_cast<std::uint32_t>(def.category))},
               {"type", core::propertyValueTypeName(static_cast<std::uint32_t>(def.type))},
               {"write", core::tagWritePolicyName(static_cast<std::uint32_t>(def.write))},
               {"configKey", def.configKey},
               {"live", def.live},
               {"enforced", def.enforced}};
        // "choices" is present only for properties with a fixed set of values.
        if (auto choices = core::enumValuesOfProperty(def.name); !choices.empty()) o["choices"] = choices;
        members.push_back(std::move(o));
    }
    const auto count = members.size();
    cb(jsonOk(json{{"members", std::move(members)}, {"count", count}}));
}

void TagController::getProviders(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    services::TagService::Tree tree;
    if (auto refusal = runtimeTree(*state_, req, tree)) return cb(*refusal);
    json names = json::array();
    // The SYSTEM provider is left out of the reply; the name is compared exactly, in upper case.
    for (const auto& n : tree.providers)
        if (n != "SYSTEM") names.push_back(n);
    cb(jsonOk(json{{"providers", std::move(names)}}));
}

namespace {

// Browse and search: the services decide and list; this says it in JSON.
template <class List>
void queryTree(State& s, const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const char* key, List list) {
    if (isOptions(req)) return cb(emptyOk());
    services::Caller caller;
    if (auto refusal = s.restCaller(req, caller)) return cb(*refusal);
    services::TagService* tags = &s.tags;
    // Browse and search differ only in this call and in the reply's key; who is calling and how
    // errors are answered is settled here for both.
    const services::TagService::Listing l = list(*tags, caller);
    switch (l.outcome) {
        case services::Outcome::Ok: break;
        case services::Outcome::SignInRequired:
        case services::Outcome::Forbidden: return cb(s.accessRefusal(l.outcome));
        case services::Outcome::Unavailable: return cb(jsonError(503, l.reason));
        // Any other outcome is taken as a bad query and answered with 400, where getTag answers
        // 404.
        default: return cb(jsonError(400, l.reason));
    }
    // An anonymous caller gets entries built without the tag group manager, signalled by the null
    // pointer.
    json body{{key, services::tag_query_detail::browseEntriesToJson(l.entries, l.anonymous ? nullptr : &s.tagGroups)}};
    // Only search says whether its list was cut. The string_view compares the text; comparing the
    // bare pointers would not.
    if (std::string_view(key) == "matches") body["truncated"] = l.truncated;
    cb(jsonOk(body));
}

}  // namespace

void TagController::browseTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    // The lambda holds req by reference, which works because queryTree calls it before returning.
    // It must not be stored for later.
    queryTree(*state_, req, std::move(cb), "children",
              [&req](const services::TagService& tags, const services::Caller& c) {
                  return tags.browse(c, req->getParameter("path"));
              });
}

void TagController::searchTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    queryTree(*state_, req, std::move(cb), "matches",
              [&req](const services::TagService& tags, const services::Caller& c) {
                  return tags.search(c, req->getParameter("q"));
              });
}

// Returns those of the given paths that name no tag the caller's tree contains, in the order sent
// and with repeats kept.
void TagController::validateTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    services::TagService::Tree tree;
    if (auto refusal = runtimeTree(*state_, req, tree)) return cb(*refusal);
    const json& body = bodyJson(req);
    if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array())
        return cb(jsonError(400, "Body must include 'paths' array"));
    const auto& paths = body["paths"];
    // Checked before the set of known paths is built, so an oversized batch costs little. Exactly
    // 2000 paths pass, 2001 do not.
    if (paths.size() > 2000) {
        spdlog::warn("[TagController] /api/tags/validate rejected batch of {} paths (cap 2000)", paths.size());
        return cb(jsonError(400, "Too many paths (max 2000)"));
    }
    std::unordered_set<std::string> known;
    // Holds tags only, so the path of a folder is reported as missing.
    for (const auto& t : tree.tags) known.insert(t.path);
    json missing = json::array();
    for (const auto& p : paths) {
        // Scalars are read as text: true becomes "true", 12 becomes "12" and null the empty
        // string. An array or object among the paths refuses the whole request, whatever was found
        // before it.
        std::string text;
        if (p.is_string())
            text = p.get<std::string>();
        else if (p.is_null())
            text.clear();
        else if (p.is_boolean())
            text = p.get<bool>() ? "true" : "false";
        else if (p.is_number())
            text = p.dump();
        else
            return cb(jsonError(400, "Each path must be a string"));
        // Provider names compare without case; the path is reported as sent.
        if (!known.count(core::normaliseTagPath(text))) missing.push_back(text);
    }
    cb(jsonOk(json{{"missing", std::move(missing)}}));
}

}  // namespace arvane::api
