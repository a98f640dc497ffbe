#include "drivers/s7/S7Driver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "drivers/DriverRegistry.h"

namespace arvane::drivers {

std::vector<S7ReadBatch> planReadBatches(std::size_t count, std::uint32_t pduSize) {
    std::size_t per = 20;
    if (pduSize <= 23) per = 1;
    else if (pduSize <= 251) per = (pduSize - 12) / 12;
    std::vector<S7ReadBatch> batches;
    for (std::size_t first = 0; first < count; first += per) batches.push_back({first, std::min(per, count - first)});
    return batches;
}

S7Driver::S7Driver(S7Options settings) : settings_(std::move(settings)) {}

S7Driver::~S7Driver() {
    disconnect();
}

std::int32_t S7Driver::effectiveSlot() const {
    if (settings_.slot >= 0) return settings_.slot;
    return settings_.family == 2 || settings_.family == 3 ? 2 : 1;
}

bool S7Driver::connect() {
    std::lock_guard lock(transactionMutex_);
    if (connected_) return true;
    closeSocket();
    const auto& host = settings_.host;
    const auto port = settings_.port;
    if (!openTcpSocket(host, port, settings_.timeoutMs, "S7Driver")) return false;
    connected_ = true;

    const auto slot = effectiveSlot();
    if (!sendFrame(S7Protocol::buildCotpConnectionRequest(settings_.rack, slot)))
        return failConnect(fmt::format("TCP send failed during COTP connection request to '{}:{}'", host, port));
    const auto confirmFrame = receiveFrame(settings_.timeoutMs);
    if (!confirmFrame) {
        spdlog::error("[S7Driver] No COTP Connection Confirm from '{}:{}'", host, port);
        return failConnect(fmt::format("no response to COTP connection request (rack={}, slot={})", settings_.rack, slot));
    }
    const auto confirm = S7Protocol::parseCotpConnectionConfirm(*confirmFrame);
    if (!confirm.ok) {
        spdlog::error("[S7Driver] COTP connection rejected: {}", confirm.error);
        return failConnect(
            fmt::format("COTP connection rejected (rack={}, slot={}): {}", settings_.rack, slot, confirm.error));
    }

    if (!sendFrame(S7Protocol::wrapCotpData(S7Protocol::buildSetupCommunication(nextPduReference(), settings_.pduSize))))
        return failConnect("TCP send failed during Setup Communication");
    const auto setupFrame = receiveFrame(settings_.timeoutMs);
    if (!setupFrame) {
        spdlog::error("[S7Driver] No Setup Communication response from '{}:{}'", host, port);
        return failConnect("no response to Setup Communication");
    }
    std::string unwrapError;
    const auto setupPdu = S7Protocol::unwrapCotpData(*setupFrame, unwrapError);
    if (!setupPdu) return failConnect("malformed Setup Communication response: " + unwrapError);
    const auto setup = S7Protocol::parseSetupCommunicationResponse(*setupPdu);
    if (!setup.ok) {
        spdlog::error("[S7Driver] Setup Communication failed: {}", setup.error);
        return failConnect("Setup Communication failed: " + setup.error);
    }
    negotiatedPduSize_ = setup.pduSize;
    lastErrorSlot_.set({});
    spdlog::info("[S7Driver] Connected to '{}:{}' (rack={}, slot={}, negotiated PDU size {})", host, port,
                 settings_.rack, slot, setup.pduSize);
    return true;
}

std::string S7Driver::driverName() const {
    return "siemens-s7";
}

bool S7Driver::sendFrame(const S7Bytes& frame) { return sendWholeFrame(socket_.get(), frame, "S7Driver"); }

bool S7Driver::receiveExactly(std::size_t count, std::chrono::steady_clock::time_point deadline, S7Bytes& into) {
    return receiveWithDeadline(socket_.get(), count, deadline, into, "[S7Driver] TCP");
}

std::optional<S7Bytes> S7Driver::receiveFrame(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    S7Bytes frame;
    if (!receiveExactly(4, deadline, frame)) return std::nullopt;
    const std::size_t length = (static_cast<std::size_t>(frame[2]) << 8) | frame[3];
    if (length > 4 && !receiveExactly(length, deadline, frame)) return std::nullopt;
    return frame;
}

std::optional<S7Bytes> S7Driver::transact(const S7Bytes& pdu, int timeoutMs) {
    if (!connected_) {
        spdlog::error("[S7Driver] transact() called while disconnected");
        return std::nullopt;
    }
    if (!sendFrame(S7Protocol::wrapCotpData(pdu))) {
        closeSocket();
        return std::nullopt;
    }
    const auto frame = receiveFrame(timeoutMs);
    if (!frame) {
        closeSocket();
        return std::nullopt;
    }
    std::string error;
    auto reply = S7Protocol::unwrapCotpData(*frame, error);
    if (!reply) {
        spdlog::error("[S7Driver] COTP unwrap failed: {}", error);
        closeSocket();
    }
    return reply;
}

std::uint16_t S7Driver::nextPduReference() {
    const std::uint16_t reference = nextPduReference_;
    nextPduReference_ = reference == 65535 ? 1 : static_cast<std::uint16_t>(reference + 1);
    return reference;
}

namespace {

S7ReadItem itemFor(const S7Address& address) {
    S7ReadItem item;
    item.area = address.areaKind();
    item.dbNumber = address.dbNumber;
    item.byteOffset = address.byteOffset;
    item.bit = address.bit;
    item.isBit = address.dataType() == S7DataType::Bit;
    item.byteCount = s7TypeSize(address.dataType());
    return item;
}

}  // namespace

std::vector<TimestampedReading> S7Driver::readRows(const std::vector<std::string>& addresses, int timeoutMs) {
    std::vector<TimestampedReading> rows(addresses.size(), TimestampedReading::bad());
    struct Planned {
        std::size_t row;
        S7Address address;
    };
    std::vector<Planned> planned;
    planned.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // A text that did not parse never will: it is reported once, not every cycle.
        if (addressFaults_.known(addresses[i])) continue;
        if (auto parsed = S7Address::parse(addresses[i])) planned.push_back({i, *parsed});
        else if (addressFaults_.firstReport(addresses[i]))
            spdlog::error("[S7Driver] readTags() rejected malformed address '{}'", addresses[i]);
    }
    if (planned.empty()) return rows;

