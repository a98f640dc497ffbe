/*
 * Talks to one Modbus device over TCP or a serial line, with one transaction at a time under
 * transactionMutex_. Single reads, batch reads and writes all build a request, pass it to transact
 * and parse the reply, which lives in a shared buffer until the next transaction. Batch reads turn
 * the address list into a few block reads, keep that plan for later cycles and adapt it when the
 * device refuses a block. stopRequested_ is set without the mutex, so it can cut short a wait that
 * is holding it. A TCP failure closes the socket, and only connect opens it again.
 */
#include "drivers/modbus/ModbusDriver.h"

#include "drivers/DriverRegistry.h"
#include "drivers/modbus/ModbusSettings.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>


namespace arvane::drivers {

namespace {

// Passed to planReadBlocks as the limit for bridging unrequested addresses; a device that refuses
// such a block gets it split by splitRefusedBlock.
constexpr int kMaxGap = 8;
// The protocol's own limits for one read: 125 registers or 2000 bits are both 250 data bytes,
// which just fit a reply.
constexpr int kMaxRegistersPerRequest = 125;
constexpr int kMaxBitsPerRequest = 2000;

// The same code goes into the request and into the reply parser, so both have to take it from
// here.
std::uint8_t readFunctionCode(ModbusArea area) {
    switch (area) {
        case ModbusArea::HoldingRegister: return 0x03;
        case ModbusArea::InputRegister: return 0x04;
        case ModbusArea::Coil: return 0x01;
        case ModbusArea::DiscreteInput: return 0x02;
    }
    return 0x03;
}

const char* areaName(ModbusArea area) {
    switch (area) {
        case ModbusArea::HoldingRegister: return "HR";
        case ModbusArea::InputRegister: return "IR";
        case ModbusArea::Coil: return "C";
        case ModbusArea::DiscreteInput: return "DI";
    }
    return "?";
}

// Returns a reference to its argument, so the result is to be used at once and not kept beyond the
// string passed in.
const std::string& orMalformed(const std::string& error) {
    static const std::string kMalformed = "malformed response";
    return error.empty() ? kMalformed : error;
}

}  // namespace

// Only stores the settings; nothing is opened before connect.
ModbusDriver::ModbusDriver(ModbusEndpoint settings) : settings_(std::move(settings)) {}

ModbusDriver::~ModbusDriver() {
    disconnect();
}

bool ModbusDriver::connect() {
    // Waits for a running transaction to finish, since connecting replaces the socket or port that
    // transaction is using.
    std::lock_guard lock(transactionMutex_);
    return settings_.transport == static_cast<std::int32_t>(ModbusTransport::Rtu) ? connectRtu() : connectTcp();
}

bool ModbusDriver::connectRtu() {
    // An open port is enough only while the device answers; after a silence the code below goes on
    // to probe it.
    if (serialPort_.isOpen() && !slaveSilent_) return true;
    SerialSettings line{settings_.serialDevice, settings_.baud, settings_.parity, settings_.dataBits,
                        settings_.stopBits};
    // A port that is already open is kept and only probed, not reopened.
    if (serialPort_.isOpen() || serialPort_.open(line)) {
        serialOpen_ = true;
        // An open port says nothing about the device behind it: once it has
        // gone silent, only an answer counts as connected again.
        if (slaveSilent_ && !slaveAnswersProbe()) {
            // The port stays open here, so the next connect goes straight to the probe.
            lastErrorSlot_.set(fmt::format("unit {} does not answer on '{}'", settings_.unitId, settings_.serialDevice));
            spdlog::error("[ModbusDriver] Unit {} does not answer on '{}'", settings_.unitId, settings_.serialDevice);
            return false;
        }
        lastErrorSlot_.set({});
        spdlog::info("[ModbusDriver] Connected (RTU) on '{}'", settings_.serialDevice);
        return true;
    }
    serialOpen_ = false;
    lastErrorSlot_.set("cannot open serial device '" + settings_.serialDevice + "'");
    spdlog::error("[ModbusDriver] Failed to open serial device '{}'", settings_.serialDevice);
    return false;
}

// Any well-formed reply of the configured unit, an exception among them,
// shows the device is there.
bool ModbusDriver::slaveAnswersProbe() {
    // Asks for one holding register at offset 0. Whether that register exists does not matter,
    // because transactRtu accepts an exception reply too and clears slaveSilent_ itself. It uses
    // the shared request buffer, so the caller must hold transactionMutex_.
    buildReadRequestInto(requestPdu_, 0x03, 0, 1);
    return transactRtu(requestPdu_, settings_.timeoutMs) != nullptr;
}

bool ModbusDriver::connectTcp() {
    if (connected_) return true;
    // Releases whatever an earlier connection left behind before a new socket takes its place.
    closeSocket();
    // The stop flag is handed in so that requestStop or disconnect can end a connect attempt
    // before its time-out.
    auto result = connectTcpWithDeadline(settings_.host, settings_.port, settings_.timeoutMs, stopRequested_);
    switch (result.status) {
        case TcpConnectStatus::Connected:
            socket_ = std::move(result.socket);
            connected_ = true;
            lastErrorSlot_.set({});
            spdlog::info("[ModbusDriver] Connected (TCP) to '{}:{}'", settings_.host, settings_.port);
            return true;
        case TcpConnectStatus::ResolveFailed:
            lastErrorSlot_.set(fmt::format("cannot resolve host '{}:{}'", settings_.host, settings_.port));
            spdlog::error("[ModbusDriver] DNS/address resolution failed for '{}:{}'", settings_.host, settings_.port);
            return false;
        // A stop is no fault of the device, so the last error text is left as it was.
        case TcpConnectStatus::Stopped:
            spdlog::debug("[ModbusDriver] TCP connect aborted (stopping)");
            return false;
        case TcpConnectStatus::Failed: break;
    }
    lastErrorSlot_.set(fmt::format("TCP connect refused or timed out at '{}:{}'", settings_.host, settings_.port));
    spdlog::error("[ModbusDriver] TCP connect failed to '{}:{}'", settings_.host, settings_.port);
    return false;
}

// The order matters: raising the flag first makes a running transaction give up its wait and
// release the mutex, which this call then takes. The flag is lowered only under the mutex, so that
// a later connect is not aborted by it. slaveSilent_ is kept, so a serial device that had gone
// silent must answer a probe on the next connect.
void ModbusDriver::disconnect() {
    stopRequested_ = true;
    std::lock_guard lock(transactionMutex_);
    stopRequested_ = false;
    if (settings_.transport == static_cast<std::int32_t>(ModbusTransport::Rtu)) {
        serialPort_.close();
        serialOpen_ = false;
    } else {
        closeSocket();
    }
}

// Takes no lock, so it returns at once even in the middle of a transaction. The flag stays up
// until disconnect lowers it; until then waits end early and batches skip their blocks.
void ModbusDriver::requestStop() {
    stopRequested_ = true;
}

bool ModbusDriver::isConnected() const {
    // Reads flags only and never waits for a transaction. For a serial line an open port is not
    // enough; the device must not have gone silent either.
    return settings_.transport == static_cast<std::int32_t>(ModbusTransport::Rtu) ? serialOpen_ && !slaveSilent_
                                                                                : connected_.load();
}

// The four names are the keys under which addModbusDriver registers the driver.
std::string ModbusDriver::driverName() const {
    const bool rtu = settings_.transport == static_cast<std::int32_t>(ModbusTransport::Rtu);
    if (settings_.clickAddressing == static_cast<std::int32_t>(ModbusDialect::Click)) return rtu ? "click-rtu" : "click";
    return rtu ? "modbus-rtu" : "modbus-tcp";
}

std::string ModbusDriver::lastError() const {
    return lastErrorSlot_.text();
}

void ModbusDriver::closeSocket() {
    socket_.reset();
    connected_ = false;
}

bool ModbusDriver::sendFrame(const ModbusBytes& frame) { return sendWholeFrame(socket_.get(), frame, "ModbusDriver"); }

// The whole reply shares the transaction's one deadline, however it is cut
// into pieces: a peer that trickles bytes cannot stretch a transaction. Bytes
// already there are taken without a wait; a wait is watched in short slices
// so that a stop request does not sit out a silent device.
bool ModbusDriver::receiveExactly(std::size_t count, Deadline deadline, ModbusBytes& into) {
    using namespace std::chrono;
    // count is the total size wanted, not the number of bytes to add, so receiveFrame can extend a
    // header it already holds.
    while (into.size() < count) {
        const std::size_t have = into.size();
        // Grown to make room for recv, then cut back to what really arrived, so the size always
        // equals the bytes received.
        into.resize(count);
        const ssize_t n = ::recv(socket_.get(), into.data() + have, count - have, MSG_DONTWAIT);
        if (n > 0) {
            into.resize(have + static_cast<std::size_t>(n));
            continue;
        }
        into.resize(have);
        // Zero means the peer closed the connection. Would-block and an interrupted call are no
        // errors; they lead to the wait below.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            spdlog::error("[ModbusDriver] TCP recv failed: {}", n == 0 ? "connection closed by peer" : std::strerror(errno));
            return false;
        }
        bool readable = false;
        for (;;) {
            // Clamped to zero, so a deadline that has already passed still gets one poll without
            // waiting.
            const auto left = std::max<long long>(duration_cast<milliseconds>(deadline - steady_clock::now()).count(), 0);
            readable = waitReadable(socket_.get(), static_cast<int>(std::min<long long>(left, 50)));
            // A remainder of 50 ms or less was covered by this one slice, so nothing is left to
            // wait for. With 120 ms left the slices are about 50, 50 and 20 ms.
            if (readable || stopRequested_ || left <= 50) break;
        }
        // A stop request ends up here as well and is logged with the same text as a time-out.
        if (!readable) {
            spdlog::error("[ModbusDriver] TCP recv timed out or poll failed");
            return false;
        }
    }
    return true;
}

