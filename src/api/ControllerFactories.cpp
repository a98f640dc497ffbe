// The controller that binds no handler; every other factory lives beside its
// controller.

#include "api/ControllerFactories.h"

namespace arvane::api {

namespace {

class UnwiredController final : public Controller {
 public:
  void bind(ControllerHandlers&) override {}
};

}  // namespace

std::unique_ptr<Controller> makeUnwiredController() { return std::make_unique<UnwiredController>(); }

}  // namespace arvane::api
