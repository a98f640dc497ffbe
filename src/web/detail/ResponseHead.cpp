/*
 * Builds the head of a reply in one string. writeResponseHead() goes through the reply's headers
 * in order, drops those that fail the checks or that it writes itself, and puts the shared block
 * in at its recorded position. Cookies, date, persistence and length follow, then the empty line
 * that ends the head.
 */
#include "web/detail/ResponseHead.h"

#include "web/HttpResponse.h"
#include "web/detail/ServerSupport.h"
#include "web/detail/TokenCharacters.h"

#include <boost/beast/http/status.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>

namespace arvane::web::detail {

namespace {

namespace http = boost::beast::http;

// Every header of every reply passes both checks: a search of the whole
// value per breaking byte, and a table of the name's characters.
bool fitsOnOneLine(std::string_view text) {
    // A CR or LF inside a value would end the line and let the rest be read as another header.
    for (const char c : {'\r', '\n', '\0'}) {
        if (std::memchr(text.data(), c, text.size()) != nullptr) return false;
    }
    return true;
}

bool isFieldName(std::string_view name) {
    if (name.empty()) return false;
    // Read as unsigned char so that bytes above 127 do not become negative table indexes.
    for (const unsigned char c : name) {
        if (!kTokenCharacters[c]) return false;
    }
    return true;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

void appendNumber(std::string& out, std::uint64_t value) {
    // Twenty digits hold the largest 64-bit value. They are filled from the end: 204 stores 4,
    // then 0, then 2. The do-while makes zero come out as "0".
    char digits[20];
    char* first = digits + sizeof digits;
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(first, static_cast<std::size_t>(digits + sizeof digits - first));
}

}  // namespace

bool fitsHeaderBlock(std::string_view name, std::string_view value) {
    return isFieldName(name) && fitsOnOneLine(value);
}

bool isHeadOwnedField(std::string_view name) {
    return equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Content-Length") ||
           equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Date");
}

std::string_view currentHttpDate() {
    // The returned view points into this thread's string, so it must be used before a later call
    // on the same thread rewrites it.
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != second) {
        second = now;
        text = httpDate(std::chrono::system_clock::from_time_t(now));
    }
    return text;
}

void writeResponseHead(std::string& out, const HttpResponse& response, const ResponseHeadOptions& options) {
    out.clear();
    const unsigned status = static_cast<unsigned>(response.status());
    out.append(options.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    appendNumber(out, status);
    out.push_back(' ');
    const auto reason = http::obsolete_reason(http::int_to_status(status));
    out.append(reason.data(), reason.size()).append("\r\n");

    const bool announcesLength = options.contentLength.has_value();
    bool hasDate = false;
    const auto& headers = response.headers();
    const HeaderBlock* block = response.headerBlock().get();
    // Goes one step past the last header so that a block placed at the end is written too: with 3
    // headers and a block at 3, it is appended at i = 3, just before the break.
    for (std::size_t i = 0; i <= headers.size(); ++i) {
        if (block != nullptr && i == response.headerBlockAt()) out.append(block->text());
        if (i == headers.size()) break;
        const auto& [name, value] = headers[i];
        if (!isFieldName(name) || !fitsOnOneLine(value)) {
            spdlog::debug("[WebServer] Left out a reply header that would break the header block: '{}'", name);
            continue;
        }
        if (equalsIgnoreCase(name, "Connection")) continue;
        // Without a length to announce, the reply's own length and coding headers stay in.
        if (announcesLength &&
            (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")))
            continue;
        if (equalsIgnoreCase(name, "Date")) hasDate = true;
        appendField(out, name, value);
    }
    for (const auto& cookie : response.cookies()) {
        const std::string value = cookie.headerValue();
        if (!fitsOnOneLine(value)) {
            spdlog::debug("[WebServer] Left out a cookie that would break the header block: '{}'", cookie.name);
            continue;
        }
        appendField(out, "Set-Cookie", value);
    }
    if (!hasDate) appendField(out, "Date", currentHttpDate());
    // HTTP/1.0 closes by default and HTTP/1.1 persists, so just the departure from the default is
    // stated.
    if (options.version == 10) {
        if (options.keepAlive) appendField(out, "Connection", "keep-alive");
    } else if (!options.keepAlive) {
        appendField(out, "Connection", "close");
    }
    if (announcesLength) {
        out.append("Content-Length: ");
        appendNumber(out, *options.contentLength);
        out.append("\r\n");
    }
    out.append("\r\n");
}

}  // namespace arvane::web::detail