bool ModbusDriver::receiveFrame(Deadline deadline, ModbusBytes& frame) {
    frame.clear();
    // The seven header bytes are transaction id, protocol id and length with two bytes each, then
    // the unit id.
    if (!receiveExactly(7, deadline, frame)) return false;
    const std::uint16_t length = static_cast<std::uint16_t>((frame[4] << 8) | frame[5]);
    // The length counts the unit id and the PDU, so 2 is a unit id with a bare function code and
    // 254 the largest PDU of 253 bytes plus the unit id. The stream has no other frame marks, so
    // with a wrong length the start of the next reply could not be found.
    if (length < 2 || length > 254) {
        spdlog::error("[ModbusDriver] MBAP header declares length {} (valid {}..{}); dropping connection", length, 2,
                      254);
        return false;
    }
    // The length starts counting after the first six bytes. The reply to a one-register read
    // declares 5 and is 6 + 5 = 11 bytes long, seven of them already here.
    return receiveExactly(6u + length, deadline, frame);
}

// Sends one request and waits for its reply. Null stands for any failure of the exchange itself;
// an exception reply of the device is returned like any other. The pointer leads to replyPdu_,
// which the next transaction overwrites, so the caller must hold transactionMutex_ until it has
// parsed the reply.
const ModbusBytes* ModbusDriver::transact(const ModbusBytes& requestPdu, int timeoutMs) {
    return settings_.transport == static_cast<std::int32_t>(ModbusTransport::Rtu) ? transactRtu(requestPdu, timeoutMs)
                                                                                : transactTcp(requestPdu, timeoutMs);
}

