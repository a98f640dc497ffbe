/*
 * Runs one HTTP exchange through libcurl under the limits of an OutboundPolicy. parseOutboundUrl
 * vets and splits a URL, and performTransfer sets up a handle whose callbacks all work on one
 * TransferResult, apart from the progress callback, which watches the stop flag. The callbacks
 * collect the answer and note which limit or rule ended the transfer. classifyTransferFailure
 * later combines those notes with libcurl's code, which alone would not tell the cause. Redirects
 * are reported to the caller, not followed.
 */
#include "outbound/OutboundTransfer.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "outbound/DestinationRules.h"
#include "outbound/OutboundPolicy.h"
#include "core/base/Ascii.h"

namespace arvane::outbound {

namespace {

// The message in classifyTransferFailure spells this out as 64 KB, so change both together.
constexpr std::uint64_t kMaxHeaderBytes = 65536;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The text is allocated by libcurl and has to go back through curl_free, hence the copy. An absent
// part and a failed read both give nothing.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// Returning fewer bytes than were offered makes libcurl end the transfer with a write error; the
// flag records the real cause. A chunk that would pass the limit is dropped whole: with a limit of
// 100 and 90 bytes held, a chunk of 20 leaves the body at 90. The bytes counted are those after
// decompression.
std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<TransferResult*>(user);
    const std::size_t bytes = size * count;
    if (sink->body.size() + bytes > sink->bodyLimit) {
        sink->bodyTooLarge = true;
        return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
}

// libcurl calls this once per header line, status line and closing blank line included. As with
// the body, returning 0 ends the transfer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<TransferResult*>(user);
    const std::size_t bytes = size * count;
    sink->headerBytes += bytes;
    if (sink->headerBytes > kMaxHeaderBytes) {
        sink->headersTooLarge = true;
        return 0;
    }
    const std::string_view line(data, bytes);
    // A status line begins a new header block, for instance the final 200 after an interim 100, so
    // the earlier block's headers are discarded. headerBytes is not reset, which makes the limit
    // cover all blocks together.
    if (line.size() > 4 && line.substr(0, 5) == "HTTP/") {
        sink->headers.clear();
        return bytes;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bytes;
    // Names are lower-cased and values keep their case. Just the first colon splits the line, so
    // "Date: 10:20" gives "date" and "10:20". Repeated headers stay separate entries, in order of
    // arrival.
    std::string name = core::lowerAscii(trimHeaderText(line.substr(0, colon)));
    sink->headers.emplace_back(std::move(name), trimHeaderText(line.substr(colon + 1)));
    return bytes;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. A null flag means the
// transfer cannot be stopped this way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stopping = static_cast<const std::atomic<bool>*>(user);
    return stopping != nullptr && stopping->load() ? 1 : 0;
}

// libcurl treats a bad socket as a failed connection and may go on to the host's next address. A
// transfer can therefore succeed with refusals above zero, and only the last reason is kept.
curl_socket_t refuse(TransferResult* context, std::string reason) {
    ++context->refusals;
    context->lastRefusal = std::move(reason);
    return CURL_SOCKET_BAD;
}

// Runs after name resolution with the very address about to be connected, so a harmless-looking
// name that resolves to a denied address is caught here. `context->policy` must be set before the
// transfer starts.
curl_socket_t openCheckedSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* context = static_cast<TransferResult*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr)
        return refuse(context, "an unexpected socket kind was requested");
    IpAddress ip;
    // The length is tested before copying so that memcpy does not read past a short address. An
    // IPv4 address takes the first 4 of the bytes, an IPv6 address 16.
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, &address->addr, sizeof(in));
        std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &address->addr, sizeof(in6));
        ip.isV6 = true;
        std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    } else {
        return refuse(context, "the address family is not supported");
    }
    const AddressVerdict verdict = denialReason(*context->policy, ip, context->allowedByName);
    if (!verdict.allowed) return refuse(context, verdict.reason);
    return ::socket(address->family, address->socktype, address->protocol);
}

}  // namespace

