#pragma once

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::transforms {
class IScriptRunner;
}

namespace arvane::api {

// The designer's transform preview: runs a transform list over a sample
// value and answers with every executed step's value or error.
class TransformController final : public Controller {
public:
    // Longest list one preview runs; every step may compile a node graph.
    static constexpr std::size_t kMaxPreviewSteps = 64;

    struct Deps {
        // Runs the script steps of a preview; none while no engine runs.
        transforms::IScriptRunner* scripts = nullptr;
    };

    explicit TransformController(Deps deps);

    void bind(ControllerHandlers& handlers) override;
    void preview(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    transforms::IScriptRunner* const scripts_;
};

// The routes of TransformController (TransformRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kTransformControllerRow;

}  // namespace arvane::api
