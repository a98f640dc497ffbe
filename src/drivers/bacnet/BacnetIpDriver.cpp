/*
 * Reads and writes BACnet present-values over one connected UDP socket. Requests go through
 * transact(), which sends one APDU and waits for the reply with the same invoke id; its callers
 * hold transactionMutex_, so one exchange runs at a time. Reads are batched with
 * ReadPropertyMultiple and fall back to ReadProperty when the device refuses that service. An I/O
 * failure or time-out closes the socket, and connect() must be called again; a refusal by the
 * device leaves it open. whoIs() stands apart, with a socket of its own.
 */
#include "drivers/bacnet/BacnetIpDriver.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <spdlog/spdlog.h>

#include "drivers/bacnet/BacnetAddress.h"
#include "drivers/bacnet/BacnetFraming.h"
#include "drivers/bacnet/BacnetRequests.h"

namespace arvane::drivers {
namespace {

// A longer datagram is cut to this size by recv(), and parseBacnetBvlc() then refuses it because
// its length field no longer matches.
constexpr std::size_t kReceiveBuffer = 4096;

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Gives every IPv4 or IPv6 candidate for the host, or a null pointer on failure. unique_ptr does
// not run its deleter on null, so freeaddrinfo() is called only for a real list.
AddrInfoPtr resolveDatagram(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) list = nullptr;
    return AddrInfoPtr(list, &freeaddrinfo);
}

// One datagram, or nothing on time-out, error or an empty read.
std::optional<BacnetBytes> receiveDatagram(int fd, int timeoutMs) {
    pollfd pfd{fd, POLLIN, 0};
    // A negative time-out would make poll() wait forever, so it is raised to 0, which only checks
    // for waiting data.
    if (::poll(&pfd, 1, std::max(timeoutMs, 0)) <= 0) return std::nullopt;
    BacnetBytes buffer(kReceiveBuffer);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// The APDU of a datagram a peer may answer with; nothing for anything else.
std::optional<BacnetBytes> unwrapApdu(const BacnetBytes& datagram, bool unicastOrBroadcastOnly) {
    const auto frame = parseBacnetBvlc(datagram);
    if (!frame.ok) {
        spdlog::debug("[BacnetIpDriver] discarding malformed datagram: {}", frame.error);
        return std::nullopt;
    }
    // transact() sets the flag and so ignores BVLC functions other than the two originals; whoIs()
    // clears it and lets the NPDU parser decide.
    if (unicastOrBroadcastOnly && frame.function != kBvlcOriginalUnicast &&
        frame.function != kBvlcOriginalBroadcast) {
        return std::nullopt;
    }
    const auto npdu = parseBacnetNpdu(frame.payload);
    // Network layer messages carry no APDU, so their octets must not reach the APDU parsers.
    if (!npdu.ok || npdu.networkMessage) return std::nullopt;
    return BacnetBytes(frame.payload.begin() + static_cast<std::ptrdiff_t>(npdu.apduOffset), frame.payload.end());
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    // Rounds down to whole milliseconds: with 0.6 ms left the answer is 0, and the following
    // poll() does not wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

}  // namespace

BacnetIpDriver::BacnetIpDriver(BacnetOptions settings) : settings_(std::move(settings)) {}

BacnetIpDriver::~BacnetIpDriver() {
    disconnect();
}

bool BacnetIpDriver::connect() {
    std::lock_guard lock(transactionMutex_);
    // Calling connect() again while connected is harmless and keeps the present socket.
    if (connected_.load()) return true;
    closeSocket();
    const auto list = resolveDatagram(settings_.host, settings_.port);
    if (!list) {
        lastError_.set(fmt::format("cannot resolve host '{}:{}'", settings_.host, settings_.port));
        spdlog::error("[BacnetIpDriver] DNS/address resolution failed for '{}:{}'", settings_.host, settings_.port);
        return false;
    }
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        // On a UDP socket connect() sends nothing. It fixes the peer, so send() needs no address
        // and recv() delivers only that peer's datagrams. A candidate that fails here, for
        // instance an IPv6 address without a route, gives way to the next.
        if (!fd.valid() || ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) continue;
        socket_ = std::move(fd);
        connected_.store(true);
        lastError_.set("");
        spdlog::info(
            "[BacnetIpDriver] UDP peer set to '{}:{}' (BACnet/IP has no connect handshake — reachability is proven "
            "at the first read/write)",
            settings_.host, settings_.port);
        return true;
    }
    lastError_.set(fmt::format("UDP socket setup failed for '{}:{}'", settings_.host, settings_.port));
    spdlog::error("[BacnetIpDriver] UDP socket setup failed for '{}:{}'", settings_.host, settings_.port);
    return false;
}

// Waits for the lock, and readTagsInternal() keeps it through all its batches, so this can take
// several time-outs.
void BacnetIpDriver::disconnect() {
    std::lock_guard lock(transactionMutex_);
    closeSocket();
}

// Takes no lock: its callers already hold transactionMutex_. transact() must use this and not
// disconnect(), since locking a std::mutex twice in one thread is undefined and would typically
// hang.
void BacnetIpDriver::closeSocket() {
    socket_.reset();
    connected_.store(false);
}

// Call with transactionMutex_ held. A returned reply only means that the invoke id matched: errors
// and rejects come back too, and the caller's parser tells them apart. Whenever nothing is
// returned, the driver is disconnected.
std::optional<BacnetBytes> BacnetIpDriver::transact(const BacnetBytes& apdu, std::uint8_t invokeId, int timeoutMs) {
    if (!connected_.load()) {
        spdlog::error("[BacnetIpDriver] transact() called while disconnected");
        return std::nullopt;
    }
    auto payload = buildNpdu(true);
    payload.insert(payload.end(), apdu.begin(), apdu.end());
    const auto datagram = buildBvlc(kBvlcOriginalUnicast, payload);
    const ssize_t sent = ::send(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(datagram.size())) {
        spdlog::error("[BacnetIpDriver] send failed: {}", sent < 0 ? std::strerror(errno) : "short send");
        closeSocket();
        return std::nullopt;
    }
    // One deadline covers the whole wait, so a stream of unrelated datagrams cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        // With a timeoutMs of 0 or less this holds on the first pass: the request has gone out,
        // but no reply is awaited and the socket is closed.
        if (std::chrono::steady_clock::now() >= deadline) {
            spdlog::error("[BacnetIpDriver] timed out waiting for a response to invoke id {}", invokeId);
            closeSocket();
            return std::nullopt;
        }
        const auto received = receiveDatagram(socket_.get(), remainingMs(deadline));
        if (!received) {
            spdlog::error("[BacnetIpDriver] recv failed or timed out waiting for invoke id {}", invokeId);
            closeSocket();
            return std::nullopt;
        }
        auto reply = unwrapApdu(*received, true);
        // A malformed or foreign datagram is skipped, not treated as a failure; the true reply may
        // still follow.
        if (!reply) continue;
        const auto header = parseApduHeader(*reply);
        // A late reply to an earlier request carries another id. Without this test its value would
        // be taken for the current request's.
        if (header.hasInvokeId && header.invokeId == invokeId) return reply;
        spdlog::debug(
            "[BacnetIpDriver] ignoring response for invoke id {} (waiting for {}) — stale, duplicate, or unrelated "
            "datagram on this socket",
            header.hasInvokeId ? static_cast<int>(header.invokeId) : -1, invokeId);
    }
}

