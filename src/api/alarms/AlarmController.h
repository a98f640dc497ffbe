#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/Controller.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::alarms {
class AlarmManager;
struct AlarmRecord;
}  // namespace arvane::alarms

namespace arvane::core {
class ConfigService;
}

namespace arvane::alarms {
class AlarmActionService;
}

namespace arvane::services {
class TagService;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

class WorkspaceGate;

class ProjectDocument;

// The REST face of the alarm manager under /api/alarms: current alarms, the
// journal, shelves and the shelve log; acknowledge, shelve and unshelve go
// through the shared alarm actions. Callers without a token read only alarms
// of publicly readable tags.
class AlarmController final : public Controller {
public:
    struct Deps {
        // None: no alarm manager runs; every route answers 503.
        alarms::AlarmManager* alarms = nullptr;
        const security::auth::AuthManager& auth;
        security::AuditLogger& audit;
        std::string configPath;  // the project file, read through `config`
        // Where the anonymous-acknowledge setting is read.
        core::ConfigService& config;
        // Which tags' alarms anybody may see.
        const services::TagService& tags;
        // Refuses every route while the alarm workspace is withheld.
        const WorkspaceGate& workspaceGate;
    };

    explicit AlarmController(Deps deps);
    ~AlarmController() override;
    AlarmController(const AlarmController&) = delete;
    AlarmController& operator=(const AlarmController&) = delete;

    void bind(ControllerHandlers& handlers) override;
    web::HttpResponsePtr callerRefusal(std::string_view handler, const std::vector<std::string>& args,
                                       const web::HttpRequest& request, const VerifiedRequestCaller& verified,
                                       web::HttpResponsePtr refusal) override;

    void getActive(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getJournal(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getShelved(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getShelveLog(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void ackAlarm(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);
    void shelveAlarm(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);
    void unshelveAlarm(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);

    // The alarm object of the API: 14 members, times in milliseconds.
    static nlohmann::json alarmToJson(const alarms::AlarmRecord& record);

private:
    Deps deps_;
    std::unique_ptr<ProjectDocument> document_;
    std::unique_ptr<alarms::AlarmActionService> actions_;
};

// The routes of AlarmController (AlarmRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kAlarmControllerRow;

}  // namespace arvane::api
