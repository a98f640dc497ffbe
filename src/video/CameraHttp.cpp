/*
 * Fetches data from cameras over HTTP with libcurl in three ways: a whole reply held in memory,
 * one JPEG frame cut from a running stream, or a reply passed on chunk by chunk. Each way asks the
 * destination guard first, then creates a handle, sets the common options, attaches the guard and
 * installs callbacks that share a state struct on the stack. The transfer blocks the calling
 * thread. A body callback ends it early by returning 0, which curl reports as a write error, so
 * the state is read before curl's result code.
 */
#include "video/CameraHttp.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "outbound/GuardedDestination.h"

namespace arvane::video {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Global setup must be finished before the first handle is made; call_once lets one thread do it
// while others wait. The handle can be null, so callers check it.
Easy makeEasy() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return Easy(curl_easy_init());
}

// Decides in commonOptions which login schemes are offered, so a URL that is too short or has
// another scheme counts as not https.
bool isHttps(const std::string& url) {
    if (url.size() < 8) return false;
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme == "https://";
}

// A nonzero return makes curl abort the transfer. curl also calls this while no data arrives, so a
// cancel gets through on a silent connection.
int cancelCheck(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(flag);
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

// curl copies the strings set here but keeps the bare pointer to the cancel flag, so the flag must
// outlive the transfer.
void commonOptions(CURL* h, const std::string& url, const CameraCredentials& credentials,
                   const std::atomic<bool>* cancel) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 8L);
    // A redirect comes back as its 3xx status instead of being followed, so the request stays with
    // the URL the guard admitted.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which is a problem in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (!credentials.username.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, credentials.username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, credentials.password.c_str());
        // Basic would put the password on the wire in clear over plain http.
        const unsigned long schemes = isHttps(url) ? (CURLAUTH_ANY & ~CURLAUTH_DIGEST_IE) : CURLAUTH_DIGEST;
        // On plain http a camera that offers only Basic answers 401, and no password is sent to
        // it.
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, schemes);
    }
    if (cancel != nullptr) {
        // curl leaves the progress callback off by default; without this line cancelCheck would
        // not run.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &cancelCheck);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    }
}

// Splits "Name: value\r\n"; false for lines without a colon.
bool splitHeader(const char* data, std::size_t size, std::string& name, std::string& value) {
    const std::string_view line(data, size);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name.assign(line.substr(0, colon));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    value.assign(rest);
    return true;
}

std::string unreachable(CURLcode code) { return std::string("camera unreachable: ") + curl_easy_strerror(code); }

std::string refusedByPolicy(const std::string& reason) {
    return "camera address refused by the outbound HTTP settings: " + reason;
}

// The failure text of a transfer that ended with `code`: a connection the
// policy refused says so rather than looking like an unreachable camera.
std::string failureText(CURLcode code, const outbound::GuardedDestination& guard) {
    if (const auto refused = guard.connectionRefusal(); !refused.empty()) return refusedByPolicy(refused);
    return unreachable(code);
}

// oversized records why getBody stopped, which curl's result code alone does not tell.
struct GetState {
    CameraHttpResponse response;
    std::size_t cap = 0;
    bool oversized = false;
};

std::size_t getBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = *static_cast<GetState*>(user);
    const std::size_t n = size * count;
    // Tested before appending, so the body stays within the cap: with a cap of 100 and 90 bytes
    // held, a chunk of 10 fits and one of 11 ends the transfer.
    if (s.response.body.size() + n > s.cap) {
        s.oversized = true;
        return 0;
    }
    s.response.body.append(data, n);
    return n;
}

// Returns the full size even for lines it ignores, since any other number would end the transfer.
// A later content type replaces an earlier one, such as that of a login challenge.
std::size_t getHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = *static_cast<GetState*>(user);
    std::string name, value;
    if (splitHeader(data, size * count, name, value) && name == "content-type") s.response.contentType = value;
    return size * count;
}

struct GrabState {
    std::string buffer;
    std::optional<std::pair<std::size_t, std::size_t>> frame;
};

// Searches the whole buffer again after each chunk, so a marker split across two chunks is still
// found. Returning 0 once a frame is complete is what ends a stream that would otherwise run on.
std::size_t grabBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = *static_cast<GrabState*>(user);
    const std::size_t n = size * count;
    s.buffer.append(data, n);
    if (s.buffer.size() > kSnapshotBodyCap) return 0;
    s.frame = findJpegFrame(s.buffer);
    return s.frame ? 0 : n;
}

// The handle is borrowed so that streamBody can ask for the status. The callback pointers refer to
// the caller's functions and are valid only during the streamCameraMedia call.
struct StreamState {
    CURL* handle = nullptr;
    ProxyHead head;
    const HeadCallback* onHead = nullptr;
    const DataCallback* onData = nullptr;
    bool headDelivered = false;
    bool cancelled = false;
    std::int64_t errorStatus = 0;
};

// Only fills in the head; streamBody hands it on with the first body chunk, when the headers are
// complete.
std::size_t streamHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = *static_cast<StreamState*>(user);
    std::string name, value;
    if (!splitHeader(data, size * count, name, value)) return size * count;
    if (name == "content-type") {
        s.head.contentType = value;
    } else if (name == "content-range") {
        s.head.contentRange = value;
    } else if (name == "accept-ranges") {
        s.head.acceptRanges = value;
    } else if (name == "content-length") {
        // from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand.
        // "+120" gives 120, while "abc" leaves contentLength as it was.
        std::size_t start = 0;
        while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
        std::int64_t parsed = 0;
        const auto* first = value.data() + start;
        if (first < value.data() + value.size() && *first == '+') ++first;
        const auto [end, ec] = std::from_chars(first, value.data() + value.size(), parsed);
        if (ec == std::errc() && end != first) s.head.contentLength = parsed;
    }
    return size * count;
}

