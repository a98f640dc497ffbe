/*
 * Serves the REST calls on UDT definitions, instances and folder promotion, turning JSON into
 * plain structs for an IUdtService and its results back into JSON. A handler passes its work to
 * handle() as a lambda, which gets the service, the caller, the body if it is a JSON object, and
 * the reply callback. bind() sends reads straight to their method and changes through saves_. A
 * refused change returns an error text, which statusFor() maps to an HTTP status by its wording;
 * an accepted one ends in succeed(), which audits and then replies.
 */
#include "api/udts/UdtController.h"

#include <memory>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "api/udts/UdtManagerService.h"
#include "security/AuditLogger.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Reads a field leniently, so a client may send a number or boolean where text is expected. A
// missing key and an explicit null both give an empty string, and callers cannot tell them apart.
// Strings come back without quotes; other values as their JSON text, so 5 gives "5" and [1,2]
// gives "[1,2]".
std::string text(const json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return it->dump();
}

bool contains(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

// A null defaultValue is written out as null, not dropped, and udtDefinitionFromJson() reads that
// back as no default.
json memberToJson(const UdtMemberDef& m) {
    return json{{"name", m.name},     {"type", m.type},
                {"udtRef", m.udtRef}, {"expression", m.expression},
                {"units", m.units},   {"defaultValue", m.defaultValue}};
}

json instanceToJson(const UdtInstance& i) {
    return json{{"path", i.path}, {"udtType", i.udtType}, {"overrides", i.overrides}};
}

// The common frame: OPTIONS, manager; then the handler's body, for the caller
// the route admitted.
template <class Body>
void handle(IUdtService* udts, const web::HttpRequestPtr& req, web::ResponseCallback&& cb, Body body) {
    // Answered before the identity is read: a CORS preflight carries no credentials, so there may
    // be no caller to look up.
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    // Null when the controller was built without a manager. Checking it once here lets the
    // handlers' bodies take the service as a plain reference.
    if (!udts) return cb(jsonErrorReply(503, "UdtManager not set"));
    // A body that is not an object is treated as a missing one.
    const auto parsed = req->jsonObject();
    // Points into parsed, so it is valid only while this function runs.
    const json* object = parsed && parsed->is_object() ? parsed.get() : nullptr;
    // Turns an exception from the service or the JSON library into a reply, so the client is not
    // left waiting for one.
    try {
        // The body runs to its end before handle() returns. The handlers rely on this: their
        // lambdas capture name and req by reference, which would dangle if the call were put off.
        body(*udts, caller, object, cb);
    } catch (const std::exception& e) {
        cb(jsonErrorReply(500, e.what()));
    }
}

// Call it only once the service has accepted the change, since it records the outcome as
// "success". Refusals return earlier through jsonErrorReply() and leave no audit entry here.
void succeed(security::AuditLogger* log, const web::HttpRequestPtr& req, const security::auth::TokenClaims& caller,
             const char* action, const std::string& target, web::ResponseCallback& cb, const json& reply) {
    log->log(caller.username, caller.role, action, target, "success", req->peerAddress());
    cb(web::HttpResponse::newJsonResponse(reply));
}

// Chooses the status from the wording of the service's error, so rewording those messages changes
// what clients receive. The flags say which meanings count for the operation: with (true, false)
// "already exists" gives 409, while "not found" falls through to 400, as when a create names
// something missing. With (false, true) "not found" gives 404.
int statusFor(const std::string& error, bool conflictOnExists, bool notFound404) {
    if (conflictOnExists && contains(error, "already exists")) return 409;
    if (notFound404 && (contains(error, "not found") || contains(error, "does not exist"))) return 404;
    return 400;
}

}  // namespace

// Keeps the address of deps.audit, so the logger must outlive the controller. Without a manager no
// adapter is made, udts_ stays null and handle() answers 503.
UdtController::UdtController(Deps deps)
    : auditLogger_(&deps.audit),
      udts_(deps.udts ? std::make_unique<UdtManagerService>(deps.udts) : nullptr),
      saves_(deps.workers, 64, "UdtController") {}

