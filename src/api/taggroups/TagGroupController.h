#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <vector>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "web/HttpTypes.h"

namespace arvane::api {

struct TagGroupIssue {
    int index;
    std::string message;
};

// The tag-group editor's endpoints: list, resolve, replace and assign. Edits
// load, change and save the gateway document under configDocumentMutex and
// are applied live.
class TagGroupController final {
public:
    using ApplyTagPolicies = std::function<void(const nlohmann::json& document)>;

    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    // Replaces the live re-apply; by default it is applyTagPolicies over the
    // wired tag manager, tag group manager and quality monitor.
    static void setApplyTagPolicies(ApplyTagPolicies apply);
    static void resetForTesting();

    static void getTagGroups(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void putTagGroups(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void resolveTagGroup(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    static void assignTagGroups(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    static std::vector<TagGroupIssue> validateTagGroupsBody(const nlohmann::json& list);
    // "created" / "updated" / "notFound".
    static std::string setTagGroupInDocument(nlohmann::json& document, const std::string& fullPath,
                                             const std::string& group, const std::string& dataType,
                                             bool allowCreate);
};

}  // namespace arvane::api
