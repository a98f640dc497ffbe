#include "video/Soap.h"

#include <curl/curl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "video/XmlReader.h"

namespace arvane::video {

namespace {

struct ReplyState {
    std::string body;
    std::size_t cap = 0;
    bool oversized = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = *static_cast<ReplyState*>(user);
    const std::size_t n = size * count;
    if (s.body.size() + n > s.cap) {
        s.oversized = true;
        return 0;
    }
    s.body.append(data, n);
    return n;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

SoapTransport curlSoapTransport(std::int64_t timeoutSeconds, std::size_t maxReplyBytes,
                                outbound::PolicySource policies) {
    return [timeoutSeconds, maxReplyBytes, policies = std::move(policies)](const SoapRequest& request) -> SoapReply {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        outbound::GuardedDestination guard(policies ? policies() : nullptr);
        if (auto refused = guard.admit(request.url); !refused.empty())
            return {{}, "camera address refused by the outbound HTTP settings: " + refused};
        std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), &curl_easy_cleanup);
        if (!easy) return {{}, "curl_easy_init failed"};
        CURL* h = easy.get();
        guard.attach(h);
        const std::string contentType =
            "Content-Type: application/soap+xml; charset=utf-8; action=\"" + request.action + "\"";
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, contentType.c_str()),
                                                                  &curl_slist_free_all);
        ReplyState state;
        state.cap = maxReplyBytes;
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        const CURLcode code = curl_easy_perform(h);
        if (state.oversized) return {{}, "camera reply larger than the allowed size"};
        if (code != CURLE_OK) {
            if (const auto refused = guard.connectionRefusal(); !refused.empty())
                return {{}, "camera address refused by the outbound HTTP settings: " + refused};
            return {{}, std::string("camera unreachable: ") + curl_easy_strerror(code)};
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A fault's body stays with the error: it tells a refused sign-in from a bad request.
        if (status < 200 || status > 299) return {std::move(state.body), "camera answered HTTP " + std::to_string(status)};
        return {std::move(state.body), {}};
    };
}

std::string soapEnvelope(std::string_view header, std::string_view body) {
    std::string out = fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"{}\" xmlns:tds=\"{}\" xmlns:trt=\"{}\" "
        "xmlns:tt=\"{}\">",
        kSoapEnvelopeNs, kOnvifDeviceNs, kOnvifMediaNs, kOnvifSchemaNs);
    if (!header.empty()) out += fmt::format("<s:Header>{}</s:Header>", header);
    out += fmt::format("<s:Body>{}</s:Body></s:Envelope>", body);
    return out;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string trimWhitespace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::vector<std::string> splitWhitespace(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

bool isSoapAuthFailure(std::string_view text) {
    for (const std::string_view needle : {"HTTP 401", "HTTP 400", "NotAuthorized", "not Authorized", "Not Authorized"})
        if (text.find(needle) != std::string_view::npos) return true;
    return false;
}

std::string urlHost(std::string_view url) {
    const auto scheme = url.find("://");
    std::string_view authority = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return {};
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? std::string() : std::string(authority.substr(0, close + 1));
    }
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos) return std::string(authority);
    if (authority.find(':', colon + 1) == std::string_view::npos) return std::string(authority.substr(0, colon));
    return std::string(authority);
}

std::string sameHostHttpUrl(std::string_view url, std::string_view host) {
    if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://") return {};
    if (host.empty() || lower(urlHost(url)) != lower(host)) return {};
    return std::string(url);
}

std::string soapTimestamp(std::chrono::system_clock::time_point time) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(time));
}

std::string wsUsernameToken(std::string_view username, std::string_view password, std::string_view nonce,
                            std::string_view created) {
    std::string input;
    input.append(nonce).append(created).append(password);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    const std::string digestText(reinterpret_cast<const char*>(digest), sizeof(digest));
    return fmt::format(
        "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
        "s:mustUnderstand=\"1\"><UsernameToken><Username>{}</Username><Password "
        "Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">{}"
        "</Password><Nonce "
        "EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\""
        ">{}</Nonce><Created "
        "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">{}</Created>"
        "</UsernameToken></Security>",
        xmlEscape(username), base64(digestText), base64(nonce), xmlEscape(created));
}

std::string wsSecurityHeader(const CameraCredentials& credentials, std::chrono::nanoseconds clockOffset) {
    if (credentials.username.empty()) return {};
    unsigned char nonce[16];
    // A predictable nonce would let a recorded header be replayed.
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) throw std::runtime_error("the random source failed");
    const auto created = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::system_clock::now() + clockOffset);
    return wsUsernameToken(credentials.username, credentials.password,
                           std::string_view(reinterpret_cast<const char*>(nonce), sizeof(nonce)),
                           soapTimestamp(created));
}

bool soapReplyIsFault(std::string_view body) {
    // An empty 2xx reply is how some cameras acknowledge a command.
    if (trimWhitespace(body).empty()) return false;
    const auto doc = XmlDocument::parse(body);
    if (!doc) return true;
    const auto root = doc->root();
    return root.name() == "Fault" || root.find("Fault").has_value();
}

}  // namespace arvane::video
