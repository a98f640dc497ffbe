/*
 * Answers browsing, searching and prefix listing from one sorted list of tag and folder paths. A
 * call to shape() hands out a shared snapshot that is not changed once stored, and the other
 * functions work on the snapshot they are given, so a rebuild or a reset leaves answers in
 * progress alone. The byte order made in buildShape is what the binary searches and prefix scans
 * rest on. Data types are not in the snapshot: they are read from the tag manager last, for the
 * entries about to be returned.
 */
#include "services/TagTreeIndex.h"

#include <algorithm>
#include <unordered_map>

#include "core/base/Ascii.h"
#include "core/tags/TagManager.h"

namespace arvane::services {

using tag_query_detail::BrowseEntry;

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Binary search, correct only while the items stay sorted by path. When a tag and a folder share a
// path it lands on the tag, which is sorted first.
std::vector<TagTreeIndex::Item>::const_iterator firstAtOrAfter(const std::vector<TagTreeIndex::Item>& items,
                                                                const std::string& path) {
    return std::lower_bound(items.begin(), items.end(), path,
                            [](const TagTreeIndex::Item& item, const std::string& p) { return item.path < p; });
}

// The caller reads the version before calling, and it is stored as given. Reading it in here after
// the listing could label an old list with a newer count.
std::shared_ptr<TagTreeIndex::Shape> buildShape(const core::TagManager& tags, std::uint64_t version) {
    auto shape = std::make_shared<TagTreeIndex::Shape>();
    shape->owner = &tags;
    shape->version = version;
    shape->providers = tags.providerNames();
    for (const auto& t : tags.snapshotTags()) {
        if (!tag_query_detail::canReadTag(tags, t.path)) continue;
        shape->items.push_back({t.path, core::lowerAscii(t.path), true});
    }
    for (auto& f : tags.listFolders()) {
        // Lower-cased before the move on the next line, which leaves the text of f unspecified.
        auto lower = core::lowerAscii(f);
        shape->items.push_back({std::move(f), std::move(lower), false});
    }
    // Sorting by path puts all paths with a common prefix next to each other. The tag-first
    // tie-break matters to browse(), which keeps the first of two equally ranked entries.
    std::sort(shape->items.begin(), shape->items.end(), [](const auto& a, const auto& b) {
        if (a.path != b.path) return a.path < b.path;
        return a.tag && !b.tag;
    });
    return shape;
}

// Fills each tag's data type from its present value; drops tags gone since
// the shape was taken.
void fillDataTypes(std::vector<BrowseEntry>& entries, const core::TagManager& tags) {
    // Folders, providers and UDT instances stay without a read. A tag whose read throws is dropped
    // like one that has gone, so one bad tag does not fail the whole listing.
    std::erase_if(entries, [&](BrowseEntry& e) {
        if (e.kind != "tag") return false;
        try {
            const auto sample = tags.readTag(e.path);
            if (!sample) return true;
            e.dataType = tag_query_detail::browseDataTypeName(sample->value);
            return false;
        } catch (const std::exception&) {
            return true;
        }
    });
}

}  // namespace

std::shared_ptr<const TagTreeIndex::Shape> TagTreeIndex::shape(const core::TagManager& tags) const {
    // The owner is compared along with the version, since two tag managers can reach the same
    // count.
    const auto current = [&](std::uint64_t version) -> std::shared_ptr<const Shape> {
        std::lock_guard lock(shapeMutex_);
        if (shape_ && shape_->owner == &tags && shape_->version == version) return shape_;
        return nullptr;
    };
    if (auto s = current(tags.structureVersion())) return s;
    // The order is buildMutex_ first, then shapeMutex_, here and in reset(); taking them the other
    // way round could deadlock. Callers who find a current shape above never wait for a build.
    std::lock_guard build(buildMutex_);
    // Read before building: a change made while the shape is being taken
    // moves the count past it, and the next call builds again.
    const std::uint64_t version = tags.structureVersion();
    // A caller that waited for another's build finds the finished shape here and does not build a
    // second one.
    if (auto s = current(version)) return s;
    std::shared_ptr<const Shape> fresh = buildShape(tags, version);
    std::lock_guard lock(shapeMutex_);
    shape_ = fresh;
    return fresh;
}

void TagTreeIndex::reset() {
    // Waits for a build in progress, which could otherwise store its shape just after the reset.
    std::lock_guard build(buildMutex_);
    std::lock_guard lock(shapeMutex_);
    shape_.reset();
}

