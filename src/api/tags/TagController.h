#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "services/TagWritePipeline.h"
#include "web/HttpTypes.h"

namespace arvane::api {

class IUdtService;
class ProjectDocument;

// The project file one wired tag controller edits, over the gateway's
// configuration service; owned by that controller, never by the process.
struct TagProjectFile {
    TagProjectFile(const core::KordoServices& services, const ControllerConfig& config);
    ~TagProjectFile();
    TagProjectFile(const TagProjectFile&) = delete;
    TagProjectFile& operator=(const TagProjectFile&) = delete;

    std::string configPath;
    // Null when the controller is wired without the gateway's configuration
    // service.
    std::unique_ptr<ProjectDocument> document;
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
};

// REST controller of "/api/tags..." and "/api/providers". The handlers read
// the services set at start-up, before the start-up gate opens; the ones that
// edit the project file are handed the wired controller's TagProjectFile.
class TagController final {
public:
    using MemberWrittenHook = std::function<void(const std::string& tagPath, const std::string& member)>;
    using TagTreeChangedHook = std::function<void(const nlohmann::json& document)>;

    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    static void setTagGroupManager(core::TagGroupManager* groups);
    static void setUdtService(IUdtService* udts);
    static void setExpressionHooks(TagExpressionHooks hooks);
    static void setOnMemberWritten(MemberWrittenHook hook);
    static void setOnTagTreeChanged(TagTreeChangedHook hook);
    // Clears every service, hook and the policy (tests).
    static void resetForTesting();

    static void getTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void createTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const TagProjectFile& file);
    static void renameTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const TagProjectFile& file);
    static void browseTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void searchTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void validateTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void getTagMembers(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void getTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path);
    static void writeTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path,
                         const TagProjectFile& file);
    static void deleteTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path,
                          const TagProjectFile& file);
    static void getProviders(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    static services::WriteOutcome authorizeAndWrite(const services::WriteServices& services,
                                                    const services::WriteRequest& request);
    static services::WriteServices writeServices();

    // The write-access policy (one process-wide record).
    static void applyTagAccessPolicy(const nlohmann::json& document);
    static bool isAdminWriteTag(const std::string& path);
    static bool isPublicWritable(const std::string& path);
    static bool isPublicReadable(const std::string& path);
    static bool isPublicReadableTag(const std::string& path);
    static bool isAnonymousReadable(const std::string& path);
    static bool anonymousRuntimeEnabled();
    static bool defaultTagAccessOpen();
    static bool hasPrivateReadTags();
    static bool anonymousReadAllowed(const web::HttpRequestPtr& req);

    // 0 saved, 1 no project file configured, 2 nothing changed, 3 failed.
    static int persistTagChange(const TagProjectFile& file, const std::function<bool(nlohmann::json&)>& change);

private:
    static void writeMember(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& tagPath,
                            const std::string& member, bool custom, const TagProjectFile& file);
};

}  // namespace arvane::api
