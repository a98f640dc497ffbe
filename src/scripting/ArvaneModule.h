#pragma once
// The `arvane` Python module reaches the gateway's services through the script
// engine the interpreter serves. The module itself is defined in
// ArvaneModule.cpp and is reachable only from Python.

#include <optional>
#include <string>

#include "scripting/ScriptServices.h"

namespace arvane::scripting {

// The reply to a hosted script's `read_tag(path)`, as the module's dispatcher
// would give it, made without the interpreter for the run's caller (its
// lock, its JSON round trip): a tag read is a lock and a copy, never a wait
// on a device. None when the arguments are not one path alone or the value
// is one only the interpreter says as it would: the dispatcher answers then.
std::optional<std::string> readTagReplyWithoutInterpreter(const std::string& arguments);

// The services of the engine this interpreter serves; null while none is running.
ScriptServices* runningScriptServices();

// A module call that uses a service a clear may take away. It counts itself in
// flight before it reads the slot, so a clear that swapped the slot waits for
// it; each accessor answers null while no engine serves the interpreter.
class ServedCall final {
public:
    explicit ServedCall(ScriptServices::Slot slot) : services_(runningScriptServices()), counted_(services_, slot) {}

    outbound::MailSender* mailSender() const { return services_ != nullptr ? services_->mailSender() : nullptr; }
    outbound::OutboundHttp* outboundHttp() const { return services_ != nullptr ? services_->outboundHttp() : nullptr; }
    IScriptAi* scriptAi() const { return services_ != nullptr ? services_->scriptAi() : nullptr; }
    security::AuditLogger* auditLogger() const { return services_ != nullptr ? services_->auditLogger() : nullptr; }

private:
    ScriptServices* services_;
    ScriptServices::InFlight counted_;
};

}  // namespace arvane::scripting
