/*
 * Runs a FINS session over one socket: connect opens it and settles the node numbers of both ends,
 * which nextHeader then puts into each command. Reads and writes build a frame, hand it to
 * transact, and get back the reply that matches it. Reads first merge neighbouring addresses into
 * blocks and then cut each value out of the block data. The transaction mutex, taken by connect,
 * readRows and writeTag, covers the socket, the connected flag and the service id; the helpers
 * below them rely on it being held.
 */
#include "drivers/fins/OmronDriver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "drivers/DriverRegistry.h"
#include "drivers/fins/FinsReadPlan.h"
#include "drivers/fins/OmronAddress.h"

namespace arvane::drivers {

namespace {

// Words between two addresses that a block may read without needing them.
constexpr std::int32_t kReadGap = 8;
// Upper bound for one datagram; recv cuts off anything longer. A full read of 990 words carries
// 1980 data bytes and fits with room for its header.
constexpr std::size_t kUdpReplyLimit = 4096;

struct AddrInfoDeleter {
    void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

// A datagram socket connected to the first address of host:port that takes
// it. Connecting a datagram socket sends nothing, so it never waits on the
// controller; the deadline and the stop flag still end the walk.
TcpConnectResult connectUdp(const std::string& host, std::uint16_t port, int timeoutMs,
                            const std::atomic<bool>& stopRequested) {
    TcpConnectResult result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    // Name lookup comes before the deadline is set, so the time it takes is not counted against
    // timeoutMs.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw) != 0 || raw == nullptr) {
        if (raw) ::freeaddrinfo(raw);
        result.status = TcpConnectStatus::ResolveFailed;
        return result;
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    for (const addrinfo* ai = list.get(); ai && !stopRequested.load(); ai = ai->ai_next) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        UniqueFd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        // The validity test has to come first, so that connect is not tried on a socket that could
        // not be created. Either failure moves on to the next address, for example from IPv6 to
        // IPv4.
        if (!sock.valid() || ::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0) continue;
        result.status = TcpConnectStatus::Connected;
        result.socket = std::move(sock);
        return result;
    }
    // Running out of addresses or time counts as Failed unless a stop was requested; connect
    // reports the two differently, and a stop is not recorded as an error.
    result.status = stopRequested.load() ? TcpConnectStatus::Stopped : TcpConnectStatus::Failed;
    return result;
}

// The dotted IPv4 address the system chose for this socket's route, or empty.
std::string localIpv4(int fd) {
    // sockaddr_storage has room for either address family, so the family can be checked after the
    // call; an IPv6 socket yields an empty text.
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_INET) return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) return {};
    return text;
}

}  // namespace

OmronDriver::OmronDriver(FinsOptions settings) : settings_(std::move(settings)) {}

OmronDriver::~OmronDriver() {
    disconnect();
}

bool OmronDriver::connect() {
    // Held for the whole connect, handshake included, so no read or write can slip its command in
    // before the node numbers are settled.
    std::lock_guard lock(transactionMutex_);
    if (connected_) return true;
    // Drops whatever socket an earlier session left behind before a new one is opened.
    closeSocket();
    const auto& host = settings_.host;
    const auto port = settings_.port;
    auto opened = isUdp() ? connectUdp(host, port, settings_.timeoutMs, stopRequested_)
                          : connectTcpWithDeadline(host, port, settings_.timeoutMs, stopRequested_);
    switch (opened.status) {
        case TcpConnectStatus::Connected: break;
        case TcpConnectStatus::ResolveFailed:
            lastErrorSlot_.set(fmt::format("cannot resolve host '{}:{}'", host, port));
            spdlog::error("[OmronDriver] DNS/address resolution failed for '{}:{}'", host, port);
            return false;
        case TcpConnectStatus::Stopped:
            spdlog::debug("[OmronDriver] connect aborted (stopping)");
            return false;
        case TcpConnectStatus::Failed:
            lastErrorSlot_.set(fmt::format("{} connect failed to '{}:{}'", transportName(), host, port));
            spdlog::error("[OmronDriver] {} connect failed to '{}:{}'", transportName(), host, port);
            return false;
    }
    socket_ = std::move(opened.socket);
    connected_ = true;
    // A socket alone is not enough: both paths must also produce the two node numbers that go into
    // every command header. The last error is cleared only once they have.
    if (!(isUdp() ? settleUdpNodes() : tcpHandshake())) return false;
    lastErrorSlot_.set({});
    spdlog::info("[OmronDriver] Connected to '{}:{}' via {} (local node {}, remote node {})", host, port,
                 transportName(), localNode_.load(), remoteNode_.load());
    return true;
}

