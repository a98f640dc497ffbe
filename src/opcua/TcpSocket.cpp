/*
 * Connects a non-blocking socket and makes it behave like a blocking one with time limits: each
 * operation tries the system call and waits in poll when the kernel is not ready. connect must
 * succeed before sendAll or readFrame can do anything, since both give up at once without a valid
 * descriptor. Incoming bytes collect in buffer_, from which readFrame cuts one frame per call.
 * Errors while sending or reading are only reported and leave the descriptor open, so the caller
 * decides when to close.
 */
#include "opcua/TcpSocket.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "opcua/UaTcp.h"

namespace arvane::opcua {

namespace {

// Never returns a negative number, because poll takes that as "wait for ever". A deadline that has
// passed gives 0, which makes poll check once and return.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

// The buffer goes together with the descriptor. Bytes left from an old connection would otherwise
// be read as the start of the next one's first frame.
void TcpSocket::close() {
    fd_.reset();
    buffer_.clear();
}

bool TcpSocket::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                        std::string& error) {
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
        return false;
    }
    // One deadline covers all the addresses tried below, so a slow first address leaves less time
    // for the next.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    error = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Owns the descriptor during the attempt, so a failed candidate is closed at the end of
        // its loop pass and fd_ is set only on success.
        core::UniqueFd candidate(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!candidate.valid()) continue;
        const int fd = candidate.get();
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, remainingMs(deadline));
            if (rc == 1) {
                // Writability only says that the attempt has ended. SO_ERROR tells how, and it is
                // copied to errno so that the message below names the real cause.
                int soError = 0;
                socklen_t len = sizeof soError;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                rc = soError == 0 ? 0 : -1;
                errno = soError;
            } else {
                // poll returning 0 sets no errno, so the time-out is filled in for the message.
                errno = rc == 0 ? ETIMEDOUT : errno;
                rc = -1;
            }
        }
        if (rc == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = std::move(candidate);
            ::freeaddrinfo(found);
            return true;
        }
        error = std::string("connect: ") + std::strerror(errno);
    }
    ::freeaddrinfo(found);
    return false;
}

// On false, part of the data may already have been sent, and the caller is not told how much.
bool TcpSocket::sendAll(std::span<const std::uint8_t> bytes) {
    if (!fd_.valid()) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
        // which would by default end the process.
        const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_.get(), POLLOUT, 0};
            // The 5 seconds apply to each stall and not to the whole call. Every bit of progress
            // starts a new wait.
            if (::poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

TcpSocket::ReadResult TcpSocket::readFrame(Bytes& frame, std::uint32_t maxFrameSize, std::chrono::milliseconds timeout) {
    if (!fd_.valid()) return ReadResult::Closed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is examined before waiting, so a frame that arrived together with an earlier
        // one is returned even with a zero timeout.
        if (buffer_.size() >= kFrameHeaderSize) {
            const auto header = parseFrameHeader(buffer_);
            // Neither this result nor TooLarge removes anything from the buffer, so another call
            // with the same limit meets the same header again.
            if (!header) return ReadResult::Malformed;
            if (header->size > maxFrameSize) return ReadResult::TooLarge;
            if (buffer_.size() >= header->size) {
                frame.assign(buffer_.begin(), buffer_.begin() + header->size);
                // Keeps what follows the frame: with 100 bytes buffered and a frame of 60, the
                // other 40 start the next one.
                buffer_.erase(buffer_.begin(), buffer_.begin() + header->size);
                return ReadResult::Frame;
            }
        }
        pollfd p{fd_.get(), POLLIN, 0};
        const int rc = ::poll(&p, 1, remainingMs(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return ReadResult::Timeout;
        if (rc < 0) return ReadResult::Closed;
        std::uint8_t chunk[65536];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n == 0) return ReadResult::Closed;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return ReadResult::Closed;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
}

}  // namespace arvane::opcua