// Members are destroyed in reverse order of declaration, so saves_ goes first, while the service
// and the logger pointer that its handlers use still exist.
UdtController::~UdtController() = default;

void UdtController::bind(ControllerHandlers& handlers) {
    // Runs the method directly on the thread that delivers the request; meant for handlers that
    // change nothing.
    const auto on = [this](auto method) { return web::RouteHandler::member(this, method); };
    // Wraps the same kind of handler so that saves_ runs it. A new handler that changes the
    // project belongs here, because the service writes the project file before it returns.
    const auto saved = [this, &on](auto method) {
        return saves_.run(on(method), "Too many UDT changes are waiting; try again shortly");
    };
    handlers["getDefinitions"] = on(&UdtController::getDefinitions);
    handlers["createDefinition"] = saved(&UdtController::createDefinition);
    handlers["getDefinition"] = on(&UdtController::getDefinition);
    handlers["updateDefinition"] = saved(&UdtController::updateDefinition);
    handlers["deleteDefinition"] = saved(&UdtController::deleteDefinition);
    handlers["getInstances"] = on(&UdtController::getInstances);
    handlers["getInstancesByType"] = on(&UdtController::getInstancesByType);
    handlers["createInstance"] = saved(&UdtController::createInstance);
    handlers["deleteInstance"] = saved(&UdtController::deleteInstance);
    handlers["renameInstance"] = saved(&UdtController::renameInstance);
    handlers["updateOverrides"] = saved(&UdtController::updateOverrides);
    handlers["previewPromotion"] = on(&UdtController::previewPromotion);
    handlers["promoteFolder"] = saved(&UdtController::promoteFolder);
}

// Never fails: whatever is missing or of the wrong shape becomes empty, and the callers decide
// what is required. Unknown keys such as instanceCount are ignored, so a definition fetched from
// getDefinition() can be sent back as it is. Member names are not checked for being empty or
// repeated.
UdtDefinition UdtController::udtDefinitionFromJson(const json& body) {
    UdtDefinition def;
    def.name = text(body, "name");
    def.description = text(body, "description");
    // A members value that is not an array counts as no members.
    if (const auto it = body.find("members"); it != body.end() && it->is_array()) {
        for (const auto& m : *it) {
            // Skipped without an error: [5, {"name": "a"}] yields one member.
            if (!m.is_object()) continue;
            UdtMemberDef member;
            member.name = text(m, "name");
            member.type = text(m, "type");
            member.udtRef = text(m, "udtRef");
            member.expression = text(m, "expression");
            member.units = text(m, "units");
            // Copied as JSON, not through text(), so the default keeps its type: 5 stays a number
            // and "5" a string.
            if (const auto d = m.find("defaultValue"); d != m.end() && !d->is_null()) member.defaultValue = *d;
            def.members.push_back(std::move(member));
        }
    }
    return def;
}

// Leaves out instanceCount, which needs the service; the two definition reads add it themselves.
json UdtController::udtDefinitionToJson(const UdtDefinition& def) {
    json members = json::array();
    for (const auto& m : def.members) members.push_back(memberToJson(m));
    return json{{"name", def.name}, {"description", def.description}, {"members", std::move(members)}};
}

void UdtController::getDefinitions(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    handle(udts_.get(), req, std::move(cb),
           [](IUdtService& u, const security::auth::TokenClaims&, const json*, auto& done) {
               json defs = json::array();
               for (const auto& d : u.definitions()) {
                   json o = udtDefinitionToJson(d);
                   // Counted by a separate call for each definition, so the cost grows with the
                   // number of definitions.
                   o["instanceCount"] = u.instancesOfType(d.name).size();
                   defs.push_back(std::move(o));
               }
               done(web::HttpResponse::newJsonResponse(json{{"definitions", std::move(defs)}}));
           });
}

