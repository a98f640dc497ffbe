#pragma once

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "web/HttpTypes.h"

namespace arvane::stores {
class UserPreferenceStore;
}

namespace arvane::api {

// A signed-in user's own settings: read and change, never another user's.
class UserPreferenceController final : public Controller {
public:
    struct Deps {
        stores::UserPreferenceStore& store;
        // Where changes, each a commit of the store's database, run; none: a
        // worker of its own.
        IRequestWorkers* workers = nullptr;
    };

    explicit UserPreferenceController(Deps deps);

    void bind(ControllerHandlers& handlers) override;

    void getPreferences(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putPreferences(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    stores::UserPreferenceStore* const store_;
    SaveWorkers saveWorkers_;  // last: it stops first
};

// The routes of UserPreferenceController (PreferenceRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kUserPreferenceControllerRow;

}  // namespace arvane::api
