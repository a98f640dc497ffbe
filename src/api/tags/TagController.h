#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/Controller.h"
#include "api/ControllerConfig.h"
#include "api/RequestWorkers.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ConfigService;
class DeviceTagRegistry;
class TagGroupManager;
class TagManager;
class UdtManager;
}  // namespace arvane::core

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::services {
class TagAccessPolicy;
class TagService;
}  // namespace arvane::services

namespace arvane::api {

class ProjectDocument;

namespace tag_controller_detail {
struct State;
}

// The project file one wired tag controller edits, over the gateway's
// configuration service; owned by that controller, never by the process.
struct TagProjectFile {
    TagProjectFile(core::ConfigService& config, std::string configPath);
    ~TagProjectFile();
    TagProjectFile(const TagProjectFile&) = delete;
    TagProjectFile& operator=(const TagProjectFile&) = delete;

    std::string configPath;
    const std::unique_ptr<ProjectDocument> document;
};

// The expression engine's part in tag creation, renames and deletes; empty
// members are skipped, and without `registerExpression` no expression tag can
// be created.
struct TagExpressionHooks {
    std::function<int(const std::string& path)> unregisterUnder;
    std::function<int(const std::string& oldPath, const std::string& newPath)> renameExpressions;
    // Why an expression cannot be computed, or nothing when it can.
    std::function<std::optional<std::string>(const std::string& expression)> validate;
    // Computes the tag at `path` from `expression` from now on, starting at once.
    std::function<void(const std::string& path, const std::string& expression)> registerExpression;
    // The cycle of derived tags the expression would close at `path`, named
    // tag by tag; nothing when none. Empty: not checked.
    std::function<std::optional<std::string>(const std::string& path, const std::string& expression)> cycle;
};

// REST controller of "/api/tags..." and "/api/providers": made once when the
// server is wired, over the services it is made with. Everything it keeps
// (the replies of keyed writes, the project file, the hooks) belongs to this
// instance.
class TagController final : public Controller {
public:
    using MemberWrittenHook = std::function<void(const std::string& tagPath, const std::string& member)>;
    using TagTreeChangedHook = std::function<void(const nlohmann::json& document)>;

    struct Deps {
        core::TagManager& tagManager;
        security::auth::AuthManager& auth;
        security::AuditLogger& audit;
        // The tags devices publish.
        core::DeviceTagRegistry& deviceTags;
        // The tag groups browse answers name.
        core::TagGroupManager& tagGroups;
        // Expands UDT instances; none: no instance can be made.
        core::UdtManager* udts = nullptr;
        // The gateway's one tag service.
        services::TagService& tags;
        // The access policy tag edits rebuild once saved.
        services::TagAccessPolicy& policy;
        // The one writer of the project document.
        core::ConfigService& config;
        std::string configPath;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit TagController(Deps deps);
    ~TagController() override;
    TagController(const TagController&) = delete;
    TagController& operator=(const TagController&) = delete;

    void bind(ControllerHandlers& handlers) override;

    // Hooks into subsystems this library does not link. The gateway sets them
    // once wired, before the start-up gate opens, and may clear them while
    // requests still run: each is read under a lock.
    void setExpressionHooks(TagExpressionHooks hooks);
    void setOnMemberWritten(MemberWrittenHook hook);
    void setOnTagTreeChanged(TagTreeChangedHook hook);

    void getTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void createTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void renameTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void browseTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void searchTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void validateTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getTagMembers(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path);
    void writeTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path);
    // The refusal writeTag gives a caller without a token for the tag (or
    // member) `routePath` names before it reads any body, for the server to
    // give from the header alone; null when such a caller may write it.
    web::HttpResponsePtr anonymousWriteRefusal(std::string routePath);
    // writeTag's decision above; every other route refuses a body without a token.
    web::HttpResponsePtr anonymousBodyRefusal(std::string_view handler, const std::vector<std::string>& args) override;
    web::HttpResponsePtr callerRefusal(std::string_view handler, const std::vector<std::string>& args,
                                       const web::HttpRequest& request, const VerifiedRequestCaller& verified,
                                       web::HttpResponsePtr refusal) override;
    void deleteTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path);
    void getProviders(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    // 0 saved, 2 nothing changed, 3 failed.
    int persistTagChange(const std::function<bool(nlohmann::json&)>& change);
    void writeMember(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& tagPath,
                     const std::string& member, bool custom);

    const std::unique_ptr<tag_controller_detail::State> state_;
    // Saves write the project file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of TagController (TagRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kTagControllerRow;

}  // namespace arvane::api
