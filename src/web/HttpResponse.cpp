/*
 * Builds replies: the factories set a status, headers and a body held as text, a file path or a
 * stream callback, and helpers format cookies, server-sent events and status phrases. Headers live
 * in the response's own list and in an optional shared HeaderBlock, which stands at position
 * blockAt_ of that list. The block is never edited in place: changing one of its fields first
 * copies them all into the list. Code that adds or erases list entries ahead of the block must
 * move blockAt_ with them.
 */
#include "web/HttpResponse.h"

#include "web/MimeTypes.h"
#include "web/detail/ResponseHead.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace arvane::web {

namespace {
const std::string kEmpty;
}

// Empty path and domain are left out, but a Max-Age of 0 is written, since only an unset optional
// is skipped. A cookie sid=abc with path "/" and SameSite::None alone gives "sid=abc; Path=/;
// SameSite=None; Secure".
std::string Cookie::headerValue() const {
    std::string out = name + "=" + value;
    if (!path.empty()) out += "; Path=" + path;
    if (!domain.empty()) out += "; Domain=" + domain;
    if (maxAge) out += "; Max-Age=" + std::to_string(*maxAge);
    switch (sameSite) {
        case SameSite::Lax: out += "; SameSite=Lax"; break;
        case SameSite::Strict: out += "; SameSite=Strict"; break;
        case SameSite::None: out += "; SameSite=None"; break;
        case SameSite::Unset: break;
    }
    // Browsers drop SameSite=None cookies that are not Secure.
    if (secure || sameSite == SameSite::None) out += "; Secure";
    if (httpOnly) out += "; HttpOnly";
    return out;
}