// Reads in three stages: parse the texts, request the parsed objects in batches, then place each
// value in the row of its address. The result has one row per address, in the caller's order,
// whatever fails on the way.
std::vector<TimestampedReading> BacnetIpDriver::readTagsInternal(const std::vector<std::string>& addresses,
                                                                 int timeoutMs) {
    // Rows start out as bad, with the value false, and only a successful read replaces one. The
    // failure paths below can therefore just move on.
    std::vector<TimestampedReading> rows(addresses.size(), TimestampedReading{false, std::nullopt,
                                                                             static_cast<std::int32_t>(core::TagQuality::Bad)});
    // Keeps the caller's index, since malformed texts leave gaps: for "AI1", "xx", "BV2" the list
    // holds rows 0 and 2, and row 1 stays bad.
    struct Listed {
        BacnetAddress address;
        std::size_t row;
    };
    std::vector<Listed> listed;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // A text that did not parse never will: it is reported once, not every cycle.
        if (addressFaults_.known(addresses[i])) continue;
        if (const auto parsed = BacnetAddress::parse(addresses[i])) {
            listed.push_back({*parsed, i});
        } else if (addressFaults_.firstReport(addresses[i])) {
            spdlog::error("[BacnetIpDriver] readTags() rejected malformed address '{}'", addresses[i]);
        }
    }
    // With nothing to ask for, the lock is not taken and no connection is needed.
    if (listed.empty()) return rows;

    std::lock_guard lock(transactionMutex_);
    if (!connected_.load()) {
        spdlog::error("[BacnetIpDriver] readTags() called while disconnected");
        return rows;
    }
    // A configured 0 would leave start unchanged in the loop below, which would then never end.
    // With 45 objects and a batch of 20, the ranges are 0 to 20, 20 to 40 and 40 to 45.
    const std::size_t batch = std::max<std::uint64_t>(settings_.maxObjectsPerRequest, 1);
    // Reads listed[start, end) with one request per object. It checks connected_ on each pass
    // because transact() closes the socket on failure, after which the remaining requests could
    // not succeed.
    auto readOneByOne = [&](std::size_t start, std::size_t end) {
        for (std::size_t i = start; i < end && connected_.load(); ++i) {
            const std::uint8_t invokeId = nextInvokeId();
            const auto reply =
                transact(buildReadProperty(invokeId, listed[i].address, kBacnetPresentValue), invokeId, timeoutMs);
            const std::string& text = addresses[listed[i].row];
            if (!reply) {
                spdlog::error("[BacnetIpDriver] readTags() ReadProperty of '{}' failed — transaction I/O error", text);
                continue;
            }
            const auto entry = parseReadPropertyAck(*reply);
            if (!entry.ok) {
                // The "read " prefix keeps this fault apart from the malformed-address one. Under
                // the bare text, known() above would find it, and the address would be skipped in
                // later cycles even once the device could serve it.
                if (addressFaults_.firstReport("read " + text))
                    spdlog::error("[BacnetIpDriver] readTags() property read failed for '{}' — {}", text, entry.error);
                continue;
            }
            // Forgets the fault, so that a later failure of the same address is logged again.
            addressFaults_.clear("read " + text);
            rows[listed[i].row] = TimestampedReading::good(entry.value);
        }
    };
    for (std::size_t start = 0; start < listed.size(); start += batch) {
        const std::size_t end = std::min(listed.size(), start + batch);
        // Tested per batch, not once per call, because the flag can be raised halfway: the batches
        // after the refused one then go straight to single reads.
        if (readPropertyOnly_) {
            readOneByOne(start, end);
            continue;
        }
        std::vector<BacnetAddress> objects;
        for (std::size_t i = start; i < end; ++i) objects.push_back(listed[i].address);
        const std::uint8_t invokeId = nextInvokeId();
        const auto reply = transact(buildReadPropertyMultiple(invokeId, objects, kBacnetPresentValue), invokeId,
                                    timeoutMs);
        if (!reply) {
            spdlog::error("[BacnetIpDriver] readTags() request for {} object(s) failed — transaction I/O error",
                          objects.size());
            // transact() has closed the socket by now, so later batches fail at its first check
            // without sending, and their rows stay bad.
            continue;
        }
        const auto ack = parseReadPropertyMultipleAck(*reply);
        if (!ack.ok) {
            spdlog::error("[BacnetIpDriver] readTags() request failed — {}", ack.error);
            // A device without ReadPropertyMultiple is read one property at a
            // time, from now on.
            if (refusesService(*reply)) {
                spdlog::warn("[BacnetIpDriver] '{}:{}' does not serve ReadPropertyMultiple — reading with "
                             "ReadProperty from now on",
                             settings_.host, settings_.port);
                readPropertyOnly_ = true;
                // The refused batch is read again at once, so its rows are not lost for this
                // cycle. Other refusals skip this: their rows stay bad, and the next call tries
                // the multiple read again.
                readOneByOne(start, end);
            }
            continue;
        }
        for (std::size_t i = start; i < end; ++i) {
            const auto& object = listed[i];
            // Matched by object and not by position, so the order of the reply does not matter. An
            // address listed twice finds the same result for both rows.
            const auto match = std::find_if(ack.results.begin(), ack.results.end(), [&](const PropertyResult& r) {
                return r.objectId.type == objectTypeNumber(object.address.type) &&
                       r.objectId.instance == object.address.instance;
            });
            const std::string& text = addresses[object.row];
            // What the device says of one object it keeps saying: reported when it starts.
            if (match == ack.results.end()) {
                if (addressFaults_.firstReport("read " + text))
                    spdlog::error("[BacnetIpDriver] readTags() object for '{}' missing from the reply", text);
            } else if (!match->ok) {
                if (addressFaults_.firstReport("read " + text))
                    spdlog::error("[BacnetIpDriver] readTags() property read failed for '{}' — {}", text, match->error);
            } else {
                addressFaults_.clear("read " + text);
                rows[object.row] = TimestampedReading::good(match->value);
            }
        }
    }
    return rows;
}

