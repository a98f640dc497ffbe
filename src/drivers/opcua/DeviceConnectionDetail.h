/*
 * Holds the records that let callbacks and queued work go on after a lock is released.
 * createMonitoredItem copies parts of a MonitoredItemEntry into a Snapshot for its value handler;
 * a value that arrives under an outdated binding waits as a HeldNotification, and a PendingWrite
 * carries a tag write to the IO thread.
 */
#pragma once

// The records DeviceConnection keeps, shared by its source files only.

#include <memory>
#include <string>

#include "core/tags/TagChangeEvent.h"
#include "drivers/opcua/DeviceConnection.h"

namespace arvane::drivers {

struct DeviceConnection::MonitoredItemEntry {
    std::string provider;
    std::string pathInProvider;
    std::string tagPath;
    UaNodeId nodeId;
    std::uint32_t monitoredItemId = 0;
    // Cleared when the subscription goes, because monitoredItemId has no meaning without it.
    bool created = false;
    NodeValueKind dataTypeKind = NodeValueKind::Unsupported;
    bool dataTypeKnown = false;
    std::uint64_t forwardSubscriptionId = 0;
    bool forwarding = false;
    // Milliseconds; 0 means no rate is known, and samplingIntervalFor then uses the publishing
    // interval.
    std::int64_t requestedSamplingMs = 0;
    std::string nodePath;
};

struct DeviceConnection::Snapshot {
    std::uint64_t itemId = 0;
    std::string provider;
    std::string pathInProvider;
    std::string tagPath;
    std::string nodePath;
};

struct DeviceConnection::HeldNotification {
    std::string tagPath;
    std::string nodePath;
    ConvertedValue converted;
    core::TimePoint timestamp = 0;
};

struct DeviceConnection::TaskState {
    std::function<void()> task;
    bool done = false;
    bool abandoned = false;
};

struct DeviceConnection::PendingWrite {
    std::string tagPath;
    std::string nodePath;
    core::TagValue value{false};
    bool readBack = false;
    std::shared_ptr<core::DeviceWriteCompletion> completion;
};

core::TimePoint wallClockNowNs();

}  // namespace arvane::drivers
