#pragma once

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::api {

// The description of the `arvane` scripting module for editors and the AI
// validator. Any signed-in caller may read it; without a running engine the
// list is empty rather than an error.
class ScriptingApiController final : public Controller {
public:
    struct Deps {
        // None: the description is empty.
        scripting::ScriptEngine* engine = nullptr;
    };

    explicit ScriptingApiController(Deps deps);

    void bind(ControllerHandlers& handlers) override;
    void describeApi(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    scripting::ScriptEngine* engine_;
};

// The routes of ScriptingApiController (ScriptingRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kScriptingApiControllerRow;

}  // namespace arvane::api
