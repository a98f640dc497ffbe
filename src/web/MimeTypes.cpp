/*
 * Maps a path's extension to a MIME type and tells which content types are worth compressing. A
 * lookup tries the registered types under a shared lock, then the fixed built-in table, then falls
 * back to application/octet-stream. Extensions are lower-cased both when registered and when
 * looked up, so the two meet on the same key.
 */
#include "web/MimeTypes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace arvane::web {

namespace {
const std::unordered_map<std::string, std::string>& builtInTypes() {
    // Built on first use and constant from then on, so it is read without a lock. Keys must be
    // lower case, as lookups are.
    static const std::unordered_map<std::string, std::string> table = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"}, {"xml", "application/xml"}, {"xsl", "application/xslt+xml"},
        {"txt", "text/plain; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
        {"json", "application/json"}, {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
        {"svg", "image/svg+xml"}, {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"woff2", "font/woff2"},
        {"woff", "font/woff"}, {"eot", "application/vnd.ms-fontobject"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"bmp", "image/bmp"},
        {"ico", "image/x-icon"}, {"icns", "image/icns"}, {"webp", "image/webp"}, {"pdf", "application/pdf"},
        {"zip", "application/zip"}, {"gz", "application/gzip"}, {"wasm", "application/wasm"},
        {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"wav", "audio/wav"}, {"mp3", "audio/mpeg"},
        {"exe", "application/vnd.microsoft.portable-executable"}, {"msi", "application/x-msi"},
        {"dmg", "application/x-apple-diskimage"}, {"deb", "application/vnd.debian.binary-package"},
        {"appimage", "application/octet-stream"},
    };
    return table;
}

// `mutex` guards `types`: lookups take it shared, registering and resetting take it exclusively.
struct Registered {
    std::shared_mutex mutex;
    std::map<std::string, std::string> types;
};

Registered& registered() {
    static Registered r;
    return r;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}
}  // namespace

std::string mimeTypeForPath(std::string_view path) {
    // Dots in folder names must not count: "/v1.2/readme" has no extension, while "a.tar.gz" gives
    // "gz".
    const auto slash = path.find_last_of('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const auto ext = lower(name.substr(dot + 1));
    {
        auto& reg = registered();
        std::shared_lock lock(reg.mutex);
        // The result is copied out while the lock is still held, so a later registration or reset
        // cannot pull it away from the caller.
        if (const auto it = reg.types.find(ext); it != reg.types.end()) return it->second;
    }
    const auto& table = builtInTypes();
    const auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

void registerMimeType(std::string extension, std::string mimeType) {
    auto& reg = registered();
    std::unique_lock lock(reg.mutex);
    // A key with a leading dot would never match, since the lookup takes what follows the last
    // dot.
    reg.types[lower(extension)] = std::move(mimeType);
}

void resetRegisteredMimeTypes() {
    auto& reg = registered();
    std::unique_lock lock(reg.mutex);
    reg.types.clear();
}

bool isCompressibleContentType(std::string_view contentType) {
    // Drops parameters: "text/html; charset=utf-8" becomes "text/html". Without a ';' find gives
    // npos and the whole text is kept.
    const auto t = lower(contentType.substr(0, contentType.find(';')));
    // text/event-stream fails this test and matches nothing below, so it ends up as not
    // compressible.
    if (t.rfind("text/", 0) == 0 && t != "text/event-stream") return true;
    // The "+json" suffix test covers types such as application/problem+json; its length check
    // comes first so that size() - 5 cannot wrap around on short text.
    return t == "application/json" || t == "application/javascript" || t == "application/xml" ||
           t == "image/svg+xml" || t == "application/manifest+json" || t == "application/xslt+xml" ||
           t == "application/wasm" || (t.size() > 5 && t.compare(t.size() - 5, 5, "+json") == 0);
}

}  // namespace arvane::web
