#pragma once
// The gateway services the `arvane` module reaches, held by the script engine
// that runs the scripts. Services that come up after the engine (alarms, mail,
// outbound HTTP, AI) are set while scripts may be running, so every slot is
// read and written atomically.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace arvane::core {
class TagManager;
class ConfigService;
class NamedQueryIndex;
}

namespace arvane::alarms {
class AlarmManager;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::outbound {
class MailSender;
class OutboundHttp;
}

namespace arvane::services {
class TagService;
}

namespace arvane::historian {
class Historian;
}

namespace arvane::scripting {

class IScriptAi;

// Where `arvane.queries.execute` finds named queries and the SQLite database
// that serves those whose database is "default". The configuration service
// must outlive the context; an empty context takes it back.
struct NamedQueryContext {
    const core::ConfigService* config = nullptr;
    std::string defaultDatabasePath;
};

// A context with the index over its configuration's named queries.
struct NamedQueries {
    NamedQueryContext context;
    std::shared_ptr<core::NamedQueryIndex> index;
};

class ScriptServices final {
public:
    explicit ScriptServices(core::TagManager* tags = nullptr) : tags_(tags) {}
    ScriptServices(const ScriptServices&) = delete;
    ScriptServices& operator=(const ScriptServices&) = delete;

    core::TagManager* tags() const { return tags_.load(); }

    // The gateway's tag service: every tag read, write and access question
    // of a script goes to it, as the script's caller.
    void setTagService(services::TagService* tags) { tagService_.store(tags); }
    services::TagService* tagService() const { return tagService_.load(); }

    void setAuditLogger(security::AuditLogger* audit) { audit_.store(audit); }
    security::AuditLogger* auditLogger() const { return audit_.load(); }
    // Writes one audit row as the gateway itself; false while no audit logger is set.
    bool auditAsGateway(const std::string& action, const std::string& target) const;

    // The live alarm list of `arvane.alarm.query_status`; null empties the slot.
    void setAlarmManager(alarms::AlarmManager* alarms) { alarms_.store(alarms); }
    alarms::AlarmManager* alarmManager() const { return alarms_.load(); }

    // History and named database connections of `query_history` and `arvane.db`.
    void setQueryBackend(historian::Historian* historian) { historian_.store(historian); }
    historian::Historian* queryBackend() const { return historian_.load(); }

    // The project's scripting.allowRawNonQuery: whether `arvane.db.run_non_query` may write.
    void setAllowRawNonQuery(bool allowed) { allowRawNonQuery_.store(allowed); }
    bool allowRawNonQuery() const { return allowRawNonQuery_.load(); }

    void setNamedQueryContext(NamedQueryContext context);
    std::shared_ptr<const NamedQueries> namedQueries() const { return namedQueries_.load(); }

    // The clear calls empty a slot only if it still holds the given service,
    // then wait (up to 5 s) for calls in flight that may still be using it.
    void setMailSender(outbound::MailSender* sender) { mail_.store(sender, std::memory_order_release); }
    void clearMailSender(outbound::MailSender* sender);
    outbound::MailSender* mailSender() const { return mail_.load(std::memory_order_acquire); }

    void setOutboundHttp(outbound::OutboundHttp* client) { outbound_.store(client, std::memory_order_release); }
    void clearOutboundHttp(outbound::OutboundHttp* client);
    outbound::OutboundHttp* outboundHttp() const { return outbound_.load(std::memory_order_acquire); }

    void setScriptAi(IScriptAi* ai) { ai_.store(ai, std::memory_order_release); }
    void clearScriptAi(IScriptAi* ai);
    IScriptAi* scriptAi() const { return ai_.load(std::memory_order_acquire); }

    // Calls that may be using a cleared service. Counted before the slot is
    // read, so a clear that swapped the slot waits for all of them.
    enum class Slot { Mail = 0, Outbound = 1, Ai = 2 };
    class InFlight final {
    public:
        InFlight(ScriptServices* services, Slot slot);
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        std::atomic<std::int64_t>* counter_;
    };

private:
    template <typename Service>
    void clearAndWait(std::atomic<Service*>& slot, Service* expected, Slot counted);

    std::atomic<core::TagManager*> tags_;
    std::atomic<services::TagService*> tagService_{nullptr};
    std::atomic<security::AuditLogger*> audit_{nullptr};
    std::atomic<alarms::AlarmManager*> alarms_{nullptr};
    std::atomic<historian::Historian*> historian_{nullptr};
    std::atomic<bool> allowRawNonQuery_{false};
    std::atomic<std::shared_ptr<const NamedQueries>> namedQueries_;
    std::atomic<outbound::MailSender*> mail_{nullptr};
    std::atomic<outbound::OutboundHttp*> outbound_{nullptr};
    std::atomic<IScriptAi*> ai_{nullptr};
    std::atomic<std::int64_t> inFlight_[3]{};
};

}  // namespace arvane::scripting