void ensureCurlGlobalInit() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until the set-up is complete.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string trimHeaderText(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // onHeaderLine passes values with their line ending still attached, so " text\r\n" has to
    // become "text".
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

// Returns the parts in the form the host rules compare, or the refusal text as the other
// alternative.
std::variant<ParsedUrl, std::string> parseOutboundUrl(const std::string& text) {
    ensureCurlGlobalInit();
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::string("could not start a URL parser");
    // With no flags set, libcurl does not guess a scheme, so "example.com/x" fails here.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::string("the URL could not be parsed (spaces and other unsafe characters must be percent-encoded)");
    ParsedUrl parsed;
    parsed.scheme = core::lowerAscii(urlPart(url.get(), CURLUPART_SCHEME, 0).value_or(""));
    if (parsed.scheme != "http" && parsed.scheme != "https")
        return std::string("only http:// and https:// URLs may be called");
    if (urlPart(url.get(), CURLUPART_USER, 0) || urlPart(url.get(), CURLUPART_PASSWORD, 0))
        return std::string("credentials in the URL are not allowed; send an Authorization header instead");
    auto host = urlPart(url.get(), CURLUPART_HOST, 0);
    if (!host || host->empty()) return std::string("the URL has no host");
    std::string h = core::lowerAscii(*host);
    // An IPv6 literal comes with brackets: "[::1]" becomes "::1", the bare form parseIpAddress is
    // given below.
    if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // "example.com." and "example.com" name the same host; without this step a rule for one would
    // miss the other.
    if (!h.empty() && h.back() == '.') h.pop_back();
    // Emptiness is tested again because a host of just "." has nothing left once its dot is
    // removed.
    if (h.empty() || h.find('%') != std::string::npos) return std::string("the URL's host is not usable");
    parsed.host = h;
    // The flag fills in 80 for http and 443 for https when the URL names no port.
    parsed.port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    const auto whole = urlPart(url.get(), CURLUPART_URL, 0);
    if (!whole) return std::string("the URL could not be parsed");
    parsed.url = *whole;
    parsed.address = parseIpAddress(parsed.host);
    return parsed;
}

void guardConnections(void* easy, TransferResult& context) {
    // An empty string also switches off proxies set through environment variables such as
    // http_proxy, which leaving the option unset would not do.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openCheckedSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &context);
}

// Failures come back in the result rather than as exceptions. `timeLeftMs` must be above zero,
// since libcurl reads 0 as no time limit. The result keeps a pointer to `policy`, which is good
// only as long as the caller's policy lives.
TransferResult performTransfer(const PreparedRequest& request, const OutboundPolicy& policy, bool allowedByName,
                               std::int64_t timeLeftMs, bool verifyTls, const std::atomic<bool>* stopping) {
    ensureCurlGlobalInit();
    // Declared before the handle and therefore destroyed after it, because libcurl holds pointers
    // to it.
    TransferResult result;
    result.bodyLimit = policy.maxResponseBytes;
    result.policy = &policy;
    result.allowedByName = allowedByName;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        result.curlCode = CURLE_FAILED_INIT;
        return result;
    }
    curl_slist* raw = nullptr;
    auto append = [&raw](const std::string& line) {
        if (curl_slist* next = curl_slist_append(raw, line.c_str())) raw = next;
    };
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        // libcurl sends a header with an empty value only when it is written "Name;"; "Name:"
        // would mean leaving that header out.
        append(value.empty() ? name + ";" : name + ": " + value);
        hasContentType = hasContentType || core::lowerAscii(name) == "content-type";
    }
    // Removes the Expect header that libcurl may add for larger bodies, which would make it pause
    // for an interim answer.
    append("Expect:");
    // Without a type of its own, the body would be labelled as form data by libcurl.
    if (request.hasBody && !request.body.empty() && !hasContentType) append("Content-Type: application/octet-stream");
    // libcurl would label an empty POST as a form; the caller sent no type.
    if (request.hasBody && request.body.empty() && !hasContentType) append("Content-Type:");
    // libcurl does not copy the list, so it has to stay alive until curl_easy_perform returns.
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    guardConnections(h, result);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeftMs));
    // Connecting gets at most 10 seconds of the time left: 10000 of 30000, but all of 4000.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(timeLeftMs, 10000)));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &result);
    // Stops early when the server announces too large a size. Answers without an announced size,
    // or that grow when decompressed, are left to onBodyData.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy.maxResponseBytes));
    // Progress calls are off by default; without this line onProgress would not run and `stopping`
    // would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stopping));
    // The empty string offers every encoding this libcurl was built with and has it decode the
    // answer.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Arvane-Kordo");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verifyTls ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verifyTls ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    auto bodyOptions = [&] {
        // The size is given explicitly so that a body may contain zero bytes. libcurl keeps only
        // the pointer, so `request.body` must not change during the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    };
    if (request.method == "HEAD") {
        // Tells libcurl to expect no body; naming HEAD as a custom method would leave it waiting
        // for one.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && !request.hasBody) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        bodyOptions();
    } else {
        // This replaces only the method word. A GET with a body lands here too, because setting
        // the body fields would otherwise turn it into a POST.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.hasBody) bodyOptions();
    }

    result.curlCode = curl_easy_perform(h);
    long status = 0;
    // Read after failures as well, since a transfer may break off once the status has arrived.
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) result.httpStatus = status;
    char* redirect = nullptr;
    // The text belongs to the handle, so it is copied before the handle is cleaned up.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
        result.redirectUrl = redirect;
    return result;
}

// Meant for a nonzero curlCode. The order decides the answer, as several causes can hold at once:
// the gateway's own reasons come before libcurl's general codes.
TransferFailure classifyTransferFailure(const TransferResult& result, const std::string& host, std::int64_t limitMs,
                                        std::uint64_t maxResponseBytes, bool stopping) {
    const int code = result.curlCode;
    if (code == CURLE_ABORTED_BY_CALLBACK && stopping)
        return {"STOPPING", "the gateway is stopping; the call to " + host + " was ended"};
    // A refused socket surfaces as one of these general codes. Refusals alone are not enough: if
    // one address was refused but the next connected and failed its certificate check, the result
    // should be TLS, not BLOCKED.
    if (result.refusals > 0 && (code == CURLE_FAILED_INIT || code == CURLE_COULDNT_RESOLVE_HOST ||
                                code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT ||
                                code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR))
        return {"BLOCKED", host + ": " + result.lastRefusal};
    if (result.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return {"TOO_LARGE", "the response from " + host + " is larger than " + std::to_string(maxResponseBytes) +
                                 " bytes"};
    if (result.headersTooLarge) return {"TOO_LARGE", "the response headers from " + host + " are larger than 64 KB"};
    if (code == CURLE_OPERATION_TIMEDOUT)
        return {"TIMEOUT", "no complete answer from " + host + " within " + std::to_string(limitMs) + " ms"};
    if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER ||
        code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_ISSUER_ERROR ||
        code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || code == CURLE_SSL_INVALIDCERTSTATUS)
        return {"TLS", host + ": " + curl_easy_strerror(static_cast<CURLcode>(code))};
    if (code == CURLE_COULDNT_RESOLVE_HOST) return {"NETWORK", "could not resolve " + host};
    return {"NETWORK", host + ": " + curl_easy_strerror(static_cast<CURLcode>(code))};
}

}  // namespace arvane::outbound