void UdtController::getDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    handle(udts_.get(), req, std::move(cb),
           [&](IUdtService& u, const security::auth::TokenClaims&, const json*, auto& done) {
               const auto d = u.findDefinition(name);
               // A missing definition is an empty optional here, with no error text, so the 404 is
               // given directly and not through statusFor().
               if (!d) return done(jsonErrorReply(404, "UDT definition not found: " + name));
               json o = udtDefinitionToJson(*d);
               o["instanceCount"] = u.instancesOfType(name).size();
               done(web::HttpResponse::newJsonResponse(o));
           });
}

void UdtController::createDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    handle(udts_.get(), req, std::move(cb),
           [&](IUdtService& u, const security::auth::TokenClaims& c, const json* body, auto& done) {
               if (!body) return done(jsonErrorReply(400, "Invalid or missing JSON body"));
               const auto def = udtDefinitionFromJson(*body);
               // Also catches a name that is null or "", since text() turns both into an empty
               // string.
               if (def.name.empty()) return done(jsonErrorReply(400, "Field 'name' is required"));
               std::string error;
               if (!u.createDefinition(def, error)) return done(jsonErrorReply(statusFor(error, true, false), error));
               spdlog::info("[UdtController] Definition '{}' created by '{}'", def.name, c.username);
               succeed(auditLogger_, req, c, "UDT_DEFINITION_CREATE", def.name, done,
                       json{{"created", true}, {"name", def.name}});
           });
}

void UdtController::updateDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    handle(udts_.get(), req, std::move(cb),
           [&](IUdtService& u, const security::auth::TokenClaims& c, const json* body, auto& done) {
               if (!body) return done(jsonErrorReply(400, "Invalid or missing JSON body"));
               // The body stands for the whole definition, not a patch: without "members" the
               // service is handed an empty member list.
               auto def = udtDefinitionFromJson(*body);
               // Renaming through an update would leave the path naming nothing.
               if (def.name.empty()) def.name = name;
               // Runs after the fill-in above, so only a name that was sent and differs is
               // refused. For the path Pump, a body with no name passes and one naming Valve gets
               // 400.
               if (def.name != name)
                   return done(jsonErrorReply(
                       400, "Body name '" + def.name + "' does not match the definition '" + name + "'"));
               std::string error;
               if (!u.updateDefinition(name, def, error))
                   return done(jsonErrorReply(statusFor(error, false, true), error));
               spdlog::info("[UdtController] Definition '{}' updated by '{}'", name, c.username);
               succeed(auditLogger_, req, c, "UDT_DEFINITION_UPDATE", name, done, json{{"updated", true}});
           });
}

void UdtController::deleteDefinition(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    handle(udts_.get(), req, std::move(cb),
           [&](IUdtService& u, const security::auth::TokenClaims& c, const json*, auto& done) {
               std::string error;
               if (!u.deleteDefinition(name, error)) {
                   // A definition still in use is a conflict, not a bad request. rfind(..., 0) ==
                   // 0 tests that the text starts with the prefix, so "Cannot delete 'Pump': 3
                   // instance(s) exist" gives 409. Both parts must match the service's message;
                   // otherwise statusFor() picks 404 or 400.
                   const bool instances =
                       error.rfind("Cannot delete '", 0) == 0 && contains(error, " instance(s) exist");
                   return done(jsonErrorReply(instances ? 409 : statusFor(error, false, true), error));
               }
               spdlog::info("[UdtController] Definition '{}' deleted by '{}'", name, c.username);
               succeed(auditLogger_, req, c, "UDT_DEFINITION_DELETE", name, done, json{{"deleted", true}});
           });
}

void UdtController::getInstances(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    handle(udts_.get(), req, std::move(cb),
           [](IUdtService& u, const security::auth::TokenClaims&, const json*, auto& done) {
               json out = json::array();
               for (const auto& i : u.instances()) out.push_back(instanceToJson(i));
               done(web::HttpResponse::newJsonResponse(json{{"instances", std::move(out)}}));
           });
}

