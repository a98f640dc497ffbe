#pragma once
// What the configuration routes hand saved settings to outside the API: the
// sign-in service, the WebSocket server's origin policy, the expression
// checker, the tag reload and the historian's flush interval. The bootstrap
// and the web server fill one in before the API is wired; each configuration
// controller keeps a copy from its making, so nothing here changes under a
// running route.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::api {

struct SeenOriginRow {
    std::string origin;
    std::int64_t count = 0;
    std::int64_t firstSeenMs = 0;
    std::int64_t lastSeenMs = 0;
    bool refused = false;
};

// The WebSocket origin policy: its parsers and the running server's side.
// Without the parsers the origin routes answer 503; without the server side
// a change is stored but not applied, and nothing has been seen.
struct OriginHooks {
    std::function<std::optional<std::string>(const std::string& entry)> parseOrigin;
    // Accepted normal forms and one message per refused entry.
    std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(const nlohmann::json& value)>
        parseList;
    // "enforce" or "warn", nothing for any other value.
    std::function<std::optional<std::string>(const nlohmann::json& value)> parseMode;
    std::function<void(std::vector<std::string> origins)> setAllowedOrigins;
    std::function<void(const std::string& mode)> setMode;
    std::function<std::vector<SeenOriginRow>()> seenOrigins;
};

struct ConfigLiveHooks {
    // A saved or restored sso section, once any new client secret is stored
    // (the secret changes the store, not the section). Empty: skipped. A throw
    // is reported to the caller as a hand-over that failed.
    std::function<void(const nlohmann::json& ssoSection)> ssoChanged;
    OriginHooks origins;
    // Why an expression cannot be computed, nothing when it can. Empty: not checked here.
    std::function<std::optional<std::string>(const std::string& expression)> expressionCheck;
    // The cycle (named tag by tag) that the expression would close if the tag
    // at the path computed it; nothing when none. Empty: not checked here.
    std::function<std::optional<std::string>(const std::string& path, const std::string& expression)> expressionCycle;
    // The same for several definitions saved together.
    std::function<std::optional<std::string>(const std::vector<std::pair<std::string, std::string>>& definitions)>
        expressionCycles;
    // The same for every expression tag of a whole document (a restore).
    std::function<std::optional<std::string>(const nlohmann::json& document)> documentExpressionCycle;
    // Saved tag definitions, with the whole document: tag policies and alarm
    // limits follow them as they do after a tag API change. Empty: skipped.
    std::function<void(const nlohmann::json& gatewayDocument)> tagConfigChanged;
    // The saved historian section, for the flush interval in force. Empty: skipped.
    std::function<void(const nlohmann::json& historianSection)> historianChanged;
};

}  // namespace arvane::api
