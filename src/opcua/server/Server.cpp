/*
 * Runs the server one pass at a time on the owner's thread: wait for the network, serve what is
 * ready, move pending writes along, publish, then enforce deadlines and reap dead connections. The
 * passes share the connections, the sessions and the pending writes. Connection handlers mostly
 * end a connection by marking it as closing, and the sockets are closed and the entries erased at
 * the end of the pass, when no loop still refers to them. Outcomes of backend writes arrive
 * through a mailbox whose descriptor wakes the same poll as the sockets. The public class forwards
 * to the implementation, and its destructor shuts down whatever is still open.
 */
#include "opcua/server/Server.h"

#include <poll.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>

#include "opcua/server/ServerInternals.h"

namespace arvane::opcua::server {

using namespace detail;

void Server::Impl::expire(Clock::time_point now) {
    for (std::size_t i = 0; i < sessions.size();) {
        // With a granted timeout of 60000 ms and a minimum of 10000 ms, a session that was never
        // activated goes after 10 seconds of silence, an activated one after 60.
        auto& s = *sessions[i];
        // A session nobody signed in to holds a slot only briefly.
        const double limit = s.activated ? s.timeoutMs : std::min(s.timeoutMs, cfg.limits.minSessionTimeoutMs);
        if (now - s.lastActivity > msDuration(limit)) {
            spdlog::info("[OpcUaServer] session '{}' timed out", s.name);
            dropSession(i);
            // The index stays where it is, because dropSession has taken this entry out and
            // another may now stand at i.
            continue;
        }
        ++i;
    }
    for (auto& [id, c] : connections) {
        if (c.closing) continue;
        const char* late = nullptr;
        switch (c.state) {
            case Connection::State::AwaitHello:
                if (now - c.stateSince > milliseconds(cfg.limits.helloTimeoutMs)) late = "no Hello";
                break;
            case Connection::State::AwaitOpen:
                if (now - c.stateSince > milliseconds(cfg.limits.openTimeoutMs)) late = "no secure channel";
                break;
            case Connection::State::Open:
                // Moving stateSince forward on every pass while a session is active means the
                // activation countdown starts from the last pass that still saw one.
                if (authenticated(c)) c.stateSince = now;
                else if (now - c.stateSince > milliseconds(cfg.limits.activationTimeoutMs)) late = "no activated session";
                break;
        }
        // These two clocks apply in whichever state the connection is, so a client that sends a
        // chunk byte by byte cannot stretch its deadline by keeping the socket busy.
        const auto messageLimit = milliseconds(cfg.limits.messageTimeoutMs);
        // Bytes left unread behind a held request wait on the server, not on the client.
        if (!late && c.held.empty() && ((c.chunkSince && now - *c.chunkSince > messageLimit) ||
                      (c.messageSince && now - *c.messageSince > messageLimit)))
            late = "an unfinished message";
        if (!late) continue;
        if (connectionLog.allow(now)) spdlog::info("[OpcUaServer] {}: connection closed: {} in time", c.peer, late);
        // This marks the connection as closing and leaves the map alone, so the loop over it stays
        // valid; closeConnections erases the entry right after expire in iterate.
        sendTcpError(c, status::BadTimeout, std::string(late) + " in time");
    }
}

void Server::Impl::closeConnections() {
    // release runs before the erase because it needs the descriptor and the id; erase hands back
    // the next iterator, so the walk goes on without skipping an entry.
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->second.closing) {
            release(it->second);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

// Closes the socket and lets go of what the connection held in sessions;
// the caller removes it from `connections`.
void Server::Impl::release(Connection& c) {
    // One last non-blocking attempt to deliver what is queued, typically the error message that
    // explains the closing. Whatever the socket does not take now is lost.
    flush(c);
    ::close(c.fd);
    for (auto& s : sessions) {
        // Publish requests can only be answered on the connection they came in on. An activated
        // session itself stays, without a channel, until it is resumed or expire drops it.
        std::erase_if(s->publishQueue, [&](const PendingPublish& p) { return p.connectionId == c.id; });
        // Publishing keeps a session alive; its channel going away must not.
    }
    // A session that never signed in cannot be resumed elsewhere.
    for (std::size_t i = 0; i < sessions.size();) {
        if (sessions[i]->connectionId == c.id && !sessions[i]->activated) {
            dropSession(i);
            continue;
        }
        ++i;
    }
}

// Limits log lines per time window. If kLinesPerWindow were 10, 25 calls in one window would give
// 10 lines, and the first call after the window would report 15 left out. The report depends on
// that next call, so it can come long after the window ended.
bool detail::LogBudget::allow(Clock::time_point now) {
    if (now - windowStart > kWindow) {
        if (suppressed > 0)
            spdlog::warn("[OpcUaServer] {} more lines about refused or closed connections left out", suppressed);
        windowStart = now;
        used = 0;
        suppressed = 0;
    }
    if (used < kLinesPerWindow) {
        ++used;
        return true;
    }
    ++suppressed;
    return false;
}

void Server::Impl::iterate(int maxWaitMs) {
    // Before a successful start and after shutdown a pass does nothing and returns without
    // waiting, so an owner's loop must pace itself then.
    if (listenFd < 0) return;
    std::vector<pollfd> fds;
    fds.push_back({listenFd, POLLIN, 0});
    fds.push_back({mailbox->fd(), POLLIN, 0});
    constexpr std::size_t kFirstConnection = 2;
    // Ids in step with fds from index 2 on. Ids rather than pointers, because acceptAll may evict
    // a polled connection before its events are handled; the lookup then finds nothing and skips
    // it.
    std::vector<std::uint64_t> order;
    for (auto& [id, c] : connections) {
        // A channel with a held request is not read until it goes on: the
        // client's further requests wait in the socket buffers.
        short ev = c.held.empty() ? POLLIN : 0;
        // Asked for only while bytes are unsent: an idle socket is nearly always writable and
        // would make poll return at once on every pass.
        if (c.out.size() > c.outOffset) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
        order.push_back(id);
    }
    // Wake up in time for the next sample or publish.
    auto now = Clock::now();
    // A negative wait becomes 0, since poll would take it as wait forever. From here on the wait
    // can only shrink: with 100 ms allowed, a publish due in 40 and a sample due in 15, poll gets
    // 15; something already overdue gives 0.
    auto wait = milliseconds(std::max(0, maxWaitMs));
    for (auto& s : sessions)
        for (auto& [id, sub] : s->subscriptions) {
            auto until = std::chrono::duration_cast<milliseconds>(sub.nextPublish - now);
            if (sub.nextSampleDue != Clock::time_point::max())
                until = std::min(until, std::chrono::duration_cast<milliseconds>(sub.nextSampleDue - now));
            wait = std::clamp(until, milliseconds(0), wait);
        }
    // Answered entries are passed over: their deadline no longer matters, and once past it would
    // hold the wait at 0 until the backend finished.
    for (const auto& [id, p] : pendingWrites)
        if (!p.answered)
            wait = std::clamp(std::chrono::duration_cast<milliseconds>(p.deadline - now), milliseconds(0), wait);
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n > 0) {
        if (fds[0].revents & POLLIN) acceptAll();
        for (std::size_t i = kFirstConnection; i < fds.size(); ++i) {
            auto it = connections.find(order[i - kFirstConnection]);
            if (it == connections.end()) continue;
            if (fds[i].revents & POLLOUT) flush(it->second);
            // Poll reports hang-ups and errors even when no event was asked for, so a connection
            // with a held request, which is not polled for input, is still noticed when its peer
            // goes away.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(it->second);
        }
    }
    now = Clock::now();
    // Runs while writes are pending even if the mailbox is silent, so that answer deadlines are
    // noticed. Finished writes may free room under the bounds, hence the held requests are tried
    // right after.
    if (!pendingWrites.empty() || (fds[1].revents & POLLIN)) {
        collectWrites(now);
        for (auto& [id, c] : connections)
            if (!c.held.empty()) resumeHeld(c);
    }
    for (auto& s : sessions)
        if (s->activated) {
            runSubscriptions(*s, now);
        }
    expire(now);
    // Last, because the loops above hold references into the map.
    closeConnections();
}

void Server::Impl::shutdown() {
    // Writes in flight finish with their records either way; waiting a while
    // lets their replies go out before the channels close.
    if (listenFd >= 0 && writesInFlight > 0) waitForWrites(Clock::now() + milliseconds(cfg.limits.shutdownWriteWaitMs));
    // Sessions need no cleanup per connection as in release, since they are all dropped below.
    for (auto& [id, c] : connections) {
        flush(c);
        ::close(c.fd);
    }
    connections.clear();
    while (!sessions.empty()) dropSession(sessions.size() - 1);
    if (listenFd >= 0) ::close(listenFd);
    // Marks the server as stopped. A second call, such as the one from the destructor after an
    // explicit shutdown, finds nothing left to close.
    listenFd = -1;
}

Server::Server(ServerConfig config, NodeStore& nodes, IAccessControl& accessControl)
    : impl_(std::make_unique<Impl>(std::move(config), nodes, accessControl)) {}

Server::~Server() { impl_->shutdown(); }

bool Server::start(std::string& error) { return impl_->listen(error); }
void Server::iterate(int maxWaitMs) { impl_->iterate(maxWaitMs); }
void Server::shutdown() { impl_->shutdown(); }
bool Server::isListening() const { return impl_->listenFd >= 0; }
// The port read back from the socket, so with 0 configured it is the one the system chose.
std::uint16_t Server::boundPort() const { return impl_->port; }
std::size_t Server::sessionCount() const { return impl_->sessions.size(); }
std::string Server::endpointUrl() const { return impl_->endpointUrl(); }
RevokedClient Server::revokeClientCertificate(const Bytes& certificateDer) {
    return impl_->revokeClientCertificate(certificateDer);
}

ServerStats Server::stats() const {
    std::size_t held = 0;
    for (const auto& [id, c] : impl_->connections) held += c.held.size();
    // Filled by position: the order here must match the field order of ServerStats, whose members
    // share one type, so a swap would compile unnoticed.
    return {impl_->connections.size(), impl_->sessions.size(), impl_->subscriptionCount(), impl_->writesInFlight,
            held};
}

}  // namespace arvane::opcua::server
