// The history connections of the gateway document: list, create, change,
// delete, their live availability and their database's tables.
#include "api/history/HistorianController.h"
#include "api/ProjectDocument.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"
#include "core/base/AtomicFile.h"
#include "core/config/ConfigIndexes.h"
#include "core/config/ConfigStore.h"
#include "core/config/SecretReference.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/HistoryConnectionEntry.h"
#include "historian/IHistorianBackend.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::api {
namespace {

using nlohmann::json;
namespace entries = historian::entries;

// Manages the history connections stored under "historian" and "connections" in the gateway
// document and keeps the running historian in step with them. Handlers check a request first and
// then pass document, secret and database work to a small worker pool through offLoop, which also
// carries the reply. Creating, changing and deleting edit the document first. Only when that edit
// went through do they touch the live connection, write the audit entry and report success.
// Connection status skips the pool and comes straight from the historian.
constexpr std::size_t kWorkers = 2;
// Bounds the waiting work: a request that the pool does not take is answered 503 by offLoop.
constexpr std::size_t kQueuedRequests = 32;

// Treats a missing key, a value of another type and a parent that is no object all as empty text,
// so {"name": 5} counts as having no name. Callers that must tell absent from empty test
// contains() first.
std::string textOf(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into the given document and creates the section and the list on the way,
// replacing a value of the wrong type with an empty one. It can therefore alter the document
// before the caller knows whether there is anything to change, so a caller that finds nothing must
// return false from its edit.
json& connectionList(json& document) {
    json& section = document["historian"];
    if (!section.is_object()) section = json::object();
    json& list = section["connections"];
    if (!list.is_array()) list = json::array();
    return list;
}

web::HttpResponsePtr emptyObject(int status = 200) {
    return web::HttpResponse::newJsonResponse(json::object(), status);
}

// getConnectionSchema picks these rows by fixed index, so their order matters; the first column is
// just a label. All three queries return the same three column aliases and sort by table name,
// which the grouping of the rows relies on.
const char* kSchemaQueries[][2] = {
    {"SQLite",
     "SELECT m.name AS table_name, p.name AS column_name, p.type AS column_type FROM sqlite_master m JOIN "
     "pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid"},
    {"MariaDB",
     "SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name, COLUMN_TYPE AS column_type FROM "
     "information_schema.columns WHERE table_schema = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION"},
    {"PostgreSQL",
     "SELECT table_name AS table_name, column_name AS column_name, data_type AS column_type FROM "
     "information_schema.columns WHERE table_schema = 'public' ORDER BY table_name, ordinal_position"},
};

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// deps_ must come before document_, and document_ before historyIndex_, whose lambda keeps a raw
// pointer to the document.
HistorianController::HistorianController(HistorianControllerDeps deps)
    : deps_(std::move(deps)),
      document_(std::make_unique<ProjectDocument>(&deps_.configService)),
      historyIndex_(
          std::make_unique<core::HistoryConnectionIndex>([document = document_.get()] { return document->read(); })),
      workers_(std::make_unique<system_endpoints::BoundedWorkers>(kWorkers, kQueuedRequests)) {}

// Queued work uses this controller through its captured this pointer. The destructor body runs
// before any member is destroyed, so the pool is stopped while the members still exist.
HistorianController::~HistorianController() { workers_->stop(); }

// The keys are plain strings, so the compiler cannot check them against the handler names in the
// route table; a rename has to be made in both places.
void HistorianController::bind(ControllerHandlers& handlers) {
    handlers["getHistory"] = web::RouteHandler::member(this, &HistorianController::getHistory);
    handlers["getConnections"] = web::RouteHandler::member(this, &HistorianController::getConnections);
    handlers["postConnection"] = web::RouteHandler::member(this, &HistorianController::postConnection);
    handlers["getConnectionStatus"] = web::RouteHandler::member(this, &HistorianController::getConnectionStatus);
    handlers["getConnectionSchema"] = web::RouteHandler::member(this, &HistorianController::getConnectionSchema);
    handlers["deleteConnection"] = web::RouteHandler::member(this, &HistorianController::deleteConnection);
    handlers["putConnection"] = web::RouteHandler::member(this, &HistorianController::putConnection);
}

// Shares the callback because two places may need it: the queued task, or this function when the
// queue is full. An exception from the work is answered 500 through the same callback, so the work
// should reply as its last step; throwing after a reply would send a second one.
void HistorianController::offLoop(web::ResponseCallback&& cb, std::function<void(const web::ResponseCallback&)> work) {
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    const bool queued = workers_->submit([reply, work = std::move(work)] {
        try {
            work(*reply);
        } catch (const std::exception& e) {
            (*reply)(jsonErrorReply(500, e.what()));
        }
    });
    if (!queued) (*reply)(jsonErrorReply(503, "Too many history requests are running; try again shortly"));
}

// Restricts the configuration file to its owner when the document holds a credential in clear
// text. It is called after the edit with a copy of the edited document, so the decision matches
// what was saved.
void HistorianController::protectIfCleartext(const json& document) const {
    if (core::configHoldsCleartextCredential(document)) core::restrictToOwner(deps_.configPath);
}

void HistorianController::getConnections(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    // The capability is settled before the hand-over, so the worker captures a flag and needs
    // neither the request nor the claims.
    const bool full = deps_.auth.hasCapability(caller, security::auth::Capability::KordoConfig);
    offLoop(std::move(cb), [this, full](const web::ResponseCallback& reply) {
        // The snapshot has to outlive the references and iterators below, which all point into it.
        const auto snapshot = document_->read();
        const json& document = *snapshot;
        json out = json::array();
        const auto section = document.find("historian");
        if (section != document.end() && section->is_object()) {
            const auto list = section->find("connections");
            if (list != section->end() && list->is_array()) {
                // Each entry is copied by value, so erasing the passwords leaves the snapshot as
                // it was. They are removed for fully entitled callers too.
                for (json entry : *list) {
                    if (entry.is_object()) {
                        entry.erase("password");
                        entry.erase("dbPassword");
                    }
                    // Without the capability the caller sees just name and backend. An entry that
                    // is not an object then shows up with both empty.
                    out.push_back(full ? entry
                                       : json{{"name", textOf(entry, "name")}, {"backend", textOf(entry, "backend")}});
                }
            }
        }
        reply(web::HttpResponse::newJsonResponse(out));
    });
}

// Adds a connection to the document and to the live historian. Bad fields are answered 400 without
// using a worker; a name already in use is found only during the edit and gives 409.
void HistorianController::postConnection(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto body = req->jsonObject();
    if (!body || !body->is_object()) {
        cb(jsonErrorReply(400, "Invalid JSON body"));
        return;
    }
    const std::string name = textOf(*body, "name");
    const std::string backend = textOf(*body, "backend");
    if (name.empty()) {
        cb(jsonErrorReply(400, "Field 'name' is required"));
        return;
    }
    // A backend this gateway cannot build would only ever buffer.
    if (!entries::isKnownBackend(backend)) {
        cb(jsonErrorReply(400, "Field 'backend' must be one of: sqlite, mariadb, postgres"));
        return;
    }
    // Only the check that fits the backend runs, since a new entry takes either dbPath or the
    // server fields, never both.
    const std::string refusal =
        backend == "sqlite" ? entries::validateSqlitePath(*body) : entries::validateConnectionTls(*body);
    if (!refusal.empty()) {
        cb(jsonErrorReply(400, refusal));
        return;
    }
    // Everything is captured by value because the handler has returned by the time a worker runs
    // this. The request is kept for the peer address in the audit entry.
    offLoop(std::move(cb), [this, req, body, name, backend, caller](const web::ResponseCallback& reply) {
        bool taken = false;
        json entry = {{"name", name}, {"backend", backend}};
        json saved;
        document_->edit([&](json& document) {
            json& list = connectionList(document);
            // The name is checked in the same edit that adds the entry. Checked any earlier,
            // another request could take the name in between.
            for (const auto& element : list) {
                if (textOf(element, "name") == name) {
                    taken = true;
                    return false;
                }
            }
            if (backend == "sqlite") {
                entry["dbPath"] = body->contains("dbPath") ? textOf(*body, "dbPath") : "history.db";
            } else {
                entry["host"] = body->contains("host") ? textOf(*body, "host") : "localhost";
                const auto port = body->find("port");
                // A port that is missing or not a number falls back to the backend's usual one:
                // 5432 for postgres, otherwise 3306.
                entry["port"] = port != body->end() && port->is_number() ? port->get<std::int32_t>()
                                                                         : (backend == "postgres" ? 5432 : 3306);
                entry["database"] = body->contains("database") ? textOf(*body, "database") : "arvane_history";
                entry["username"] = body->contains("username") ? textOf(*body, "username") : "arvane";
                std::optional<std::string> password;
                // Absent and empty differ here: without the member the password stays unset, while
                // "password": "" passes an empty text on.
                if (body->contains("password")) password = textOf(*body, "password");
                // The first argument is null because a new entry has no stored credential yet;
                // putConnection passes the existing one.
                entry["password"] = core::storeCredentialField(
                    nullptr, password, entries::historianSecretName(name, &deps_.secrets), &deps_.secrets);
                entries::copyConnectionTls(entry, *body, true);
            }
            list.push_back(entry);
            saved = document;
            return true;
        });
        if (taken) {
            reply(jsonErrorReply(409, "Name already exists"));
            return;
        }
        protectIfCleartext(saved);
        if (auto live = entries::buildBackend(name, entry, &deps_.secrets, deps_.dataDir))
            deps_.historian.addConnection(name, std::move(live));
        deps_.audit.log(caller.username, caller.role, "CREATE_HISTORIAN_CONNECTION", name, "success",
                        req->peerAddress());
        reply(web::HttpResponse::newResponse(201));
    });
}

// Changes the named entry in place; fields missing from the body keep their values. The name comes
// from the path and a name in the body is ignored, so this cannot rename a connection. An unknown
// name gives 404.
void HistorianController::putConnection(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto body = req->jsonObject();
    if (!body || !body->is_object()) {
        cb(jsonErrorReply(400, "Invalid JSON body"));
        return;
    }
    if (body->contains("backend") && !entries::isKnownBackend(textOf(*body, "backend"))) {
        cb(jsonErrorReply(400, "Field 'backend' must be one of: sqlite, mariadb, postgres"));
        return;
    }
    // The body may leave the backend out, and the stored one is known only inside the edit, so
    // both checks run whatever the backend is.
    std::string refusal = entries::validateConnectionTls(*body);
    if (refusal.empty()) refusal = entries::validateSqlitePath(*body);
    if (!refusal.empty()) {
        cb(jsonErrorReply(400, refusal));
        return;
    }
    offLoop(std::move(cb), [this, req, body, name, caller](const web::ResponseCallback& reply) {
        bool found = false;
        std::optional<std::string> oldSecret;
        json saved;
        json document;
        document_->edit([&](json& edited) {
            json& list = connectionList(edited);
            json* element = nullptr;
            for (auto& e : list) {
                if (textOf(e, "name") == name) {
                    element = &e;
                    break;
                }
            }
            if (element == nullptr) return false;
            found = true;
            // The backend comes from the body, then from the stored entry, then defaults to
            // sqlite, so an entry that never named one is handled as a file database.
            std::string backend = textOf(*body, "backend");
            if (backend.empty()) backend = textOf(*element, "backend");
            if (backend.empty()) backend = "sqlite";
            (*element)["backend"] = backend;
            if (backend == "sqlite") {
                if (body->contains("dbPath")) (*element)["dbPath"] = textOf(*body, "dbPath");
                // The secret's name must be read before the loop below erases the reference. The
                // secret itself is removed only after the edit, when the entry no longer points to
                // it.
                if (element->contains("password")) oldSecret = core::secretReferenceName((*element)["password"]);
                for (const char* key : {"host", "port", "database", "username", "password", "tls", "tlsCaPath"}) {
                    element->erase(key);
                }
            } else {
                for (const char* key : {"host", "database", "username"}) {
                    if (body->contains(key)) (*element)[key] = textOf(*body, key);
                }
                if (const auto port = body->find("port"); port != body->end() && port->is_number()) {
                    (*element)["port"] = port->get<std::int32_t>();
                }
                // An empty or missing password keeps the stored one. A client can thus send back
                // an entry from getConnections, which strips passwords, without wiping the
                // credential.
                if (const std::string password = textOf(*body, "password"); !password.empty()) {
                    // A secret name that the entry already refers to is used again, so a changed
                    // password does not leave the earlier secret behind under another name. Only
                    // an entry without a reference gets a new name.
                    const json stored = element->contains("password") ? (*element)["password"] : json();
                    const std::string secretName =
                        core::secretReferenceName(stored).value_or(entries::historianSecretName(name, &deps_.secrets));
                    (*element)["password"] = core::storeCredentialField(stored, password, secretName, &deps_.secrets);
                }
                entries::copyConnectionTls(*element, *body, false);
                // The counterpart of the erase loop above: a server connection keeps no file path
                // from an earlier sqlite setting.
                element->erase("dbPath");
            }
            // Both copies are taken while the edited document is at hand: the entry is for the
            // live connection, the whole document for protectIfCleartext.
            saved = *element;
            document = edited;
            return true;
        });
        if (!found) {
            reply(jsonErrorReply(404, "Not found"));
            return;
        }
        protectIfCleartext(document);
        if (oldSecret) deps_.secrets.remove(*oldSecret);
        // The document is already saved, so a problem with the live connection does not undo it.
        // The reply stays 200 and carries a warning.
        const auto problem = applyConnection(deps_.historian, deps_.secrets, deps_.dataDir, name, saved);
        deps_.audit.log(caller.username, caller.role, "UPDATE_HISTORIAN_CONNECTION", name, "success",
                        req->peerAddress());
        if (problem) {
            reply(web::HttpResponse::newJsonResponse(
                {{"warning", "Saved, but the new settings could not connect: " + *problem +
                                 ". The previous connection is still in use."}}));
        } else {
            reply(emptyObject());
        }
    });
}

// Removes the connection from the document, then its secret, then the live connection. A missing
// list and an unknown name both give 404, with different texts.
void HistorianController::deleteConnection(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                           std::string name) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    offLoop(std::move(cb), [this, req, name, caller](const web::ResponseCallback& reply) {
        const char* missing = nullptr;
        std::optional<std::string> secret;
        document_->edit([&](json& document) {
            const auto section = document.find("historian");
            // Looks the list up by hand because connectionList would create a missing one just to
            // find it empty.
            if (section == document.end() || !section->is_object() || !section->contains("connections") ||
                !(*section)["connections"].is_array()) {
                missing = "No connections";
                return false;
            }
            json& list = (*section)["connections"];
            // Read while the list is still whole, since the loop below moves entries out of it.
            secret = entries::storedPasswordSecretName(list, name);
            json kept = json::array();
            for (auto& e : list) {
                if (textOf(e, "name") != name) kept.push_back(std::move(e));
            }
            // Equal sizes mean that no name matched. Every entry with the name is dropped, so
            // deleting a from a, b, a keeps one of three. When nothing matched, the list holds
            // moved-from values, so the edited document must not be kept; hence the false.
            if (kept.size() == list.size()) {
                missing = "Not found";
                return false;
            }
            list = std::move(kept);
            return true;
        });
        if (missing != nullptr) {
            reply(jsonErrorReply(404, missing));
            return;
        }
        // The secret goes only once the document has stopped referring to it; after a 404 it is
        // left alone.
        if (secret) deps_.secrets.remove(*secret);
        if (deps_.historian.registry() != nullptr) {
            deps_.historian.registry()->removeConnection(name);
        }
        deps_.audit.log(caller.username, caller.role, "DELETE_HISTORIAN_CONNECTION", name, "success",
                        req->peerAddress());
        reply(emptyObject());
    });
}

// Brings the live historian in line with a saved entry. An empty result means success; otherwise
// the text is the reason that putConnection puts into its warning.
std::optional<std::string> HistorianController::applyConnection(historian::Historian& historian,
                                                                core::ISecretStore& secrets,
                                                                const std::filesystem::path& dataDir,
                                                                const std::string& name, const json& entry) {
    if (historian.registry() == nullptr) return "no live historian to apply to";
    auto backend = entries::buildBackend(name, entry, &secrets, dataDir);
    if (!backend) {
        return "this build has no driver for '" + (entry.contains("backend") ? textOf(entry, "backend") : "sqlite") +
               "'";
    }
    // The map lists a connection whether or not it is available, so one that is currently down is
    // replaced and not added a second time.
    if (historian.connectionStatus().count(name) != 0) {
        std::string error;
        if (historian.replaceConnection(name, std::move(backend), &error)) return std::nullopt;
        // A fallback text keeps the warning from ending in a blank reason when the failure came
        // without one.
        return error.empty() ? "the new connection could not be opened" : error;
    }
    historian.addConnection(name, std::move(backend));
    return std::nullopt;
}

// Needs no worker, as it copies the historian's status and does not read the document.
void HistorianController::getConnectionStatus(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    json out = json::object();
    for (const auto& [name, available] : deps_.historian.connectionStatus()) out[name] = available;
    cb(web::HttpResponse::newJsonResponse(out));
}

void HistorianController::getConnectionSchema(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                              std::string name) {
    if (req->method() == web::HttpMethod::Options) {
        cb(web::HttpResponse::newResponse(200));
        return;
    }
    // The worker below dereferences the registry, so null has to be ruled out before the work is
    // queued.
    if (deps_.historian.registry() == nullptr) {
        cb(jsonErrorReply(503, "Historian not available"));
        return;
    }
    offLoop(std::move(cb), [this, name](const web::ResponseCallback& reply) {
        historian::DatabaseConnectionRegistry& registry = *deps_.historian.registry();
        const std::string type = registry.backendType(name);
        if (type.empty()) {
            reply(jsonErrorReply(404, "Unknown database connection: " + name));
            return;
        }
        const char* query = nullptr;
        // Matching on part of the text lets a longer type description still find its query. MySQL
        // shares the MariaDB query.
        if (type.find("SQLite") != std::string::npos) {
            query = kSchemaQueries[0][1];
        } else if (type.find("MariaDB") != std::string::npos || type.find("MySQL") != std::string::npos) {
            query = kSchemaQueries[1][1];
        } else if (type.find("PostgreSQL") != std::string::npos || type.find("Postgres") != std::string::npos) {
            query = kSchemaQueries[2][1];
        } else {
            reply(jsonErrorReply(501, "Schema introspection not supported for backend: " + type));
            return;
        }
        std::vector<historian::TextRow> rows;
        // Caught here because offLoop would answer 500. A database that cannot be queried is
        // reported as 503 and logged with the connection's name.
        try {
            rows = registry.runQuery(name, query);
        } catch (const std::exception& e) {
            spdlog::warn("[Historian] Schema introspection failed for connection '{}': {}", name, e.what());
            reply(jsonErrorReply(503, std::string("Schema unavailable: ") + e.what()));
            return;
        }
        json tables = json::array();
        for (const auto& row : rows) {
            const auto table = row.find("table_name");
            const auto column = row.find("column_name");
            // A row without a table or column name cannot be placed and is skipped, while a
            // missing type just becomes an empty text.
            if (table == row.end() || column == row.end()) continue;
            // Starts a new table whenever the name differs from the last one, which works because
            // the queries sort by table. The rows (a, id), (a, ts), (b, id) give a with two
            // columns and b with one; unsorted rows would list a table twice.
            if (tables.empty() || tables.back()["name"] != table->second) {
                tables.push_back({{"name", table->second}, {"columns", json::array()}});
            }
            const auto type = row.find("column_type");
            tables.back()["columns"].push_back(
                {{"name", column->second}, {"type", type == row.end() ? std::string() : type->second}});
        }
        reply(web::HttpResponse::newJsonResponse({{"database", name}, {"backend", type}, {"tables", tables}}));
    });
}

}  // namespace arvane::api