void UdtController::getInstancesByType(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    // A type with no instances is answered with an empty list, not a 404, and the name is not
    // checked against the definitions.
    handle(udts_.get(), req, std::move(cb),
           [&](IUdtService& u, const security::auth::TokenClaims&, const json*, auto& done) {
               json out = json::array();
               for (const auto& i : u.instancesOfType(name)) out.push_back(instanceToJson(i));
               done(web::HttpResponse::newJsonResponse(json{{"instances", std::move(out)}}));
           });
}

void UdtController::createInstance(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    handle(udts_.get(), req, std::move(cb),
           [&](IUdtService& u, const security::auth::TokenClaims& c, const json* body, auto& done) {
               // Tests only that the keys are present. A null value passes and reaches the service
               // as an empty string.
               if (!body || !body->contains("path") || !body->contains("udtType"))
                   return done(jsonErrorReply(400, "Body must include 'path' and 'udtType'"));
               const std::string path = text(*body, "path"), type = text(*body, "udtType");
               std::string error;
               if (!u.createInstance(path, type, error))
                   return done(jsonErrorReply(statusFor(error, true, false), error));
               spdlog::info("[UdtController] Instance '{}' of type '{}' created by '{}'", path, type, c.username);
               succeed(auditLogger_, req, c, "UDT_INSTANCE_CREATE", path, done,
                       json{{"created", true}, {"path", path}, {"udtType", type}});
           });
}

void UdtController::deleteInstance(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    handle(
        udts_.get(), req, std::move(cb),
        [&](IUdtService& u, const security::auth::TokenClaims& c, const json*, auto& done) {
            // The path comes from the query string; a body, if sent, is ignored.
            const std::string path = req->getParameter("path");
            if (path.empty()) return done(jsonErrorReply(400, "Query parameter 'path' is required"));
            std::string error;
            if (!u.deleteInstance(path, error)) return done(jsonErrorReply(statusFor(error, false, true), error));
            spdlog::info("[UdtController] Instance '{}' deleted by '{}'", path, c.username);
            succeed(auditLogger_, req, c, "UDT_INSTANCE_DELETE", path, done, json{{"deleted", true}, {"path", path}});
        });
}

void UdtController::renameInstance(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    handle(udts_.get(), req, std::move(cb),
           [&](IUdtService& u, const security::auth::TokenClaims& c, const json* body, auto& done) {
               if (!body || !body->contains("oldPath") || !body->contains("newPath"))
                   return done(jsonErrorReply(400, "Body must include 'oldPath' and 'newPath'"));
               const std::string oldPath = text(*body, "oldPath"), newPath = text(*body, "newPath");
               std::string error;
               // "already exists", as for a taken new path, gives 409; other refusals, an unknown
               // old path included, give 400.
               if (!u.renameInstance(oldPath, newPath, error))
                   return done(jsonErrorReply(statusFor(error, true, false), error));
               // The audit target holds both paths, so the entry alone shows what moved where.
               succeed(auditLogger_, req, c, "UDT_INSTANCE_RENAME", oldPath + " -> " + newPath, done,
                       json{{"renamed", true}, {"oldPath", oldPath}, {"newPath", newPath}});
           });
}