bool OmronDriver::settleUdpNodes() {
    const auto& host = settings_.host;
    std::uint8_t remote = 0;
    if (settings_.remoteNode >= 0) {
        // The cast loses nothing for settings from readFinsSettings, which admits only 0 to 255;
        // this class does not check again.
        remote = static_cast<std::uint8_t>(settings_.remoteNode);
    } else if (const auto derived = FinsProtocol::nodeFromIpv4(host)) {
        remote = *derived;
        spdlog::warn(
            "[OmronDriver] No remoteNode configured for FINS/UDP — derived node {} from the last octet of '{}'. Set "
            "\"remoteNode\" explicitly if the PLC's configured FINS node differs from its IP address.",
            remote, host);
    } else {
        spdlog::error(
            "[OmronDriver] FINS/UDP connect() to '{}' failed — no remoteNode configured and the host is not a dotted "
            "IPv4 address to derive one from.",
            host);
        return failConnect("FINS/UDP requires \"remoteNode\" when the host is not a plain IPv4 address");
    }
    std::uint8_t local = 0;
    if (settings_.localNode >= 0) {
        local = static_cast<std::uint8_t>(settings_.localNode);
    } else {
        // Works because the socket is already connected: connecting makes the system choose the
        // local address, which an unconnected socket would report as all zeros.
        const std::string own = localIpv4(socket_.get());
        const auto derived = own.empty() ? std::nullopt : FinsProtocol::nodeFromIpv4(own);
        if (!derived) {
            spdlog::error("[OmronDriver] FINS/UDP connect() failed — no localNode configured and none could be derived.");
            return failConnect("FINS/UDP requires \"localNode\" — could not derive one from the local IPv4 address");
        }
        local = *derived;
        spdlog::warn(
            "[OmronDriver] No localNode configured for FINS/UDP — derived node {} from this host's own outgoing IPv4 "
            "address ({}). Set \"localNode\" explicitly if this machine's FINS node differs from its IP address.",
            local, own);
    }
    remoteNode_ = remote;
    localNode_ = local;
    return true;
}

// Sends the node address request and stores the pair from the reply. The reply decides even when
// localNode was configured, and settings_.remoteNode is not consulted on this path.
bool OmronDriver::tcpHandshake() {
    const auto& host = settings_.host;
    const auto port = settings_.port;
    // Node 0 goes out when none is configured, which asks the controller to assign one.
    const auto clientNode = settings_.localNode >= 0 ? static_cast<std::uint8_t>(settings_.localNode) : std::uint8_t{0};
    if (!sendFrame(FinsProtocol::buildNodeAddressRequest(clientNode)))
        return failConnect(fmt::format("TCP send failed during FINS/TCP handshake to '{}:{}'", host, port));
    const auto frame = receiveTcpFrame(settings_.timeoutMs);
    if (!frame) {
        spdlog::error("[OmronDriver] No FINS/TCP handshake response from '{}:{}'", host, port);
        return failConnect(fmt::format("no response to FINS/TCP handshake from '{}:{}'", host, port));
    }
    const auto handshake = FinsProtocol::parseNodeAddressResponse(*frame);
    if (!handshake.ok) {
        spdlog::error("[OmronDriver] FINS/TCP handshake failed: {}", handshake.error);
        return failConnect("FINS/TCP handshake failed: " + handshake.error);
    }
    localNode_ = handshake.clientNode;
    remoteNode_ = handshake.serverNode;
    return true;
}

std::string OmronDriver::driverName() const {
    return "omron-fins";
}

