/*
 * Keeps two views of who listens to what: a WsClient for each connection with its own
 * subscriptions, and a reverse index from tag to subscribers, so that a tag change finds its
 * recipients without walking the clients. The connection callbacks feed the private message
 * handlers, which add and remove entries in both views; onTagChange is the entry point for the
 * outgoing direction. Changes to policy, designer authority or script bindings have their own
 * methods that revisit subscriptions admitted earlier. Clients, policy, bindings, origins and the
 * evaluator each have a separate lock, and a background thread runs the watchdog.
 */
#pragma once
// The live channel at "/ws/tags": admits browser and desktop clients by
// origin, protocol version and token, groups them into client sessions,
// pushes every change of a subscribed tag, answers browse and evaluation
// requests, and closes connections whose token expires or is revoked.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "security/auth/TokenClaims.h"
#include "services/Caller.h"
#include "transforms/IScriptRunner.h"
#include "web/HttpTypes.h"
#include "web/WebSocketConnection.h"
#include "websocket/BindingRegistry.h"
#include "websocket/ClientSessionRegistry.h"
#include "websocket/EvaluationGate.h"
#include "websocket/OriginCheck.h"
#include "websocket/TransformChain.h"

namespace arvane::alarms {
class AlarmManager;
struct AlarmRecord;
}

namespace arvane::core {
class TagGroupManager;
struct TagChangeEvent;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::services {
class TagAccessPolicy;
class TagService;
}

namespace arvane::websocket {

class IAlarmFeed;
// A subscription's script-chain evaluations (defined with the fan-out).
struct SubscriptionChainRuns;

struct SeenOrigin {
    std::string origin;
    std::int64_t count = 0;
    std::int64_t firstSeenMs = 0;
    std::int64_t lastSeenMs = 0;
    bool refused = false;
};

// Raw pointers without ownership: whatever is set here has to outlive the server. AuthManager is
// reached through a pointer to const, so the server can check tokens with it but cannot call its
// mutating methods.
struct WebSocketServerServices {
    const security::auth::AuthManager* auth = nullptr;
    security::AuditLogger* audit = nullptr;
    core::TagGroupManager* groups = nullptr;
    // The gateway's one access policy, rebuilt from the saved project.
    services::TagAccessPolicy* policy = nullptr;
    // Every read and subscribe decision; without it only refusals are sent.
    services::TagService* tagService = nullptr;
};

class WebSocketServer final {
public:
    explicit WebSocketServer(WebSocketServerServices services);
    // Has to be defined where IAlarmFeed is complete, since the unique_ptr member deletes one; an
    // inline default here would not compile for users that see just the forward declaration. The
    // watchdog thread must be joined by the time members are destroyed, because destroying a
    // joinable std::thread ends the process.
    ~WebSocketServer();
    // Deleting the copies also suppresses the implicit moves, so the server keeps one address for
    // its whole life and a pointer to it stays valid until destruction.
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // The handlers to install behind "/ws/tags".
    web::WebSocketHandlers handlers();

    void setScriptRunner(transforms::IScriptRunner* runner);
    // Shares ownership, unlike the runner and feed setters, which take raw pointers. An evaluation
    // that already holds the old evaluator can therefore finish with it after a replacement.
    void setTransformEvaluator(std::shared_ptr<const ITransformEvaluator> evaluator);
    void setAlarmFeed(IAlarmFeed* feed);
    // Backs alarm-folder subscriptions with the alarm manager; once, at wiring.
    void setAlarmManager(const alarms::AlarmManager& alarms);

    // ---- connection events ----
    void onConnectionOpen(const web::HttpRequestPtr& request, const web::WebSocketConnectionPtr& connection);
    void onMessage(const web::WebSocketConnectionPtr& connection, std::string text, web::WebSocketMessageType type);
    void onConnectionClosed(const web::WebSocketConnectionPtr& connection);

    // ---- tag changes ----
    void onTagChange(const core::TagChangeEvent& event);
    void onTagDefinitionChanged(const std::string& tagPath, const std::string& property);

    // ---- broadcasts ----
    void broadcastWorkspacesChanged();
    void broadcastProjectTreeChanged(std::uint64_t generation);
    void broadcastAiProposalChanged(std::int64_t id, const std::string& state);
    void broadcastReloadClient();
    // To every connection that may read the alarm's tag, then recounts the
    // folders holding it. Installed as the alarm manager's event consumer.
    void broadcastAlarmEvent(const alarms::AlarmRecord& alarm);
    // Signed-in connections with DesignerAccess only.
    void broadcastScriptError(const std::string& script, const std::string& message);

