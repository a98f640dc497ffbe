#pragma once
// The `arvane` Python module: its service slots and their setters. The module
// itself is defined in ArvaneModule.cpp and is reachable only from Python.

namespace arvane::core {
class TagManager;
class AlarmManager;
}
namespace arvane::api {
class AuthManager;
class AuditLogger;
}
namespace arvane::services {
class TagAccessPolicy;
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
void setModuleAccess(const api::AuthManager* auth, const services::TagAccessPolicy* policy);
// The live alarm list of `arvane.alarm.query_status`; null empties the slot.
void setModuleAlarmManager(core::AlarmManager* alarms);

}  // namespace arvane::scripting