bool OmronDriver::sendFrame(const FinsBytes& frame) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the process. A short send is a failure too, since the controller would
    // be left with part of a frame.
    const ssize_t sent = ::send(socket_.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(frame.size())) return true;
    spdlog::error("[OmronDriver] send failed: {}", sent < 0 ? std::strerror(errno) : "short send");
    return false;
}

bool OmronDriver::receiveExactly(std::size_t count, std::chrono::steady_clock::time_point deadline, FinsBytes& into) {
    return receiveWithDeadline(socket_.get(), count, deadline, into, "[OmronDriver]");
}

// Reads in two steps, because the size of a frame is known only from its first 8 bytes. One
// deadline spans both, so a slow header leaves less time for the rest.
std::optional<FinsBytes> OmronDriver::receiveTcpFrame(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    FinsBytes frame;
    if (!receiveExactly(8, deadline, frame)) return std::nullopt;
    std::string error;
    const auto length = FinsProtocol::checkTcpHeader(frame, error);
    if (!length) {
        spdlog::error("[OmronDriver] FINS/TCP frame rejected: {}", error);
        return std::nullopt;
    }
    // The size passed is that of the whole frame, counting the 8 bytes already in the buffer. With
    // a length of 0 the header is the entire frame.
    if (*length > 0 && !receiveExactly(8 + *length, deadline, frame)) return std::nullopt;
    return frame;
}

std::optional<FinsBytes> OmronDriver::receiveUdpDatagram(int timeoutMs) {
    if (!waitReadable(socket_.get(), timeoutMs)) {
        spdlog::error("[OmronDriver] UDP recv timed out or poll failed");
        return std::nullopt;
    }
    FinsBytes datagram(kUdpReplyLimit);
    // MSG_DONTWAIT matters even after the wait: the system can report a socket readable and then
    // discard the datagram, for instance over a bad checksum, and a blocking recv would hang past
    // the time-out.
    const ssize_t n = ::recv(socket_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    // An empty datagram is refused as well; errno says nothing in that case, hence the separate
    // text.
    if (n <= 0) {
        spdlog::error("[OmronDriver] UDP recv failed: {}", n == 0 ? "empty datagram" : std::strerror(errno));
        return std::nullopt;
    }
    datagram.resize(static_cast<std::size_t>(n));
    return datagram;
}

// Sends one command and waits for its own reply. The caller holds transactionMutex_. TCP needs the
// frame wrapped, while UDP sends it bare. Any send or receive failure closes the socket, so that
// leftovers of a broken exchange are not read as the start of the next one.
std::optional<FinsBytes> OmronDriver::transact(const FinsBytes& finsFrame, int timeoutMs) {
    using namespace std::chrono;
    if (!connected_) {
        spdlog::error("[OmronDriver] transact() called while disconnected");
        return std::nullopt;
    }
    if (!sendFrame(isUdp() ? finsFrame : FinsProtocol::wrapTcpFrame(finsFrame))) {
        closeSocket();
        return std::nullopt;
    }
    // A late or repeated reply to an earlier command (or one from another
    // node) is not this command's answer: taking it would hand every later
    // read the value of the one before. It is dropped and the wait goes on.
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        // Recomputed each round, so dropped replies use up the same budget: with 2000 ms, a stray
        // reply after 500 ms leaves 1500 ms. Clamping at 0 keeps a passed deadline from becoming a
        // negative time-out, which poll takes as waiting without end.
        const auto left = static_cast<int>(std::max<long long>(duration_cast<milliseconds>(deadline - steady_clock::now()).count(), 0));
        auto reply = receiveReply(left);
        if (!reply) {
            closeSocket();
            return std::nullopt;
        }
        if (FinsProtocol::answersCommand(*reply, finsFrame)) return reply;
        // The size tests guard the log line itself, as a dropped reply may be too short to hold
        // bytes 7 and 9.
        spdlog::warn("[OmronDriver] Dropped a FINS reply that does not answer the pending command (SID {}, from node "
                     "{}; expected SID {} from node {})",
                     reply->size() > 9 ? (*reply)[9] : 0, reply->size() > 7 ? (*reply)[7] : 0, finsFrame[9],
                     finsFrame[4]);
    }
}

