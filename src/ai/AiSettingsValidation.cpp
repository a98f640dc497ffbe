/*
 * Decides whether a set of AI settings is acceptable and answers with the first problem found, as
 * a sentence for the user, or with nothing when every check passes. validateSettings sends each
 * provider through validateProvider, then tests what only the whole set can show: duplicate ids,
 * references to a provider and the shared limits. Small helpers at the top do the text, URL and
 * budget tests. Nothing is corrected or clamped and no state is kept, so the same input gives the
 * same answer.
 */
#include <algorithm>
#include <cctype>

#include "ai/AiSettings.h"

namespace arvane::ai {

namespace {

// Upper bound for the daily and the monthly limit alike; the value itself is still accepted.
constexpr std::uint64_t kMaxTokenLimit = 1000000000000ULL;

// Compares plain ASCII ranges, so the locale has no influence. "a-1" passes, while "-a1" and "A1"
// fail on their first character.
bool validId(const std::string& id) {
    if (id.empty() || id.size() > 32) return false;
    const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lowerOrDigit(id[0])) return false;
    return std::all_of(id.begin(), id.end(), [&](char c) { return lowerOrDigit(c) || c == '-' || c == '_'; });
}

// Both bounds are inclusive and count bytes, not letters: a name of 40 two-byte UTF-8 letters is
// 80 bytes and fails a limit of 64.
bool boundedText(const std::string& text, std::size_t lo, std::size_t hi) {
    return text.size() >= lo && text.size() <= hi && !hasControlChars(text);
}

}  // namespace

bool hasControlChars(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, UTF-8 bytes above 127 are negative and would count as below 32;
        // the cast keeps accented text acceptable.
        const auto b = static_cast<unsigned char>(c);
        return b < 32 || b == 127;
    });
}

// Returns the scheme in lower case, or an empty string when "://", the text before it or the host
// is absent. hasUserInfo is written only on success, so callers set it to false first.
std::string urlScheme(std::string_view url, bool& hasUserInfo) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    std::string scheme(url.substr(0, sep));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view rest = url.substr(sep + 3);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty()) return {};
    hasUserInfo = host.find('@') != std::string_view::npos;
    return scheme;
}

// Tests upper bounds only, so 0 passes, and the limits are not compared with each other: a daily
// limit above the monthly one is accepted. The prefix tells the user which budget is meant.
std::optional<std::string> checkBudgetRange(const AiBudget& budget, const std::string& prefix) {
    if (budget.dailyTokens > kMaxTokenLimit || budget.monthlyTokens > kMaxTokenLimit)
        return prefix + ": a token limit is out of range.";
    if (budget.requestsPerMinute > 100000) return prefix + ": requests per minute is out of range.";
    return std::nullopt;
}

// Stops at the first failing field, so the order of the checks decides which message the user
// sees.
std::optional<std::string> validateProvider(const ProviderSettings& p) {
    if (!validId(p.id))
        return "The provider id must be 1-32 characters: lowercase letters, digits, '-' or '_', starting with a letter "
               "or digit.";
    if (!boundedText(p.name, 1, 64)) return "The provider needs a name of 1-64 characters.";
    if (!boundedText(p.baseUrl, 1, 512) || p.baseUrl.find(' ') != std::string::npos)
        return "The base URL is required (up to 512 characters, no spaces).";
    bool userInfo = false;
    const std::string scheme = urlScheme(p.baseUrl, userInfo);
    if (scheme != "http" && scheme != "https") return "The base URL must start with http:// or https://.";
    if (userInfo)
        return "The base URL must not contain a user name or password. Put the API key in the key field; it is kept in "
               "the gateway's secrets file (arvane_secrets.json, readable only by the account Kordo runs as), never in "
               "the URL.";
    if (p.baseUrl.find_first_of("?#") != std::string::npos) return "The base URL must not contain a query string or fragment.";
    if (!boundedText(p.model, 1, 128)) return "The model (or Azure deployment) name is required.";
    if (p.apiStyle != "openai" && p.apiStyle != "azure" && p.apiStyle != "anthropic")
        return "apiStyle must be \"openai\", \"azure\" or \"anthropic\".";
    // The version is looked at for this style only; with the other styles, whatever it holds is
    // accepted.
    if (p.apiStyle == "azure" && !boundedText(p.azureApiVersion, 1, 32))
        return "An Azure provider needs its api-version, e.g. 2024-06-01.";
    if (!p.proxyUrl.empty()) {
        bool proxyUserInfo = false;
        // An overlong proxy URL, or one with control characters, is never parsed. It gets an empty
        // scheme and so ends in the same message as an unknown scheme.
        const std::string proxyScheme = p.proxyUrl.size() <= 512 && !hasControlChars(p.proxyUrl)
                                            ? urlScheme(p.proxyUrl, proxyUserInfo)
                                            : std::string();
        if (proxyScheme != "http" && proxyScheme != "https" && proxyScheme != "socks5" && proxyScheme != "socks5h")
            return "The proxy must be an http://, https:// or socks5:// URL.";
        if (proxyUserInfo)
            return "Proxy credentials in the URL are not supported; use a proxy that allows this gateway by address.";
    }
    // The lower bound of 0 lets an empty path through. Only the text is checked, not whether a
    // file is there.
    if (!boundedText(p.caBundle, 0, 512)) return "The CA bundle path is invalid.";
    if (p.timeoutMs < 1000 || p.timeoutMs > 600000) return "The timeout must be between 1 and 600 seconds.";
    if (p.maxRetries < 0 || p.maxRetries > 6) return "Retries must be between 0 and 6.";
    if (p.retryBaseMs < 1 || p.retryBaseMs > 60000) return "The retry backoff base must be between 1 ms and 60 s.";
    // The cap may equal the base: 500 and 500 pass, a base of 500 with a cap of 400 does not.
    if (p.retryMaxMs < p.retryBaseMs || p.retryMaxMs > 120000)
        return "The retry backoff cap must be at least the base and at most 120 s.";
    if (p.maxOutputTokens < 0 || p.maxOutputTokens > 200000) return "Max output tokens is out of range.";
    return checkBudgetRange(p.budget, "Provider budget");
}

