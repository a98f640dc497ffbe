// Writes whose backends finish later: their replies, the requests held
// behind them, and the bounds on how many are in flight.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <stdexcept>

#include "opcua/server/ServerInternals.h"

namespace arvane::opcua::server {

using namespace detail;

WriteMailbox::WriteMailbox() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!fd_.valid()) throw std::runtime_error("eventfd failed");
}

void WriteMailbox::post(std::uint64_t writeId, std::size_t index, StatusCode status) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = finished_.empty();
        finished_.push_back({writeId, index, status});
    }
    // One wake-up per batch: the server thread takes all that came meanwhile.
    if (wasEmpty) {
        const std::uint64_t one = 1;
        while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

std::vector<WriteMailbox::Finished> WriteMailbox::take() {
    // Reset before taking: a post after the swap finds the list empty and
    // signals again, so none is left without a wake-up.
    std::uint64_t count = 0;
    while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<Finished> out;
    std::lock_guard lock(mutex_);
    out.swap(finished_);
    return out;
}

Server::Impl::Session* Server::Impl::sessionById(const NodeId& sessionId) {
    for (auto& s : sessions)
        if (s->sessionId == sessionId) return s.get();
    return nullptr;
}

void Server::Impl::collectWrites(Clock::time_point now) {
    for (const auto& f : mailbox->take()) {
        auto it = pendingWrites.find(f.writeId);
        if (it == pendingWrites.end()) continue;
        auto& p = it->second;
        if (f.index >= p.open.size() || !p.open[f.index]) continue;  // a backend that answered twice
        p.open[f.index] = false;
        --p.inFlight;
        --writesInFlight;
        Session* s = sessionById(p.sessionId);
        if (s && s->writesInFlight > 0) --s->writesInFlight;
        if (!p.answered) p.results[f.index] = f.status;
        if (p.inFlight == 0) {
            if (!p.answered) answerWrite(p);
            pendingWrites.erase(it);
        }
    }
    for (auto& [id, p] : pendingWrites) {
        if (p.answered || now < p.deadline) continue;
        for (std::size_t i = 0; i < p.open.size(); ++i)
            if (p.open[i]) p.results[i] = status::BadTimeout;
        spdlog::warn("[OpcUaServer] a write was not finished in time; answered BadTimeout for {} node(s)", p.inFlight);
        answerWrite(p);
    }
}

// The reply goes to the channel that brought the request, while it and the
// session are still there; otherwise it is dropped, and the write itself
// still runs to its end.
void Server::Impl::answerWrite(PendingWrite& p) {
    p.answered = true;
    Session* s = sessionById(p.sessionId);
    if (!s) return;
    if (s->unansweredWrites > 0) --s->unansweredWrites;
    auto it = connections.find(p.connectionId);
    if (it == connections.end() || it->second.closing || !it->second.codec) return;
    WriteResponse resp;
    resp.responseHeader = responseFor(p.header);
    resp.results = std::move(p.results);
    reply(it->second, p.requestId, resp);
}

void Server::Impl::waitForWrites(Clock::time_point until) {
    while (writesInFlight > 0) {
        const auto now = Clock::now();
        if (now >= until) {
            spdlog::warn("[OpcUaServer] stopping with {} node write(s) still running; they finish without a reply",
                         writesInFlight);
            return;
        }
        pollfd pfd{mailbox->fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<milliseconds>(until - now).count();
        ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
        collectWrites(Clock::now());
    }
}

bool Server::Impl::mustHold(const Connection& c, std::uint32_t type, const RequestHeader& header) {
    if (c.discoveryOnly) return false;
    if (type == ids::CreateSessionRequest || type == ids::ActivateSessionRequest) return false;
    Session* s = findSession(header.authenticationToken);
    if (!s || s->connectionId != c.id || !s->activated) return false;  // dispatch answers these
    if (type == ids::WriteRequest)
        return s->writesInFlight >= cfg.limits.maxWritesInFlightPerSession ||
               writesInFlight >= cfg.limits.maxWritesInFlight;
    // A Publish only parks; what it returns comes from sampling.
    if (type == ids::PublishRequest) return false;
    // Whatever the session asks after a Write sees that write done, as it
    // did when each Write was answered before the next request was read.
    return s->unansweredWrites > 0;
}

void Server::Impl::resumeHeld(Connection& c) {
    while (!c.held.empty() && !c.closing) {
        auto& front = c.held.front();
        if (mustHold(c, front.type, front.header)) return;
        HeldRequest next = std::move(front);
        c.held.pop_front();
        dispatchGuarded(c, next.message, next.type, next.header);
    }
    if (!c.closing) processFrames(c);
}

}  // namespace arvane::opcua::server