// For TCP the wrapper is taken off here, so transact compares plain FINS frames on either
// transport. A frame that cannot be unwrapped counts as a failed receive and ends the transaction
// instead of being skipped.
std::optional<FinsBytes> OmronDriver::receiveReply(int timeoutMs) {
    if (isUdp()) return receiveUdpDatagram(timeoutMs);
    const auto frame = receiveTcpFrame(timeoutMs);
    if (!frame) return std::nullopt;
    std::string error;
    auto reply = FinsProtocol::unwrapTcpFrame(*frame, error);
    if (!reply) spdlog::error("[OmronDriver] FINS/TCP unwrap failed: {}", error);
    return reply;
}

// Every request takes the next service id; it wraps after 255 and survives reconnects.
FinsHeaderFields OmronDriver::nextHeader() {
    // nextSid_ is a plain byte and needs the mutex held by the caller. The node numbers are atomic
    // because the public getters read them without it.
    return {remoteNode_.load(), localNode_.load(), nextSid_++};
}

// Returns one row per requested address, in the order asked. Rows start out bad and turn good only
// once a value has been decoded, so each early exit leaves a complete result.
std::vector<TimestampedReading> OmronDriver::readRows(const std::vector<std::string>& addresses, int timeoutMs) {
    std::vector<TimestampedReading> rows(addresses.size(), TimestampedReading::bad());
    // Links parsed entries back to their rows: if the second of three addresses is malformed,
    // rowOf holds 0 and 2.
    std::vector<std::size_t> rowOf;
    std::vector<OmronAddress> parsed;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // A text that did not parse never will: it is reported once, not every cycle.
        if (addressFaults_.known(addresses[i])) continue;
        if (auto address = OmronAddress::parse(addresses[i])) {
            rowOf.push_back(i);
            parsed.push_back(*address);
        } else if (addressFaults_.firstReport(addresses[i])) {
            spdlog::error("[OmronDriver] readTags() rejected malformed address '{}'", addresses[i]);
        }
    }
    // With nothing to read, neither the lock nor the connection is needed.
    if (parsed.empty()) return rows;

    std::lock_guard lock(transactionMutex_);
    if (!connected_) {
        spdlog::error("[OmronDriver] readTags() called while disconnected");
        return rows;
    }
    const auto blocks = planReadBlocks(parsed, kReadGap, settings_.maxWordsPerRead);
    // One slot per block, filled only by a good response; an empty slot later leaves the rows that
    // depend on it bad.
    std::vector<std::optional<FinsBytes>> data(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto& block = blocks[b];
        const auto count = static_cast<std::uint16_t>(block.isBit ? 1 : block.count);
        const auto reply = transact(
            FinsProtocol::buildMemoryAreaRead(nextHeader(), block.area, block.word, block.bit, block.isBit, count),
            timeoutMs);
        // One failed block does not end the cycle: the loop goes on, and data from other blocks
        // still reaches its rows.
        if (!reply) {
            spdlog::error("[OmronDriver] readTags() block (area={}, word={}, bit={}, isBit={}) failed — transaction I/O "
                          "error",
                          static_cast<int>(block.area), block.word, block.bit, block.isBit);
            continue;
        }
        auto response = FinsProtocol::parseMemoryAreaReadResponse(*reply, count, block.isBit);
        if (!response.ok) {
            spdlog::error("[OmronDriver] readTags() block failed — {}", response.error);
            continue;
        }
        data[b] = std::move(response.data);
    }

    for (std::size_t k = 0; k < parsed.size(); ++k) {
        const auto& address = parsed[k];
        const auto type = address.dataType();
        const std::int64_t words = omronWordCount(type);
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const auto& block = blocks[b];
            // The block must be of the same area and hold the whole value. A block at word 100
            // with 5 words covers a Float32 at 103, since 105 reaches 103 + 2, but not one at 104.
            if (block.area != address.areaKind() || block.word > address.word ||
                static_cast<std::int64_t>(block.word) + block.count < address.word + words)
                continue;
            // The first block that holds the address decides, even when it failed.
            if (!data[b]) break;
            const auto& bytes = *data[b];
            // Offsets are in bytes, two per word: a Float32 at word 103 in a block from word 100
            // starts at byte 6 and takes 4, so at least 10 bytes must be there. With fewer, the
            // row stays bad.
            const auto at = static_cast<std::size_t>(2 * (address.word - block.word));
            const auto size = static_cast<std::size_t>(2 * words);
            if (bytes.size() < at + size) break;
            if (type == OmronDataType::Bit) {
                // The high byte comes first. Bytes 0x00 0x08 give word 8, in which bit 3 is set
                // and reads as true.
                const unsigned word = (static_cast<unsigned>(bytes[at]) << 8) | bytes[at + 1];
                rows[rowOf[k]] = TimestampedReading::good(((word >> address.bit) & 1u) != 0);
            } else {
                rows[rowOf[k]] = TimestampedReading::good(FinsProtocol::decodeValue(
                    type, FinsBytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + size))));
            }
            break;
        }
    }
    return rows;
}

