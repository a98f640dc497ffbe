/*
 * Holds the socket and stop handling that blocking drivers share, and turns four read calls into
 * one. openTcpSocket() opens socket_ under a deadline that a raised stopRequested_ can cut short,
 * and closeSocket() drops the socket together with connected_. In RowReadingSocketDriver the reads
 * funnel into readRows(): the timestamped ones pass its rows on, the plain ones reduce rows to
 * values.
 */
#include "drivers/SocketDriver.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace arvane::drivers {

void SocketDriver::disconnect() {
    stopRequested_ = true;
    std::lock_guard lock(transactionMutex_);
    // Lowered only under the lock, after the exchange that had to see it is over. Left raised, it
    // would reach connectTcpWithDeadline() in the next openTcpSocket() and stop that connect too.
    stopRequested_ = false;
    closeSocket();
}

void SocketDriver::requestStop() {
    // Takes no lock, so it returns at once even while an exchange holds transactionMutex_. The
    // socket stays open and the flag stays up until disconnect() lowers it.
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

bool SocketDriver::openTcpSocket(const std::string& host, std::uint16_t port, int timeoutMs,
                                 std::string_view logName) {
    auto tcp = connectTcpWithDeadline(host, port, timeoutMs, stopRequested_);
    switch (tcp.status) {
        case TcpConnectStatus::Connected: break;
        case TcpConnectStatus::ResolveFailed:
            lastErrorSlot_.set(fmt::format("cannot resolve host '{}:{}'", host, port));
            spdlog::error("[{}] DNS/address resolution failed for '{}:{}'", logName, host, port);
            return false;
        case TcpConnectStatus::Stopped:
            spdlog::debug("[{}] TCP connect aborted (stopping)", logName);
            return false;
        case TcpConnectStatus::Failed:
            lastErrorSlot_.set(fmt::format("TCP connect refused or timed out at '{}:{}'", host, port));
            spdlog::error("[{}] TCP connect failed to '{}:{}'", logName, host, port);
            return false;
    }
    // connected_ is not set here, so isConnected() does not turn true merely because TCP is up.
    socket_ = std::move(tcp.socket);
    return true;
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
    // An empty result must be caught first, because front() on an empty vector is undefined.
    return rows.empty() ? TimestampedReading::bad() : std::move(rows.front());
}

std::vector<core::TagValue> RowReadingSocketDriver::readTags(const std::vector<std::string>& addresses,
                                                             int timeoutMs) {
    auto rows = readRows(addresses, timeoutMs);
    std::vector<core::TagValue> values;
    values.reserve(rows.size());
    // The quality is lost here: a bad row and a good row holding false both come out as false.
    for (auto& row : rows) values.push_back(row.isGood() ? std::move(row.value) : core::TagValue{false});
    return values;
}

core::TagValue RowReadingSocketDriver::readTag(const std::string& address, int timeoutMs) {
    auto values = readTags({address}, timeoutMs);
    return values.empty() ? core::TagValue{false} : std::move(values.front());
}

}  // namespace arvane::drivers