    // ---- policy, origins, bindings ----
    void applySubscriptionPolicy(const nlohmann::json& document);
    // A subscription admitted under an earlier policy stays in the maps until something removes
    // it, so tightening the policy needs this pass as well as the new rules.
    std::size_t dropDisallowedAnonymousSubscriptions();
    std::size_t dropSubscriptionsWithoutRuntimeAccess();
    void recheckDesignerAuthority();
    // Origin settings have their own mutex, so changing them does not hold up the client maps or
    // tag delivery.
    void applyOriginSettings(const nlohmann::json& document);
    void setAllowedOrigins(std::vector<std::string> origins);
    OriginCheckMode setOriginCheckMode(OriginCheckMode mode);
    void setDevOrigin(std::string origin);
    // Returns copies of the public part of each record; the warning bookkeeping beside it stays
    // internal.
    std::vector<SeenOrigin> seenOrigins() const;
    OriginCheckMode originCheckMode() const;
    void rebuildBindingRegistry(const nlohmann::json& document);
    std::size_t closePlainHttpSockets();

    // ---- sessions and watchdog ----
    std::vector<ClientSessionInfo> listSessions() const;
    bool terminateSession(const std::string& id, const std::string& actor, const std::string& actorRole,
                          const std::string& actorAddress);
    std::size_t closeRevokedTokenConnections();
    void startTokenExpiryWatchdog();
    void stopTokenExpiryWatchdog();
    // Closes every connection with 1001 and waits (at most `grace`) for
    // their close handshakes, so the frames leave before the listeners stop.
    void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    // ---- status ----
    std::size_t subscriberCount(const std::string& tagPath) const;
    std::size_t anonymousSubscriptionCount() const;
    std::size_t connectionCount() const;
    std::uint64_t maxSubscriptionsPerClient() const;

    // Sweep of the watchdog (expired tokens, idle anonymous connections); public for tests.
    void sweepConnections(std::chrono::system_clock::time_point now);

private:
    // One subscription of one connection. The binding key and client chain stay beside the
    // resolved chain so that the chain can be worked out again when bindings or the caller's
    // authority change, without asking the client to resubscribe.
    struct TagSubscription {
        std::string id;
        std::string tagPath;
        std::string member;
        TransformChain chain;
        std::string bindingKey;
        TransformChain clientChain;
        // Shared, so an evaluation that holds a copy can still finish with valid state after the
        // subscription has been erased.
        std::shared_ptr<SubscriptionChainRuns> runs;
    };
    struct WsClient {
        web::WebSocketConnectionPtr connection;
        bool authenticated = false;
        // A snapshot held by value: a later revocation or role change does not alter it, hence the
        // separate passes that recheck authority and close revoked connections.
        security::auth::TokenClaims claims;
        // These two flags start false and last as long as the connection, so a warning can be
        // limited to one per connection rather than one per subscribe.
        bool warnedIgnoredChain = false;
        bool warnedUnknownBinding = false;
        bool secure = true;
        bool loopback = false;
        std::chrono::system_clock::time_point connectedAt;
        std::string sessionKey;
        ClientKind kind = ClientKind::Unknown;
        std::unordered_map<std::string, TagSubscription> subscriptions;
        std::unordered_map<std::string, std::unordered_set<std::string>> pathSubscriptions;
    };
    // The id is part of the entry because one connection may follow the same tag twice. With ids
    // "a" and "b" on one tag there are two entries, and removing "a" has to leave "b" receiving
    // updates.
    struct Subscriber {
        const web::WebSocketConnection* connection;
        std::string id;
    };
    struct SeenOriginRecord {
        SeenOrigin pub;
        // Steady time, so an adjustment of the system clock cannot stretch or shorten the interval
        // between warnings. The public first and last seen times are plain millisecond counts
        // instead.
        std::chrono::steady_clock::time_point lastWarnedAt;
        std::int64_t suppressed = 0;
    };
    using ConnectionKey = const web::WebSocketConnection*;

    void handleMessage(const web::WebSocketConnectionPtr& connection, const std::string& text,
                       web::WebSocketMessageType type);
    bool handleAuth(WsClient& client, const web::WebSocketConnectionPtr& connection, const nlohmann::json& message);
    // When the client is an element of clients_, the reference survives a rehash of the map but
    // not an erase, so the entry must not be removed while a handler still uses it.
    void handleSubscribe(WsClient& client, const web::WebSocketConnectionPtr& connection, const nlohmann::json& message);
    void handleUnsubscribe(WsClient& client, const web::WebSocketConnectionPtr& connection,
                           const nlohmann::json& message);
    void unsubscribeAll(WsClient& client, const web::WebSocketConnectionPtr& connection);
    void handleBrowse(const web::WebSocketConnectionPtr& connection);
    // Receives the connection and no WsClient, so evaluation need not hold a reference into the
    // client map; callerFor obtains the caller from the connection pointer.
    void handleEvalTransform(const web::WebSocketConnectionPtr& connection, const nlohmann::json& message);
    void handleEvalScriptBinding(const web::WebSocketConnectionPtr& connection, const nlohmann::json& message);
    void handleAlarmSummarySubscribe(WsClient& client, const web::WebSocketConnectionPtr& connection,
                                     const std::string& id, const std::string& path);