std::string OmronDriver::endpoint() const {
    return hostPortText(settings_.host, settings_.port);
}

// Answers from the address text and the value alone, without lock or traffic, so it can be asked
// while disconnected. It applies the same two tests as writeTag; the encoded bytes are thrown
// away.
WriteRefusal OmronDriver::writeRefusal(const std::string& address, const core::TagValue& value) const {
    const auto parsed = OmronAddress::parse(address);
    if (!parsed) return {core::DeviceRefusal::BadAddress, "'" + address + "' is not an Omron address"};
    FinsBytes data;
    if (!FinsProtocol::encodeValue(parsed->dataType(), value, data))
        return {core::DeviceRefusal::OutOfRange, "the value does not fit the type of '" + address + "'"};
    return {};
}

// Parsing and encoding come before the lock, so a bad address or value is turned down without
// waiting for a running transaction.
bool OmronDriver::writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) {
    const auto parsed = OmronAddress::parse(address);
    if (!parsed) {
        spdlog::error("[OmronDriver] writeTag() rejected malformed address '{}'", address);
        return false;
    }
    const auto type = parsed->dataType();
    FinsBytes data;
    if (!FinsProtocol::encodeValue(type, value, data)) {
        spdlog::error("[OmronDriver] writeTag('{}') rejected — value not representable for this type", address);
        return false;
    }
    std::lock_guard lock(transactionMutex_);
    if (!connected_) {
        spdlog::error("[OmronDriver] writeTag('{}') failed — not connected", address);
        return false;
    }
    // Unlike in a read, where a bit is fetched with its whole word, a bit is written as a single
    // item with isBit set. Other types count in words, so a Float32 sends 2.
    const bool isBit = type == OmronDataType::Bit;
    const auto count = static_cast<std::uint32_t>(isBit ? 1 : omronWordCount(type));
    const auto reply = transact(
        FinsProtocol::buildMemoryAreaWrite(nextHeader(), parsed->areaKind(), parsed->word, parsed->bit, isBit, count, data),
        timeoutMs);
    // No reply does not prove that nothing was written: the controller may have carried out the
    // command and only its answer got lost.
    if (!reply) {
        spdlog::error("[OmronDriver] writeTag('{}') failed — transaction I/O error", address);
        return false;
    }
    const auto response = FinsProtocol::parseMemoryAreaWriteResponse(*reply);
    if (response.ok) return true;
    spdlog::error("[OmronDriver] writeTag('{}') failed — {}", address,
                  response.error.empty() ? std::string("malformed response") : response.error);
    return false;
}

// One factory serves both names, because readFinsSettings picks the transport from the driver key.
// An OmronDriver is made only from settings that passed those checks.
void addFinsDriver(DriverRegistry& registry) {
    const auto fins = checkedDriver<FinsOptions>(readFinsSettings, [](FinsOptions settings) -> std::unique_ptr<IDriver> {
        return std::make_unique<OmronDriver>(std::move(settings));
    });
    registry.add("omron-fins", fins);
    registry.add("omron-fins-udp", fins);
}

}  // namespace arvane::drivers
