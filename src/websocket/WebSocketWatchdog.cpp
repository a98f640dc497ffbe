// The token-expiry watchdog and the ending of client sessions.
#include <spdlog/spdlog.h>

#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "websocket/WebSocketServer.h"
#include "websocket/WireFormat.h"

namespace arvane::websocket {

namespace {

// Counts waits of one second each, so 60 ticks put a full sweep about every 60 seconds. The start
// message prints it as seconds, which holds only while a tick lasts one second.
constexpr int kSweepTicks = 60;
// 86,400,000 ms is 24 hours. The recycling log line prints its own literal 24, so the two change
// together.
constexpr std::int64_t kAnonymousRecycleMs = 86'400'000;

// The error message goes out before the close because the close itself carries a normal code and
// an empty text; the reason reaches the client only through that message.
void endConnection(const web::WebSocketConnectionPtr& connection, std::string_view reason) {
    connection->send(errorMessage(reason));
    connection->close(web::CloseCode::Normal, "");
}

}  // namespace

void WebSocketServer::startTokenExpiryWatchdog() {
    {
        std::shared_lock lock(clientsLock_);
        if (shuttingDown_) return;
    }
    // The exchange sets the flag and reads the old value in one step, so of two racing starts one
    // creates the thread and the other returns.
    if (watchdogRunning_.exchange(true)) return;
    // Read before the thread exists, so a revocation during thread start already differs from this
    // value and is handled on the first tick.
    const std::uint64_t seen = services_.auth ? services_.auth->revocationCounter() : 0;
    watchdogThread_ = std::thread([this, seen] { runTokenExpiryWatchdog(seen); });
}

void WebSocketServer::stopTokenExpiryWatchdog() {
    {
        // The flag changes under the mutex the waiting thread holds while testing it. Without
        // that, the notify could fall between its test and its wait, and the stop would be noticed
        // only at the tick's deadline.
        std::lock_guard lock(watchdogMutex_);
        watchdogRunning_ = false;
    }
    watchdogWake_.notify_all();
    // A thread cannot join itself, hence the id check. After a join the thread is no longer
    // joinable, so a repeated stop passes through.
    if (watchdogThread_.joinable() && watchdogThread_.get_id() != std::this_thread::get_id()) watchdogThread_.join();
}

void WebSocketServer::runTokenExpiryWatchdog(std::uint64_t lastRevocation) {
    spdlog::debug("[WebSocketServer] Token expiry watchdog started ({}s interval).", kSweepTicks);
    // An exception leaving a thread function ends the process, so a failing step is logged and the
    // loop goes on. Steps behind it in the same call are skipped until the next run.
    const auto guarded = [](const char* what, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            spdlog::error("[WebSocketServer] Watchdog {} failed: {}", what, e.what());
        }
    };
    while (watchdogRunning_) {
        for (int ticksLeft = kSweepTicks; ticksLeft > 0; --ticksLeft) {
            {
                std::unique_lock lock(watchdogMutex_);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                // The deadline is fixed before the loop, so a spurious wake-up waits only for the
                // rest of the second.
                while (watchdogRunning_ && std::chrono::steady_clock::now() < deadline)
                    watchdogWake_.wait_until(lock, deadline);
            }
            if (!watchdogRunning_) {
                spdlog::debug("[WebSocketServer] Token expiry watchdog stopped.");
                return;
            }
            if (services_.auth && services_.auth->revocationCounter() != lastRevocation) {
                // Stored before the re-check, so a revocation arriving while it runs shows as a
                // new difference on the next tick.
                lastRevocation = services_.auth->revocationCounter();
                guarded("re-check", [&] {
                    recheckDesignerAuthority();
                    dropSubscriptionsWithoutRuntimeAccess();
                    closeRevokedTokenConnections();
                });
            }
        }
        guarded("sweep", [&] {
            recheckDesignerAuthority();
            dropSubscriptionsWithoutRuntimeAccess();
            closeRevokedTokenConnections();
        });
        {
            std::shared_lock lock(clientsLock_);
            if (shuttingDown_) break;
        }
        guarded("sweep", [&] { sweepConnections(std::chrono::system_clock::now()); });
    }
    spdlog::debug("[WebSocketServer] Token expiry watchdog stopped.");
}

