#pragma once
// The `arvane` Python module: its service slots and their setters. The module
// itself is defined in ArvaneModule.cpp and is reachable only from Python.

#include <string>

namespace arvane::core {
class TagManager;
class AlarmManager;
class ConfigService;
}
namespace arvane::api {
class AuthManager;
class AuditLogger;
}
namespace arvane::services {
class TagAccessPolicy;
}
namespace arvane::historian {
class Historian;
}

namespace arvane::scripting {

struct ModuleServices {
    core::TagManager* tags = nullptr;
    const api::AuthManager* auth = nullptr;
    api::AuditLogger* audit = nullptr;
    const services::TagAccessPolicy* policy = nullptr;
};

// Adds the module to the interpreter's built-in table; must run before the
// interpreter is first initialised. Later calls only store the services.
void registerModule(const ModuleServices& services);
void setModuleAuditLogger(api::AuditLogger* audit);
api::AuditLogger* moduleAuditLogger();
// Writes one audit row as the gateway itself; false while no audit logger is set.
bool auditAsGateway(const std::string& action, const std::string& target);
void setModuleAccess(const api::AuthManager* auth, const services::TagAccessPolicy* policy);
// The live alarm list of `arvane.alarm.query_status`; null empties the slot.
void setModuleAlarmManager(core::AlarmManager* alarms);
// History and named database connections of `query_history` and `arvane.db`.
void setModuleQueryBackend(historian::Historian* historian);
// Where `arvane.queries.execute` finds named queries and the SQLite database
// that serves those whose database is "default". The configuration service
// must outlive the context; an empty context takes it back.
struct NamedQueryContext {
    const core::ConfigService* config = nullptr;
    std::string defaultDatabasePath;
};
void setNamedQueryContext(NamedQueryContext context);
// The project's scripting.allowRawNonQuery: whether `arvane.db.run_non_query` may write.
void setAllowRawNonQuery(bool allowed);

}  // namespace arvane::scripting
