// The one table of REST controllers: the rows of every area, in route
// declaration order. A row names its controller and its routes; each sits
// beside its controller's handlers in api/<area>/<Area>Routes.cpp. Who makes
// the controller is the business of its provider (ControllerProviders.h).

#include "api/ControllerRegistry.h"

#include "api/RequestAuth.h"
#include "api/workspaces/WorkspaceGate.h"

namespace arvane::api {

extern const ControllerRow kOutboundHttpControllerRow;
extern const ControllerRow kSecurityProfileControllerRow;
extern const ControllerRow kDeviceDiscoveryControllerRow;
extern const ControllerRow kCommissioningControllerRow;
extern const ControllerRow kSmtpConfigControllerRow;
extern const ControllerRow kSystemControllerRow;
extern const ControllerRow kSmsConfigControllerRow;
extern const ControllerRow kNotificationControllerRow;
extern const ControllerRow kTagControllerRow;
extern const ControllerRow kNamedQueryControllerRow;
extern const ControllerRow kOidcControllerRow;
extern const ControllerRow kMapControllerRow;
extern const ControllerRow kConfigControllerRow;
extern const ControllerRow kProjectAssetsControllerRow;
extern const ControllerRow kWorkspaceControllerRow;
extern const ControllerRow kUserPreferenceControllerRow;
extern const ControllerRow kTrendExplorerControllerRow;
extern const ControllerRow kUdtControllerRow;
extern const ControllerRow kTransformControllerRow;
extern const ControllerRow kTagGroupControllerRow;
extern const ControllerRow kSettingsControllerRow;
extern const ControllerRow kSessionControllerRow;
extern const ControllerRow kScriptingApiControllerRow;
extern const ControllerRow kReportRunControllerRow;
extern const ControllerRow kReportListControllerRow;
extern const ControllerRow kProjectTemplateControllerRow;
extern const ControllerRow kOpcUaServerControllerRow;
extern const ControllerRow kVyraAdminControllerRow;
extern const ControllerRow kMcpControllerRow;
extern const ControllerRow kProposalControllerRow;
extern const ControllerRow kVyraAiControllerRow;
extern const ControllerRow kUserToolControllerRow;
extern const ControllerRow kAgentControllerRow;
extern const ControllerRow kGitControllerRow;
extern const ControllerRow kDeviceControllerRow;
extern const ControllerRow kESignatureControllerRow;
extern const ControllerRow kDownloadControllerRow;
extern const ControllerRow kHistorianControllerRow;
extern const ControllerRow kCameraControllerRow;
extern const ControllerRow kAuthControllerRow;
extern const ControllerRow kAlarmControllerRow;
extern const ControllerRow kProjectControllerRow;
extern const ControllerRow kReportRenderControllerRow;

namespace {

class UnwiredController final : public Controller {
public:
    void bind(ControllerHandlers&) override {}
};

}  // namespace

std::unique_ptr<Controller> makeUnwiredController() { return std::make_unique<UnwiredController>(); }

std::span<const ControllerRow> controllerRegistry() {
    // Patterns are tried in this order, and the controllers are made in it.
    static const ControllerRow kRegistry[] = {
        kOutboundHttpControllerRow,
        kSecurityProfileControllerRow,
        kDeviceDiscoveryControllerRow,
        kCommissioningControllerRow,
        kSmtpConfigControllerRow,
        kSystemControllerRow,
        kSmsConfigControllerRow,
        kNotificationControllerRow,
        kTagControllerRow,
        kNamedQueryControllerRow,
        kOidcControllerRow,
        kMapControllerRow,
        kConfigControllerRow,
        kProjectAssetsControllerRow,
        kWorkspaceControllerRow,
        kUserPreferenceControllerRow,
        kTrendExplorerControllerRow,
        kUdtControllerRow,
        kTransformControllerRow,
        kTagGroupControllerRow,
        kSettingsControllerRow,
        kSessionControllerRow,
        kScriptingApiControllerRow,
        kReportRunControllerRow,
        kReportListControllerRow,
        kProjectTemplateControllerRow,
        kOpcUaServerControllerRow,
        kVyraAdminControllerRow,
        kMcpControllerRow,
        kProposalControllerRow,
        kVyraAiControllerRow,
        kUserToolControllerRow,
        kAgentControllerRow,
        kGitControllerRow,
        kDeviceControllerRow,
        kESignatureControllerRow,
        kDownloadControllerRow,
        kHistorianControllerRow,
        kCameraControllerRow,
        kAuthControllerRow,
        kAlarmControllerRow,
        kProjectControllerRow,
        kReportRenderControllerRow,
    };
    return kRegistry;
}

web::HttpResponsePtr Controller::anonymousBodyRefusal(std::string_view, const std::vector<std::string>&) {
    return jsonErrorReply(401, "Missing or malformed Authorization header");
}

web::HttpResponsePtr Controller::bodyRefusal(std::string_view, const web::HttpRequest&) { return nullptr; }

const RouteAccess* findRouteAccess(std::string_view handlerName) {
    const auto colons = handlerName.find("::");
    if (colons == std::string_view::npos) return nullptr;
    const auto controller = handlerName.substr(0, colons);
    const auto handler = handlerName.substr(colons + 2);
    for (const auto& row : controllerRegistry()) {
        if (row.name != controller) continue;
        for (const auto& route : row.routes)
            if (route.handler == handler) return &route.access;
    }
    return nullptr;
}

const web::RouteHandler* WiredControllers::find(std::string_view controller, std::string_view handler) const {
    const auto bound = handlers_.find(controller);
    if (bound == handlers_.end()) return nullptr;
    const auto it = bound->second.find(handler);
    return it == bound->second.end() ? nullptr : &it->second;
}

Controller* WiredControllers::controller(std::string_view name) const {
    const auto it = made_.find(name);
    return it == made_.end() ? nullptr : it->second;
}

std::shared_ptr<const WiredControllers> wireAllControllers(const ControllerProviders& providers,
                                                           const ControllerConfig& config, const WorkspaceGate* gate) {
    auto wired = std::make_shared<WiredControllers>();
    const auto rows = controllerRegistry();
    wired->names_.reserve(rows.size());
    for (const auto& row : rows) {
        wired->names_.emplace_back(row.name);
        const ControllerProvider* provider = providers.find(row.name);
        if (provider == nullptr) continue;
        auto controller = (*provider)(config);
        if (!controller) continue;
        auto& handlers = wired->handlers_[std::string(row.name)];
        controller->bind(handlers);
        if (!row.workspaceModule.empty()) gateHandlers(handlers, gate, row.workspaceModule);
        wired->made_[std::string(row.name)] = controller.get();
        wired->controllers_.push_back(std::move(controller));
    }
    return wired;
}

std::vector<std::string> registeredControllerNames() {
    std::vector<std::string> names;
    for (const auto& row : controllerRegistry()) names.emplace_back(row.name);
    return names;
}

}  // namespace arvane::api