const ModbusBytes* ModbusDriver::transactTcp(const ModbusBytes& requestPdu, int timeoutMs) {
    if (!connected_) {
        spdlog::error("[ModbusDriver] transact() called while disconnected (TCP)");
        return nullptr;
    }
    // Sending counts against the deadline too; a negative time-out is taken as zero.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    const std::uint16_t id = nextTransactionId_++;
    buildMbapFrameInto(requestFrame_, id, settings_.unitId, requestPdu);
    if (!sendFrame(requestFrame_)) {
        closeSocket();
        return nullptr;
    }
    if (!receiveFrame(deadline, replyBuffer_)) {
        // After a time-out the reply may still arrive and would then be read as the answer to the
        // next request. Closing the socket discards it; the price is a new connect.
        closeSocket();
        return nullptr;
    }
    if (const auto error = mbapTransactionError(replyBuffer_, id); !error.empty()) {
        spdlog::error("[ModbusDriver] MBAP response rejected: {}", error);
        // A reply that does not belong to this request shows that the stream is out of step, so
        // the connection is given up as well.
        closeSocket();
        return nullptr;
    }
    // Drops the seven header bytes. The length check in receiveFrame guarantees at least the
    // function code behind them.
    replyPdu_.assign(replyBuffer_.begin() + 7, replyBuffer_.end());
    return &replyPdu_;
}

