/*
 * Carries out one outbound HTTP call at a time for a caller, from the first check of the request
 * to the logged and audited outcome. The public entry takes a snapshot of the policy, counts the
 * call as in flight and hands it to a worker that resolves secrets, checks the destination, builds
 * the request and follows redirects hop by hop. Problems come back as a code and message in the
 * result. Policy, stop flag and in-flight count are shared between threads: the policy sits behind
 * a mutex and is replaced whole, the other two are atomic. Secret store and audit logger are plain
 * pointers, and a missing one is tolerated.
 */
#include "outbound/OutboundHttp.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "outbound/SecretPlaceholder.h"
#include "security/AuditLogger.h"
#include "core/base/ISecretStore.h"
#include "core/base/Ascii.h"

namespace arvane::outbound {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the URL as the caller wrote it, before secrets are filled in.
constexpr std::size_t kMaxUrlBytes = 16384;
constexpr std::size_t kMaxHeaders = 100;
// Caps a time limit asked for by a request; the policy's own limit is used as it stands.
constexpr std::int32_t kMaxCallMs = 60000;

const std::set<std::string>& acceptedMethods() {
    static const std::set<std::string> methods{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
    return methods;
}

// Entries are in lower case because the lookup lowers the caller's header name first. These
// headers steer the connection or the framing of the body, so a caller's value could contradict
// what is really sent.
const std::set<std::string>& reservedHeaders() {
    static const std::set<std::string> names{"content-length", "host",    "connection", "transfer-encoding",
                                             "te",             "upgrade", "keep-alive", "trailer",
                                             "proxy-connection", "proxy-authorization", "expect"};
    return names;
}

// Drops control bytes so that a host taken from a request cannot start a new log line: "a\nb"
// becomes "ab". The limit of 253 counts the bytes kept, not those read.
std::string sanitizeForLog(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (out.size() >= 253) break;
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) continue;
        out += c;
    }
    return out;
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Names the headers that must not follow a redirect to another origin.
bool isSensitiveHeader(const std::string& name) {
    const std::string lower = core::lowerAscii(name);
    return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization";
}

std::string base64(std::string_view text) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a closing NUL,
    // hence the extra byte. For 5 bytes of text the buffer is 4 * 2 + 1 = 9, and the resize below
    // cuts it to the 8 returned characters.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Adds to the list without duplicates, in order of first appearance, so a secret used in several
// places is looked up once.
void collectSecretNames(std::string_view text, std::vector<std::string>& names) {
    for (auto& name : referencedSecretNames(text))
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

void redactSecretValues(std::string& text, const std::vector<std::string>& values) {
    for (const auto& value : values) {
        // Short values are left alone: replacing a few bytes wherever they occur would garble
        // ordinary text in an answer.
        if (value.size() < 4) continue;
        std::size_t pos = 0;
        while ((pos = text.find(value, pos)) != std::string::npos) {
            text.replace(pos, value.size(), "***");
            // Resumes behind the inserted asterisks, so they are not searched again. With the
            // value "abcd", "xabcdy" becomes "x***y" and the search goes on from 4.
            pos += 3;
        }
    }
}

// Other 3xx answers, such as 304, are handed to the caller like any final answer.
bool isRedirectStatus(std::int64_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

OutboundHttp::OutboundHttp(OutboundPolicy policy)
    : policy_(std::make_shared<const OutboundPolicy>(std::move(policy))) {
    // libcurl needs its global setup before the first transfer, so it is done before an instance
    // can be used.
    ensureCurlGlobalInit();
}

OutboundHttp::~OutboundHttp() = default;

void OutboundHttp::setPolicy(OutboundPolicy policy) {
    auto next = std::make_shared<const OutboundPolicy>(std::move(policy));
    // Takes over the previous policy so that it is released after the lock is gone. Calls still
    // holding a snapshot keep it alive until they finish.
    std::shared_ptr<const OutboundPolicy> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(policy_, std::move(next));
    }
}

OutboundPolicy OutboundHttp::currentPolicy() const {
    std::lock_guard lock(mutex_);
    return *policy_;
}

std::shared_ptr<const OutboundPolicy> OutboundHttp::policySnapshot() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

void OutboundHttp::stop() {
    // The exchange returns the earlier value, so repeated stops log the line once.
    if (!stopping_.exchange(true)) spdlog::info("[OutboundHttp] Stopping: new calls are refused and calls in flight are ended.");
}

OutboundResult OutboundHttp::send(const OutboundRequest& request) const {
    std::shared_ptr<const OutboundPolicy> policy;
    {
        // One snapshot serves the whole call, redirects included; a settings change meanwhile
        // applies to later calls.
        std::lock_guard lock(mutex_);
        policy = policy_;
    }
    const auto start = Clock::now();
    // The value before the increment is the number of other calls. With a limit of 8, a call that
    // finds 7 goes ahead (8 < 8 is false) and one that finds 8 is turned away (8 < 9). Adding
    // first keeps two callers from both taking the last place.
    const std::int32_t before = inFlight_.fetch_add(1);
    OutboundResult result;
    if (stopping_.load()) {
        result.code = "STOPPING";
        result.message = "the gateway is stopping";
    } else if (policy->maxConcurrent < before + 1) {
        result.code = "BUSY";
        result.message = std::to_string(policy->maxConcurrent) +
                         " outbound calls are already in flight (the Outbound HTTP limit); try again later";
    } else {
        result = sendWith(*policy, request);
    }
    // Pairs with the increment above on each of the three branches, since refused calls were
    // counted as well.
    inFlight_.fetch_sub(1);
    result.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The worker replaces the host after parsing and after each redirect, so it is cleaned here,
    // once, before it reaches the log and the audit row.
    result.host = sanitizeForLog(result.host);

    const std::string caller = request.caller.empty() ? "(unnamed caller)" : request.caller;
    const std::string method = core::upperAscii(request.method);
    const std::string host = result.host.empty() ? "(no host)" : result.host;
    if (result.ok) {
        spdlog::info("[OutboundHttp] {} {} {} -> {} ({} ms{})", caller, method, host, result.status, result.elapsedMs,
                     result.redirects > 0 ? ", " + std::to_string(result.redirects) + " redirect(s)" : std::string());
    } else {
        spdlog::warn("[OutboundHttp] {} {} {} -> {}: {} ({} ms)", caller, method, host, result.code, result.message,
                     result.elapsedMs);
    }
    if (audit_ != nullptr) {
        const std::string target = caller + " " + method + " " + host + " -> " +
                                   (result.ok ? std::to_string(result.status) : result.code);
        // An answer with status 404 is ok for the caller and logged as information, yet audited as
        // a failure.
        audit_->log(request.auditUser, request.auditRole, "OUTBOUND_HTTP", target,
                    result.ok && result.status < 400 ? "success" : "failure", "");
    }
    return result;
}

// Checks run from cheap to costly, and none of the request goes out until the whole of it has been
// accepted. Each refusal leaves through the helper below.
OutboundResult OutboundHttp::sendWith(const OutboundPolicy& policy, const OutboundRequest& request) const {
    OutboundResult result;
    // Changes only the outcome fields, so the host and redirect count gathered so far survive into
    // the log line.
    auto refuse = [&result](std::string code, std::string message) {
        result.ok = false;
        result.code = std::move(code);
        result.message = std::move(message);
        return result;
    };

    if (!policy.invalidReason.empty())
        return refuse("DISABLED", "outbound HTTP is refused until its settings are fixed: " + policy.invalidReason);
    const std::string method = core::upperAscii(request.method);
    if (!acceptedMethods().count(method))
        return refuse("INVALID", "method must be one of GET, POST, PUT, PATCH, DELETE, HEAD");
    if (request.url.size() > kMaxUrlBytes) return refuse("INVALID", "the URL is longer than 16 KB");
    if (request.headers.size() > kMaxHeaders) return refuse("INVALID", "more than 100 headers");
    const std::size_t schemeEnd = request.url.find("://");
    if (schemeEnd == std::string::npos) return refuse("INVALID", "the URL must start with http:// or https://");
    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t authorityEnd = request.url.find_first_of("/?#", authorityStart);
    const std::string authority = request.url.substr(
        authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    // Tested on the text before substitution: a secret must not decide where the call goes, and
    // its value would otherwise appear in logs as a host name.
    if (containsPlaceholderPrefix(authority)) return refuse("INVALID", "a secret may not be used in the host part of a URL");
    if (authority.find('@') != std::string::npos)
        return refuse("INVALID", "credentials in the URL are not allowed; send an Authorization header instead");
    {
        // A first guess at the host, so that refusals before the full parse can still name it.
        // "Plant-A:8080" gives "plant-a"; a bracketed IPv6 literal is taken from between its
        // brackets, because its own colons do not mark a port.
        std::string provisional = authority;
        const std::size_t close = authority.find(']');
        if (!authority.empty() && authority.front() == '[' && close != std::string::npos) {
            provisional = authority.substr(1, close - 1);
        } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
            provisional = authority.substr(0, colon);
        }
        result.host = sanitizeForLog(core::lowerAscii(provisional));
    }

    // Secrets: every name referenced anywhere must be defined and stored.
    std::vector<std::string> names;
    // The order of collection decides which missing secret is reported first: URL, body,
    // credentials, then headers.
    collectSecretNames(request.url, names);
    collectSecretNames(request.body, names);
    if (request.auth) {
        collectSecretNames(request.auth->first, names);
        collectSecretNames(request.auth->second, names);
    }
    for (const auto& [name, value] : request.headers) {
        if (containsPlaceholderPrefix(name)) return refuse("INVALID", "a secret may not be used as a header name");
        collectSecretNames(value, names);
    }
    std::map<std::string, std::string> values;
    std::vector<const OutboundSecret*> entries;
    for (const auto& name : names) {
        const OutboundSecret* entry = policy.findSecret(name);
        if (entry == nullptr)
            return refuse("SECRET", "secret '" + name + "' is not defined in the Outbound HTTP settings");
        std::optional<std::string> value;
        if (secrets_ != nullptr) value = secrets_->get(entry->secretRef);
        // An empty stored value counts as missing, as does the lack of a secret store; sending a
        // blank credential would only fail later and less clearly.
        if (!value || value->empty()) return refuse("SECRET", "secret '" + name + "' has no value stored on this gateway");
        values[name] = *value;
        entries.push_back(entry);
    }
    // Holds the texts to be masked in the answer, in case the server echoes them back.
    std::vector<std::string> redactions;
    for (const auto& [name, value] : values) redactions.push_back(value);
    const SecretValueResolver resolver = [&values](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };

    // Destination.
    auto parsed = parseOutboundUrl(substituteSecrets(request.url, SubstituteMode::PercentEncoded, resolver));
    // Parsing comes after substitution, so the checks below judge the very URL that will be sent.
    if (auto* refusal = std::get_if<std::string>(&parsed)) return refuse("INVALID", *refusal);
    ParsedUrl hop = std::get<ParsedUrl>(std::move(parsed));
    result.host = hop.host;
    // Every secret used anywhere in the request must accept this host and this kind of connection;
    // one that does not refuses the whole call.
    for (const auto* entry : entries) {
        if (!secretAllowsHost(*entry, hop.host, hop.address))
            return refuse("SECRET", "secret '" + entry->name + "' may not be sent to " + hop.host +
                                        " (its allowed hosts are set in the Outbound HTTP settings)");
        // Plain http and https without certificate checks are treated alike, since neither proves
        // who receives the secret.
        if ((hop.scheme != "https" || !request.verifyTls) && !entry->allowInsecure)
            return refuse("SECRET", "secret '" + entry->name +
                                        "' is sent only over https with certificate checks; allow insecure use for it "
                                        "in the Outbound HTTP settings to send it otherwise");
    }
    const HostVerdict hostVerdict = checkHost(policy, hop.host);
    if (hostVerdict.denied) return refuse("BLOCKED", hostVerdict.reason);
    bool allowedByName = hostVerdict.allowedByName;
    // Only a host parsed as an address can be judged now. For a name, the flag goes along to the
    // transfer.
    if (hop.address) {
        const AddressVerdict verdict = denialReason(policy, *hop.address, allowedByName);
        if (!verdict.allowed) return refuse("BLOCKED", verdict.reason);
    }

    // The request as it will be sent.
    PreparedRequest prepared;
    prepared.url = hop.url;
    prepared.method = method;
    // Runs up the bytes of URL, headers and credentials; the body is added when the total is
    // compared with the limit.
    std::uint64_t size = prepared.url.size();
    for (const auto& [name, value] : request.headers) {
        // The empty test is needed on its own, because all_of is true for an empty name.
        if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar))
            return refuse("INVALID", "'" + name + "' is not a valid header name");
        if (reservedHeaders().count(core::lowerAscii(name)))
            return refuse("INVALID", "the " + name + " header is set by the gateway and may not be sent by a caller");
        std::string substituted = substituteSecrets(value, SubstituteMode::Raw, resolver);
        // Looks at the value after substitution, so a line break hidden in a secret is found too;
        // it would end the header and begin another. The explicit length of 3 makes the NUL part
        // of the searched set.
        if (substituted.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            const auto referenced = referencedSecretNames(value);
            if (!referenced.empty())
                return refuse("SECRET", "the value of secret '" + referenced.front() +
                                            "' contains a line break, so it cannot go in a header");
            return refuse("INVALID", "the value of header " + name + " contains a line break");
        }
        // The 4 stands for the colon and space after the name and the line end after the value.
        size += name.size() + substituted.size() + 4;
        prepared.headers.emplace_back(name, std::move(substituted));
    }
    if (request.auth) {
        for (const auto& header : prepared.headers)
            if (core::lowerAscii(header.first) == "authorization")
                return refuse("INVALID", "pass auth= or an Authorization header, not both");
        const std::string user = substituteSecrets(request.auth->first, SubstituteMode::Raw, resolver);
        const std::string password = substituteSecrets(request.auth->second, SubstituteMode::Raw, resolver);
        // Basic credentials are split at the first colon: user "a:b" with password "c" would be
        // read as user "a" and password "b:c".
        if (user.find(':') != std::string::npos) return refuse("INVALID", "a Basic auth user name may not contain ':'");
        const std::string credentials = base64(user + ":" + password);
        // The encoded form does not contain the secret's plain text, so it needs its own entry to
        // be masked.
        if (!values.empty()) redactions.push_back(credentials);
        size += credentials.size() + 21;
        prepared.headers.emplace_back("Authorization", "Basic " + credentials);
    }
    prepared.body = substituteSecrets(
        request.body, request.bodyType == OutboundBodyType::Json ? SubstituteMode::JsonString : SubstituteMode::Raw,
        resolver);
    // POST, PUT and PATCH count as having a body even when it is empty; for other methods only a
    // non-empty one does.
    prepared.hasBody = !prepared.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (size + prepared.body.size() > policy.maxRequestBytes)
        return refuse("TOO_LARGE", "the request is " + std::to_string(size + prepared.body.size()) +
                                       " bytes; the limit is " + std::to_string(policy.maxRequestBytes));

