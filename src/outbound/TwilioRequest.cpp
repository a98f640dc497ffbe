/*
 * Carries form posts to the provider over libcurl and prepares text for its XML. postForm opens a
 * fresh curl handle for each request, encodes the field values, and gives back the curl code, the
 * HTTP status and a bounded body in a Reply. It does not judge the answer: callers look at
 * curlCode first and then at the status. No state is kept here between requests.
 */
#include "outbound/TwilioRequest.h"

#include <curl/curl.h>

#include <memory>

#include "outbound/OutboundTransfer.h"

namespace arvane::outbound::twilio {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Returns the full chunk size even when part of it is dropped, because curl treats a smaller
// number as a write error and aborts the transfer. With 65530 bytes stored and a chunk of 100, 6
// bytes are appended and 100 reported.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    // The rest of an oversized answer is read and dropped.
    if (body->size() < kMaxReplyBytes) body->append(data, std::min(bytes, kMaxReplyBytes - body->size()));
    return bytes;
}

std::string escaped(CURL* h, const std::string& value) {
    char* out = curl_easy_escape(h, value.c_str(), static_cast<int>(value.size()));
    if (out == nullptr) return value;
    std::string text(out);
    curl_free(out);
    return text;
}

// Length of the valid UTF-8 sequence at the start of `text`, 0 when broken.
std::size_t utf8Length(std::string_view text, char32_t& codePoint) {
    // Reads the first byte unchecked, so the text must not be empty; escapeForSay calls this only
    // while input is left.
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    if (b0 < 0x80) {
        codePoint = b0;
        return 1;
    }
    if ((b0 & 0xe0) == 0xc0) {
        length = 2;
        codePoint = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
        length = 3;
        codePoint = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
        length = 4;
        codePoint = b0 & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xc0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (b & 0x3f);
    }
    // Smallest code point for each length, indexed by that length, so overlong forms are refused:
    // C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence must reach.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kMin[length] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
    return length;
}

}  // namespace

bool isAccountSidUsable(std::string_view sid) {
    if (sid.empty() || sid.size() > 64) return false;
    for (const char c : sid)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::string curlErrorText(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

Reply postForm(const SmsSettings& settings, std::string_view resource,
               const std::vector<std::pair<std::string, std::string>>& fields) {
    outbound::ensureCurlGlobalInit();
    Reply reply;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        // Reported like a failed transfer, so callers need no separate path for a missing handle.
        reply.curlCode = CURLE_FAILED_INIT;
        return reply;
    }
    CURL* h = easy.get();
    std::string base = settings.apiBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/2010-04-01/Accounts/" + settings.accountSid + "/" + std::string(resource);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A 3xx answer therefore comes back as the reply's status, and the credentials are not sent on
    // to another address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERNAME, settings.accountSid.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings.authToken.c_str());
    if (!settings.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
    std::string form;
    // Only values are encoded; names must already be fit for a form. A number such as +1555
    // becomes %2B1555, since a bare plus sign would be read as a space.
    for (const auto& [name, value] : fields) form += (form.empty() ? "" : "&") + name + "=" + escaped(h, value);
    // curl keeps this pointer without copying the text, so form must stay alive and unchanged
    // until curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    // Keeps curl from using signals for its timeouts, which matters when several threads send.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The limit for the whole transfer; the 15 seconds for connecting count towards these 60.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    reply.curlCode = curl_easy_perform(h);
    // curl writes a long here, whose width differs between platforms, so the 64-bit field cannot
    // be passed directly.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply.status = status;
    return reply;
}

std::string escapeForSay(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        char32_t cp = 0;
        const std::size_t length = utf8Length(message.substr(i), cp);
        if (length == 0) {
            // Skips a single byte and tries again, so valid text after a broken sequence survives:
            // E2 82 41 loses its first two bytes and keeps the letter A.
            ++i;
            continue;
        }
        const bool allowed = cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp != 0xfffe && cp != 0xffff);
        if (allowed) {
            switch (cp) {
                case '"': out += "&quot;"; break;
                case '&': out += "&amp;"; break;
                case '\'': out += "&apos;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                default: out.append(message.substr(i, length));
            }
        }
        i += length;
    }
    return out;
}

}  // namespace arvane::outbound::twilio