const ModbusBytes* ModbusDriver::transactRtu(const ModbusBytes& requestPdu, int timeoutMs) {
    using namespace std::chrono;
    if (!serialPort_.isOpen()) {
        spdlog::error("[ModbusDriver] transact() called while disconnected (RTU)");
        return nullptr;
    }
    // Bytes left over from a reply that came too late would otherwise be taken
    // as the start of this request's reply.
    serialPort_.discardInput();
    const auto request = buildRtuFrame(settings_.unitId, requestPdu);
    if (!serialPort_.write(std::string(request.begin(), request.end()))) {
        // A port that cannot be written to is closed, so that isConnected turns false and the next
        // connect opens it afresh.
        serialPort_.close();
        serialOpen_ = false;
        return nullptr;
    }

    // A reply may arrive in pieces; read until it is complete by its own
    // length, the deadline passes or a stop is requested.
    ModbusBytes reply;
    // Unlike on TCP, the time for the write is not counted; the full time-out is left for the
    // reply.
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        // Zero means that the bytes so far do not yet tell how long the reply will be.
        const std::size_t expected = expectedRtuReplyLength(reply);
        if (expected != 0 && reply.size() >= expected) break;
        if (stopRequested_) break;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) break;
        // 256 bytes is the largest RTU frame, so a longer stream of bytes is noise and ends the
        // loop.
        const std::size_t room = reply.size() < 256 ? 256 - reply.size() : 0;
        if (room == 0) break;
        // Short slices, so that a stop request is noticed within about 50 ms.
        const auto chunk = serialPort_.read(room, static_cast<int>(std::min<long long>(left, 50)));
        reply.insert(reply.end(), chunk.begin(), chunk.end());
    }
    // Only complete silence counts as a time-out. A partial reply goes on to parseRtuFrame, whose
    // verdict leaves the port open and slaveSilent_ unchanged.
    if (reply.empty()) {
        spdlog::error("[ModbusDriver] RTU response timed out");
        rtuTimedOut_ = true;
        // A wait cut short by a stop says nothing about the device. Otherwise exchange sets the
        // flag and returns its old state, so the warning appears once per silence and not with
        // every request.
        if (!stopRequested_ && !slaveSilent_.exchange(true))
            spdlog::warn("[ModbusDriver] Unit {} on '{}' stopped answering", settings_.unitId, settings_.serialDevice);
        return nullptr;
    }
    auto frame = parseRtuFrame(reply);
    if (!frame.ok) {
        spdlog::error("[ModbusDriver] RTU response rejected: {}", frame.error);
        return nullptr;
    }
    if (frame.unitId != settings_.unitId) {
        spdlog::error("[ModbusDriver] RTU response unit id {} does not match configured unit id {}", frame.unitId,
                      settings_.unitId);
        return nullptr;
    }
    // Any frame of the right unit proves that the device is there, an exception included.
    slaveSilent_ = false;
    replyPdu_.swap(frame.pdu);
    return &replyPdu_;
}

std::optional<ModbusAddress> ModbusDriver::parseInDialect(std::string_view text) const {
    return parseAddressForDialect(static_cast<ModbusDialect>(settings_.clickAddressing), text);
}

std::optional<core::TagValue> ModbusDriver::readTagInternal(const std::string& address, int timeoutMs) {
    // A text already reported as malformed is dropped without another parse or log line.
    if (addressFaults_.known(address)) return std::nullopt;
    const auto parsed = parseInDialect(address);
    if (!parsed) {
        if (addressFaults_.firstReport(address))
            spdlog::error("[ModbusDriver] readTag() rejected malformed address '{}'", address);
        return std::nullopt;
    }
    std::lock_guard lock(transactionMutex_);
    const std::uint8_t code = readFunctionCode(parsed->area);
    const auto width = static_cast<std::uint16_t>(addressWidth(*parsed));
    buildReadRequestInto(requestPdu_, code, parsed->offset, width);
    const auto* reply = transact(requestPdu_, timeoutMs);
    if (!reply) {
        spdlog::error("[ModbusDriver] readTag('{}') failed — transaction I/O error", address);
        return std::nullopt;
    }
    if (isBitArea(parsed->area)) {
        const auto result = parseBitResponse(code, *reply, 1);
        // One bit was asked for, so only the first matters; the padding bits of the reply byte are
        // left out.
        if (result.ok) return core::TagValue{static_cast<bool>(result.bits[0])};
        spdlog::error("[ModbusDriver] readTag('{}') failed — {}", address, orMalformed(result.error));
        return std::nullopt;
    }
    const auto result = parseRegisterResponse(code, *reply, width);
    if (result.ok) return decodeRegisters(parsed->type, settings_.wordOrder, settings_.byteOrder, result.registers);
    spdlog::error("[ModbusDriver] readTag('{}') failed — {}", address, orMalformed(result.error));
    return std::nullopt;
}

