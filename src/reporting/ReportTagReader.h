#pragma once
// What one render may read of the tags. A report reads tags as the one it
// runs for (the caller of an on-demand render, the gateway for a scheduled
// run), so it shows no more than that reader's other doors show; who may see
// which tag is decided by the tag services above this layer, and the
// gateway hands each run a reader that asks them.

#include <optional>
#include <string>

#include "core/tags/TagSample.h"

namespace arvane::reporting {

class IReportTagReader {
public:
    virtual ~IReportTagReader() = default;
    // The tag's current sample; none when the reader may not read the tag
    // or there is no such tag: the render leaves it out.
    virtual std::optional<core::TagSample> read(const std::string& path) const = 0;
    // Whether the reader may see the tag's recorded history.
    virtual bool mayReadHistory(const std::string& path) const = 0;
};

}  // namespace arvane::reporting
