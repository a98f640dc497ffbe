#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/tags/ChangeOrigin.h"
#include "core/tags/TagSample.h"

namespace arvane::core {

// One change of a tag, handed to subscribers by constant reference. `fullPath`
// is canonical ("[PROVIDER]path", provider upper-cased) and `provider` is the
// upper-cased provider name. For one tag, subscribers see events in the order
// the changes were stored.
struct TagChangeEvent {
    std::string fullPath;
    std::string path;
    std::string provider;
    TagValue value{false};
    TagQuality quality = TagQuality::Bad;
    TimePoint timestamp = 0;
    std::string historyConnection;  // empty: not historized
    bool qualityOnly = false;       // a quality change; the value is the stored one
    bool commanded = false;         // a command write; the value was not stored
    ChangeOrigin origin = ChangeOrigin::Unknown;
    // Set when the writer wants to hear how the device write ends. A device
    // connection that takes the write locks it and reports once; subscribers
    // that keep copies of events do not hold the writer's answer back.
    std::weak_ptr<DeviceWriteCompletion> deviceWrite;
};

// A change of a tag's history routing.
struct HistoryRoutingChange {
    std::string fullPath;
    std::string historyConnection;  // effective connection; empty: not historized
    std::int64_t maxIntervalSec = 0;
    bool routeOpened = false;
    std::optional<TagSample> current;
};

}  // namespace arvane::core