std::vector<TimestampedReading> BacnetIpDriver::readTagsTimestamped(const std::vector<std::string>& addresses,
                                                                    int timeoutMs) {
    return readTagsInternal(addresses, timeoutMs);
}

TimestampedReading BacnetIpDriver::readTagTimestamped(const std::string& address, int timeoutMs) {
    auto rows = readTagsInternal({address}, timeoutMs);
    return rows.empty() ? TimestampedReading::bad() : rows.front();
}

std::vector<core::TagValue> BacnetIpDriver::readTags(const std::vector<std::string>& addresses, int timeoutMs) {
    std::vector<core::TagValue> values;
    // No quality check is needed, as a bad row already holds false. The temporary vector lives
    // until the loop ends, so moving out of its rows is allowed.
    for (auto& row : readTagsInternal(addresses, timeoutMs)) values.push_back(std::move(row.value));
    return values;
}

core::TagValue BacnetIpDriver::readTag(const std::string& address, int timeoutMs) {
    auto values = readTags({address}, timeoutMs);
    return values.empty() ? core::TagValue{false} : values.front();
}

std::string BacnetIpDriver::endpoint() const {
    return hostPortText(settings_.host, settings_.port);
}

// A dry run of writeTag(): it builds the request only to learn whether and why it would be
// refused. Nothing is sent, so the invoke id of 0 is arbitrary, and neither the lock nor a
// connection is needed.
WriteRefusal BacnetIpDriver::writeRefusal(const std::string& address, const core::TagValue& value) const {
    const auto parsed = BacnetAddress::parse(address);
    // The reasons are the driver's own log texts for the same refusals.
    if (!parsed) return {core::DeviceRefusal::BadAddress, "malformed address '" + address + "'"};
    std::string refusal;
    if (isInputObject(parsed->type)) {
        // Only the refusal text is wanted, so the result is dropped. The priority is left out as
        // in writeTag(), which keeps the arguments, and so the reason, alike.
        buildWriteProperty(0, *parsed, value, std::nullopt, refusal);
        return {core::DeviceRefusal::ReadOnly, refusal};
    }
    // An empty request is the sign of refusal; the reason is then in the last argument.
    if (buildWriteProperty(0, *parsed, value, settings_.writePriority, refusal).empty()) {
        const bool knownType = isBinaryObject(parsed->type) || isAnalogObject(parsed->type);
        return {knownType ? core::DeviceRefusal::OutOfRange : core::DeviceRefusal::BadAddress, refusal};
    }
    return {};
}

