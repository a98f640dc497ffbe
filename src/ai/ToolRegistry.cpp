// Storage, look-ups and access checks of the tool registry. Entries are
// immutable once registered and handed out shared, so callers may read
// them without the lock for as long as they hold them.

#include "ai/ToolRegistry.h"

#include <mutex>
#include <stdexcept>

#include "ai/AiWorkPool.h"

namespace arvane::ai {

using nlohmann::json;

std::string toolClassName(ToolClass toolClass) {
    switch (toolClass) {
        case ToolClass::propose: return "propose";
        case ToolClass::act: return "act";
        default: return "read";
    }
}

ToolResult toolErrorResult(std::string code, std::string message) {
    ToolResult result;
    result.ok = false;
    result.value = json::object();
    result.errorCode = std::move(code);
    result.message = std::move(message);
    return result;
}

namespace {

// The type test comes before get_ref, which throws on a value that is not a string. A schema whose
// "type" is a list such as ["object"] is refused too.
bool objectSchema(const json& schema) {
    if (!schema.is_object()) return false;
    const auto it = schema.find("type");
    return it != schema.end() && it->is_string() && it->get_ref<const std::string&>() == "object";
}

// The first failing check's ending, or empty when the entry is sound.
std::string specProblem(const ToolEntry& entry) {
    // Each text starts with the closing quote of the tool name, because add() puts "tool '" and
    // the name in front: a tool x without a handler gives "tool 'x' has no handler".
    if (entry.capabilities.empty()) return "' declares no capability: every tool is checked at its boundary";
    if (!entry.handler) return "' has no handler";
    if (entry.maxResponseBytes < 1 || entry.maxResponseBytes > kMaxToolResponseBytes) {
        return "' response cap must be 1.." + std::to_string(kMaxToolResponseBytes);
    }
    if (entry.timeoutMs < 1 || entry.timeoutMs > 30000) return "' timeout out of range";
    if (!objectSchema(entry.inputSchema)) return "' input schema must be an object schema";
    return {};
}

}  // namespace

ToolRegistry::ToolRegistry(ToolGates gates, std::function<void(const AuditRow&)> auditSink,
                           std::shared_ptr<AiWorkPool> pool)
    : gates_(std::move(gates)), auditSink_(std::move(auditSink)), pool_(std::move(pool)) {
    // The test reads the member because the parameter has already been moved from and would be
    // null here.
    if (!pool_) throw std::invalid_argument("ToolRegistry needs an AI work pool");
}

// Registers one built-in tool and throws on a bad spec or a taken name. The flag is forced to
// false so that addUserTool(), which sweeps out entries by that flag, leaves this one in place.
void ToolRegistry::add(ToolEntry entry) {
    if (entry.name.empty()) throw std::invalid_argument("tool name is empty");
    if (const auto problem = specProblem(entry); !problem.empty()) {
        throw std::invalid_argument("tool '" + entry.name + problem);
    }
    entry.isUserTool = false;
    std::unique_lock lock(mutex_);
    for (const auto& tool : tools_) {
        if (tool->name == entry.name) throw std::invalid_argument("duplicate tool '" + entry.name + "'");
    }
    tools_.push_back(std::make_shared<const ToolEntry>(std::move(entry)));
}

// Replaces the whole set of user tools, so an empty list removes them all. A bad entry is skipped
// and reported when problems is given; the others still go in. The exclusive lock is held
// throughout, since tools_ holds moved-out null pointers until the last line.
void ToolRegistry::addUserTool(std::vector<ToolEntry> entries, std::vector<ToolProblem>* problems) {
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<const ToolEntry>> kept;
    for (auto& tool : tools_) {
        if (tool->isUserTool) {
            retiredUserTools_.push_back(std::move(tool));
        } else {
            kept.push_back(std::move(tool));
        }
    }
    // The oldest retired entries sit at the front and go first: with 600 retired, the first 88 are
    // erased and 512 stay. The size test keeps end() minus 512 inside the vector.
    if (retiredUserTools_.size() > kRetiredUserToolsKept) {
        retiredUserTools_.erase(retiredUserTools_.begin(),
                                retiredUserTools_.end() - static_cast<std::ptrdiff_t>(kRetiredUserToolsKept));
    }
    for (auto& entry : entries) {
        entry.isUserTool = true;
        if (entry.name.empty() || !specProblem(entry).empty()) {
            if (problems) problems->push_back({entry.name, "the tool spec is malformed"});
            continue;
        }
        bool clash = false;
        // kept already holds the built-in tools and the entries accepted so far, so a built-in
        // wins over a user tool and the first of two equal names wins.
        for (const auto& tool : kept) clash = clash || tool->name == entry.name;
        if (clash) {
            if (problems) problems->push_back({entry.name, "the name is already used by another tool"});
            continue;
        }
        kept.push_back(std::make_shared<const ToolEntry>(std::move(entry)));
    }
    tools_ = std::move(kept);
}

std::shared_ptr<const ToolEntry> ToolRegistry::find(std::string_view name) const {
    std::shared_lock lock(mutex_);
    for (const auto& tool : tools_) {
        if (tool->name == name) return tool;
    }
    return nullptr;
}

std::vector<std::shared_ptr<const ToolEntry>> ToolRegistry::list() const {
    std::shared_lock lock(mutex_);
    return tools_;
}

std::vector<std::shared_ptr<const ToolEntry>> ToolRegistry::listFor(const Principal& caller) const {
    std::vector<std::shared_ptr<const ToolEntry>> snapshot;
    {
        std::shared_lock lock(mutex_);
        snapshot = tools_;
    }
    // The gates may consult other subsystems; never call them under our lock.
    std::vector<std::shared_ptr<const ToolEntry>> out;
    for (auto& tool : snapshot) {
        if (checkAccess(*tool, caller) == ToolDeny::NONE) out.push_back(std::move(tool));
    }
    return out;
}

// Gives the first reason that applies, so the order decides which code a caller sees. Scope and
// write permission bind keys and agents alone; an unset allowedTools means no scope limit. Takes
// no registry lock, which lets the gates and isEnabled run freely.
ToolDeny ToolRegistry::checkAccess(const ToolEntry& entry, const Principal& caller) const {
    const bool keyOrAgent = caller.kind == PrincipalKind::Key || caller.kind == PrincipalKind::Agent;
    if (keyOrAgent && caller.allowedTools && !caller.allowedTools->contains(entry.name)) return ToolDeny::OUT_OF_SCOPE;
    if (entry.isEnabled && !entry.isEnabled()) return ToolDeny::SWITCHED_OFF;
    for (const auto capability : entry.capabilities) {
        // All listed capabilities are needed, and a missing gate function counts as a refusal.
        if (!gates_.hasCapability || !gates_.hasCapability(caller, capability)) return ToolDeny::CAPABILITY;
    }
    // Read tools are done here. Propose and act tools also need tag access to be restricted,
    // whoever calls, and a key or agent needs allowWrites on top.
    if (entry.toolClass == ToolClass::read) return ToolDeny::NONE;
    if (!gates_.tagAccessRestricted || !gates_.tagAccessRestricted()) return ToolDeny::TAG_ACCESS_OPEN;
    if (keyOrAgent && !caller.allowWrites) return ToolDeny::WRITES_NOT_ALLOWED;
    return ToolDeny::NONE;
}

std::string ToolRegistry::denyReasonCode(ToolDeny deny) {
    switch (deny) {
        case ToolDeny::NONE: return "NONE";
        case ToolDeny::UNKNOWN_TOOL: return "UNKNOWN_TOOL";
        case ToolDeny::OUT_OF_SCOPE: return "OUT_OF_SCOPE";
        case ToolDeny::CAPABILITY: return "CAPABILITY";
        case ToolDeny::WRITES_NOT_ALLOWED: return "WRITES_NOT_ALLOWED";
        case ToolDeny::TAG_ACCESS_OPEN: return "TAG_ACCESS_OPEN";
        case ToolDeny::SWITCHED_OFF: return "SWITCHED_OFF";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "UNKNOWN";
}

}  // namespace arvane::ai
