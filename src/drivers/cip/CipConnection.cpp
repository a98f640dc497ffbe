#include "drivers/cip/CipConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <spdlog/spdlog.h>

#include "drivers/cip/CipStatus.h"

namespace arvane::drivers::cip {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A blocking TCP socket connected within timeoutMs, or -1.
int connectTcp(const std::string& host, std::uint16_t port, int timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    int result = -1;
    for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, remainingMs(deadline)) == 1 ? 0 : -1;
            int err = 0;
            socklen_t len = sizeof(err);
            if (rc == 0 && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) rc = -1;
        }
        if (rc == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            result = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return result;
}

bool readExactly(int fd, std::uint8_t* out, std::size_t n, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::recv(fd, out + done, n - done, 0);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::uint32_t randomWord() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<std::uint32_t>(rng());
}

constexpr std::size_t kMaxPacked = 100;

}  // namespace

CipConnection::CipConnection(CipEndpoint endpoint, int ioTimeoutMs)
    : endpoint_(std::move(endpoint)), ioTimeoutMs_(std::max(ioTimeoutMs, 100)), state_(kCipPending) {
    forwardOpen_.originatorSerial = randomWord();
    forwardOpen_.serial = static_cast<std::uint16_t>(randomWord());
    forwardOpen_.route = endpoint_.route;
    worker_ = std::thread([this] { run(); });
}

CipConnection::~CipConnection() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void CipConnection::submit(Bytes request, std::size_t expectedReply, Completion done) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Pending{std::move(request), expectedReply, std::move(done)});
    }
    changed_.notify_all();
}

void CipConnection::requestConnect() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == kCipOk) return;
        state_ = kCipPending;
        connectWanted_ = true;
    }
    changed_.notify_all();
}

int CipConnection::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool CipConnection::waitSettled(int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                             [this] { return state_ != kCipPending || stop_; });
}

CipConnectionStats CipConnection::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

void CipConnection::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stop_ || !queue_.empty() || connectWanted_; });
        if (stop_) break;
        if (socket_ < 0) {
            state_ = kCipPending;
            lock.unlock();
            const int rc = open();
            lock.lock();
            state_ = rc;
            connectWanted_ = false;
            changed_.notify_all();
            if (rc != kCipOk) {
                std::deque<Pending> failed;
                failed.swap(queue_);
                lock.unlock();
                failAll(failed, rc);
                lock.lock();
                continue;
            }
        }
        connectWanted_ = false;
        if (queue_.empty()) continue;

        // Take what fits one frame: requests and their likely replies.
        const std::size_t limit = packetLimit_.load();
        std::deque<Pending> batch;
        std::size_t requestBytes = 0;
        std::size_t replyBytes = 0;
        while (!queue_.empty() && batch.size() < kMaxPacked) {
            const auto& next = queue_.front();
            const std::size_t overhead = multipleServiceOverhead(batch.size() + 1);
            if (!batch.empty() && (requestBytes + next.request.size() + overhead > limit ||
                                   replyBytes + next.expectedReply + 4 + overhead > limit))
                break;
            requestBytes += next.request.size();
            replyBytes += next.expectedReply + 4;
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        stats_.frames += 1;
        stats_.requests += batch.size();
        lock.unlock();
        exchange(batch);
        lock.lock();
        if (socket_ < 0 && state_ == kCipOk) state_ = kCipErrBadConnection;
    }
    std::deque<Pending> left;
    left.swap(queue_);
    lock.unlock();
    failAll(left, kCipErrAborted);
    close();
}

void CipConnection::failAll(std::deque<Pending>& batch, int status) {
    const RouterReply none;
    for (auto& p : batch) {
        try {
            p.done(status, none);
        } catch (const std::exception& e) {
            spdlog::error("[CipConnection] completion threw: {}", e.what());
        }
    }
}

void CipConnection::exchange(std::deque<Pending>& batch) {
    RouterReply reply;
    if (batch.size() == 1) {
        const int rc = routerExchange(batch.front().request, reply);
        if (rc != kCipOk) return failAll(batch, rc);
        try {
            batch.front().done(kCipOk, reply);
        } catch (const std::exception& e) {
            spdlog::error("[CipConnection] completion threw: {}", e.what());
        }
        return;
    }
    std::vector<Bytes> requests;
    requests.reserve(batch.size());
    for (auto& p : batch) requests.push_back(std::move(p.request));
    const int rc = routerExchange(buildMultipleService(requests), reply);
    if (rc != kCipOk) return failAll(batch, rc);
    if (reply.generalStatus != 0 && reply.generalStatus != 0x1E) {
        spdlog::error("[CipConnection] multiple service packet refused with status 0x{:02X}", reply.generalStatus);
        return failAll(batch, statusFromGeneral(reply.generalStatus, reply.extendedStatus));
    }
    const auto parts = parseMultipleServiceReply(reply.data);
    if (!parts || parts->size() != batch.size()) return failAll(batch, kCipErrBadReply);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const RouterReply one = parseRouterReply((*parts)[i]);
        try {
            batch[i].done(one.ok ? kCipOk : kCipErrBadReply, one);
        } catch (const std::exception& e) {
            spdlog::error("[CipConnection] completion threw: {}", e.what());
        }
    }
}

