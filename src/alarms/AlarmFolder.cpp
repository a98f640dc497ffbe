/*
 * Turns folder texts into AlarmFolder values and relates them to tags in two ways that have to
 * agree: alarmInFolder tests a tag against one folder, while alarmFolderKeysForTag lists the keys
 * of the folders holding it, in the format of alarmFolderKey. Provider names are upper-cased on
 * both sides, so their ASCII case does not matter, whereas paths are compared exactly.
 */
#include "alarms/AlarmFolder.h"

#include <cctype>

#include "core/base/Ascii.h"
#include "core/tags/TagPath.h"

namespace arvane::alarms {

namespace {

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string withoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

bool isAlarmFolderPath(std::string_view path) noexcept { return path.starts_with(kAlarmFolderPrefix); }

std::optional<AlarmFolder> parseAlarmFolderPath(std::string_view path) {
    if (!isAlarmFolderPath(path)) return std::nullopt;
    return parseAlarmFolderText(path.substr(kAlarmFolderPrefix.size()));
}

std::optional<AlarmFolder> parseAlarmFolderText(std::string_view text) {
    text = trimSpace(text);
    AlarmFolder folder;
    if (text.empty()) return folder;
    if (text.front() != '[') {
        folder.path = withoutTrailingSlashes(text);
        return folder;
    }
    // The first "]" ends the name: "[plant]Area1/" has it at index 6, giving provider "PLANT" and
    // path "Area1". An empty optional means malformed text, unlike the default folder returned for
    // blank text.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(1, close - 1);
    if (!core::isValidProviderName(name)) return std::nullopt;
    folder.allProviders = false;
    folder.provider = core::upperAscii(name);
    folder.path = withoutTrailingSlashes(text.substr(close + 1));
    return folder;
}

std::string alarmFolderKey(const AlarmFolder& folder) {
    if (folder.allProviders) return folder.path;
    return "[" + folder.provider + "]" + folder.path;
}

bool alarmInFolder(std::string_view tagPath, const AlarmFolder& folder) {
    const auto parsed = core::parseTagPath(tagPath);
    if (!parsed) return false;
    if (!folder.allProviders && core::upperAscii(parsed->provider) != folder.provider) return false;
    if (folder.path.empty()) return true;
    const std::string& p = parsed->path;
    if (!p.starts_with(folder.path)) return false;
    // With folder "Area1" the character at index 5 decides: "/" in "Area1/Pump" matches, "0" in
    // "Area10" does not.
    return p.size() == folder.path.size() || p[folder.path.size()] == '/';
}

std::vector<std::string> alarmFolderKeysForTag(std::string_view tagPath) {
    std::vector<std::string> keys;
    const auto parsed = core::parseTagPath(tagPath);
    if (!parsed) return keys;
    const std::string p = "[" + core::upperAscii(parsed->provider) + "]";
    const std::string& q = parsed->path;
    keys.push_back(p);
    keys.emplace_back();
    // Path "Area1/Pump" of provider "plant" gives "[PLANT]", "", "[PLANT]Area1", "Area1",
    // "[PLANT]Area1/Pump" and "Area1/Pump".
    for (std::size_t i = 1; i < q.size(); ++i) {
        if (q[i] != '/') continue;
        keys.push_back(p + q.substr(0, i));
        keys.push_back(q.substr(0, i));
    }
    // An empty path is already covered by the two root keys, so adding it again would produce
    // duplicates.
    if (!q.empty()) {
        keys.push_back(p + q);
        keys.push_back(q);
    }
    return keys;
}

}  // namespace arvane::alarms