// Returns the read plan for this exact list, order included, building it only when it is not among
// the few kept. The most recently used plan stands first. The reference holds only until the next
// planFor call or until plans_ is cleared.
const ModbusDriver::ReadPlan& ModbusDriver::planFor(const std::vector<std::string>& addresses) {
    constexpr std::size_t kPlansKept = 4;
    const auto known = std::find_if(plans_.begin(), plans_.end(), [&](const ReadPlan& p) { return p.addresses == addresses; });
    if (known != plans_.end()) {
        // Moves the plan found to the front and shifts the ones before it back by one, so the last
        // entry stays the least recently used.
        std::rotate(plans_.begin(), known, known + 1);
        // A kept plan tells its malformed addresses again only once they are news again.
        if (plans_.front().hasMalformed)
            for (std::size_t i = 0; i < addresses.size(); ++i)
                if (plans_.front().reads[i].block < 0 && !addressFaults_.known(addresses[i]) &&
                    !parseInDialect(addresses[i]) && addressFaults_.firstReport(addresses[i]))
                    spdlog::error("[ModbusDriver] readTags() rejected malformed address '{}'", addresses[i]);
        return plans_.front();
    }

    ReadPlan plan;
    plan.addresses = addresses;
    plan.reads.resize(addresses.size());
    // Runs parallel to addresses, while items holds only the texts that parsed; the second loop
    // needs the original positions.
    std::vector<std::optional<ModbusAddress>> parsed(addresses.size());
    std::vector<ReadItem> items;
    items.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // A text that did not parse never will: it is reported once, not with
        // every plan that holds it.
        if (!addressFaults_.known(addresses[i])) parsed[i] = parseInDialect(addresses[i]);
        if (!parsed[i]) {
            if (addressFaults_.firstReport(addresses[i]))
                spdlog::error("[ModbusDriver] readTags() rejected malformed address '{}'", addresses[i]);
            plan.hasMalformed = true;
            continue;
        }
        items.push_back({parsed[i]->area, parsed[i]->offset, parsed[i]->type});
    }
    if (!items.empty())
        plan.blocks =
            planReadBlocks(std::move(items), kMaxGap, kMaxRegistersPerRequest, kMaxBitsPerRequest, unbridgeable_);

    // Blocks come grouped by area and, inside an area, by rising start: the
    // block that holds an address is the last one of its area starting at or
    // before it.
    const auto& blocks = plan.blocks;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!parsed[i]) continue;
        const auto& address = *parsed[i];
        const int width = addressWidth(address);
        // Finds the first block that starts after the address; the one before it is the candidate.
        // The comparison has to follow the order in which planReadBlocks returns the blocks, or
        // the binary search would miss.
        const auto after = std::upper_bound(blocks.begin(), blocks.end(), address, [](const ModbusAddress& a, const ReadBlock& b) {
            return a.area != b.area ? static_cast<int>(a.area) < static_cast<int>(b.area) : a.offset < b.start;
        });
        if (after == blocks.begin()) continue;
        const auto b = std::prev(after);
        // The whole value has to lie inside the block. With start 100 and count 10, a float32 at
        // 104 ends at 106 and passes, one at 109 would end at 111 and does not.
        if (b->area != address.area || address.offset + width > b->start + b->count) continue;
        auto& read = plan.reads[i];
        read.block = static_cast<std::int32_t>(b - blocks.begin());
        // Position relative to the block, later added to the place where the block's data begins:
        // offset 104 in a block from 100 gives 4.
        read.at = static_cast<std::uint16_t>(address.offset - b->start);
        read.width = static_cast<std::uint16_t>(width);
        read.type = address.type;
    }

    if (plans_.size() >= kPlansKept) plans_.pop_back();
    plans_.insert(plans_.begin(), std::move(plan));
    return plans_.front();
}

