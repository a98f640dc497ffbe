/*
 * Finds, adds, patches, renames and removes tag entries inside a JSON gateway document, working
 * directly on the tree it is given. A full path such as "[P]Area/Level" is split into provider and
 * local path. The provider is then matched without regard to case, while the local path must equal
 * the entry's "path" exactly. Folders exist only as prefixes of local paths, so subtree operations
 * are prefix tests over a flat array. None of the editing functions calls validateTagPath, so
 * checking a new path is up to the caller.
 */
#include "core/groups/TagConfigDocument.h"

#include "core/base/Ascii.h"

#include <algorithm>
#include <cctype>

namespace arvane::core {

using nlohmann::json;

std::optional<std::string> validateTagPath(std::string_view p) {
    if (p.empty()) return "Tag path is empty";
    if (p.size() > kMaxTagPathBytes)
        return "Tag path is longer than " + std::to_string(kMaxTagPathBytes) + " bytes";
    if (p.find('.') != std::string_view::npos)
        return "Tag path may not contain '.' \xE2\x80\x94 it is reserved for property members, e.g. "
               "Tank1/Level.EngHigh (ADR-120)";
    if (p.find_first_of("[]") != std::string_view::npos)
        return "Tag path may not contain '[' or ']' \xE2\x80\x94 those delimit the provider";
    if (p.front() == '/' || p.back() == '/') return "Tag path may not begin or end with '/'";
    if (p.find("//") != std::string_view::npos) return "Tag path may not contain an empty folder segment ('//')";
    // The bytes are read as unsigned because UTF-8 bytes from 0x80 up could be negative as plain
    // char and would then count as below 0x20.
    for (const unsigned char c : p)
        if (c < 0x20 || c == 0x7F) return "Tag path may not contain control characters";
    // The front door refuses every request path holding a backslash, so such
    // a tag could never be read, written or deleted.
    if (p.find('\\') != std::string_view::npos) return "Tag path may not contain '\\'";
    // Walks the segments between slashes. For "Tank1/Level" (11 bytes) the first round takes 0 to
    // 5 and sets start to 6. The second finds no slash, so min() turns npos into 11, and start
    // becomes 12, which ends the loop.
    for (std::size_t start = 0; start <= p.size();) {
        const auto slash = std::min(p.find('/', start), p.size());
        const auto segment = p.substr(start, slash - start);
        // This must come before the front() and back() test below, which needs a segment with at
        // least one character.
        if (segment.find_first_not_of(' ') == std::string_view::npos)
            return "Tag path may not contain a folder or tag name made only of spaces";
        // "Tank /Level" and "Tank/Level" would be two tags that look alike.
        if (segment.front() == ' ' || segment.back() == ' ')
            return "Tag path may not contain a folder or tag name that begins or ends with a space";
        start = slash + 1;
    }
    return std::nullopt;
}

bool splitProviderPath(std::string_view full, std::string& provider, std::string& local) {
    if (full.empty() || full.front() != '[') return false;
    const auto close = full.find(']');
    if (close == std::string_view::npos) return false;
    // For "[P]A/x" the bracket closes at 2, so provider becomes "P" and local "A/x". Both outputs
    // are already overwritten when an empty local part makes the result false.
    provider.assign(full.substr(1, close - 1));
    local.assign(full.substr(close + 1));
    return !local.empty();
}

json* findProviderTags(json& doc, std::string_view provider) {
    if (!doc.is_object()) return nullptr;
    const auto providers = doc.find("providers");
    if (providers == doc.end() || !providers->is_array()) return nullptr;
    for (auto& p : *providers) {
        const std::string name = p.value("name", std::string());
        if (!core::equalsIgnoreCase(name, provider)) continue;
        // This lookup can change the document: a provider without a "tags" array is given an empty
        // one, so that callers can append to the result at once. The const findTagEntry therefore
        // does its own search.
        auto& tags = p["tags"];
        if (!tags.is_array()) tags = json::array();
        return &tags;
    }
    return nullptr;
}

namespace {

json* tagsFor(json& doc, std::string_view full, std::string& local) {
    std::string provider;
    if (!splitProviderPath(full, provider, local)) return nullptr;
    return findProviderTags(doc, provider);
}

std::string entryPath(const json& entry) { return entry.value("path", std::string()); }

}  // namespace

json* findTagEntry(json& doc, std::string_view full) {
    std::string local;
    json* tags = tagsFor(doc, full, local);
    if (!tags) return nullptr;
    for (auto& e : *tags)
        if (entryPath(e) == local) return &e;
    return nullptr;
}

const json* findTagEntry(const json& doc, std::string_view full) {
    std::string provider;
    std::string local;
    if (!doc.is_object() || !splitProviderPath(full, provider, local)) return nullptr;
    const auto providers = doc.find("providers");
    if (providers == doc.end() || !providers->is_array()) return nullptr;
    for (const auto& p : *providers) {
        if (!p.is_object() || !core::equalsIgnoreCase(p.value("name", std::string()), provider)) continue;
        const auto tags = p.find("tags");
        if (tags == p.end() || !tags->is_array()) return nullptr;
        for (const auto& e : *tags)
            if (e.is_object() && entryPath(e) == local) return &e;
        return nullptr;
    }
    return nullptr;
}

// The merge is one level deep. A null removes the key and any other value replaces the old one
// whole, so {"alarms":{"hi":{}}} drops limits stored earlier under other names.
void mergeTagPatch(const json& patch, json& entry) {
    if (!patch.is_object()) return;
    for (const auto& [key, value] : patch.items()) {
        if (value.is_null())
            entry.erase(key);
        else
            entry[key] = value;
    }
}

bool upsertTagEntry(json& doc, std::string_view full, const json& patch, bool* created) {
    if (created) *created = false;
    std::string local;
    json* tags = tagsFor(doc, full, local);
    if (!tags) return false;
    for (auto& e : *tags) {
        if (entryPath(e) == local) {
            mergeTagPatch(patch, e);
            return true;
        }
    }
    json entry = json::object();
    entry["path"] = local;
    mergeTagPatch(patch, entry);
    // The path is set again because the patch may itself carry a "path", or a null that erased it;
    // a new entry must end up under the path it was asked for.
    entry["path"] = local;
    tags->push_back(std::move(entry));
    if (created) *created = true;
    return true;
}

bool removeTagEntry(json& doc, std::string_view full) {
    std::string local;
    json* tags = tagsFor(doc, full, local);
    if (!tags) return false;
    json kept = json::array();
    for (auto& e : *tags)
        if (entryPath(e) != local) kept.push_back(std::move(e));
    // Moving elements out leaves the length of the old array as it was, so the two sizes differ
    // exactly when something was dropped. Duplicates of the path all go.
    const bool removed = kept.size() != tags->size();
    *tags = std::move(kept);
    return removed;
}

int removeTagSubtree(json& doc, std::string_view full) {
    std::string local;
    json* tags = tagsFor(doc, full, local);
    if (!tags) return 0;
    // The trailing slash limits the match to real descendants: for "Area" the prefix "Area/" takes
    // "Area/x" but leaves both "Area2/x" and a tag named "Area" itself.
    const std::string prefix = local + "/";
    json kept = json::array();
    int removed = 0;
    for (auto& e : *tags) {
        if (entryPath(e).rfind(prefix, 0) == 0)
            ++removed;
        else
            kept.push_back(std::move(e));
    }
    *tags = std::move(kept);
    return removed;
}

bool renameTagEntry(json& doc, std::string_view oldPath, std::string_view newPath) {
    std::string oldProvider, oldLocal, newProvider, newLocal;
    if (!splitProviderPath(oldPath, oldProvider, oldLocal) || !splitProviderPath(newPath, newProvider, newLocal))
        return false;
    // A rename stays inside one provider, since it only rewrites "path" and never moves an entry
    // between arrays.
    if (!core::equalsIgnoreCase(oldProvider, newProvider)) return false;
    json* tags = findProviderTags(doc, oldProvider);
    if (!tags) return false;
    for (auto& e : *tags) {
        if (entryPath(e) == oldLocal) {
            e["path"] = newLocal;
            return true;
        }
    }
    return false;
}

int renameTagSubtree(json& doc, std::string_view oldPath, std::string_view newPath) {
    std::string oldProvider, oldLocal, newProvider, newLocal;
    if (!splitProviderPath(oldPath, oldProvider, oldLocal) || !splitProviderPath(newPath, newProvider, newLocal))
        return 0;
    if (!core::equalsIgnoreCase(oldProvider, newProvider)) return 0;
    json* tags = findProviderTags(doc, oldProvider);
    if (!tags) return 0;
    const std::string oldPrefix = oldLocal + "/";
    const std::string newPrefix = newLocal + "/";
    int count = 0;
    for (auto& e : *tags) {
        const std::string p = entryPath(e);
        if (p.rfind(oldPrefix, 0) == 0) {
            // Only the leading folder is exchanged: renaming "A" to "B/C" turns "A/x/A/y" into
            // "B/C/x/A/y".
            e["path"] = newPrefix + p.substr(oldPrefix.size());
            ++count;
        }
    }
    return count;
}

}  // namespace arvane::core
