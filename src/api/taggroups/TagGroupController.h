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
    // The full live re-apply (groups, quality, history, rate caps). Without
    // it the groups and assignments alone are re-applied.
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