void ModbusDriver::readBatch(const std::vector<std::string>& addresses, int timeoutMs,
                             std::vector<TimestampedReading>& readings) {
    std::lock_guard lock(transactionMutex_);
    // A block the device refused for the unmapped addresses it bridged is
    // read again at once as its requested runs.
    if (readBatchLocked(addresses, timeoutMs, readings)) readBatchLocked(addresses, timeoutMs, readings);
}

// Records which unrequested spans of a refused block the next plan must not bridge, and tells
// whether there were any. Without such a span a requested address itself is illegal, and reading
// again would bring the same refusal. The plans are left standing, because the caller is still
// walking through this one.
bool ModbusDriver::splitRefusedBlock(const ReadPlan& plan, std::size_t blockIndex) {
    const auto& block = plan.blocks[blockIndex];
    std::vector<ReadItem> items;
    for (const auto& read : plan.reads)
        if (read.block == static_cast<std::int32_t>(blockIndex))
            items.push_back({block.area, static_cast<std::uint16_t>(block.start + read.at), read.type});
    const auto gaps = uncoveredSpans(block, items);
    if (gaps.empty()) return false;
    spdlog::warn("[ModbusDriver] The device refused the block ({} start={} count={}) as an illegal data address; "
                 "reading around its {} unrequested span(s) from now on.",
                 areaName(block.area), block.start, block.count, gaps.size());
    unbridgeable_.insert(unbridgeable_.end(), gaps.begin(), gaps.end());
    return true;
}

// Reads one batch and returns true when the plan has changed and a second pass is worthwhile. It
// first fetches all blocks into shared buffers and then hands each address its share. The caller
// must hold transactionMutex_. The result has one reading per address, in the order given.
bool ModbusDriver::readBatchLocked(const std::vector<std::string>& addresses, int timeoutMs,
                                   std::vector<TimestampedReading>& readings) {
    constexpr std::uint8_t kIllegalDataAddress = 0x02;
    // Every reading starts out bad, so a malformed address or a block that was skipped or refused
    // needs no further handling.
    readings.assign(addresses.size(), TimestampedReading::bad());
    const auto& plan = planFor(addresses);
    const auto& blocks = plan.blocks;
    if (blocks.empty()) return false;
    bool split = false;

    blockRegisters_.clear();
    blockOutcomes_.resize(blocks.size());
    for (auto& outcome : blockOutcomes_) outcome.ok = false;
    // Cleared for each batch, so a time-out in an earlier one does not end this one before it
    // starts.
    rtuTimedOut_ = false;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // A stop request or a serial line that stopped answering ends the batch
        // here: waiting out every remaining block's time-out helps nobody.
        if (stopRequested_ || rtuTimedOut_) {
            spdlog::error("[ModbusDriver] readTags() skipped {} remaining block(s) — {}", blocks.size() - b,
                          stopRequested_ ? "stop requested" : "device stopped answering");
            break;
        }
        const auto& block = blocks[b];
        const std::uint8_t code = readFunctionCode(block.area);
        buildReadRequestInto(requestPdu_, code, block.start, block.count);
        const auto* reply = transact(requestPdu_, timeoutMs);
        if (!reply) {
            spdlog::error("[ModbusDriver] readTags() block ({} start={} count={}) failed — transaction I/O error",
                          areaName(block.area), block.start, block.count);
            // Going on costs little: on TCP the failed exchange closed the socket and the
            // remaining blocks fail at once, and a silent serial line ends the loop at the top.
            continue;
        }
        auto& outcome = blockOutcomes_[b];
        PduResult result;
        if (isBitArea(block.area)) {
            result = parseBitResponse(code, *reply, block.count);
            if (result.ok) outcome.bits = std::move(result.bits);
        } else {
            // An index and not a pointer, because appending later blocks may move the buffer.
            outcome.first = blockRegisters_.size();
            result = appendRegisterResponse(code, *reply, block.count, blockRegisters_);
        }
        // A block the device keeps refusing is reported when it starts to, not every cycle.
        const auto blockKey = [&block] {
            return fmt::format("{} start={} count={}", areaName(block.area), block.start, block.count);
        };
        if (!result.ok) {
            if (const auto key = blockKey(); addressFaults_.firstReport(key))
                spdlog::error("[ModbusDriver] readTags() block ({}) failed — {}", key, orMalformed(result.error));
            // Only an illegal data address can come from bridged gaps; any other failure leaves
            // the plan as it is.
            if (result.isException && result.exceptionCode == kIllegalDataAddress && splitRefusedBlock(plan, b))
                split = true;
            continue;
        }
        // The key is formatted only when some fault is on record, which spares the normal cycle
        // the work. Clearing it lets a new refusal of the same block be reported again.
        if (!addressFaults_.empty()) addressFaults_.clear(blockKey());
        outcome.ok = true;
    }

    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto& read = plan.reads[i];
        if (read.block < 0) continue;
        const auto& outcome = blockOutcomes_[static_cast<std::size_t>(read.block)];
        if (!outcome.ok) continue;
        auto& reading = readings[i];
        if (isBitArea(blocks[static_cast<std::size_t>(read.block)].area)) {
            reading.value = static_cast<bool>(outcome.bits[read.at]);
        } else {
            // All blocks have been appended by now, so the pointer into the buffer stays valid.
            reading.value = decodeRegisters(read.type, settings_.wordOrder, settings_.byteOrder,
                                            blockRegisters_.data() + outcome.first + read.at, read.width);
        }
        // Takes away the bad mark the reading started with.
        reading.quality.reset();
    }
    // Kept until here because plan and blocks refer into plans_. All plans go, since the new gaps
    // may affect other address lists as well.
    if (split) plans_.clear();
    return split;
}

