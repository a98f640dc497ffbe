/*
 * Holds one request's state: setters fill it, getters read it, and a spooled body and the JSON
 * tree are loaded on first use and cached in mutable members. Headers must be added before
 * setBody, which reads Content-Type to decide whether form fields join the parameters. Lookups
 * that return a reference give one shared empty string when nothing matches. On a kept connection
 * reuse() blanks the object and leaves the old header texts for addHeader to refill.
 */
#include "web/HttpRequest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <filesystem>

namespace arvane::web {

namespace {
const std::string kEmpty;

// Strips spaces and tabs only; the result is a view into the caller's text and lives no longer
// than it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits on '&' and the first '=' before decoding, so an encoded separator stays inside its key or
// value. From "a=1&&b&a=2" it stores a as "1" and b as "", skips the empty pair, and emplace
// leaves the first a in place.
void parseUrlEncoded(std::string_view text, std::map<std::string, std::string>& into) {
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto key = percentDecode(pair.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::string{} : percentDecode(pair.substr(eq + 1), true);
        into.emplace(std::move(key), std::move(value));
    }
}
}  // namespace

HttpRequest::HttpRequest() = default;

namespace {
// A header text kept for the next request is one a usual request needs again
// (a token, a cookie); an unusually long one is let go.
constexpr std::size_t kKeptHeaderText = 2048;
}  // namespace

HttpRequest::~HttpRequest() { removeSpoolFile(); }

// Takes the error_code overload so that a failed removal does not throw out of the destructor.
// Clearing the path makes a second call do nothing.
void HttpRequest::removeSpoolFile() {
    if (!bodyFile_.empty()) {
        std::error_code ec;
        std::filesystem::remove(bodyFile_, ec);
        bodyFile_.clear();
    }
}

void HttpRequest::reuse() {
    removeSpoolFile();
    method_ = HttpMethod::Get;
    path_.assign("/");
    query_.clear();
    parameters_.clear();
    spareHeaders_.clear();
    // Walks backwards because addHeader takes from the back: Host, Accept, Cookie are kept as
    // Cookie, Accept, Host, so the next request's first header refills the texts that held Host.
    for (auto it = headers_.rbegin(); it != headers_.rend(); ++it) {
        if (it->first.capacity() > kKeptHeaderText || it->second.capacity() > kKeptHeaderText) continue;
        spareHeaders_.push_back(std::move(*it));
    }
    headers_.clear();
    cookies_.clear();
    attributes_.clear();
    context_.reset();
    body_.clear();
    // An empty body in memory counts as loaded; with false, body() would try to read a spool file
    // that is gone.
    bodyLoaded_ = true;
    bodyFileLength_ = 0;
    jsonParsed_ = false;
    json_.reset();
    jsonError_.clear();
    peerAddress_.clear();
    peerPort_ = 0;
    localAddress_.clear();
    localPort_ = 0;
    secure_ = false;
    anonymous_ = false;
    routeAdmitted_ = false;
}

HttpRequestPtr HttpRequest::newRequest() { return std::make_shared<HttpRequest>(); }

const std::string& HttpRequest::getParameter(std::string_view name) const {
    const auto it = parameters_.find(std::string(name));
    return it == parameters_.end() ? kEmpty : it->second;
}

std::optional<std::string> HttpRequest::optionalParameter(std::string_view name) const {
    const auto it = parameters_.find(std::string(name));
    if (it == parameters_.end()) return std::nullopt;
    return it->second;
}

const std::string& HttpRequest::getHeader(std::string_view name) const {
    for (const auto& [k, v] : headers_) {
        if (equalsIgnoreCase(k, name)) return v;
    }
    return kEmpty;
}

bool HttpRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers_.begin(), headers_.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

const std::string& HttpRequest::getCookie(std::string_view name) const {
    const auto it = cookies_.find(std::string(name));
    return it == cookies_.end() ? kEmpty : it->second;
}

// Cuts at the first ';', then trims and lower-cases: "Application/JSON ; charset=utf-8" gives
// "application/json". Without the header the result is "".
std::string HttpRequest::contentTypeMime() const {
    std::string_view v = getHeader("Content-Type");
    v = trim(v.substr(0, v.find(';')));
    std::string out(v);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::size_t HttpRequest::bodyLength() const { return bodyFile_.empty() ? body_.size() : bodyFileLength_; }

// The view points into body_, so it ends with the next setBody, setBodyFile or reuse.
std::string_view HttpRequest::body() const {
    if (!bodyLoaded_) {
        std::ifstream in(bodyFile_, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        body_ = std::move(ss).str();
        bodyLoaded_ = true;
    }
    return body_;
}

namespace {

/// Deeper than any real document; bounds the recursion of every later copy.
constexpr std::size_t kJsonDepthLimit = 512;

/// Refuses a document that nests too deep or would cost far more memory than
/// its text, before the tree grows: each value is charged about what it
/// costs in the tree, against a budget of a small multiple of the text.
class JsonBudget {
public:
    // A text of 1,000 bytes gets 16 * 1,000 + 65,536 = 81,536 bytes; the fixed part leaves room
    // for short texts whose tree far outweighs them.
    JsonBudget(std::size_t maxDepth, std::size_t textBytes)
        : maxDepth_(maxDepth), budget_(kPerTextByte * textBytes + kAllowance) {}

    bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                // The parser reports the outermost container at depth 0, so a limit of 512 admits
                // 512 nested levels and refuses the next.
                if (static_cast<std::size_t>(depth) >= maxDepth_) throw LimitExceeded("JSON nested deeper than the limit");
                charge(kContainerCost);
                break;
            case E::key:
                charge(kMemberCost);
                break;
            case E::object_end:
            case E::array_end:
            case E::value:
                charge(kValueCost);  // the finished container or value as an element of its parent
                break;
            default:
                break;
        }
        return true;
    }

    struct LimitExceeded : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

private:
    static constexpr std::size_t kPerTextByte = 16;
    static constexpr std::size_t kAllowance = 64 * 1024;
    static constexpr std::size_t kValueCost = sizeof(nlohmann::json);
    static constexpr std::size_t kContainerCost = 48;
    static constexpr std::size_t kMemberCost = 64;

    // Checked at each charge, so parsing stops at the first event over the budget instead of after
    // the whole tree is built; landing exactly on it passes.
    void charge(std::size_t bytes) {
        spent_ += bytes;
        if (spent_ > budget_) throw LimitExceeded("JSON document too large for its size");
    }

    std::size_t maxDepth_;
    std::size_t budget_;
    std::size_t spent_ = 0;
};

}  // namespace

std::shared_ptr<const nlohmann::json> HttpRequest::jsonBody() const {
    if (!jsonParsed_) {
        // Set before parsing so that a failed document is not parsed again: later calls return
        // null at once and the error text stays. New body setters and reuse() clear the flag.
        jsonParsed_ = true;
        const std::string_view text = body();
        try {
            JsonBudget budget(kJsonDepthLimit, text.size());
            // The lambda holds the budget by reference, so copies the parser makes of the callback
            // still add to one sum.
            auto parsed = nlohmann::json::parse(
                text, [&budget](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
                    return budget(depth, event, value);
                });
            json_ = std::make_shared<const nlohmann::json>(std::move(parsed));
        } catch (const std::exception& e) {
            // Catches the library's syntax errors and the budget's refusals alike; json_ stays
            // null.
            jsonError_ = e.what();
        }
    }
    return json_;
}

std::shared_ptr<const nlohmann::json> HttpRequest::jsonObject() const {
    if (contentTypeMime() != "application/json") return nullptr;
    return jsonBody();
}

const std::string& HttpRequest::jsonError() const {
    jsonObject();
    return jsonError_;
}

void HttpRequest::setAttribute(std::string key, std::string value) { attributes_[std::move(key)] = std::move(value); }

const std::string& HttpRequest::attribute(std::string_view key) const {
    const auto it = attributes_.find(key);
    return it == attributes_.end() ? kEmpty : it->second;
}

// Splits before decoding, so an encoded "%3F" does not start the query. "/a%20b?x=1#top" gives the
// raw query "x=1" and the parameter x. Parameters already present are not cleared and win over the
// target's.
void HttpRequest::setTarget(std::string_view target) {
    const auto q = target.find('?');
    percentDecodeInto(path_, target.substr(0, q));
    if (q == std::string_view::npos) {
        query_.clear();
    } else {
        query_.assign(target.substr(q + 1));
    }
    if (const auto hash = query_.find('#'); hash != std::string::npos) query_.resize(hash);
    parseUrlEncoded(query_, parameters_);
}

void HttpRequest::addHeader(std::string_view name, std::string_view value) {
    if (equalsIgnoreCase(name, "cookie")) parseCookieHeader(value);
    if (spareHeaders_.empty()) {
        headers_.emplace_back(std::string(name), std::string(value));
        return;
    }
    auto& kept = headers_.emplace_back(std::move(spareHeaders_.back()));
    spareHeaders_.pop_back();
    kept.first.assign(name);
    kept.second.assign(value);
}

void HttpRequest::setBody(std::string body) {
    body_ = std::move(body);
    bodyLoaded_ = true;
    jsonParsed_ = false;
    json_.reset();
    jsonError_.clear();
    // Query parameters set earlier win over form fields of the same name, since parsing does not
    // overwrite.
    if (contentTypeMime() == "application/x-www-form-urlencoded") parseUrlEncoded(body_, parameters_);
}

// Takes over the file: this object deletes it later. Nothing is read here; body() loads it when
// asked, and bodyLength() answers from `length`.
void HttpRequest::setBodyFile(std::string path, std::size_t length) {
    bodyFile_ = std::move(path);
    bodyFileLength_ = length;
    body_.clear();
    bodyLoaded_ = false;
    jsonParsed_ = false;
    json_.reset();
    jsonError_.clear();
}

void HttpRequest::setParameter(std::string name, std::string value) { parameters_[std::move(name)] = std::move(value); }

void HttpRequest::setPeer(std::string address, std::uint16_t port) {
    peerAddress_ = std::move(address);
    peerPort_ = port;
}

void HttpRequest::setLocal(std::string address, std::uint16_t port) {
    localAddress_ = std::move(address);
    localPort_ = port;
}

// From `a=1; b="x y"; =z; c` it stores a as "1" and b as "x y" without the quotes; a pair with no
// name or no '=' is skipped. Repeated names keep the first value, also across several Cookie
// headers.
void HttpRequest::parseCookieHeader(std::string_view value) {
    while (!value.empty()) {
        const auto semi = value.find(';');
        const auto pair = trim(value.substr(0, semi));
        value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        auto v = trim(pair.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        cookies_.emplace(std::string(trim(pair.substr(0, eq))), std::string(v));
    }
}

}  // namespace arvane::web
