/*
 * Starts a handler in the script engine, blocks the calling thread until its result or a deadline
 * arrives, and turns the outcome into a tool result. A RunState made for each run is shared with
 * the facade closure the engine holds, and the engine's callback hands the result over through a
 * shared promise. While the script runs, each facade call passes through facadeCall, which checks
 * the run's state and limits before it reaches the registry. Once the wait is over the run is
 * marked as ended, which shuts the facade for whatever still holds it.
 */
#include "mcp/UserToolRun.h"

#include <chrono>
#include <future>

#include "ai/Redaction.h"
#include "scripting/ScriptEngine.h"
#include "scripting/ScriptTypes.h"

namespace arvane::mcp {

using nlohmann::json;

namespace {

// The replace handler puts a substitute character where a string holds invalid UTF-8; the default
// handler would throw from dump instead.
std::string runText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Reply {
    std::string json;
    bool ok = false;
    std::string error;
};

}  // namespace

std::string facadeErrorReply(const std::string& code, const std::string& message) {
    return runText(json{{"ok", false}, {"code", code}, {"message", message}});
}

std::string facadeCall(RunState& state, const std::string& method, const std::string& argumentsJson) {
    if (state.ended.load()) return facadeErrorReply("UNAVAILABLE", "the call has ended");
    // Names outside the list are turned away before the counter moves, so they use up none of the
    // run's calls. Bad arguments are found later and do count.
    if (!state.allowed.contains(method))
        return facadeErrorReply("UNKNOWN_METHOD", "arvane." + method + " does not exist for this tool");
    // fetch_add returns the count before this call, so the first 50 calls see 0 to 49 and pass,
    // and the 51st sees 50 and is refused. The atomic step keeps parallel calls from sharing a
    // number.
    if (state.calls.fetch_add(1) >= kFacadeCallsPerRun)
        return facadeErrorReply("TOO_MANY_CALLS",
                                "a handler may make at most " + std::to_string(kFacadeCallsPerRun) + " facade calls");
    // With exceptions switched off, a parse failure gives a discarded value, which the next line
    // turns into an error reply.
    const json arguments = json::parse(argumentsJson, nullptr, false);
    if (arguments.is_discarded()) return facadeErrorReply("BAD_ARGUMENT", "arguments must be JSON-serializable");
    if (!arguments.is_object()) return facadeErrorReply("BAD_ARGUMENT", "arguments must be keyword arguments");
    if (state.registry == nullptr) return facadeErrorReply("UNAVAILABLE", "the facade is no longer available");
    const ai::ToolResult result = state.registry->callInline(state.principal, method, arguments, state.toolName);
    if (!result.ok)
        return facadeErrorReply(result.errorCode.empty() ? "TOOL_ERROR" : result.errorCode, result.message);
    std::string reply = runText(json{{"ok", true}, {"value", result.value}});
    // The size is that of the whole reply text, wrapper included. fetch_add returns the earlier
    // total, hence the second addition: after 4,000,000 bytes a reply of 194,304 lands exactly on
    // the limit and passes, while one byte more is withheld.
    const auto size = static_cast<std::int64_t>(reply.size());
    // A withheld reply stays counted, so every later one of the run is withheld too.
    if (state.bytesRead.fetch_add(size) + size > kFacadeBytesPerRun)
        return facadeErrorReply("TOO_MUCH_DATA", "a handler may read at most 4 MB through the facade");
    return reply;
}

services::Caller makeScriptCaller(const ai::Principal& principal) {
    using services::CallerSource;
    switch (principal.kind) {
        case ai::PrincipalKind::User: {
            security::auth::TokenClaims claims;
            claims.username = principal.name;
            claims.role = principal.role;
            return services::Caller::signedInAs(std::move(claims), CallerSource::Mcp);
        }
        case ai::PrincipalKind::Key: {
            security::auth::TokenClaims claims;
            // The prefix keeps a key apart from a user of the same name. Without write permission
            // the role stays at the TokenClaims default.
            claims.username = "key:" + principal.keyId;
            if (principal.allowWrites) claims.role = principal.role;
            return services::Caller::signedInAs(std::move(claims), CallerSource::Mcp);
        }
        default:
            return services::Caller::anonymous(CallerSource::Mcp);
    }
}

ai::ToolResult runUserToolHandler(const std::shared_ptr<UserToolService::Shared>& shared,
                                  const UserToolDefinition& definition, const json& arguments,
                                  const ai::ToolContext& context) {
    scripting::ScriptEngine* engine = shared ? shared->engine.load() : nullptr;
    if (engine == nullptr) return ai::toolErrorResult("UNAVAILABLE", "The script engine is not running.");

    auto state = std::make_shared<RunState>();
    state->principal = context.principal;
    state->toolName = definition.name;
    state->registry = shared->registry;
    const std::vector<std::string>& methods = facadeMethods(definition.toolClass);
    state->allowed.insert(methods.begin(), methods.end());

    // The callback shares ownership of the promise because it can fire after the wait below has
    // given up and this function has returned.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();

    scripting::StrictOptions options;
    options.timeoutMs = static_cast<std::uint64_t>(definition.timeoutMs);
    options.exposeModule = false;
    // The closure holds its own reference to the state, so a facade call that comes after this
    // function returned still finds it, with the ended flag set.
    options.facade = [state](const std::string& method, const std::string& args) {
        return facadeCall(*state, method, args);
    };
    options.facadeMethods = methods;
    options.handler = "handle";

    engine->evaluateStrict(
        definition.source, runText(arguments), std::move(options),
        [promise](std::string result, bool ok, std::string error) {
            promise->set_value(Reply{std::move(result), ok, std::move(error)});
        },
        makeScriptCaller(context.principal));

    // The wait is 3 seconds longer than the script's own limit, so with 5000 ms it lasts up to
    // 8000 ms, which leaves the engine time to report its timeout itself.
    const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(definition.timeoutMs) + 3000);
    if (wait.count() <= 0 || future.wait_until(std::chrono::steady_clock::now() + wait) != std::future_status::ready) {
        state->ended.store(true);
        return ai::toolErrorResult("TIMEOUT", "The handler did not finish within " +
                                                  std::to_string(definition.timeoutMs) + " ms.");
    }
    Reply reply = future.get();
    state->ended.store(true);

    if (!reply.ok) {
        // An error text that starts with "Timeout:" is the engine's own time limit; other errors
        // count as the handler's.
        const std::string code =
            reply.error.size() >= 8 && reply.error.starts_with("Timeout:") ? "TIMEOUT" : "HANDLER_ERROR";
        // Secrets are redacted before the text is cut, since a secret split by the cut might no
        // longer be recognized.
        return ai::toolErrorResult(code, truncateText(ai::redactSecrets(reply.error), kRunErrorBytes));
    }
    json value = json::parse(reply.json, nullptr, false);
    if (value.is_discarded())
        return ai::toolErrorResult("BAD_RESULT", "The handler's result is not valid JSON (NaN or Infinity?).");
    // The limit applies to the handler's own text, before any wrapping below. A result that is too
    // large is refused whole rather than cut, as cut JSON would not parse.
    if (reply.json.size() > definition.maxResultBytes)
        return ai::toolErrorResult("RESULT_TOO_LARGE", "The handler's result exceeded " +
                                                           std::to_string(definition.maxResultBytes) + " bytes.");
    ai::ToolResult result;
    result.ok = true;
    // The value of a result is an object in every case: a handler returning 42 gives {"result":
    // 42}, while a returned object is passed on unchanged.
    result.value = value.is_object() ? std::move(value) : json{{"result", std::move(value)}};
    return result;
}

}  // namespace arvane::mcp