core::TagValue ModbusDriver::readTag(const std::string& address, int timeoutMs) {
    auto value = readTagInternal(address, timeoutMs);
    // A failed read gives an empty value without a reason; readTagTimestamped carries the quality
    // along.
    return value ? std::move(*value) : core::TagValue{};
}

TimestampedReading ModbusDriver::readTagTimestamped(const std::string& address, int timeoutMs) {
    auto value = readTagInternal(address, timeoutMs);
    return value ? TimestampedReading::good(std::move(*value)) : TimestampedReading::bad();
}

std::vector<core::TagValue> ModbusDriver::readTags(const std::vector<std::string>& addresses, int timeoutMs) {
    std::vector<TimestampedReading> readings;
    readBatch(addresses, timeoutMs, readings);
    std::vector<core::TagValue> values;
    values.reserve(readings.size());
    // Only the quality is dropped; length and order still match the addresses.
    for (auto& r : readings) values.push_back(std::move(r.value));
    return values;
}

std::vector<TimestampedReading> ModbusDriver::readTagsTimestamped(const std::vector<std::string>& addresses,
                                                                  int timeoutMs) {
    std::vector<TimestampedReading> readings;
    readBatch(addresses, timeoutMs, readings);
    return readings;
}

namespace {

// The coil state a value asks for, or nothing for a value that is no switch state.
std::optional<bool> coilState(const core::TagValue& value) {
    // Any number other than zero means on, so -1 and 0.5 switch a coil on. NaN and infinity name
    // no state.
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    if (const auto* i = std::get_if<std::int32_t>(&value)) return *i != 0;
    if (const auto* l = std::get_if<std::int64_t>(&value)) return *l != 0;
    if (const auto* f = std::get_if<float>(&value)) return std::isfinite(*f) ? std::optional<bool>(*f != 0.0f) : std::nullopt;
    if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d) ? std::optional<bool>(*d != 0.0) : std::nullopt;
    return std::nullopt;
}

}  // namespace

std::string ModbusDriver::endpoint() const {
    // The line parameters are not part of this text, so it names the serial device but not its
    // baud rate or parity.
    if (settings_.transport == static_cast<std::int32_t>(ModbusTransport::Rtu))
        return "modbus-rtu://" + settings_.serialDevice;
    return "modbus-tcp://" + hostPortText(settings_.host, settings_.port);
}

