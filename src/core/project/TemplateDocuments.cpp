/*
 * Turns template JSON into checked TemplateRecord values and holds the naming rules the store
 * relies on. A save derives an id from free text and passes it with the assembled document to
 * validateTemplate, and a listing passes the file stem instead. The numeric result goes to
 * validationMessage when it is not 0. Placeholder names are found by walking the JSON values. No
 * mutable state is shared, and resolveDirectory is the one function here that asks the disk.
 */
#include <algorithm>
#include <optional>
#include <system_error>

#include "core/base/Ascii.h"
#include "core/project/TemplateLibrary.h"

namespace arvane::core {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxIdLength = 64;
// Far enough below kMaxIdLength that a derived id passes the length test in isValidTemplateId,
// even with a suffix added.
constexpr std::size_t kDerivedIdStop = 48;
// Counted in bytes, so a letter that takes two bytes in UTF-8 counts twice.
constexpr std::size_t kMaxCategoryBytes = 48;
constexpr std::size_t kMaxPlaceholderLength = 64;

// Plain range tests do not depend on the locale and accept negative char values, which
// std::isalpha does not.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// An empty category passes. The cast matters where char is signed: without it UTF-8 bytes from
// 0x80 up would be negative and be refused as control characters.
bool isValidCategory(std::string_view category) {
    if (category.size() > kMaxCategoryBytes) return false;
    for (char c : category)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Appends each string of `value` to `out` when all pass `valid`.
template <class Pred>
bool readNameList(const json& value, Pred valid, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    // Names are gathered aside first, so a bad third entry leaves `out` without the first two.
    std::vector<std::string> names;
    for (const json& e : value) {
        if (!e.is_string() || !valid(e.get_ref<const std::string&>())) return false;
        names.push_back(e.get<std::string>());
    }
    out.insert(out.end(), names.begin(), names.end());
    return true;
}

// A string such as "{{line}}" or "{{line}}/Motor/Speed" names placeholder "line".
std::optional<std::string> placeholderOf(std::string_view text) {
    // Four characters are just the braces of "{{}}", so a usable text must be longer.
    if (text.size() <= 4 || !text.starts_with("{{")) return std::nullopt;
    const std::size_t close = text.find("}}", 2);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(2, close - 2);
    if (!TemplateLibrary::isValidPlaceholderName(name)) return std::nullopt;
    const std::string_view after = text.substr(close + 2);
    // After the braces comes nothing or a "/" path without further braces: "{{line}}x" and
    // "{{line}}/{{unit}}" name no placeholder.
    if (!after.empty() && (after[0] != '/' || after.find_first_of("{}") != std::string_view::npos))
        return std::nullopt;
    return std::string(name);
}

// Walks depth first through values, not object keys, and keeps the order of first appearance
// without duplicates.
void collectInto(const json& value, std::vector<std::string>& names) {
    if (value.is_object() || value.is_array()) {
        for (const json& child : value) collectInto(child, names);
    } else if (value.is_string()) {
        if (auto name = placeholderOf(value.get_ref<const std::string&>())) {
            if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
        }
    }
}

}  // namespace

// Two parent steps drop the file name and its folder: "/opt/x/bin/tool" leads to
// "/opt/x/share/arvane/templates". A folder that is missing or cannot be examined gives an empty
// path, not an exception.
fs::path TemplateLibrary::resolveDirectory(const fs::path& executable) {
    if (executable.empty()) return {};
    const fs::path candidate = executable.parent_path().parent_path() / "share" / "arvane" / "templates";
    std::error_code ec;
    const fs::file_status st = fs::status(candidate, ec);
    if (!ec && fs::is_directory(st)) return candidate;
    return {};
}

// Without a shipped folder the library root serves as one: root "/lib" gives shipped "/lib" and
// company "/lib/company".
TemplateFolders TemplateLibrary::templateFolders(const fs::path& companyLibraryRoot, const fs::path& shippedFolder) {
    const fs::path shipped = shippedFolder.empty() ? companyLibraryRoot : shippedFolder;
    const fs::path company = companyLibraryRoot / "company";
    // The initialisers must follow the member order of TemplateFolders. All six are paths, so a
    // swapped pair would still compile.
    return TemplateFolders{shipped,          shipped / "screens",   company,
                           shipped / "components", company / "screens", company / "components"};
}

// Windows reserves these names whatever extension follows, so the text is cut at its first dot:
// "NUL.tar" is reserved, "com10" is not, because its stem has five characters.
bool TemplateLibrary::isReservedDeviceName(std::string_view text) {
    const std::string stem = lowerAscii(text.substr(0, text.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// An accepted id becomes a file name, so the character set leaves out "/" and "\" and the id stays
// a single path component.
bool TemplateLibrary::isValidTemplateId(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    for (char c : id)
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-' && c != '.' && c != '_') return false;
    if (id.find("..") != std::string_view::npos) return false;
    // Windows drops a trailing dot from file names, so "a." and "a" could end up as the same file.
    if (id.front() == '.' || id.back() == '.') return false;
    return !isReservedDeviceName(id);
}

std::string TemplateLibrary::deriveTemplateId(std::string_view text) {
    std::string id;
    bool pendingSeparator = false;
    for (char c : text) {
        if (isAsciiLetter(c) || isAsciiDigit(c)) {
            if (pendingSeparator && !id.empty()) id.push_back('-');
            id.push_back(lowerAsciiChar(c));
            pendingSeparator = false;
            // Tested after the push, so an id that gains "-" and a letter at 47 characters ends at
            // 49.
            if (id.size() >= kDerivedIdStop) break;
        } else {
            pendingSeparator = true;
        }
    }
    if (id.empty()) return "template";
    // "CON" becomes "con" and then "con-template".
    if (isReservedDeviceName(id)) id += "-template";
    return id;
}

bool TemplateLibrary::isValidLayout(std::string_view layout) {
    return layout == "desktop" || layout == "zorv" || layout == "phone";
}

bool TemplateLibrary::isValidPlaceholderName(std::string_view name) {
    if (name.empty() || name.size() > kMaxPlaceholderLength || !isAsciiLetter(name[0])) return false;
    for (char c : name)
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return false;
    return true;
}

std::vector<std::string> TemplateLibrary::collectPlaceholders(const json& value) {
    std::vector<std::string> names;
    collectInto(value, names);
    return names;
}

// The cases must stay in step with the codes that validateTemplate returns.
std::string TemplateLibrary::validationMessage(int code) {
    switch (code) {
        case 0: return "";
        case 1: return "template is not a JSON object";
        case 2: return "template has no non-empty \"name\"";
        case 3: return "\"screens\" is present but not an array";
        case 4: return "a screens[] entry is not an object";
        case 5: return "a screen has no non-empty \"name\"";
        case 6:
            return "a screen has no \"root\" container \xE2\x80\x94 such a screen loads without error and renders an "
                   "empty canvas";
        case 7: return "two screens share a name";
        case 8: return "\"tags\" is present but not an array";
        case 9:
            return "\"template\" is present but malformed (kind must be project, screen or component; layouts and "
                   "placeholders must be arrays of valid names; category must be a short plain string)";
        default: return "unknown";
    }
}

// Returns the code of the first problem met. The result is built in a local record and moved out
// at the end, so a failed call leaves the caller's `record` as it was.
int TemplateLibrary::validateTemplate(std::string_view id, const json& document, TemplateRecord& record) {
    if (!document.is_object()) return 1;
    auto name = document.find("name");
    if (name == document.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return 2;

    TemplateRecord r;
    r.id = std::string(id);
    r.name = name->get<std::string>();
    if (auto d = document.find("description"); d != document.end() && d->is_string()) r.description = d->get<std::string>();

    if (auto screens = document.find("screens"); screens != document.end()) {
        if (!screens->is_array()) return 3;
        // Names are compared exactly, so "Main" and "main" may stand side by side.
        std::vector<std::string> seen;
        for (const json& screen : *screens) {
            if (!screen.is_object()) return 4;
            auto sn = screen.find("name");
            if (sn == screen.end() || !sn->is_string() || sn->get_ref<const std::string&>().empty()) return 5;
            auto root = screen.find("root");
            if (root == screen.end() || !root->is_object()) return 6;
            const std::string& screenName = sn->get_ref<const std::string&>();
            if (std::find(seen.begin(), seen.end(), screenName) != seen.end()) return 7;
            seen.push_back(screenName);
        }
        // Missing screens are valid here and leave an empty array; the save and palette functions
        // apply their own stricter counts.
        r.screens = *screens;
    }
    if (auto tags = document.find("tags"); tags != document.end()) {
        if (!tags->is_array()) return 8;
        r.tags = *tags;
    }
    // Optional members of the wrong type are ignored, not refused, and the record keeps its
    // defaults.
    if (auto v = document.find("pageConfigs"); v != document.end() && v->is_array()) r.pageConfigs = *v;
    if (auto v = document.find("sharedPageSettings"); v != document.end() && v->is_object()) r.sharedPageSettings = *v;
    if (auto v = document.find("styleClasses"); v != document.end() && v->is_object()) r.styleClasses = *v;
    if (auto v = document.find("designLanguage"); v != document.end() && v->is_string() && *v == "daylight")
        r.designLanguage = "daylight";

    if (auto meta = document.find("template"); meta != document.end()) {
        if (!meta->is_object()) return 9;
        if (auto kind = meta->find("kind"); kind != meta->end()) {
            if (!kind->is_string() || (*kind != "project" && *kind != "screen" && *kind != "component")) return 9;
            r.kind = kind->get<std::string>();
        }
        if (auto category = meta->find("category"); category != meta->end()) {
            if (!category->is_string() || !isValidCategory(category->get_ref<const std::string&>())) return 9;
            r.category = category->get<std::string>();
        }
        if (auto source = meta->find("source"); source != meta->end()) {
            if (!source->is_string()) return 9;
            // Any string other than "company" counts as "arvane".
            r.source = *source == "company" ? "company" : "arvane";
        }
        if (auto layouts = meta->find("layouts"); layouts != meta->end()) {
            // One unknown layout fails the whole document, whereas payloadLayouts filters such
            // names out before a save.
            if (!readNameList(*layouts, [](const std::string& s) { return isValidLayout(s); }, r.layouts)) return 9;
        }
        if (auto placeholders = meta->find("placeholders"); placeholders != meta->end()) {
            if (!readNameList(*placeholders, [](const std::string& s) { return isValidPlaceholderName(s); },
                              r.placeholders))
                return 9;
        }
    }
    r.screenCount = static_cast<std::int64_t>(r.screens.size());
    r.tagCount = static_cast<std::int64_t>(r.tags.size());
    record = std::move(r);
    return 0;
}

}  // namespace arvane::core
