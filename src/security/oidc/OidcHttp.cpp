/*
 * Sends one GET or form POST to an identity provider through libcurl and hands back the body of a
 * 200 answer. Both public calls end in exchange, which checks the address, sets up a fresh handle
 * and runs the transfer while libcurl passes the body piece by piece to collect. Failures are
 * logged and come back as an empty optional. The posted form is not part of any log line.
 */
#include "security/oidc/OidcHttp.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

namespace arvane::security::oidc {

namespace {

struct Body {
    std::string text;
    bool overflow = false;
};

// libcurl takes a return value other than the offered byte count as a write error, so returning 0
// makes curl_easy_perform fail and exchange drops the partial text. A body of exactly 1048576
// bytes still passes; one byte more ends the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    if (body->text.size() + n > kOidcMaxResponseBytes) {
        body->overflow = true;
        return 0;  // ends the transfer
    }
    body->text.append(data, n);
    return n;
}

void initOnce() {
    static std::once_flag once;
    // call_once makes threads that arrive together wait until the global setup is done, before any
    // of them creates a handle.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> exchange(const char* method, const std::string& url, const std::string* form,
                                    const std::string& caFile) {
    if (!isAcceptedProviderUrl(url)) {
        spdlog::error("[OidcService] refused provider address '{}': only https:// addresses are used", url);
        return std::nullopt;
    }
    initOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        spdlog::error("[OidcService] {} failed for '{}'", method, url);
        return std::nullopt;
    }
    Body body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A 302 therefore arrives as the final answer and fails the 200 check below, so a form is not
    // passed on to a second address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kOidcTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kOidcTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Can refuse an answer by its announced length; collect counts the bytes that really arrive.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kOidcMaxResponseBytes));
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kordo-oidc");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
    if (form != nullptr) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and does not copy the text, so the form must outlive
        // curl_easy_perform. The caller's reference ensures that.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
        headers.reset(curl_slist_append(headers.release(), "Content-Type: application/x-www-form-urlencoded"));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        spdlog::error("[OidcService] {} failed for '{}'", method, url);
        return std::nullopt;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        spdlog::error("[OidcService] {} '{}' returned HTTP {}", method, url, status);
        return std::nullopt;
    }
    return std::move(body.text);
}

}  // namespace

bool isAcceptedProviderUrl(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    // The comparison is case-sensitive. Once it has passed, the text holds at least the 8 scheme
    // characters, so the next substr cannot throw.
    if (url.substr(0, kScheme.size()) != kScheme) return false;
    const std::string_view rest = url.substr(kScheme.size());
    return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \r\n\t") == std::string_view::npos;
}

std::optional<std::string> oidcHttpGet(const std::string& url, const std::string& caFile) {
    return exchange("GET", url, nullptr, caFile);
}

std::optional<std::string> oidcHttpPostForm(const std::string& url, const std::string& form,
                                            const std::string& caFile) {
    return exchange("POST", url, &form, caFile);
}

}  // namespace arvane::security::oidc
