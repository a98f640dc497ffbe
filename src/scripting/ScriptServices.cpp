/*
 * Hands scripts the gateway services they call, and withdraws them while calls may be running. A
 * caller holds an InFlight around its use of the mail, outbound or AI slot; a clear empties the
 * slot first and then watches that slot's counter, so later calls no longer pick up the old
 * pointer. Named queries are replaced as one finished snapshot that readers keep alive through a
 * shared pointer.
 */
#include "scripting/ScriptServices.h"

#include <chrono>
#include <thread>

#include "core/config/ConfigIndexes.h"
#include "core/config/ConfigService.h"
#include "security/AuditLogger.h"

namespace arvane::scripting {

namespace {

// Gives up after 5 s, so returning does not prove that the count reached zero.
void waitForCalls(const std::atomic<std::int64_t>& inFlight) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inFlight.load() > 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A call made with no engine serving the interpreter counts here, where no
// clear ever waits on it.
std::atomic<std::int64_t> gUnservedCalls{0};

}  // namespace

bool ScriptServices::auditAsGateway(const std::string& action, const std::string& target) const {
    auto* audit = audit_.load();
    if (audit == nullptr) return false;
    audit->log("system", "Gateway", action, target, "success", "");
    return true;
}

void ScriptServices::setNamedQueryContext(NamedQueryContext context) {
    auto queries = std::make_shared<NamedQueries>();
    // Without a configuration the index stays null inside a snapshot that is itself non-null.
    if (context.config != nullptr) queries->index = std::make_shared<core::NamedQueryIndex>(*context.config);
    queries->context = std::move(context);
    namedQueries_.store(std::move(queries));
}

template <typename Service>
void ScriptServices::clearAndWait(std::atomic<Service*>& slot, Service* expected, Slot counted) {
    // When another service has already taken the slot, this returns without waiting.
    if (!slot.compare_exchange_strong(expected, nullptr)) return;
    waitForCalls(inFlight_[static_cast<int>(counted)]);
}

void ScriptServices::clearMailSender(outbound::MailSender* sender) { clearAndWait(mail_, sender, Slot::Mail); }
void ScriptServices::clearOutboundHttp(outbound::OutboundHttp* client) { clearAndWait(outbound_, client, Slot::Outbound); }
void ScriptServices::clearScriptAi(IScriptAi* ai) { clearAndWait(ai_, ai, Slot::Ai); }

ScriptServices::InFlight::InFlight(ScriptServices* services, Slot slot)
    : counter_(services != nullptr ? &services->inFlight_[static_cast<int>(slot)] : &gUnservedCalls) {
    counter_->fetch_add(1);
}

ScriptServices::InFlight::~InFlight() { counter_->fetch_sub(1); }

}  // namespace arvane::scripting