// Each line of `data` needs its own "data: " prefix, because a bare newline would end the field:
// "a\r\nb" becomes "data: a\ndata: b\n" plus the closing blank line. Empty data still yields one
// empty data line.
std::string formatServerSentEvent(std::string_view data, std::string_view event, std::string_view id) {
    std::string out;
    if (!event.empty()) out.append("event: ").append(event).append("\n");
    if (!id.empty()) out.append("id: ").append(id).append("\n");
    std::size_t start = 0;
    while (true) {
        const auto nl = data.find('\n', start);
        auto line = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.append("data: ").append(line).append("\n");
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // The blank line ends the event; a client holds the fields back until it arrives.
    out.append("\n");
    return out;
}

HttpResponse::HttpResponse(int status) : status_(status) {}
HttpResponse::~HttpResponse() = default;

HttpResponsePtr HttpResponse::newResponse(int status) { return std::make_shared<HttpResponse>(status); }

HttpResponsePtr HttpResponse::newTextResponse(std::string body, int status, std::string contentType) {
    auto r = newResponse(status);
    r->setContentType(std::move(contentType));
    r->setBody(std::move(body));
    return r;
}

HttpResponsePtr HttpResponse::newJsonResponse(const nlohmann::json& value, int status) {
    auto r = newResponse(status);
    r->setContentType("application/json; charset=utf-8");
    // Writes compact JSON and replaces invalid UTF-8 with U+FFFD; the default handler would throw
    // on such a string.
    r->setBody(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return r;
}

HttpResponsePtr HttpResponse::newRedirectResponse(std::string location, int status) {
    // A status outside 300 to 399 falls back to 302, so passing 200 still gives a redirect.
    auto r = newResponse(status >= 300 && status < 400 ? status : 302);
    r->setHeader("Location", std::move(location));
    return r;
}

HttpResponsePtr HttpResponse::newFileResponse(std::string path, std::string contentType, std::string downloadName) {
    auto r = newResponse(200);
    // Must run before `path` is moved into the response below, as the type may be derived from it.
    r->setContentType(contentType.empty() ? mimeTypeForPath(path) : std::move(contentType));
    if (!downloadName.empty()) {
        // Quotes and control bytes would break out of the header parameter.
        std::string safe;
        for (unsigned char c : downloadName)
            safe.push_back((c < 0x20 || c == 0x7F || c == '"' || c == '\\') ? '_' : static_cast<char>(c));
        r->setHeader("Content-Disposition", "attachment; filename=\"" + safe + "\"");
    }
    r->bodyKind_ = BodyKind::File;
    r->filePath_ = std::move(path);
    return r;
}

HttpResponsePtr HttpResponse::newStreamResponse(StreamReady onReady, std::string contentType) {
    auto r = newResponse(200);
    r->setContentType(std::move(contentType));
    r->bodyKind_ = BodyKind::Stream;
    r->streamReady_ = std::move(onReady);
    r->compressible_ = false;
    r->idleTimeout_ = std::chrono::seconds(0);
    return r;
}

HttpResponsePtr HttpResponse::newEventStreamResponse(StreamReady onReady) {
    auto r = newStreamResponse(std::move(onReady), "text/event-stream");
    r->setHeader("Cache-Control", "no-cache");
    return r;
}

namespace {
// A reply gathers its own headers and then the server's (security headers,
// the date): room for them all at once, not a regrowth at each.
constexpr std::size_t kHeaderRoom = 8;
}  // namespace

// Fields that the two checks turn down are dropped silently. From A: 1, B: 2, A: 3 the block keeps
// B: 2, A: 3.
HeaderBlock::HeaderBlock(std::vector<std::pair<std::string, std::string>> fields) {
    fields_.reserve(fields.size());
    for (auto& field : fields) {
        if (!detail::fitsHeaderBlock(field.first, field.second) || detail::isHeadOwnedField(field.first)) continue;
        // As one setHeader after another: a name given twice keeps its last value, in the last one's place.
        std::erase_if(fields_, [&](const auto& kept) { return equalsIgnoreCase(kept.first, field.first); });
        fields_.push_back(std::move(field));
    }
    // Joined once, after duplicates are gone, so the text and the field list always agree.
    for (const auto& [name, value] : fields_) text_.append(name).append(": ").append(value).append("\r\n");
}

const std::string* HeaderBlock::find(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (equalsIgnoreCase(k, name)) return &v;
    }
    return nullptr;
}

// A block set earlier is dissolved first, so its fields survive as ordinary headers unless the new
// block names them too. The new block stands after the headers present now, and later ones follow
// it; null only dissolves the old block.
void HttpResponse::setHeaderBlock(std::shared_ptr<const HeaderBlock> block) {
    if (block_) dissolveHeaderBlock();
    if (!block) return;
    std::erase_if(headers_, [&](const auto& h) { return block->find(h.first) != nullptr; });
    blockAt_ = headers_.size();
    block_ = std::move(block);
}

// Copies the fields in where the block stood, keeping the order: with headers X, Y, blockAt_ 1 and
// a block of A, B the list becomes X, A, B, Y. The local pointer keeps the fields alive during the
// copy.
void HttpResponse::dissolveHeaderBlock() {
    const auto fields = std::move(block_);
    block_.reset();
    headers_.insert(headers_.begin() + static_cast<std::ptrdiff_t>(blockAt_), fields->fields().begin(),
                    fields->fields().end());
    blockAt_ = 0;
}

void HttpResponse::setHeader(std::string name, std::string value) {
    removeHeader(name);
    addHeader(std::move(name), std::move(value));
}

void HttpResponse::addHeader(std::string name, std::string value) {
    if (headers_.capacity() == 0) headers_.reserve(kHeaderRoom);
    headers_.emplace_back(std::move(name), std::move(value));
}

// Other responses may share the block, so a name found in it is removed from a private copy. With
// X, Y, Z and the block at 2, removing X moves blockAt_ to 1, still between Y and Z.
void HttpResponse::removeHeader(std::string_view name) {
    if (block_ && block_->find(name) != nullptr) dissolveHeaderBlock();
    std::size_t before = 0;  // of the removed, how many stood before the block
    std::size_t index = 0;
    // The counters are captured by reference because the algorithm may copy the predicate.
    std::erase_if(headers_, [&](const auto& h) {
        const bool match = equalsIgnoreCase(h.first, name);
        if (match && index < blockAt_) ++before;
        ++index;
        return match;
    });
    blockAt_ -= before;
}

// Searches in sending order, looking into the block when the index reaches its place, so the first
// match wins across both stores.
const std::string& HttpResponse::getHeader(std::string_view name) const {
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        if (block_ && i == blockAt_) {
            if (const auto* value = block_->find(name)) return *value;
        }
        if (equalsIgnoreCase(headers_[i].first, name)) return headers_[i].second;
    }
    // A block after the last header, or with no headers at all, is not reached inside the loop.
    if (block_ && blockAt_ == headers_.size()) {
        if (const auto* value = block_->find(name)) return *value;
    }
    return kEmpty;
}

bool HttpResponse::hasHeader(std::string_view name) const {
    return (block_ && block_->find(name) != nullptr) ||
           std::any_of(headers_.begin(), headers_.end(),
                       [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Replaces a shared body or a file, but a stream response keeps its kind.
void HttpResponse::setBody(std::string body) {
    body_ = std::move(body);
    sharedBody_.reset();
    if (bodyKind_ == BodyKind::File) {
        bodyKind_ = BodyKind::Memory;
        filePath_.clear();
    }
}

void HttpResponse::setSharedBody(std::shared_ptr<const std::string> body) {
    // Has to come first, since setBody drops any shared body.
    setBody({});
    sharedBody_ = std::move(body);
}

// Returns views of string literals, which stay valid for the whole run; a status not listed gives
// "".
std::string_view statusReason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 507: return "Insufficient Storage";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace arvane::web