// Picks connections under the shared lock and ends them after releasing it, so slow sends don't
// hold up writers of the client map. The copied pointers keep the connections alive meanwhile.
void WebSocketServer::sweepConnections(std::chrono::system_clock::time_point now) {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::vector<web::WebSocketConnectionPtr> expired;
    std::vector<std::pair<web::WebSocketConnectionPtr, std::string>> idle;
    {
        std::shared_lock lock(clientsLock_);
        if (shuttingDown_) return;
        for (const auto& [key, client] : clients_) {
            if (!client.connection) continue;
            if (client.authenticated) {
                // A token expiring exactly now counts as expired. Signed-in clients never reach
                // the age test below, however long they have been connected.
                if (client.claims.expiresAt <= now) expired.push_back(client.connection);
                continue;
            }
            const auto openedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(client.connectedAt.time_since_epoch()).count();
            if (nowMs - openedMs >= kAnonymousRecycleMs) idle.emplace_back(client.connection, client.sessionKey);
        }
    }
    for (const auto& c : expired) {
        spdlog::info("[WebSocketServer] Closing expired token connection.");
        endConnection(c, "token_expired");
    }
    if (idle.empty()) return;
    spdlog::info("[WebSocketServer] Recycling {} anonymous connection(s) older than {}h with no other clock to expire.",
                 idle.size(), 24);
    for (const auto& [c, sessionKey] : idle) {
        endConnection(c, "session_idle");
        if (services_.audit)
            services_.audit->log("anonymous", "", "CLIENT_SESSION_RECYCLED", sessionKey.empty() ? "unknown" : sessionKey,
                                 "success", c->peerAddress());
    }
}

// Copies the claims with each connection so that the revocation lookups run without the client
// lock. Returns how many connections were ended, 0 without an auth service.
std::size_t WebSocketServer::closeRevokedTokenConnections() {
    if (!services_.auth) return 0;
    std::vector<std::pair<web::WebSocketConnectionPtr, security::auth::TokenClaims>> signedIn;
    {
        std::shared_lock lock(clientsLock_);
        if (shuttingDown_ || clients_.empty()) return 0;
        for (const auto& [key, client] : clients_) {
            if (client.authenticated && client.connection && client.connection->isConnected())
                signedIn.emplace_back(client.connection, client.claims);
        }
    }
    std::size_t closed = 0;
    for (const auto& [c, claims] : signedIn) {
        if (!services_.auth->isRevoked(claims)) continue;
        spdlog::info("[WebSocketServer] Closing a connection for '{}' - its token was revoked.", claims.username);
        endConnection(c, "token_revoked");
        ++closed;
    }
    return closed;
}

bool WebSocketServer::terminateSession(const std::string& id, const std::string& actor, const std::string& actorRole,
                                       const std::string& actorAddress) {
    if (id.empty()) return false;
    {
        std::shared_lock lock(clientsLock_);
        if (shuttingDown_) return false;
    }
    // Removal comes first and decides the result: on false no socket is closed and no audit row
    // written, on true the call succeeds even if no socket belongs to the session.
    if (!sessions_.remove(id)) return false;
    std::vector<web::WebSocketConnectionPtr> members;
    {
        std::shared_lock lock(clientsLock_);
        // If shutdown began after the removal, no sockets are gathered here, but the termination
        // is still logged and audited.
        if (!shuttingDown_) {
            for (const auto& [key, client] : clients_) {
                if (client.connection && client.sessionKey == id) members.push_back(client.connection);
            }
        }
    }
    for (const auto& c : members) endConnection(c, "session_terminated");
    spdlog::info("[WebSocketServer] Session '{}' terminated by '{}' — {} socket(s) closed.", loggableText(id), actor,
                 members.size());
    if (services_.audit)
        services_.audit->log(actor, actorRole, "CLIENT_SESSION_TERMINATED", id, "success", actorAddress);
    return true;
}

}  // namespace arvane::websocket