// Goes through parse, connection check, encoding, exchange and device answer, and logs the stage
// that fails. True means that the device acknowledged the write; the value is not read back.
bool BacnetIpDriver::writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) {
    const auto parsed = BacnetAddress::parse(address);
    if (!parsed) {
        spdlog::error("[BacnetIpDriver] writeTag() rejected malformed address '{}'", address);
        return false;
    }
    const std::optional<std::uint8_t> priority =
        isInputObject(parsed->type) ? std::nullopt : std::optional<std::uint8_t>(settings_.writePriority);
    std::lock_guard lock(transactionMutex_);
    if (!connected_.load()) {
        spdlog::error("[BacnetIpDriver] writeTag('{}') failed — not connected", address);
        return false;
    }
    const std::uint8_t invokeId = nextInvokeId();
    std::string refusal;
    const auto request = buildWriteProperty(invokeId, *parsed, value, priority, refusal);
    // Refused before anything is sent, so the connection stays up, unlike after a failed
    // transact().
    if (request.empty()) {
        spdlog::error("[BacnetIpDriver] writeTag('{}') rejected — {}", address, refusal);
        return false;
    }
    const auto reply = transact(request, invokeId, timeoutMs);
    if (!reply) {
        spdlog::error("[BacnetIpDriver] writeTag('{}') failed — transaction I/O error", address);
        return false;
    }
    const auto result = parseWritePropertyResponse(*reply);
    if (!result.ok) {
        spdlog::error("[BacnetIpDriver] writeTag('{}') failed — {}", address, result.error);
        return false;
    }
    return true;
}

