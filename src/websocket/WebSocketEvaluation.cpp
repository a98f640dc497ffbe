// Evaluation requests: a registered transform chain over a client's value,
// or a registered script binding, answered under the request's reqId.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "services/TagAccessPolicy.h"
#include "websocket/WebSocketServer.h"
#include "websocket/WireFormat.h"

namespace arvane::websocket {

using nlohmann::json;

namespace {

// Text members are taken as they are, other scalars in their JSON text;
// arrays and objects are the client's error.
std::string scalarText(const json& message, const char* name) {
    // Missing and null both give empty text, and the number 7 gives "7". The exception below
    // reaches WebSocketServer::onMessage, which answers "Request failed".
    const auto it = message.find(name);
    if (it == message.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_structured()) throw std::invalid_argument(std::string("'") + name + "' must be text");
    return it->dump();
}

json transformResult(const std::string& reqId, const std::string& key, json value,
                     const std::optional<TransformError>& error) {
    // The value is sent along with an error too; it is then whatever the evaluator handed back.
    json m{{"type", "transformResult"}, {"reqId", reqId}, {"key", key}, {"value", std::move(value)}};
    if (error)
        m["error"] = json{{"step", error->step}, {"kind", error->kind}, {"code", error->code}, {"message", error->message}};
    return m;
}

json scriptBindingResult(const std::string& reqId, const std::string& key, json value,
                         const std::vector<std::string>& deps, const std::string& error, const std::string& code) {
    // Empty `error` means success, so a failing caller must pass some text. Here "error" is plain
    // text with "code" beside it, unlike the object in transformResult.
    json m{{"type", "scriptBindingResult"}, {"reqId", reqId}, {"key", key}, {"value", std::move(value)}, {"deps", deps}};
    if (!error.empty()) {
        m["error"] = error;
        if (!code.empty()) m["code"] = code;
    }
    return m;
}

// Holding the connection weakly lets a late result be dropped when the client has gone.
void answer(const std::weak_ptr<web::WebSocketConnection>& weak, const json& message) {
    if (const auto c = weak.lock()) c->send(compactJson(message));
}

}  // namespace

// Answers with the chain registered under `key`; the client supplies the value but not the steps.
void WebSocketServer::handleEvalTransform(const web::WebSocketConnectionPtr& connection, const json& message) {
    const std::string reqId = scalarText(message, "reqId");
    const std::string key = scalarText(message, "key");
    json value = message.contains("value") ? message.at("value") : json(nullptr);
    // callerFor takes clientsLock_ and gives it back, so it is called before bindingsLock_ and the
    // two are not nested.
    const services::Caller caller = callerFor(connection.get());
    std::weak_ptr<web::WebSocketConnection> weak = connection;

    TransformChain chain;
    {
        // The chain is copied so that evaluation runs without the lock and is not affected by
        // later changes to the registration.
        std::shared_lock lock(bindingsLock_);
        const auto it = bindings_.chains.find(key);
        if (it != bindings_.chains.end()) chain = it->second;
    }
    // An unknown key and a registered empty chain look the same to the client: its value comes
    // back without an error.
    if (chain.empty()) return answer(weak, transformResult(reqId, key, std::move(value), std::nullopt));

    const auto engine = evaluator();
    // Chains without a script step, or with an engine that runs no scripts, are evaluated on this
    // thread further down.
    if (hasScriptStep(chain) && engine->runsScripts()) {
        // Script work is bounded per connection and in all; over a bound the
        // request is answered busy instead of waiting.
        const void* slot = connection.get();
        // Every successful tryEnter needs one leave. `slot` is just the connection's address used
        // as a key and is not dereferenced.
        if (!evaluations_.tryEnter(slot)) {
            return answer(weak, transformResult(reqId, key, std::move(value),
                                                TransformError{0, "script", "E_BUSY",
                                                               "Too many evaluation requests in flight; try again"}));
        }
        // The callback keeps a plain `this`, so the server must outlive evaluations still in
        // progress.
        engine->evaluateFinal(std::move(value), std::move(chain), caller,
                              [this, weak, slot, reqId, key](json result, std::optional<TransformError> error) {
                                  // The slot is freed before the answer goes out, so a client that
                                  // reacts at once to the answer is not turned away because of
                                  // this request.
                                  evaluations_.leave(slot);
                                  answer(weak, transformResult(reqId, key, std::move(result), error));
                              });
        return;
    }
    std::optional<TransformError> error;
    json result = engine->applyChain(value, chain, error);
    answer(weak, transformResult(reqId, key, std::move(result), error));
}

// Runs a registered script by key. The tests go from known binding to permitted tags, engine, size
// and finally the slot, so no slot is taken for a request that is refused earlier.
void WebSocketServer::handleEvalScriptBinding(const web::WebSocketConnectionPtr& connection, const json& message) {
    const std::string reqId = scalarText(message, "reqId");
    const std::string key = scalarText(message, "key");
    const services::Caller caller = callerFor(connection.get());
    std::weak_ptr<web::WebSocketConnection> weak = connection;

    ScriptBinding binding;
    {
        std::shared_lock lock(bindingsLock_);
        const auto it = bindings_.scripts.find(key);
        if (it == bindings_.scripts.end()) {
            // Released first so that sending does not happen under the lock.
            lock.unlock();
            return answer(weak, scriptBindingResult(reqId, key, nullptr, {}, "unknown binding", ""));
        }
        binding = it->second;
    }
    // One closed dependency refuses the whole binding. Signed-in callers skip this test; their
    // identity travels to the runner through scriptCallerOf.
    if (caller.anonymousCaller()) {
        for (const auto& dep : binding.deps) {
            if (!openToAnonymous(dep))
                return answer(weak, scriptBindingResult(reqId, key, nullptr, binding.deps,
                                                        "Not permitted: sign in to read " + dep, ""));
        }
    }
    // Loaded once, so the pointer tested is also the one used if setScriptRunner is called
    // meanwhile.
    transforms::IScriptRunner* runner = scriptRunner_.load();
    if (!runner) return answer(weak, scriptBindingResult(reqId, key, nullptr, binding.deps, "Script engine unavailable", ""));
    if (binding.source.size() > kMaxScriptBytes)
        return answer(weak, scriptBindingResult(reqId, key, nullptr, binding.deps, "Script is too large to run", "E_SCRIPT"));
    const void* slot = connection.get();
    if (!evaluations_.tryEnter(slot))
        return answer(weak, scriptBindingResult(reqId, key, nullptr, binding.deps,
                                                "Too many evaluation requests in flight; try again", "E_BUSY"));
    runner->evaluateFunctionBody(
        binding.source, "null", scriptCallerOf(caller), "script binding",
        [this, weak, slot, reqId, key, deps = binding.deps](std::string resultText, bool ok, std::string error) {
            // Placed ahead of the branches so that success, script error and unreadable result all
            // free the slot.
            evaluations_.leave(slot);
            // An empty error text is replaced because scriptBindingResult would take it for
            // success.
            if (!ok) return answer(weak, scriptBindingResult(reqId, key, nullptr, deps,
                                                             error.empty() ? "Script error" : error, "E_SCRIPT"));
            // The runner may call back on another thread, outside the try block of onMessage, so a
            // parse error has to be handled here.
            try {
                answer(weak, scriptBindingResult(reqId, key, json::parse(resultText), deps, "", ""));
            } catch (const json::parse_error& e) {
                answer(weak, scriptBindingResult(reqId, key, nullptr, deps,
                                                 std::string("Script result is not valid JSON: ") + e.what(), "E_SCRIPT"));
            }
        });
}

}  // namespace arvane::websocket