std::size_t streamBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = *static_cast<StreamState*>(user);
    const std::size_t n = size * count;
    if (!s.headDelivered) {
        long code = 0;
        curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &code);
        s.head.status = code;
        // An error reply stops here before onHead runs, so its page is not passed on as media.
        if (code > 399) {
            s.errorStatus = code;
            return 0;
        }
        s.headDelivered = true;
        // An unset callback counts as consent. A false return is the receiver's own wish to stop
        // and does not become an error.
        if (*s.onHead && !(*s.onHead)(s.head)) {
            s.cancelled = true;
            return 0;
        }
    }
    if (*s.onData && !(*s.onData)(data, n)) {
        s.cancelled = true;
        return 0;
    }
    return n;
}

}  // namespace

// Returns the offset of the start marker and the offset just past the end marker. With the markers
// at 3 and 10 the result is 3 and 12. Bytes before the start marker, such as multipart headers,
// are skipped.
std::optional<std::pair<std::size_t, std::size_t>> findJpegFrame(std::string_view bytes) {
    const auto start = bytes.find("\xFF\xD8");
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = bytes.find("\xFF\xD9", start + 2);
    if (end == std::string_view::npos) return std::nullopt;
    return std::make_pair(start, end + 2);
}

// An HTTP error status is not a failure here: a 404 comes back as a response for the caller to
// judge. An error string means a refused address, a failed transfer or a body over the cap.
CameraHttpResult cameraHttpGet(const std::string& url, const CameraCredentials& credentials, long timeoutSeconds,
                               std::size_t bodyCap, const std::atomic<bool>* cancel, const PolicyPtr& policy) {
    // Declared before the handle and therefore destroyed after it; failureText also reads it once
    // the transfer is over.
    outbound::GuardedDestination guard(policy);
    if (auto refused = guard.admit(url); !refused.empty()) return refusedByPolicy(refused);
    auto easy = makeEasy();
    if (!easy) return std::string("curl_easy_init failed");
    GetState state;
    state.cap = bodyCap;
    CURL* h = easy.get();
    commonOptions(h, url, credentials, cancel);
    guard.attach(h);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &getBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &getHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    const CURLcode code = curl_easy_perform(h);
    // Has to precede the code test, or a reply that is too large would be reported as an
    // unreachable camera.
    if (state.oversized) return std::string("response larger than the allowed size");
    if (code != CURLE_OK) return failureText(code, guard);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    state.response.status = status;
    return std::move(state.response);
}

FrameResult grabMjpegFrame(const std::string& url, const CameraCredentials& credentials, long timeoutSeconds,
                           const std::atomic<bool>* cancel, const PolicyPtr& policy) {
    outbound::GuardedDestination guard(policy);
    if (auto refused = guard.admit(url); !refused.empty()) return {{}, refusedByPolicy(refused)};
    auto easy = makeEasy();
    if (!easy) return {{}, "curl_easy_init failed"};
    GrabState state;
    CURL* h = easy.get();
    commonOptions(h, url, credentials, cancel);
    guard.attach(h);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &grabBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    const CURLcode code = curl_easy_perform(h);
    // A found frame wins over the code, because grabBody ended the transfer on purpose. Offsets 3
    // and 12 give 9 bytes.
    if (state.frame) return {state.buffer.substr(state.frame->first, state.frame->second - state.frame->first), {}};
    if (code != CURLE_OK) return {{}, failureText(code, guard)};
    // Reached when the reply ended normally without both markers. The HTTP status is not looked
    // at, so an error page ends up here too.
    return {{}, "no JPEG frame in the stream"};
}

// Returns an empty string on success and also when the receiver or the cancel flag stopped the
// stream; other endings give an error text.
std::string streamCameraMedia(const std::string& url, const CameraCredentials& credentials, const std::string& range,
                              const HeadCallback& onHead, const DataCallback& onData,
                              const std::atomic<bool>* cancel, const PolicyPtr& policy) {
    outbound::GuardedDestination guard(policy);
    if (auto refused = guard.admit(url); !refused.empty()) return refusedByPolicy(refused);
    auto easy = makeEasy();
    if (!easy) return "curl_easy_init failed";
    StreamState state;
    state.handle = easy.get();
    state.onHead = &onHead;
    state.onData = &onData;
    CURL* h = easy.get();
    commonOptions(h, url, credentials, cancel);
    guard.attach(h);
    // There is no limit on the total time, since a live stream may run for hours. Instead the
    // transfer fails after about 20 seconds below 1 byte per second, so a silent camera does not
    // hold the thread.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 20L);
    // curl adds "bytes=" itself, so range must hold only the numbers, such as "0-499".
    if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &streamBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &streamHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    const CURLcode code = curl_easy_perform(h);
    if (state.cancelled) return {};
    if (state.errorStatus != 0) return "camera answered HTTP " + std::to_string(state.errorStatus);
    // cancelCheck stops curl without setting cancelled, so a stop through the flag is recognised
    // here and not reported as an error.
    if (code == CURLE_ABORTED_BY_CALLBACK && cancel != nullptr && cancel->load()) return {};
    if (code != CURLE_OK) return failureText(code, guard);
    if (state.headDelivered) return {};
    // A reply without body: a 4xx/5xx without content still counts as the camera's refusal.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status > 399) return "camera answered HTTP " + std::to_string(status);
    // streamBody did not run in this case, so the receiver has not been given a head either.
    return "camera sent no data";
}

}  // namespace arvane::video
