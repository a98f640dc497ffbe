#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/ControllerConfig.h"
#include "api/ControllerProviders.h"
#include "api/server/PathGuard.h"
#include "api/server/SecurityHeaders.h"
#include "settings/HttpsListenerState.h"

namespace arvane::web {
class Application;
struct WebSocketHandlers;
}  // namespace arvane::web

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

class IStatusSource;
class StartupGate;
class StatusBoard;
class TagController;
class WorkspaceGate;
struct ConfigLiveHooks;

struct RestServerOptions {
    std::string webRoot;
    std::uint16_t port = 7070;
    std::string bindAddress = "0.0.0.0";
    std::string configPath;
    std::string logPath;
    std::string uploadDir;
    std::uint16_t httpsPort = 0;
    std::string tlsCertPath;
    std::string tlsKeyPath;
    // The operator named the pair: it is only read, never made or renewed.
    bool tlsPathsConfigured = false;
    bool tlsDisable = false;
    bool httpDisable = false;
    bool devMode = false;
    std::string devOrigin;
    // Called with the handler name ("TagController::getTag") and path
    // arguments before any route's handler runs; lets a test see which
    // handler answered. Empty: nothing is called.
    std::function<void(std::string_view handlerName, const std::vector<std::string>& args)> routeObserver;
    // The live map settings the security headers follow; read again by a
    // web thread only when their generation has moved.
    MapHeaderSource mapHeaders;
    // The route table the server declares when it starts, in the order its
    // routes are tried (the gateway's: app/bootstrap/GatewayRoutes.h). Each
    // route answers 503 until `activate` makes its row's controller, and for
    // as long as none is made.
    RouteTable routes;
};

struct ListenerPlan {
    bool https = false;
    bool http = false;
    std::uint16_t httpsPort = 0;
    std::uint16_t httpPort = 0;
};

// How the server reads and writes the gateway document. The defaults read and
// write the project file as one JSON document; the bootstrap installs the
// project configuration's own loader (which merges the projects tree).
struct ConfigDocumentIo {
    std::function<nlohmann::json(const std::string& path)> load;
    std::function<void(const std::string& path, const nlohmann::json& doc)> save;
    // The document as it stands, shared rather than copied; when empty, `load`
    // is called and its copy shared.
    std::function<std::shared_ptr<const nlohmann::json>()> snapshot;
};

// Operations on services this library does not link; the bootstrap fills
// them before `activate`. Empty ones are skipped.
struct RestServerHooks {
    // Sets the historian's flush interval in ms (the historian clamps it) and
    // answers the interval then in force.
    std::function<std::int64_t(std::int64_t)> setHistorianFlushInterval;
    // Re-applies tag policies and alarm limits after a tag configuration change.
    std::function<void(const nlohmann::json& gatewayDocument)> reloadTagConfig;
};

// What the server itself uses of the gateway once it is activated, beside the
// controllers its providers make. Everything here must outlive the server.
struct RestServerServices {
    // Verifies tokens at the header stage; null leaves every check to the
    // handlers.
    const security::auth::AuthManager* authManager = nullptr;
    // What the status worker samples (tag count, service flags, device
    // states); null: every figure keeps its default.
    const IStatusSource* statusSource = nullptr;
    // Which optional workspaces are withheld; null: every one counts as
    // installed.
    const WorkspaceGate* workspaceGate = nullptr;
    // Where the configuration routes hand saved sso and origin settings; the
    // server adds its own tag and historian hooks to a copy (configHooks()),
    // which the configuration controllers take when they are made. Null: none.
    const ConfigLiveHooks* configLiveHooks = nullptr;
};

// The gateway's web server: listeners, start-up gate, security headers,
// controller activation and the status worker.
class RestServer final {
public:
    // `gate` decides what is served while the gateway starts; it must outlive
    // the server.
    RestServer(RestServerOptions options, StartupGate& gate, ConfigDocumentIo io = {});
    ~RestServer();
    RestServer(const RestServer&) = delete;
    RestServer& operator=(const RestServer&) = delete;

    // Runs on the server thread until `stop`; throws when no listener can open.
    void start();
    void waitUntilListening();
    void setHooks(RestServerHooks hooks);
    // Makes every provided controller, in table order, and serves their
    // routes; a row without a provider answers 503. Before this, only the
    // health routes answer, from the server's own parts. Throws
    // std::invalid_argument for a provided row the server's table lacks.
    void activate(ControllerProviders providers, RestServerServices services = {});
    // The WebSocket server behind "/ws/tags"; may arrive after `start`.
    void setWebSocketHandlers(web::WebSocketHandlers handlers);
    void stop();

    // The historian reload: applies `flushIntervalMs` of a new `historian`
    // section when it is an integer (read as 64-bit, so large values clamp
    // instead of wrapping).
    void applyHistorianSection(const nlohmann::json& section);
    static std::optional<std::int64_t> flushIntervalFromSection(const nlohmann::json& section);

    nlohmann::json loadConfig() const;
    // The same document for reading only: shared, not copied, where the
    // configuration service keeps it.
    std::shared_ptr<const nlohmann::json> configView() const;
    void saveConfig(const nlohmann::json& doc) const;

    // Makes the pair usable: the default pair is generated when missing and
    // renewed when due. A configured pair (`mayWrite` false) is only read.
    static bool ensureTlsFiles(const std::string& certPath, const std::string& keyPath, bool mayWrite = true);
    // Why an operator's pair cannot serve (a file missing or unreadable, not
    // PEM, or the key not the certificate's); nothing when it can.
    static std::optional<std::string> configuredTlsPairProblem(const std::string& certPath, const std::string& keyPath);
    static bool ensureCertificate(const std::string& certPath, const std::string& keyPath);
    static std::optional<std::string> certificateFingerprint(const std::string& certPath);

    static std::string generateGatewayName();
    void ensureGatewayName();
    ListenerPlan planListeners(std::uint16_t port) const;

    // This server's HTTPS-only switch and bound HTTPS port.
    settings::HttpsListenerState& https();

    static HttpsRedirectDecision httpsRedirect(bool httpsOnlyOn, bool overTls, bool peerIsLoopback,
                                               std::uint16_t httpsPort, std::string_view host, std::string_view path,
                                               std::string_view query);

    void startStatusWorker();
    void stopStatusWorker();
    double sampleCpuPercent();

    // The request body limit `start` derives from the `maps` section.
    static std::uint64_t bodyLimitFromConfig(const nlohmann::json& doc);
    // The first usable SQLite history database of the gateway document.
    static std::string historianDbPathFromConfig(const nlohmann::json& doc);

    // Ports the listeners actually bound (0 when not open); for tests that
    // bind port 0.
    std::uint16_t boundPlainPort() const;
    std::uint16_t boundTlsPort() const;

    const ControllerConfig& controllerConfig() const;

    // The tag controller `activate` made, for the hooks the gateway sets once
    // it is wired; null before then.
    TagController* tagController() const;
    // The hooks `activate` handed the configuration routes.
    const ConfigLiveHooks& configHooks() const;
    // The gate and the latest status sample, for the controllers that answer
    // from them.
    StartupGate& startupGate() const;
    const StatusBoard& statusBoard() const;

private:
    // Drops the wired controllers; a route answers 503 until the next wiring.
    void releaseControllers();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace arvane::api
