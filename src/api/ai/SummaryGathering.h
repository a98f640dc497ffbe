#pragma once
// Gathers the facts of a tag-folder (or UDT instance) summary from the tag
// service, as the caller: the tags it may read under the folder, with their
// values, quality and times, bounded in count and time.

#include "ai/AiSummary.h"

namespace arvane::services {
class TagService;
}

namespace arvane::api {

ai::SummaryGatherer makeTagFolderGatherer(services::TagService* tags);

}  // namespace arvane::api
