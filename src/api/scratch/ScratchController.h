#pragma once

#include "api/Controller.h"

namespace arvane::api {

class ScratchController final : public Controller {
public:
    struct Deps {
        int answer = 0;
    };

    explicit ScratchController(Deps deps) : deps_(deps) {}

    void bind(ControllerHandlers& handlers) override;

private:
    Deps deps_;
};

// The routes of ScratchController (ScratchRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kScratchControllerRow;

}  // namespace arvane::api