void UdtController::updateOverrides(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    handle(
        udts_.get(), req, std::move(cb),
        [&](IUdtService& u, const security::auth::TokenClaims& c, const json*, auto& done) {
            const std::string path = req->getParameter("path");
            if (path.empty()) return done(jsonErrorReply(400, "Query parameter 'path' is required"));
            // Reads the body again because handle() passes null for JSON that is not an object.
            // Here such a value, an array for example, goes on to the service, which decides on
            // it.
            const auto parsed = req->jsonObject();
            if (!parsed) return done(jsonErrorReply(400, "Invalid or missing JSON body"));
            // Dumping and parsing again gives a copy of its own. With the last argument false, a
            // parse failure yields a discarded value instead of throwing, which the next line
            // turns into a 400 rather than handle()'s 500.
            const json overrides = json::parse(parsed->dump(), nullptr, false);
            if (overrides.is_discarded()) return done(jsonErrorReply(400, "Failed to parse overrides JSON"));
            std::string error;
            if (!u.updateOverrides(path, overrides, error))
                return done(jsonErrorReply(statusFor(error, false, true), error));
            spdlog::info("[UdtController] Overrides updated on '{}' by '{}'", path, c.username);
            succeed(auditLogger_, req, c, "UDT_OVERRIDES_UPDATE", path, done, json{{"updated", true}, {"path", path}});
        });
}

// The dry run of promoteFolder(): it goes through a const method of the service, so it is neither
// audited nor queued with the saves.
void UdtController::previewPromotion(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    handle(udts_.get(), req, std::move(cb),
           [&](IUdtService& u, const security::auth::TokenClaims&, const json*, auto& done) {
               const std::string folder = req->getParameter("folderPath");
               if (folder.empty()) return done(jsonErrorReply(400, "Query parameter 'folderPath' is required"));
               json nodes = json::array();
               for (const auto& n : u.previewPromotion(folder)) {
                   json members = json::array();
                   for (const auto& m : n.members) members.push_back(memberToJson(m));
                   nodes.push_back(json{
                       {"subPath", n.subPath}, {"suggestedName", n.suggestedName}, {"members", std::move(members)}});
               }
               // With no nodes to offer, the reply is an empty list.
               done(web::HttpResponse::newJsonResponse(json{{"nodes", std::move(nodes)}}));
           });
}

void UdtController::promoteFolder(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    handle(udts_.get(), req, std::move(cb),
           [&](IUdtService& u, const security::auth::TokenClaims& c, const json* body, auto& done) {
               if (!body || !body->contains("folderPath") || !body->contains("udtName"))
                   return done(jsonErrorReply(400, "Body must include 'folderPath' and 'udtName'"));
               const std::string folder = text(*body, "folderPath"), name = text(*body, "udtName");
               bool replace = false;
               // Missing or null means false, and numbers are taken as flags: 0 is false, 1 is
               // true. Other types, such as the string "true", are refused rather than guessed at,
               // before anything is changed.
               if (const auto r = body->find("replaceWithInstance"); r != body->end()) {
                   if (r->is_boolean())
                       replace = r->get<bool>();
                   else if (r->is_number())
                       replace = r->get<double>() != 0.0;
                   else if (!r->is_null())
                       return done(jsonErrorReply(400, "'replaceWithInstance' must be a boolean"));
               }
               // Pairs of subPath and the UDT name to use for it, in the order sent. An entry
               // lacking either key is dropped silently, and a value that is not an array leaves
               // the list empty.
               std::vector<std::pair<std::string, std::string>> subs;
               if (const auto s = body->find("subDefinitions"); s != body->end() && s->is_array())
                   for (const auto& e : *s)
                       if (e.is_object() && e.contains("subPath") && e.contains("udtName"))
                           subs.emplace_back(text(e, "subPath"), text(e, "udtName"));
               std::string error;
               // Without the 404 flag, a folder reported as "not found" gives 400; an "already
               // exists" error gives 409.
               if (!u.promoteFolder(folder, name, subs, replace, error))
                   return done(jsonErrorReply(statusFor(error, true, false), error));
               spdlog::info("[UdtController] Folder '{}' promoted to UDT '{}' by '{}'", folder, name, c.username);
               // The audit target is the folder; the UDT's name appears only in the log line and
               // the reply.
               succeed(auditLogger_, req, c, "UDT_FOLDER_PROMOTE", folder, done,
                       json{{"promoted", true}, {"udtName", name}});
           });
}

}  // namespace arvane::api
