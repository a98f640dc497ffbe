#pragma once
// The REST face of a project's named queries: the list of definitions for
// designers, and runs by name. A select reads only (the engine itself is
// asked, or a read-only transaction on a server) and needs RuntimeAccess or
// HistoryRead, or anonymous runtime access switched on for the gateway or the
// project; an update needs TagWrite and is audited whatever its outcome.
// Runs go to a few workers of their own, never a web thread.

#include <memory>
#include <string>

#include "api/Controller.h"
#include "web/HttpRequest.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ConfigService;
class NamedQueryIndex;
}  // namespace arvane::core

namespace arvane::historian {
class Historian;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

namespace system_endpoints {
class BoundedWorkers;
}

struct NamedQueryDeps {
    const security::auth::AuthManager& auth;
    security::AuditLogger& audit;
    // The one writer of the project document, whose projects hold the queries.
    core::ConfigService& configService;
    // The history feature's historian, whose named connections queries may
    // name; null where that feature is not in the gateway's list.
    historian::Historian* historian = nullptr;
    // The default history connection's SQLite file; empty when there is none.
    std::string defaultDatabaseFile;
};

class NamedQueryController final : public Controller {
public:
    static constexpr std::size_t kRowCap = 50000;
    static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
    static constexpr std::size_t kMaxParameters = 64;
    static constexpr std::size_t kMaxNameLength = 128;

    explicit NamedQueryController(NamedQueryDeps deps);
    ~NamedQueryController() override;
    void bind(ControllerHandlers& handlers) override;
    web::HttpResponsePtr anonymousBodyRefusal(std::string_view handler, const std::vector<std::string>& args) override;

    void listQueries(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project);
    void executeQuery(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                      std::string query);

private:
    bool anonymousRunsAllowed(const std::string& project) const;

    NamedQueryDeps deps_;
    const std::unique_ptr<core::NamedQueryIndex> index_;
    std::unique_ptr<system_endpoints::BoundedWorkers> workers_;
};

// The routes of NamedQueryController (NamedQueryRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kNamedQueryControllerRow;

}  // namespace arvane::api
