#include "drivers/SocketDriver.h"

#include <utility>

namespace arvane::drivers {

void SocketDriver::disconnect() {
    stopRequested_ = true;
    std::lock_guard lock(transactionMutex_);
    stopRequested_ = false;
    closeSocket();
}

void SocketDriver::requestStop() {
    stopRequested_ = true;
}

bool SocketDriver::isConnected() const {
    return connected_.load();
}

std::string SocketDriver::lastError() const {
    return lastErrorSlot_.text();
}

bool SocketDriver::failConnect(std::string lastError) {
    lastErrorSlot_.set(std::move(lastError));
    closeSocket();
    return false;
}

void SocketDriver::closeSocket() {
    socket_.reset();
    connected_ = false;
}

std::vector<TimestampedReading> RowReadingSocketDriver::readTagsTimestamped(const std::vector<std::string>& addresses,
                                                                            int timeoutMs) {
    return readRows(addresses, timeoutMs);
}

TimestampedReading RowReadingSocketDriver::readTagTimestamped(const std::string& address, int timeoutMs) {
    auto rows = readRows({address}, timeoutMs);
    return rows.empty() ? TimestampedReading::bad() : std::move(rows.front());
}

std::vector<core::TagValue> RowReadingSocketDriver::readTags(const std::vector<std::string>& addresses,
                                                             int timeoutMs) {
    auto rows = readRows(addresses, timeoutMs);
    std::vector<core::TagValue> values;
    values.reserve(rows.size());
    for (auto& row : rows) values.push_back(row.isGood() ? std::move(row.value) : core::TagValue{false});
    return values;
}

core::TagValue RowReadingSocketDriver::readTag(const std::string& address, int timeoutMs) {
    auto values = readTags({address}, timeoutMs);
    return values.empty() ? core::TagValue{false} : std::move(values.front());
}

}  // namespace arvane::drivers
