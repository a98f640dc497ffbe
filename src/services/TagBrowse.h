#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/TagValue.h"
#include "core/tags/TagSample.h"

namespace arvane::core {
class TagManager;
class TagGroupManager;
}  // namespace arvane::core

namespace arvane::services::tag_query_detail {

struct BrowseEntry {
    std::string name;
    std::string path;
    std::string kind;  // "provider", "folder", "udtInstance", "tag"
    std::string dataType;
    std::string udtType;
};

struct FlatTag {
    std::string path;
    std::string dataType;
};

using UdtInstancePair = std::pair<std::string, std::string>;  // instance path, UDT type

// "Boolean", "Integer", "Long", "Float" (float and double), "String".
std::string browseDataTypeName(const core::TagValue& value);

// False when the tag's CanRead is false: such a tag is answered as absent.
bool canReadTag(const core::TagManager& tags, const std::string& path);
// The same decision from the tag's properties already read.
bool canReadTag(const core::PropertyList& properties);

// Tags a caller may see: those whose CanRead is false are left out.
std::vector<FlatTag> snapshotFlatTags(const core::TagManager& tags);

std::vector<BrowseEntry> tagBrowseEntries(const std::string& path, const std::vector<std::string>& providerNames,
                                          const std::vector<FlatTag>& flatTags,
                                          const std::vector<std::string>& folderPaths,
                                          const std::vector<UdtInstancePair>& instances);
std::vector<BrowseEntry> searchTagTree(const std::string& query, const std::vector<FlatTag>& flatTags,
                                       const std::vector<std::string>& folderPaths,
                                       const std::vector<UdtInstancePair>& instances, bool& truncated,
                                       std::size_t limit);
void sortBrowseEntries(std::vector<BrowseEntry>& entries);

using VisibleTag = std::function<bool(const std::string& path)>;
// Leaves out the tags `visible` refuses, then the folders and instances with
// nothing visible under them.
std::vector<BrowseEntry> dropHiddenTags(std::vector<BrowseEntry> entries, const std::vector<FlatTag>& flatTags,
                                        const std::string& prefix, const VisibleTag& visible);
std::vector<BrowseEntry> dropEmptyContainers(std::vector<BrowseEntry> entries,
                                             const std::vector<FlatTag>& flatTags, const VisibleTag& visible,
                                             const std::string& prefix);

nlohmann::json browseEntriesToJson(const std::vector<BrowseEntry>& entries, const core::TagGroupManager* groups);

// Text after the last "/", else after the last "]", else the whole path.
std::string lastSegment(const std::string& path);

}  // namespace arvane::services::tag_query_detail