    // A request asking for 90000 ms gets 60000; one that leaves it at 0 gets the policy's limit.
    const std::int32_t limitMs = request.timeoutMs > 0 ? std::min(request.timeoutMs, kMaxCallMs) : policy.timeoutMs;
    // Fixed once before the loop, so all redirects share one time budget instead of each starting
    // afresh.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);

    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The remainder is cut to whole milliseconds, so less than 1 ms left ends the call here
        // rather than passing 0 as a limit.
        if (left < 1)
            return refuse("TIMEOUT", "no complete answer from " + hop.host + " within " + std::to_string(limitMs) + " ms");
        TransferResult transfer = performTransfer(prepared, policy, allowedByName, left, request.verifyTls, &stopping_);
        if (transfer.curlCode != 0) {
            // The stop flag is read again so that a transfer ended by a stop can be told from a
            // network failure.
            const TransferFailure failure =
                classifyTransferFailure(transfer, hop.host, limitMs, policy.maxResponseBytes, stopping_.load());
            return refuse(failure.code, failure.message);
        }
        // Moves headers and body out of the transfer, so it may run once per transfer and its
        // result must be returned straight away.
        auto succeed = [&] {
            result.ok = true;
            result.code.clear();
            result.message.clear();
            result.status = transfer.httpStatus;
            result.headers = std::move(transfer.headers);
            result.body = std::move(transfer.body);
            if (!redactions.empty()) {
                redactSecretValues(result.body, redactions);
                for (auto& header : result.headers) redactSecretValues(header.second, redactions);
            }
            return result;
        };
        // With redirects switched off, or without a target, the 3xx answer itself is the result
        // and counts as ok.
        if (!isRedirectStatus(transfer.httpStatus) || policy.maxRedirects < 1 || transfer.redirectUrl.empty())
            return succeed();
        // With a limit of 3, three redirects are followed and the fourth ends the call.
        if (result.redirects >= policy.maxRedirects)
            return refuse("TOO_MANY_REDIRECTS", "more than " + std::to_string(policy.maxRedirects) + " redirects");
        auto target = parseOutboundUrl(transfer.redirectUrl);
        if (auto* refusal = std::get_if<std::string>(&target))
            return refuse("BLOCKED", "a redirect from " + hop.host + " was refused: " + *refusal);
        ParsedUrl next = std::get<ParsedUrl>(std::move(target));
        // A change of scheme or port alone is a new origin, so going from http to https on the
        // same host counts.
        const bool crossOrigin = next.scheme != hop.scheme || next.host != hop.host || next.port != hop.port;
        // The secrets were cleared for the first host only, so the call stops here and the caller
        // receives the redirect answer, with its status, as a success.
        if (crossOrigin && !values.empty()) {
            spdlog::info("[OutboundHttp] {}: redirect from {} to {} not followed; the request carries a secret.",
                         request.caller, hop.host, next.host);
            return succeed();
        }
        const HostVerdict nextHost = checkHost(policy, next.host);
        if (nextHost.denied) return refuse("BLOCKED", "a redirect was refused: " + nextHost.reason);
        if (next.address) {
            // Uses the verdict for the new name; permission given to the previous host by name
            // does not carry over.
            const AddressVerdict verdict = denialReason(policy, *next.address, nextHost.allowedByName);
            if (!verdict.allowed) return refuse("BLOCKED", "a redirect was refused: " + verdict.reason);
        }
        // Covers credentials the caller wrote out in full, as calls with secrets have returned
        // above. The headers stay removed even if a later hop leads back to the first host.
        if (crossOrigin)
            std::erase_if(prepared.headers, [](const auto& header) { return isSensitiveHeader(header.first); });
        const std::int64_t status = transfer.httpStatus;
        // A 303 turns into GET for any method but HEAD, while 301 and 302 do so for POST alone. A
        // PUT answered with 302, or any call answered with 307 or 308, is repeated with its method
        // and body.
        if (status == 303 || ((status == 301 || status == 302) && prepared.method == "POST")) {
            if (prepared.method != "HEAD") prepared.method = "GET";
            prepared.body.clear();
            prepared.hasBody = false;
            // The type described the body that has just been dropped.
            std::erase_if(prepared.headers, [](const auto& header) { return core::lowerAscii(header.first) == "content-type"; });
        }
        // The URL must be copied before the move below empties the parsed target.
        prepared.url = next.url;
        allowedByName = nextHost.allowedByName;
        hop = std::move(next);
        result.host = hop.host;
        ++result.redirects;
    }
}