    void removeSubscription(WsClient& client, ConnectionKey key, const std::string& id);
    void addTagSubscriber(const std::string& path, ConnectionKey key, const std::string& id);
    // Needs path, connection and id together, since path and connection alone can match several
    // entries.
    void removeTagSubscriber(const std::string& path, ConnectionKey key, const std::string& id);
    void dropAllSubscriptions(WsClient& client, ConnectionKey key);
    std::size_t dropNonPublicSubscriptions(WsClient& client, ConnectionKey key, bool keepAlarmSummaries);
    std::size_t clearUnauthorizedScriptChains(WsClient& client);
    void demoteToAnonymous(WsClient& client, ConnectionKey key);
    // Const and returning its result by value: the subscription is left as it was, and the caller
    // has to store the new chain.
    std::pair<TransformChain, bool> resolveSubscriptionChain(const TagSubscription& sub, bool designer) const;
    std::size_t reresolveKeyedSubscriptions();

    // The value arrives already converted to JSON, so a change with many subscribers can be
    // converted once and reused for each.
    void dispatchTagUpdate(const core::TagChangeEvent& event, const nlohmann::json& value, const std::string& id,
                           const web::WebSocketConnectionPtr& connection, const TagSubscription& sub,
                           const WsClient& client);
    void sendTagMetaOnSubscribe(const WsClient& client, const web::WebSocketConnectionPtr& connection,
                                const TagSubscription& sub);
    // Takes finished text, so every recipient of one broadcast can share a single serialization.
    void broadcast(const std::string& text, bool designersOnly);

    bool hasDesignerAuthority(const WsClient& client) const;
    bool lacksRuntimeAccess(const WsClient& client) const;
    // Whether a caller who has not signed in may see the tag (the service's visibility).
    bool openToAnonymous(const std::string& path) const;
    // The subscribe test: open to anyone, or a signed-in caller admitted to read it.
    bool mayRead(const WsClient& client, const std::string& tagPath, bool openToAnyone) const;
    services::Caller callerOf(const WsClient& client) const;
    services::Caller callerFor(const web::WebSocketConnection* connection) const;
    std::pair<bool, std::int64_t> noteSeenOrigin(const std::string& origin, bool refused,
                                                std::chrono::steady_clock::time_point now, std::int64_t nowMs);
    // The starting revocation number is passed by value, so the launcher fixes the baseline and a
    // revocation made before the thread first runs can still be noticed.
    void runTokenExpiryWatchdog(std::uint64_t lastRevocation);
    std::shared_ptr<const ITransformEvaluator> evaluator() const;

    WebSocketServerServices services_;
    services::TagService* const tagService_;
    // Atomic because the runner can be installed while other threads read it. That protects the
    // pointer, not the lifetime of the runner behind it.
    std::atomic<transforms::IScriptRunner*> scriptRunner_{nullptr};
    std::atomic<IAlarmFeed*> alarmFeed_{nullptr};
    // Holds a feed the server itself owns, while alarmFeed_ is a plain pointer that may also refer
    // to a feed owned elsewhere.
    std::unique_ptr<IAlarmFeed> ownedAlarmFeed_;
    mutable std::mutex evaluatorMutex_;
    std::shared_ptr<const ITransformEvaluator> evaluator_;

    BindingMaps bindings_;
    // Mutable so that const methods such as resolveSubscriptionChain can lock it; shared so that
    // lookups can run side by side while a rebuild needs exclusive access.
    mutable std::shared_mutex bindingsLock_;

    // The limit is 5000 until a policy sets another.
    std::uint64_t maxSubscriptionsPerClient_ = 5000;
    mutable std::shared_mutex policyLock_;

    // Keyed by raw pointer, which owns nothing. An entry must go before its connection is freed,
    // or a new connection at the same address would match the old state.
    std::unordered_map<ConnectionKey, WsClient> clients_;
    // Not recursive: a thread holding it must not call a method that takes it again.
    mutable std::shared_mutex clientsLock_;
    // A plain bool, unlike watchdogRunning_, so reads and writes from different threads need a
    // common lock.
    bool shuttingDown_ = false;
    std::unordered_map<std::string, std::vector<Subscriber>> tagSubscribers_;

    ClientSessionRegistry sessions_;
    EvaluationGate evaluations_{8, 256};

    // Connections shutdown closed whose close handshake has not ended yet.
    std::unordered_set<ConnectionKey> closing_;
    // Changes to closing_ belong under this mutex, so that shutdown cannot miss the last removal
    // between testing the set and starting to wait.
    std::mutex closingMutex_;
    std::condition_variable closingDone_;

    std::thread watchdogThread_;
    std::atomic<bool> watchdogRunning_{false};
    std::mutex watchdogMutex_;
    // Lets a stop request interrupt the wait between sweeps instead of sitting out the rest of it.
    // The flag has to change under the mutex, or the notification could arrive just before the
    // wait begins and be lost.
    std::condition_variable watchdogWake_;

    std::string devOrigin_;
    std::vector<std::string> allowedOrigins_;
    // Enforce applies from construction, before any origin settings have been loaded.
    OriginCheckMode originCheckMode_ = OriginCheckMode::Enforce;
    std::vector<SeenOriginRecord> seenOrigins_;
    mutable std::mutex originLock_;
};

}  // namespace arvane::websocket
