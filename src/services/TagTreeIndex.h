#pragma once
// The shape of the tag tree (providers, tag paths, folder paths), kept
// between calls and rebuilt only when the tag manager's structure count has
// moved, so browsing one level or searching paths does not copy every tag of
// the gateway per call. Values are not kept: a tag's data type is read when
// an entry is answered, so a value of another type shows at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/TagBrowse.h"

namespace arvane::core {
class TagManager;
}

namespace arvane::services {

class TagTreeIndex final {
public:
    struct Item {
        std::string path;   // full path, "[PROVIDER]inner"
        std::string lower;  // ASCII lower-case, for searching
        bool tag = false;   // else a folder
    };
    struct Shape {
        const core::TagManager* owner = nullptr;
        std::uint64_t version = 0;
        std::vector<std::string> providers;
        // By path in byte order; a tag before a folder of the same path.
        // Tags whose CanRead is false are left out, as every listing does.
        std::vector<Item> items;
    };

    // The current shape; builds it when the structure count moved since the
    // last build. Safe from any thread; callers share one build.
    std::shared_ptr<const Shape> shape(const core::TagManager& tags) const;
    // Forgets the kept shape (another tag manager is being attached, which
    // may even live at the same address).
    void reset();

    // The same answers as tagBrowseEntries and searchTagTree over a fresh
    // snapshot. Tags removed since the shape was taken are left out.
    static std::vector<tag_query_detail::BrowseEntry> browse(
        const Shape& shape, const core::TagManager& tags, const std::string& path,
        const std::vector<tag_query_detail::UdtInstancePair>& instances);
    static std::vector<tag_query_detail::BrowseEntry> search(
        const Shape& shape, const core::TagManager& tags, const std::string& query,
        const std::vector<tag_query_detail::UdtInstancePair>& instances, bool& truncated, std::size_t limit);
    // The listed tags whose path begins with `prefix`, for the visibility
    // filter of callers who have not signed in (data types left empty).
    static std::vector<tag_query_detail::FlatTag> tagsUnder(const Shape& shape, const std::string& prefix);

private:
    mutable std::mutex buildMutex_;  // one build at a time
    mutable std::mutex shapeMutex_;  // guards shape_ only, never held while building
    mutable std::shared_ptr<const Shape> shape_;
};

}  // namespace arvane::services
