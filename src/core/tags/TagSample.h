#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/Clock.h"
#include "core/base/TagValue.h"

namespace arvane::core {

// A tag's value, quality and timestamp, read and written together. A default
// sample is false, Bad, now.
struct TagSample {
    TagValue value{false};
    TagQuality quality = TagQuality::Bad;
    TimePoint timestamp = wallClockNow();
};

struct TagSnapshotEntry {
    std::string path;
    TagValue value{false};
    TagQuality quality = TagQuality::Bad;
    TimePoint timestamp = 0;
};
using TagSnapshot = TagSnapshotEntry;

// A present value sets the property, an absent one removes it.
struct PropertyChange {
    std::string name;
    std::optional<TagValue> value;
};

using PropertyList = std::vector<std::pair<std::string, TagValue>>;

// A tag's sample and its properties, read together.
struct SampleWithProperties {
    TagSample sample;
    PropertyList properties;
};

// How a change came about: a stored value, a quality-only change, or a
// command that was published without being stored.
enum class ChangeKind : std::uint8_t { Plain, Quality, Command };

const char* qualityName(TagQuality quality) noexcept;

// "bool", "int", "int64", "float", "double", "string" by TagValue index.
const char* dataTypeName(const TagValue& value) noexcept;
// Accepts the names above plus "int32" for the 32-bit integer; empty otherwise.
std::optional<std::size_t> dataTypeIndex(std::string_view name) noexcept;

}  // namespace arvane::core