// Collects the direct children of one path. For "[P]a" the prefix is "[P]a/", and the items
// "[P]a/b" and "[P]a/b/c" both offer the child "[P]a/b", which is listed once.
std::vector<BrowseEntry> TagTreeIndex::browse(const Shape& shape, const core::TagManager& tags,
                                              const std::string& path,
                                              const std::vector<tag_query_detail::UdtInstancePair>& instances) {
    std::vector<BrowseEntry> out;
    if (path.empty()) {
        for (const auto& name : shape.providers) out.push_back({name, "[" + name + "]", "provider", "", ""});
        tag_query_detail::sortBrowseEntries(out);
        return out;
    }
    // A provider root such as "[P]" is followed directly by its first segment, so it gets no
    // slash.
    const std::string prefix = path.back() == ']' ? path : path + "/";
    std::unordered_map<std::string, std::string> udtTypes;
    for (const auto& [p, t] : instances)
        if (startsWith(p, prefix)) udtTypes[p] = t;

    struct Candidate {
        BrowseEntry entry;
        // Which description of a child wins: 3 for a UDT instance, 2 for an item with exactly this
        // path, 1 for a folder known only from a deeper path.
        int rank;
    };
    std::unordered_map<std::string, Candidate> children;
    std::vector<std::string> order;
    auto it = firstAtOrAfter(shape.items, prefix);
    while (it != shape.items.end() && startsWith(it->path, prefix)) {
        const std::string& offered = it->path;
        // Extra slashes are passed over to find the segment, but stay in the child's path:
        // "[P]a//b" under "[P]a" gives segment "b" and path "[P]a//b".
        std::size_t start = prefix.size();
        while (start < offered.size() && offered[start] == '/') ++start;
        if (start >= offered.size()) {
            ++it;
            continue;
        }
        const auto end = offered.find('/', start);
        const std::string child = offered.substr(0, end);
        const std::string segment = child.substr(start);
        Candidate c;
        if (const auto u = udtTypes.find(child); u != udtTypes.end()) {
            c = {{segment, child, "udtInstance", "", u->second}, 3};
        } else if (end == std::string::npos) {
            c = {{segment, child, it->tag ? "tag" : "folder", "", ""}, 2};
        } else {
            c = {{segment, child, "folder", "", ""}, 1};
        }
        const auto found = children.find(child);
        if (found == children.end()) {
            order.push_back(child);
            children.emplace(child, std::move(c));
        } else if (c.rank > found->second.rank) {
            // Only a higher rank replaces, so of a tag and a folder with the same path the tag
            // stays.
            found->second = std::move(c);
        }
        // Everything below this child adds nothing but the child itself:
        // skip to the first path past "child/".
        if (end != std::string::npos) {
            // The character after '/' is '0', so the search for "[P]a/b0" passes every
            // "[P]a/b/..." in one step. Siblings such as "[P]a/b-x" sort before "[P]a/b/" and have
            // been visited already.
            it = firstAtOrAfter(shape.items, child + static_cast<char>('/' + 1));
        } else {
            ++it;
        }
    }
    out.reserve(order.size());
    for (const auto& child : order) out.push_back(std::move(children.at(child).entry));
    fillDataTypes(out, tags);
    tag_query_detail::sortBrowseEntries(out);
    return out;
}

std::vector<BrowseEntry> TagTreeIndex::search(const Shape& shape, const core::TagManager& tags,
                                              const std::string& query,
                                              const std::vector<tag_query_detail::UdtInstancePair>& instances,
                                              bool& truncated, std::size_t limit) {
    truncated = false;
    const std::string needle = core::lowerAscii(query);
    const auto matches = [&](const std::string& lower) {
        // An empty query matches everything.
        return needle.empty() || (!lower.empty() && lower.find(needle) != std::string::npos);
    };
    std::vector<BrowseEntry> out;
    for (const auto& item : shape.items)
        if (!item.tag && matches(item.lower))
            out.push_back({tag_query_detail::lastSegment(item.path), item.path, "folder", "", ""});
    for (const auto& [p, t] : instances)
        if (matches(core::lowerAscii(p))) out.push_back({tag_query_detail::lastSegment(p), p, "udtInstance", "", t});
    for (const auto& item : shape.items)
        if (item.tag && matches(item.lower))
            out.push_back({tag_query_detail::lastSegment(item.path), item.path, "tag", "", ""});
    // The order does not depend on data types, so only the kept entries are read.
    tag_query_detail::sortBrowseEntries(out);
    // Truncation is judged before the data types are read. Tags dropped by that read are not
    // replaced, so a truncated answer can hold fewer than `limit` entries.
    if (out.size() > limit) {
        truncated = true;
        out.resize(limit);
    }
    fillDataTypes(out, tags);
    return out;
}

// The prefix is taken as it stands, with no slash added: "[P]a" also finds "[P]ab". A caller that
// wants one folder only must end it with a slash.
std::vector<tag_query_detail::FlatTag> TagTreeIndex::tagsUnder(const Shape& shape, const std::string& prefix) {
    std::vector<tag_query_detail::FlatTag> out;
    for (auto it = firstAtOrAfter(shape.items, prefix); it != shape.items.end() && startsWith(it->path, prefix); ++it)
        if (it->tag) out.push_back({it->path, {}});
    return out;
}

}  // namespace arvane::services
