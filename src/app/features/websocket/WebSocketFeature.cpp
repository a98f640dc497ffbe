/*
 * Brings up the WebSocket server and wires it to its event sources: tag changes, saved
 * configuration, alarms and script errors. The server is created first because the session,
 * notice, source control and origin objects all take a pointer or reference to it. Start then
 * loads bindings and access policy from the startup document, and a later save runs the same two
 * calls for the sections it touched. Alarms and scripting are optional, tags are not. The pushed
 * stop action cuts the sources off before it shuts the server down.
 */
#include "app/features/websocket/WebSocketFeature.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "alarms/AlarmManager.h"
#include "api/ConfigLiveHooks.h"
#include "app/features/alarms/AlarmsFeature.h"
#include "app/features/scripting/ScriptingFeature.h"
#include "app/features/source_control/SourceControlFeature.h"
#include "app/features/websocket/WebSocketSessions.h"
#include "app/features/websocket/WebSocketTransforms.h"
#include "core/config/ConfigService.h"
#include "core/tags/TagManager.h"
#include "scripting/ScriptEngine.h"
#include "websocket/OriginCheck.h"
#include "websocket/WebSocketServer.h"

namespace arvane::app {

namespace {

// The origin routes and the restore apply to the WebSocket server's policy.
void installWebSocketOriginHooks(api::OriginHooks& origins, websocket::WebSocketServer* ws) {
    // Each hook translates between the api types and the websocket ones, so callers of the hooks
    // need no websocket header. Those that change or read the policy hold the raw server pointer
    // and must not be called after the server is gone.
    origins.parseOrigin = [](const std::string& entry) { return websocket::parseOrigin(entry); };
    origins.parseList = [](const nlohmann::json& value) {
        auto parsed = websocket::parseAllowedOrigins(value);
        return std::make_pair(std::move(parsed.origins), std::move(parsed.errors));
    };
    origins.parseMode = [](const nlohmann::json& value) -> std::optional<std::string> {
        // Returns the mode's canonical name, or nullopt for a value the parser does not recognise.
        const auto mode = websocket::parseOriginCheckMode(value);
        if (!mode) return std::nullopt;
        return std::string(websocket::originCheckModeName(*mode));
    };
    origins.setAllowedOrigins = [ws](std::vector<std::string> list) { ws->setAllowedOrigins(std::move(list)); };
    origins.setMode = [ws](const std::string& mode) {
        // An unrecognised mode is ignored and the current one stays in force.
        if (const auto parsed = websocket::parseOriginCheckMode(nlohmann::json(mode))) ws->setOriginCheckMode(*parsed);
    };
    origins.seenOrigins = [ws] {
        std::vector<api::SeenOriginRow> rows;
        for (const auto& seen : ws->seenOrigins())
            rows.push_back({seen.origin, seen.count, seen.firstSeenMs, seen.lastSeenMs, seen.refused});
        return rows;
    };
}

}  // namespace

WebSocketFeature::WebSocketFeature(const ScriptingFeature& scripting, const AlarmsFeature& alarms,
                                   SourceControlFeature& sourceControl)
    : scripting_(scripting), alarms_(alarms), sourceControl_(sourceControl) {}

WebSocketFeature::~WebSocketFeature() = default;

StepResult WebSocketFeature::start(const FeatureCore& core) {
    // Checked before anything is built, because the tag subscription below dereferences the
    // manager.
    if (core.tagManager == nullptr) return std::string("the WebSocket server needs the tags");
    server_ = std::make_unique<websocket::WebSocketServer>(
        websocket::WebSocketServerServices{core.auth, core.audit, core.tagGroups, core.tagAccess, core.tags});
    websocket::WebSocketServer* ws = server_.get();
    sessions_ = std::make_unique<WebSocketSessions>(*ws);
    notices_ = std::make_unique<WebSocketClientNotices>(*ws);
    sourceControl_.connect(ws);
    ws->setTransformEvaluator(std::make_shared<WebSocketTransformEvaluator>(scripting_.scriptRunner()));
    if (core.liveHooks != nullptr) installWebSocketOriginHooks(core.liveHooks->origins, ws);

    // A malformed screen costs its bindings their saved chains, not the
    // gateway; an unreadable access policy stops the start (fail closed).
    const nlohmann::json& document = core.startupDocument;
    try {
        ws->rebuildBindingRegistry(document);
    } catch (const std::exception& e) {
        spdlog::error("[WebSocketServer] The project's screen bindings could not be read; none are registered: {}",
                      e.what());
    }
    try {
        ws->applySubscriptionPolicy(document);
    } catch (const std::exception& e) {
        return std::string("the WebSocket server could not read the project's access policy: ") + e.what();
    }
    core::TagManager* tm = core.tagManager;
    // Subscribing comes after the policy has been applied, so a start refused above leaves no tag
    // or configuration subscription to undo.
    const auto tagSubscription = tm->subscribeToAll([ws](const core::TagChangeEvent& e) { ws->onTagChange(e); });
    // Saved projects and access settings reach open connections without a restart.
    const auto configSubscription = core.config.subscribe([ws](const core::ConfigChange& change) {
        // Runs inside the configuration service's notification, so an exception is logged here
        // instead of reaching the code that saved.
        try {
            if (change.touches("projects") || change.touches("screens")) ws->rebuildBindingRegistry(*change.document);
            // Access rules depend on more sections than bindings do: a change to gateway alone
            // reapplies the policy and leaves the registry as it is, while a change to projects
            // does both.
            if (change.touches("projects") || change.touches("providers") || change.touches("defaultTagAccess") ||
                change.touches("kordo") || change.touches("gateway"))
                ws->applySubscriptionPolicy(*change.document);
        } catch (const std::exception& e) {
            spdlog::error("[WebSocketServer] The saved project could not be applied to live connections: {}", e.what());
        }
    });
    // Null when there is no alarm manager; the server then runs without alarm events, and the stop
    // action makes the same check.
    alarms::AlarmManager* alarms = alarms_.manager();
    if (alarms != nullptr) {
        ws->setAlarmManager(*alarms);
        alarms->setEventCallback([ws](const alarms::AlarmRecord& alarm) { ws->broadcastAlarmEvent(alarm); });
    }
    scripting::ScriptEngine* engine = scripting_.engine();
    if (engine != nullptr) {
        ws->setScriptRunner(scripting_.scriptRunner());
        // Designers hear about every script that fails.
        engine->setHostCallback(
            [ws](const std::string& script, const std::string& message) { ws->broadcastScriptError(script, message); });
    }
    // The callbacks capture the raw server pointer, so they are cleared and unsubscribed before
    // shutdown. The server object itself is kept and goes with the feature, so server() stays
    // non-null after this action.
    core.steps.push([ws, engine, alarms, tm, config = &core.config, tagSubscription, configSubscription] {
        if (engine != nullptr) engine->setHostCallback({});
        if (alarms != nullptr) alarms->setEventCallback({});
        ws->setScriptRunner(nullptr);
        config->unsubscribe(configSubscription);
        tm->unsubscribe(tagSubscription);
        ws->shutdown();
    });
    return std::nullopt;
}

// May run before start or after a failed one, hence the null check. The stop action calls shutdown
// on the same server again later, so shutdown has to tolerate a second call.
void WebSocketFeature::quiesce() {
    if (server_) server_->shutdown();
}

}  // namespace arvane::app
