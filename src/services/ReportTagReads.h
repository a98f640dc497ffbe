#pragma once
// Report renders read tags through the tag service as the caller they run
// for, so a report shows exactly what that caller's other doors show.

#include <memory>

#include "reporting/ReportTagReader.h"
#include "services/Caller.h"

namespace arvane::services {

class TagService;

// A reader for one caller over the gateway's tag service; the service must
// outlive it.
std::shared_ptr<const reporting::IReportTagReader> reportTagReader(const TagService& tags, Caller caller);

}  // namespace arvane::services
