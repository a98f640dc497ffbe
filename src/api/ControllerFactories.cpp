// Factories of the controllers whose handlers are still static functions:
// each hands the services to the controller's `wire` and binds its handlers.

#include "api/ControllerFactories.h"

#include "api/tags/TagController.h"

namespace arvane::api {

namespace {

class UnwiredController final : public Controller {
 public:
  void bind(ControllerHandlers&) override {}
};

}  // namespace

std::unique_ptr<Controller> makeUnwiredController() { return std::make_unique<UnwiredController>(); }

// The handlers stay static; the project file they edit is this controller's.
class TagControllerInstance final : public Controller {
 public:
  TagControllerInstance(const core::KordoServices& services, const ControllerConfig& config)
      : file_(services, config) {}

  void bind(ControllerHandlers& handlers) override {
    const TagProjectFile* file = &file_;
    handlers["getTags"] = web::RouteHandler(&TagController::getTags);
    handlers["createTag"] = web::RouteHandler([file](const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
      TagController::createTag(req, std::move(cb), *file);
    });
    handlers["renameTag"] = web::RouteHandler([file](const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
      TagController::renameTag(req, std::move(cb), *file);
    });
    handlers["browseTags"] = web::RouteHandler(&TagController::browseTags);
    handlers["searchTags"] = web::RouteHandler(&TagController::searchTags);
    handlers["validateTags"] = web::RouteHandler(&TagController::validateTags);
    handlers["getTagMembers"] = web::RouteHandler(&TagController::getTagMembers);
    handlers["getProviders"] = web::RouteHandler(&TagController::getProviders);
    handlers["getTag"] = web::RouteHandler::withArgs<1>(&TagController::getTag);
    handlers["writeTag"] = web::RouteHandler::withArgs<1>(
        [file](const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
          TagController::writeTag(req, std::move(cb), std::move(path), *file);
        });
    handlers["deleteTag"] = web::RouteHandler::withArgs<1>(
        [file](const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
          TagController::deleteTag(req, std::move(cb), std::move(path), *file);
        });
  }

 private:
  const TagProjectFile file_;
};

std::unique_ptr<Controller> makeTagController(const core::KordoServices& services, const ControllerConfig& config) {
  TagController::wire(services, config);
  return std::make_unique<TagControllerInstance>(services, config);
}

}  // namespace arvane::api