// Uses its own socket and touches neither socket_ nor the mutex, so it works while disconnected
// and does not wait for a read in progress. That socket is not connected to a peer, so answers
// from other addresses arrive as well.
std::vector<IAmInfo> BacnetIpDriver::whoIs(int timeoutMs) const {
    std::vector<IAmInfo> devices;
    const auto list = resolveDatagram(settings_.host, settings_.port);
    if (!list) {
        spdlog::error("[BacnetIpDriver] whoIs(): cannot resolve '{}:{}'", settings_.host, settings_.port);
        return devices;
    }
    UniqueFd fd;
    const addrinfo* target = nullptr;
    // Stops at the first socket that opens, with target still on the address it was made for; a
    // later address could be of another family.
    for (const addrinfo* ai = list.get(); ai != nullptr && !fd.valid(); ai = ai->ai_next) {
        fd.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        target = ai;
    }
    if (!fd.valid()) {
        spdlog::error("[BacnetIpDriver] whoIs(): could not create a UDP socket");
        return devices;
    }
    const auto datagram = buildWhoIsDatagram(kBvlcOriginalUnicast);
    if (::sendto(fd.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, target->ai_addr, target->ai_addrlen) !=
        static_cast<ssize_t>(datagram.size())) {
        spdlog::error("[BacnetIpDriver] whoIs(): failed to send Who-Is to '{}:{}'", settings_.host, settings_.port);
        return devices;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    // Listens for the full time-out instead of stopping at the first answer, as several devices
    // may reply. A device that answers twice is listed twice.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto received = receiveDatagram(fd.get(), remainingMs(deadline));
        // Either the time is up or the receive failed; what was gathered so far is still returned.
        if (!received) break;
        const auto apdu = unwrapApdu(*received, false);
        if (!apdu) continue;
        auto info = parseBacnetIAm(*apdu);
        // Other APDUs that reach this socket fail to parse as I-Am and are passed over.
        if (info.ok) devices.push_back(std::move(info));
    }
    return devices;
}

void addBacnetDriver(DriverRegistry& registry) {
    // Creating the driver only stores the settings; no address is resolved and no socket opened
    // until connect().
    registry.add("bacnet-ip", checkedDriver<BacnetOptions>(readBacnetSettings, [](BacnetOptions settings) -> std::unique_ptr<IDriver> {
                     return std::make_unique<BacnetIpDriver>(std::move(settings));
                 }));
}

}  // namespace arvane::drivers