std::optional<std::string> validateSettings(const AiSettings& s) {
    for (std::size_t i = 0; i < s.providers.size(); ++i) {
        const ProviderSettings& p = s.providers[i];
        if (auto message = validateProvider(p)) return "Provider '" + p.id + "': " + *message;
        // Compares with earlier entries only, so each pair is tested once and a duplicate is
        // reported at its second occurrence.
        for (std::size_t j = 0; j < i; ++j)
            if (s.providers[j].id == p.id) return "Two providers share the id '" + p.id + "'.";
    }
    if (s.providers.size() > 16) return std::string("At most 16 providers.");
    // An empty id means that no default is chosen and passes, even with no providers at all.
    if (!s.defaultProviderId.empty() && findProvider(s, s.defaultProviderId) == nullptr)
        return "The default provider '" + s.defaultProviderId + "' does not exist.";
    if (auto m = checkBudgetRange(s.perPrincipal, "Per-user budget")) return m;
    if (auto m = checkBudgetRange(s.scriptBudget, "Script budget")) return m;
    if (!s.scriptAskProviderId.empty() && findProvider(s, s.scriptAskProviderId) == nullptr)
        return "The script provider '" + s.scriptAskProviderId + "' does not exist.";
    if (s.principalOverrides.size() > 256) return std::string("At most 256 per-user budget overrides.");
    for (const auto& [name, budget] : s.principalOverrides) {
        if (!boundedText(name, 1, 128)) return std::string("A per-user budget override has an invalid name.");
        // The name goes into the message only after boundedText has checked its length and
        // characters.
        if (auto m = checkBudgetRange(budget, "Budget for '" + name + "'")) return m;
    }
    if (s.transcriptRetentionDays < 0 || s.transcriptRetentionDays > 3650)
        return std::string("Transcript retention must be 0-3650 days (0 keeps none).");
    if (s.maxToolSteps < 1 || s.maxToolSteps > 20) return std::string("The tool step limit must be 1-20.");
    if (s.maxToolResultBytes < 1024 || s.maxToolResultBytes > 1048576)
        return std::string("The tool result cap must be 1 KB to 1 MB.");
    if (s.chatDeadlineSec < 5 || s.chatDeadlineSec > 1800) return std::string("The chat deadline must be 5-1800 seconds.");
    if (s.proposalTtlMinutes < 1 || s.proposalTtlMinutes > 1440)
        return std::string("The proposal expiry must be 1-1440 minutes.");
    if (s.sessionRequestsPerMinute > 1000)
        return std::string("The per-session request limit must be 0-1000 per minute (0 = no limit).");
    if (s.sessionTokenCap > 100000000)
        return std::string("The per-session token cap must be 0-100,000,000 (0 = no limit).");
    if (s.agentMaxRunsPerMinute > 1000)
        return std::string("The agent trigger cap must be 0-1000 runs per minute (0 = no limit).");
    return std::nullopt;
}

}  // namespace arvane::ai