// Judges a write from address and value alone, without the device and without the mutex. An empty
// refusal means the write may go ahead. writeTag runs the same check first, so asking here gives
// the same answer.
WriteRefusal ModbusDriver::writeRefusal(const std::string& address, const core::TagValue& value) const {
    const auto parsed = parseInDialect(address);
    if (!parsed) return {core::DeviceRefusal::BadAddress, "'" + address + "' is not a Modbus address"};
    if (parsed->area == ModbusArea::InputRegister || parsed->area == ModbusArea::DiscreteInput)
        return {core::DeviceRefusal::ReadOnly,
                "'" + address + "' is " +
                    (parsed->area == ModbusArea::InputRegister ? "an input register" : "a discrete input") +
                    ", which is read-only"};
    if (parsed->area == ModbusArea::Coil) {
        if (!coilState(value))
            return {core::DeviceRefusal::OutOfRange, "a coil takes a boolean or a finite number"};
        return {};
    }
    // A trial run of the encoding; the registers are thrown away and only success counts.
    std::vector<std::uint16_t> registers;
    if (!encodeRegisters(parsed->type, settings_.wordOrder, settings_.byteOrder, value, registers))
        return {core::DeviceRefusal::OutOfRange, "the value does not fit the type of '" + address + "'"};
    return {};
}

bool ModbusDriver::writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) {
    if (const auto refusal = writeRefusal(address, value)) {
        // Parsed again only to choose the fitting log message.
        const auto area = parseInDialect(address);
        if (!area)
            spdlog::error("[ModbusDriver] writeTag() rejected malformed address '{}'", address);
        else if (refusal.kind == core::DeviceRefusal::ReadOnly)
            spdlog::error("[ModbusDriver] writeTag('{}') rejected — {} is read-only", address,
                          area->area == ModbusArea::InputRegister ? "input register (IR)" : "discrete input (DI)");
        else if (area->area == ModbusArea::Coil)
            spdlog::error("[ModbusDriver] writeTag('{}') rejected — coil requires a boolean or finite number", address);
        else
            spdlog::error("[ModbusDriver] writeTag('{}') rejected — value not representable for this type", address);
        return false;
    }
    // Cannot fail here, as writeRefusal has already accepted the address. The mutex is taken only
    // now, so a refused write never waits for a running transaction.
    const auto parsed = parseInDialect(address);
    std::lock_guard lock(transactionMutex_);
    ModbusBytes request;
    // Each kind of write request has its own echo, so the parser is chosen together with the
    // request.
    PduResult (*checkEcho)(const ModbusBytes&) = nullptr;
    if (parsed->area == ModbusArea::Coil) {
        const bool on = coilState(value).value_or(false);
        request = buildWriteSingleCoilRequest(parsed->offset, on);
        checkEcho = &parseWriteSingleCoilEcho;
    } else {
        std::vector<std::uint16_t> registers;
        encodeRegisters(parsed->type, settings_.wordOrder, settings_.byteOrder, value, registers);
        // A value of one register uses the single write; a wider one sends all its registers in
        // one request, so no other transaction of this driver comes between its halves.
        if (registers.size() == 1) {
            request = buildWriteSingleRegisterRequest(parsed->offset, registers[0]);
            checkEcho = &parseWriteSingleRegisterEcho;
        } else {
            request = buildWriteMultipleRegistersRequest(parsed->offset, registers);
            checkEcho = &parseWriteMultipleRegistersEcho;
        }
    }
    const auto* reply = transact(request, timeoutMs);
    if (!reply) {
        spdlog::error("[ModbusDriver] writeTag('{}') failed — transaction I/O error", address);
        return false;
    }
    // An exception reply or a malformed one ends as a failed write. Success rests on the echo; the
    // value is not read back.
    const auto echo = checkEcho(*reply);
    if (!echo.ok) {
        spdlog::error("[ModbusDriver] writeTag('{}') failed — {}", address, orMalformed(echo.error));
        return false;
    }
    return true;
}

// Registers one factory under all four keys. It is given only the settings, so transport and
// dialect have to be in there already.
void addModbusDriver(DriverRegistry& registry) {
    const auto modbus = checkedDriver<ModbusEndpoint>(readModbusSettings, [](ModbusEndpoint settings) -> std::unique_ptr<IDriver> {
        return std::make_unique<ModbusDriver>(std::move(settings));
    });
    for (const char* key : {"modbus-tcp", "modbus-rtu", "click", "click-rtu"}) registry.add(key, modbus);
}

}  // namespace arvane::drivers