    std::lock_guard lock(transactionMutex_);
    if (!connected_) {
        spdlog::error("[S7Driver] readTags() called while disconnected");
        return rows;
    }
    const std::uint32_t pduSize = negotiatedPduSize_ != 0 ? negotiatedPduSize_.load() : settings_.pduSize;
    std::vector<S7ReadItem> items;
    for (const auto& batch : planReadBatches(planned.size(), pduSize)) {
        items.clear();
        for (std::size_t k = 0; k < batch.count; ++k) items.push_back(itemFor(planned[batch.first + k].address));
        const auto reply = transact(S7Protocol::buildReadVarRequest(nextPduReference(), items), timeoutMs);
        if (!reply) {
            spdlog::error("[S7Driver] readTags() batch of {} item(s) failed — transaction I/O error", batch.count);
            continue;
        }
        const auto response = S7Protocol::parseReadVarResponse(*reply, items.size());
        if (!response.ok) {
            spdlog::error("[S7Driver] readTags() batch failed — {}", response.error);
            continue;
        }
        for (std::size_t k = 0; k < batch.count; ++k) {
            const auto& plan = planned[batch.first + k];
            const auto& result = response.items[k];
            if (result.ok) {
                rows[plan.row] = TimestampedReading::good(S7Protocol::decodeS7Value(plan.address.dataType(), result.data));
                addressFaults_.clear("read " + addresses[plan.row]);
            } else if (addressFaults_.firstReport("read " + addresses[plan.row])) {
                spdlog::error("[S7Driver] readTags() item '{}' failed — {}", addresses[plan.row],
                              S7Protocol::s7ReturnCodeText(result.returnCode));
            }
        }
    }
    return rows;
}

std::string S7Driver::endpoint() const {
    return hostPortText(settings_.host, settings_.port);
}

WriteRefusal S7Driver::writeRefusal(const std::string& address, const core::TagValue& value) const {
    const auto parsed = S7Address::parse(address);
    // The reasons are the driver's own log texts for the same refusals.
    if (!parsed) return {core::DeviceRefusal::BadAddress, "malformed address '" + address + "'"};
    S7Bytes data;
    if (!S7Protocol::encodeS7Value(parsed->dataType(), value, data))
        return {core::DeviceRefusal::OutOfRange, "value not representable for this type"};
    return {};
}

bool S7Driver::writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) {
    const auto parsed = S7Address::parse(address);
    if (!parsed) {
        spdlog::error("[S7Driver] writeTag() rejected malformed address '{}'", address);
        return false;
    }
    S7WriteItem item;
    static_cast<S7ReadItem&>(item) = itemFor(*parsed);
    if (!S7Protocol::encodeS7Value(parsed->dataType(), value, item.data)) {
        spdlog::error("[S7Driver] writeTag('{}') rejected — value not representable for this type", address);
        return false;
    }
    std::lock_guard lock(transactionMutex_);
    if (!connected_) {
        spdlog::error("[S7Driver] writeTag('{}') failed — not connected", address);
        return false;
    }
    const auto reply = transact(S7Protocol::buildWriteVarRequest(nextPduReference(), {item}), timeoutMs);
    if (!reply) {
        spdlog::error("[S7Driver] writeTag('{}') failed — transaction I/O error", address);
        return false;
    }
    const auto response = S7Protocol::parseWriteVarResponse(*reply, 1);
    if (response.ok && !response.returnCodes.empty()) {
        if (response.returnCodes.front() == 0xFF) return true;
        spdlog::error("[S7Driver] writeTag('{}') failed — {}", address,
                      S7Protocol::s7ReturnCodeText(response.returnCodes.front()));
        return false;
    }
    spdlog::error("[S7Driver] writeTag('{}') failed — {}", address,
                  response.error.empty() ? std::string("malformed response") : response.error);
    return false;
}

void addS7Driver(DriverRegistry& registry) {
    registry.add("siemens-s7", checkedDriver<S7Options>(readS7Settings, [](S7Options settings) -> std::unique_ptr<IDriver> {
                     return std::make_unique<S7Driver>(std::move(settings));
                 }));
}

}  // namespace arvane::drivers
