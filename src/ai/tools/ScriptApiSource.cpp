/*
 * Returns a callable that asks the script engine to describe its API, waits up to five seconds for
 * the callback and keeps the first good answer for later calls.
 */
#include <chrono>
#include <future>
#include <mutex>

#include "ai/tools/AssistTools.h"
#include "scripting/ScriptEngine.h"

namespace arvane::ai::tools {

using nlohmann::json;

std::function<std::optional<json>()> makeScriptApiSource(scripting::ScriptEngine* engine) {
    struct Cache {
        std::mutex mutex;
        std::optional<json> description;
    };
    // Copies of the returned function share this one cache.
    auto cache = std::make_shared<Cache>();
    return [engine, cache]() -> std::optional<json> {
        {
            const std::lock_guard lock(cache->mutex);
            if (cache->description) return cache->description;
        }
        if (engine == nullptr) return std::nullopt;
        auto answer = std::make_shared<std::promise<std::optional<json>>>();
        auto future = answer->get_future();
        // The callback holds only the promise and no reference to a local, because it may run
        // after the wait has given up. A second call makes set_value throw, and the first answer
        // stands.
        engine->describeApi([answer](std::string text, bool ok, std::string) {
            std::optional<json> parsed;
            if (ok) {
                json value = json::parse(text, nullptr, false);
                if (value.is_object()) parsed = std::move(value);
            }
            try {
                answer->set_value(std::move(parsed));
            } catch (const std::future_error&) {
            }
        });
        // A late answer is dropped: the promise outlives this wait on its own.
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
        auto description = future.get();
        // Failures are not kept, so the next call asks the engine again.
        if (description) {
            const std::lock_guard lock(cache->mutex);
            cache->description = description;
        }
        return description;
    };
}

}  // namespace arvane::ai::tools