int CipConnection::routerExchange(const Bytes& request, RouterReply& reply) {
    if (socket_ < 0) {
        const int rc = open();
        if (rc != kCipOk) return rc;
    }
    if (sessionConnected_ || endpoint_.route.empty()) return transact(request, reply);
    return transact(buildUnconnectedSend(request, endpoint_.route), reply);
}

int CipConnection::transact(const Bytes& request, RouterReply& reply) {
    const std::uint64_t context = ++context_;
    Bytes frame;
    std::uint16_t sequence = 0;
    if (sessionConnected_) {
        sequence = ++sequence_;
        frame = buildSendUnitData(session_, context, otConnectionId_, sequence, request);
    } else {
        frame = buildSendRRData(session_, context, request);
    }
    int rc = sendFrame(frame);
    Bytes payload;
    if (rc == kCipOk) rc = receiveFrame(sessionConnected_ ? kSendUnitData : kSendRRData, context, sequence, payload);
    if (rc != kCipOk) {
        close();
        return rc;
    }
    const CarriedMessage carried = parseCarriedMessage(payload);
    if (!carried.ok) {
        spdlog::error("[CipConnection] unusable reply from {}: {}", endpoint_.host, carried.error);
        close();
        return kCipErrBadReply;
    }
    reply = parseRouterReply(carried.message);
    if (!reply.ok) {
        close();
        return kCipErrBadReply;
    }
    return kCipOk;
}

int CipConnection::sendFrame(const Bytes& frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::send(socket_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kCipErrBadConnection;
        done += static_cast<std::size_t>(n);
    }
    return kCipOk;
}

// Reads frames until the answer to this request; stale answers to requests
// that timed out earlier are skipped.
int CipConnection::receiveFrame(std::uint16_t command, std::uint64_t context, std::uint16_t sequence, Bytes& payload) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ioTimeoutMs_);
    while (true) {
        std::uint8_t head[kEncapsulationHeaderSize];
        if (!readExactly(socket_, head, sizeof(head), deadline))
            return Clock::now() >= deadline ? kCipErrTimeout : kCipErrBadConnection;
        const auto header = parseEncapsulationHeader(ByteView(head, sizeof(head)));
        if (!header || header->length > kMaxEncapsulationPayload) return kCipErrBadReply;
        payload.resize(header->length);
        if (!readExactly(socket_, payload.data(), payload.size(), deadline)) return kCipErrTimeout;
        if (header->command != command) continue;
        lastSession_ = header->session;
        if (header->status != 0) {
            spdlog::error("[CipConnection] {} answered with encapsulation status 0x{:X}", endpoint_.host, header->status);
            return kCipErrBadConnection;
        }
        if (command == kSendUnitData) {
            const CarriedMessage m = parseCarriedMessage(payload);
            if (m.ok && m.sequence != sequence) continue;
        } else if (header->context != context) {
            continue;
        }
        return kCipOk;
    }
}

int CipConnection::open() {
    close();
    socket_ = connectTcp(endpoint_.host, endpoint_.port, ioTimeoutMs_);
    if (socket_ < 0) {
        spdlog::error("[CipConnection] cannot connect to {}:{}", endpoint_.host, endpoint_.port);
        return kCipErrBadConnection;
    }
    const std::uint64_t context = ++context_;
    Bytes payload;
    int rc = sendFrame(buildRegisterSession(context));
    if (rc == kCipOk) rc = receiveFrame(kRegisterSession, context, 0, payload);
    if (rc != kCipOk) {
        spdlog::error("[CipConnection] {} did not register a session: {}", endpoint_.host, decodeError(rc));
        close();
        return rc;
    }
    session_ = lastSession_;
    {
        std::lock_guard lock(mutex_);
        stats_.sessions += 1;
    }
    packetLimit_ = 504;
    if (!endpoint_.connected) return kCipOk;
    // Large connections first; older controllers only know the small form.
    for (const bool large : {true, false}) {
        forwardOpen_.large = large;
        forwardOpen_.connectionSize = large ? 4002 : 504;
        forwardOpen_.toConnectionId = randomWord();
        forwardOpen_.serial = static_cast<std::uint16_t>(forwardOpen_.serial + 1);
        RouterReply reply;
        rc = transact(buildForwardOpen(forwardOpen_), reply);
        if (rc != kCipOk) return rc;
        if (reply.generalStatus == 0) {
            const auto opened = parseForwardOpenReply(reply.data);
            if (!opened) {
                close();
                return kCipErrBadReply;
            }
            otConnectionId_ = opened->otConnectionId;
            sessionConnected_ = true;
            packetLimit_ = forwardOpen_.connectionSize;
            return kCipOk;
        }
    }
    spdlog::warn("[CipConnection] {} refused a connection; using unconnected messages", endpoint_.host);
    return kCipOk;
}

void CipConnection::close() {
    if (socket_ < 0) return;
    if (sessionConnected_) {
        sessionConnected_ = false;
        const Bytes request = buildForwardClose(forwardOpen_);
        const Bytes frame = buildSendRRData(session_, ++context_, request);
        sendFrame(frame);
    }
    if (session_ != 0) sendFrame(buildEncapsulation(kUnregisterSession, session_, 0, {}));
    ::close(socket_);
    socket_ = -1;
    session_ = 0;
}

}  // namespace arvane::drivers::cip