bool OutboundHttp::reloadFromConfig(const nlohmann::json& section) {
    {
        // Recorded before parsing, so an invalid section also counts as applied and is not
        // reported again until it changes.
        std::lock_guard lock(appliedMutex_);
        // The replace handler turns invalid UTF-8 into a substitute character where the default
        // would throw.
        lastApplied_ = section.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::string error;
    if (auto policy = parsePolicy(section, &error)) {
        setPolicy(std::move(*policy));
        return true;
    }
    spdlog::error(
        "[OutboundHttp] The outboundHttp settings are invalid ({}); every outbound call is refused until they are "
        "fixed in Wendloria.",
        error);
    // An invalid section does not leave the earlier policy in force. The worker refuses on a
    // non-empty reason, so the error text both blocks the calls and explains why to their callers.
    OutboundPolicy refuseAll;
    refuseAll.invalidReason = error;
    setPolicy(std::move(refuseAll));
    return false;
}

// True means the section differed from the last one, not that it was valid.
bool OutboundHttp::onConfigChangedOnDisk(const nlohmann::json& section) {
    {
        std::lock_guard lock(appliedMutex_);
        // Compares compact dumps, so changes in spacing do not count. The lock must be released
        // before the reload, which takes the same non-recursive mutex.
        if (section.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == lastApplied_) return false;
    }
    reloadFromConfig(section);
    spdlog::info(
        "[OutboundHttp] The outboundHttp settings changed on disk (a config save, restore or revert) and were applied "
        "live.");
    return true;
}

}  // namespace arvane::outbound
