/*
 * Builds the gateway's feature list and wires the features to each other. Each one is created in
 * place, appended to the list, and passed by reference to the later ones that use it, so the order
 * of the lines is both the dependency order and the start order within a phase.
 */
#include "app/features/Features.h"

#include "app/features/ai/AiFeature.h"
#include "app/features/alarms/AlarmsFeature.h"
#include "app/features/cameras/CamerasFeature.h"
#include "app/features/devices/DevicesFeature.h"
#include "app/features/discovery/DiscoveryFeature.h"
#include "app/features/history/HistoryFeature.h"
#include "app/features/maps/MapsFeature.h"
#include "app/features/notifications/NotificationsFeature.h"
#include "app/features/opcua_server/OpcUaServerFeature.h"
#include "app/features/reports/ReportsFeature.h"
#include "app/features/scripting/ScriptingFeature.h"
#include "app/features/senders/SendersFeature.h"
#include "app/features/signatures/SignaturesFeature.h"
#include "app/features/source_control/SourceControlFeature.h"
#include "app/features/sso/SsoFeature.h"
#include "app/features/websocket/WebSocketFeature.h"

namespace arvane::app {

namespace {

// Passes the needed features on as lvalues, so a constructor that takes references binds to the
// listed objects themselves. Constness is deduced with each type.
template <class F, class... Needs>
F& addFeature(std::vector<std::unique_ptr<Feature>>& features, Needs&... needs) {
    auto feature = std::make_unique<F>(needs...);
    // Taken before the move below empties the pointer. It stays valid when the vector grows or is
    // returned, since just the owning pointers move, not the feature.
    F& added = *feature;
    features.push_back(std::move(feature));
    return added;
}

}  // namespace

std::vector<std::unique_ptr<Feature>> gatewayFeatures() {
    std::vector<std::unique_ptr<Feature>> features;
    // Not const, unlike the other features kept here, so a constructor may take it as mutable.
    auto& sourceControl = addFeature<SourceControlFeature>(features);
    addFeature<MapsFeature>(features);
    const auto& history = addFeature<HistoryFeature>(features);
    const auto& senders = addFeature<SendersFeature>(features);
    const auto& scripting = addFeature<ScriptingFeature>(features, history, senders);
    const auto& devices = addFeature<DevicesFeature>(features);
    const auto& alarms = addFeature<AlarmsFeature>(features, scripting);
    const auto& websocket = addFeature<WebSocketFeature>(features, scripting, alarms, sourceControl);
    addFeature<ReportsFeature>(features, history, senders, scripting);
    // Must stay below the six features it names; a line moved above one of them would not compile.
    const auto& ai = addFeature<AiFeature>(features, history, scripting, devices, alarms, websocket, sourceControl);
    addFeature<DiscoveryFeature>(features);
    addFeature<CamerasFeature>(features);
    addFeature<OpcUaServerFeature>(features);
    addFeature<SsoFeature>(features);
    addFeature<SignaturesFeature>(features);
    addFeature<NotificationsFeature>(features, senders, scripting, alarms, ai);
    return features;
}

}  // namespace arvane::app
