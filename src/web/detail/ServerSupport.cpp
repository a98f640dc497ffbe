/*
 * Turns files on disk and reply bodies into what HTTP needs, and reads the request headers that
 * steer the choice. A static request passes through two steps: resolveStaticPath maps the request
 * path to a real file under the root, then makeStaticFileResponse picks a precompressed sibling,
 * decides between 304 and a full reply, and sets the validators. The header helpers walk comma
 * lists as views without copying the items. The functions share no state, and most report failure
 * through an empty optional or a null pointer.
 */
#include "web/detail/ServerSupport.h"

#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
#include "web/MimeTypes.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace arvane::web::detail {

namespace fs = std::filesystem;

std::optional<std::string> gzipCompress(std::string_view data) {
    z_stream zs{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of the
    // zlib wrapper.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::string out;
    // The output is sized for the worst case up front, so a single deflate call with Z_FINISH can
    // take the whole input. Any result but Z_STREAM_END means the stream is incomplete, and it is
    // dropped.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<std::string> brotliCompress(std::string_view data) {
    // Quality 5 keeps most of brotli's gain at a fraction of the top level's cost.
    constexpr int kQuality = 5;
    // Passed in as the capacity of the buffer and overwritten by the encoder with the length
    // produced, which is why the string is cut to it afterwards. Zero means that no bound could be
    // computed for this input size.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) return std::nullopt;
    std::string out(size, '\0');
    if (BrotliEncoderCompress(kQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits decide, not a numeric parse: "0" and "0.000" count as zero, while "0.001" fails on its
// last digit and stays acceptable. A missing or empty q value is not a refusal.
bool qualityIsZero(std::string_view params) {
    // params like ";q=0" or "; q=0.000"
    auto q = params.find("q=");
    if (q == std::string_view::npos) return false;
    auto v = trim(params.substr(q + 2));
    if (v.empty() || v.front() != '0') return false;
    return std::all_of(v.begin() + 1, v.end(), [](char c) { return c == '.' || c == '0'; });
}
/// Whether an If-None-Match list names this version of the file: its tag,
/// weak or strong, in any of the codings it is served in ("\"tag-br\"").
bool etagListMatches(std::string_view list, std::string_view etag) {
    if (trim(list) == "*") return true;
    // Drops the surrounding quotes, so `etag` must arrive quoted. With "ff-1" as the tag, the item
    // W/"ff-1-br" loses its prefix and quotes and matches as ff-1 plus -br.
    const auto bare = etag.substr(1, etag.size() - 2);
    while (!list.empty()) {
        const auto comma = list.find(',');
        auto item = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.substr(0, 2) == "W/") item.remove_prefix(2);
        // A malformed item is skipped and does not end the search, so later tags in the list still
        // count.
        if (item.size() < 2 || item.front() != '"' || item.back() != '"') continue;
        item = item.substr(1, item.size() - 2);
        if (item == bare) return true;
        for (std::string_view coding : {"-br", "-gzip"}) {
            if (item.size() == bare.size() + coding.size() && item.substr(0, bare.size()) == bare &&
                item.substr(bare.size()) == coding) {
                return true;
            }
        }
    }
    return false;
}
}  // namespace

void addVary(HttpResponse& response, std::string_view token) {
    // A copy that must outlive the loop, since `rest` and `item` are views into it.
    const std::string current = response.getHeader("Vary");
    std::string_view rest = current;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto item = trim(rest.substr(0, comma));
        // A listed "*" already covers every header, so nothing is added to it.
        if (item == "*" || equalsIgnoreCase(item, token)) return;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    response.setHeader("Vary", current.empty() ? std::string(token) : current + ", " + std::string(token));
}

bool acceptsEncoding(std::string_view acceptEncoding, std::string_view coding) {
    bool star = false;
    while (!acceptEncoding.empty()) {
        const auto comma = acceptEncoding.find(',');
        auto item = trim(acceptEncoding.substr(0, comma));
        acceptEncoding = comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
        const auto semi = item.find(';');
        const auto name = trim(item.substr(0, semi));
        const auto params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
        // A coding named outright wins over "*" wherever the two stand. For "*;q=0, br", br is
        // accepted and gzip is refused. An empty header accepts nothing.
        if (equalsIgnoreCase(name, coding)) return !qualityIsZero(params);
        if (name == "*") star = !qualityIsZero(params);
    }
    return star;
}

std::string httpDate(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 64> buf{};
    const auto n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf.data(), n);
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    std::tm tm{};
    // strptime needs a terminated string, which a view does not promise.
    const std::string s(text);
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text left over after "GMT" makes the date malformed.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Checks the text of the path first and the file system after, so control characters, backslashes
// and ".." are refused before any lookup. The path is taken as it stands, with no percent-decoding
// here.
std::optional<fs::path> resolveStaticPath(const StaticConfig& config, std::string_view requestPath) {
    if (config.documentRoot.empty() || requestPath.empty() || requestPath.front() != '/') return std::nullopt;
    std::string rel(requestPath.substr(1));
    for (unsigned char c : rel) {
        if (c < 0x20 || c == 0x7F || c == '\\') return std::nullopt;
    }
    // "/" becomes the home page, and "/docs/" becomes the home page inside docs.
    if (rel.empty() || rel.back() == '/') rel += config.homePage;
    fs::path relPath(rel);
    for (const auto& part : relPath) {
        if (part == "..") return std::nullopt;
    }
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(config.documentRoot, ec);
    if (ec) return std::nullopt;
    // The weak form tolerates missing tail components, so an absent file gets as far as the
    // regular-file check below. An absolute `relPath`, as "//etc/x" yields, replaces the root in
    // this join and is caught by the comparison that follows.
    const fs::path candidate = fs::weakly_canonical(root / relPath, ec);
    if (ec) return std::nullopt;
    // Symbolic links may not lead out of the root.
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
        if (c == candidate.end() || *r != *c) return std::nullopt;
    }
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    if (!config.fileTypes.empty()) {
        // Taken from the resolved path, so for a symbolic link the target's extension counts. A
        // file without an extension gives an empty string, which must itself be listed to pass.
        std::string ext = candidate.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (std::find(config.fileTypes.begin(), config.fileTypes.end(), ext) == config.fileTypes.end()) return std::nullopt;
    }
    return candidate;
}

HttpResponsePtr makeStaticFileResponse(const StaticConfig& config, const HttpRequest& request, const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return nullptr;
    const auto mtime = fs::last_write_time(file, ec);
    if (ec) return nullptr;
    // HTTP dates carry whole seconds. With the fraction kept, a file changed at 10.5 s would look
    // newer than the 10 s its own Last-Modified header reports, and If-Modified-Since would not
    // match.
    const auto sysTime = std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(mtime));
    // Built from the size and time of the plain file, even when a sibling is served, so that all
    // codings share one base tag.
    const auto etag = fmt::format("\"{:x}-{:x}\"", size,
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count());
    const auto lastModified = httpDate(sysTime);

    fs::path served = file;
    std::string encoding;
    bool hasSibling = false;
    if (config.precompressedSiblings) {
        const auto& accept = request.getHeader("Accept-Encoding");
        // The order is the preference: br is taken over gzip when both siblings exist and are
        // accepted. The loop goes on after a choice, and `encoding` being set keeps the first one.
        for (const auto& [suffix, coding] : {std::pair{".br", "br"}, std::pair{".gz", "gzip"}}) {
            fs::path sibling = file;
            sibling += suffix;
            if (!fs::is_regular_file(sibling, ec)) continue;
            hasSibling = true;
            if (encoding.empty() && acceptsEncoding(accept, coding)) {
                served = sibling;
                encoding = coding;
            }
        }
    }

    bool notModified = false;
    const auto& inm = request.getHeader("If-None-Match");
    // If-None-Match takes precedence: when it is present, the date is not looked at, even if no
    // tag matches.
    if (!inm.empty()) {
        notModified = etagListMatches(inm, etag);
    } else if (const auto& ims = request.getHeader("If-Modified-Since"); !ims.empty()) {
        if (const auto since = parseHttpDate(ims)) notModified = sysTime <= *since;
    }

    HttpResponsePtr resp;
    if (notModified) {
        resp = HttpResponse::newResponse(304);
    } else {
        // The type comes from the original name, since app.js.br is still a script once decoded.
        resp = HttpResponse::newFileResponse(served.string(), mimeTypeForPath(file.string()));
        if (!encoding.empty()) resp->setHeader("Content-Encoding", encoding);
    }
    resp->setCompressible(false);
    // The coding changes the bytes, so each coding needs its own tag.
    resp->setHeader("ETag", encoding.empty() ? etag : etag.substr(0, etag.size() - 1) + "-" + encoding + "\"");
    resp->setHeader("Last-Modified", lastModified);
    // Needed on the plain reply as well, because another client asking for the same URL may
    // receive a sibling.
    if (hasSibling) addVary(*resp, "Accept-Encoding");
    return resp;
}

std::string unmapAddress(std::string text) {
    constexpr std::string_view prefix = "::ffff:";
    // The dot test limits this to the dotted form; a mapped address written in hex groups is
    // returned unchanged.
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
        text.find('.') != std::string::npos) {
        return text.substr(prefix.size());
    }
    return text;
}

}  // namespace arvane::web::detail
