/*
 * Lists, serves, stores and deletes the asset files of a project. Each handler checks the names
 * first, and the two readers then ask readerRefusal whether the caller may read. Listings, uploads
 * and deletes go on to workers_, while getAsset answers on the calling thread and may fall back to
 * the parent project's folder. A change is written to disk first, then audited, then announced to
 * the browsers, so an audit entry or a reload stands for a change that has happened.
 */
#include "api/projects/ProjectAssetsController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/BoundedWorkers.h"
#include "api/ClientNotices.h"
#include "api/ProjectDocument.h"
#include "api/RequestAuth.h"
#include "api/RequestWorkers.h"
#include "core/base/AtomicFile.h"
#include "core/config/ProjectInheritance.h"
#include "security/AuditLogger.h"
#include "settings/ProjectAssetFolder.h"

namespace arvane::api {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 16 * 1024 * 1024 bytes; the PDF limit below is 20 * 1024 * 1024.
constexpr std::size_t kImageLimit = 16777216;
constexpr std::size_t kPdfLimit = 20971520;
// A sandbox without allow-scripts stops script in an SVG that is opened as a page of its own. The
// default blocks what is not named, and the two exceptions let such a drawing keep its inline
// styles and its images.
constexpr const char* kAssetPolicy = "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

struct AssetType {
    const char* extension;
    const char* contentType;
    std::size_t limit;
};

// Read in two places: putAsset refuses an extension that has no row, and getAsset takes the
// content type from here. Extensions must be lower case, as assetExtension lowers the name's
// before comparing. The text of the 415 reply in putAsset repeats this list by hand, so a new row
// needs a change there too.
constexpr AssetType kAssetTypes[] = {
    {"png", "image/png", kImageLimit},         {"jpg", "image/jpeg", kImageLimit},
    {"jpeg", "image/jpeg", kImageLimit},       {"gif", "image/gif", kImageLimit},
    {"webp", "image/webp", kImageLimit},       {"bmp", "image/bmp", kImageLimit},
    {"svg", "image/svg+xml", kImageLimit},     {"ico", "image/vnd.microsoft.icon", kImageLimit},
    {"pdf", "application/pdf", kPdfLimit},     {"geojson", "application/geo+json", kImageLimit},
    {"json", "application/json", kImageLimit},
};

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

// The part after the last dot, in lower case: "Plan.PDF" gives "pdf" and "a.tar.gz" gives "gz".
// "README" and "photo." give an empty text, which matches no row of kAssetTypes.
std::string assetExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

const AssetType* assetType(const std::string& name) {
    const std::string ext = assetExtension(name);
    for (const auto& type : kAssetTypes)
        if (ext == type.extension) return &type;
    return nullptr;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: a space
// becomes %20, and the bytes C3 A9 become %C3%A9.
std::string percentEncoded(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        // Where char is signed, a byte from 0x80 up would be negative, and the shift below would
        // index outside kHex.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

// Uploads waiting for the writer; more are refused.
constexpr std::size_t kQueuedUploads = 16;

// Uses the overload that reports errors through ec, so a missing or unreadable path is false and
// not an exception.
bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
}

}  // namespace

// workers_ may point to what ownWorkers_ holds, so ownWorkers_ must be declared before it in the
// class: members are initialised in order of declaration, not in the order written here.
ProjectAssetsController::ProjectAssetsController(Deps deps)
    : authManager_(&deps.auth),
      auditLogger_(&deps.audit),
      notices_(deps.notices),
      configPath_(deps.configPath),
      document_(std::make_unique<ProjectDocument>(&deps.config)),
      ownWorkers_(deps.workers == nullptr ? std::make_unique<system_endpoints::BoundedWorkers>(1, kQueuedUploads)
                                          : nullptr),
      workers_(deps.workers != nullptr ? deps.workers : ownWorkers_.get()) {}

// Queued uploads and deletes use this object, so its own workers are stopped before the members
// go. Workers handed in through Deps belong to someone else and are left running.
ProjectAssetsController::~ProjectAssetsController() {
    if (ownWorkers_) ownWorkers_->stop();
}

void ProjectAssetsController::bind(ControllerHandlers& handlers) {
    handlers["listAssets"] = web::RouteHandler::member(this, &ProjectAssetsController::listAssets);
    handlers["getAsset"] = web::RouteHandler::member(this, &ProjectAssetsController::getAsset);
    handlers["putAsset"] = web::RouteHandler::member(this, &ProjectAssetsController::putAsset);
    handlers["deleteAsset"] = web::RouteHandler::member(this, &ProjectAssetsController::deleteAsset);
}

namespace {

// The refusal of an asset route's project or asset name: the route's own
// text, and what is wrong with the name beside it.
web::HttpResponsePtr assetPathRefusal(std::string_view project, std::optional<std::string_view> asset) {
    std::string reason = settings::assetNameProblem("project", project);
    if (reason.empty() && asset) reason = settings::assetNameProblem("asset", *asset);
    json body{{"error", asset ? "Invalid asset path" : "Invalid project name"}};
    if (!reason.empty()) body["reason"] = reason;
    return web::HttpResponse::newJsonResponse(body, 400);
}

}  // namespace

std::optional<web::HttpResponsePtr> ProjectAssetsController::readerRefusal(const web::HttpRequestPtr& req,
                                                                           const std::string& project,
                                                                           std::string& parent) const {
    bool signedIn = false;
    if (auto refusal = requireCaller(authManager_, req, signedIn)) return refusal;
    if (!document_->available()) return std::nullopt;
    try {
        const auto document = document_->read();
        const json* stored = core::findProjectByName(*document, project);
        if (stored == nullptr) return std::nullopt;
        // Comes before parent is filled, so a refused caller's request never gets as far as the
        // inheritance. An empty parent means there is none, and getAsset then tries no second
        // folder.
        if (stored->value("requireAuth", false) && !signedIn)
            return jsonErrorReply(401, "Project requires authentication");
        parent = stored->value("inheritsFrom", std::string());
    } catch (const std::exception& e) {
        spdlog::warn("[ProjectAssets] Could not read '{}' to resolve inheritance for project '{}': {}",
                     configPath_.string(), project, e.what());
    }
    return std::nullopt;
}

// A failed broadcast is logged and goes no further: the file has already changed, and the request
// is still answered as a success. The argument what only completes the log line.
void ProjectAssetsController::reloadBrowsers(const std::string& project, const std::string& asset,
                                             const char* what) const {
    if (notices_ == nullptr) return;
    spdlog::info("[ProjectAssets] Broadcasting reload signal for project '{}' (asset '{}' {})", project, asset, what);
    try {
        notices_->reloadClients();
    } catch (const std::exception& e) {
        spdlog::warn("[ProjectAssets] Browsers were not told to reload: {}", e.what());
    }
}

void ProjectAssetsController::listAssets(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                         std::string project) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const auto folder = settings::projectAssetFolder(configPath_, project);
    if (!folder) return cb(assetPathRefusal(project, std::nullopt));
    std::string parent;
    if (auto refusal = readerRefusal(req, project, parent)) return cb(*refusal);
    // The job needs just the folder, so it captures a copy of that and neither the request nor
    // this object.
    answerFromWorkers(
        *workers_, std::move(cb),
        [folder = *folder] {
            json names = json::array();
            std::error_code ec;
            // The forms taking ec do not throw. A folder that was never created sets ec at once
            // and the answer is an empty array. Subfolders are skipped, and the order of names is
            // whatever the file system gives.
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (isRegularFile(it->path())) names.push_back(it->path().filename().string());
            return web::HttpResponse::newJsonResponse(names);
        },
        "Too many asset requests are waiting; try again shortly", "ProjectAssets");
}

// Looks in the project's own folder and then in that of its parent, so a file of the same name in
// the project hides the parent's. Both lookups use the same asset name, which is checked before it
// is joined to a folder, since joining an absolute path would drop the folder.
void ProjectAssetsController::getAsset(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                       std::string asset) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const auto folder = settings::projectAssetFolder(configPath_, project);
    if (!folder || !settings::isSafeAssetName(asset)) return cb(assetPathRefusal(project, asset));
    std::string parent;
    if (auto refusal = readerRefusal(req, project, parent)) return cb(*refusal);
    fs::path file = *folder / asset;
    if (!isRegularFile(file) && !parent.empty()) {
        // Only the direct parent, as project inheritance is single-level.
        if (const auto parentFolder = settings::projectAssetFolder(configPath_, parent);
            parentFolder && isRegularFile(*parentFolder / asset))
            file = *parentFolder / asset;
    }
    // Tested again because the fallback may have found nothing, in which case file still points
    // into the project's own folder.
    if (!isRegularFile(file)) return cb(jsonErrorReply(404, "Asset not found: " + asset));
    const AssetType* type = assetType(asset);
    auto reply = web::HttpResponse::newFileResponse(file.string(),
                                                    type != nullptr ? type->contentType : "application/octet-stream");
    // A file with an extension outside the table can still lie in the folder. It is offered as a
    // download rather than shown, and the filename* form of the header requires the name to be
    // percent-encoded.
    if (type == nullptr)
        reply->setHeader("Content-Disposition", "attachment; filename*=UTF-8''" + percentEncoded(asset));
    reply->setHeader("X-Content-Type-Options", "nosniff");
    reply->setHeader("Content-Security-Policy", kAssetPolicy);
    cb(reply);
}

// Refuses in the order name, type, size, all on the calling thread, so an upload that cannot be
// accepted takes no place in the queue.
void ProjectAssetsController::putAsset(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                       std::string asset) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto folder = settings::projectAssetFolder(configPath_, project);
    if (!folder || !settings::isSafeAssetName(asset)) return cb(assetPathRefusal(project, asset));
    const AssetType* type = assetType(asset);
    if (type == nullptr) {
        spdlog::warn("[ProjectAssets] Refused upload '{}/{}' by '{}': file type not allowed", project, asset,
                     caller.username);
        return cb(jsonErrorReply(415,
                                 "File type not allowed for project assets. Allowed: png, jpg, jpeg, gif, webp, "
                                 "bmp, ico, svg, pdf, geojson, json"));
    }
    // Measured before the body is read into memory.
    const std::size_t size = req->bodyLength();
    // The limit itself is allowed: a PNG of 16777216 bytes passes and one of 16777217 gets 413.
    if (size > type->limit)
        return cb(jsonErrorReply(413, "Asset exceeds the " + std::to_string(type->limit) + " byte limit"));
    // The job keeps req, whose body is written later, and its own copy of the caller for the audit
    // entry.
    answerFromWorkers(
        *workers_, std::move(cb),
        [this, req, caller, project, asset, folder = *folder] {
            return storeAsset(req, caller, project, asset, folder);
        },
        "Too many uploads are waiting; try again shortly", "ProjectAssets");
}

web::HttpResponsePtr ProjectAssetsController::storeAsset(const web::HttpRequestPtr& req,
                                                         const security::auth::TokenClaims& caller,
                                                         const std::string& project, const std::string& asset,
                                                         const fs::path& folder) {
    const std::size_t size = req->bodyLength();
    std::error_code ec;
    // A folder that already exists is no error, so the first upload and later ones take the same
    // path.
    fs::create_directories(folder, ec);
    if (ec) {
        spdlog::error("[ProjectAssets] Cannot create '{}': {}", folder.string(), ec.message());
        return jsonErrorReply(500, "Cannot create asset directory");
    }
    // Browsers see the old asset or the new one, never a part of it.
    try {
        core::atomicWriteFile(folder / asset, req->body());
    } catch (const std::exception& e) {
        spdlog::error("[ProjectAssets] Cannot write '{}/{}': {}", project, asset, e.what());
        return jsonErrorReply(500, "Cannot write asset file");
    }
    // Reached only after the write has succeeded, which is why the result is fixed.
    auditLogger_->log(caller.username, caller.role, "UPLOAD_PROJECT_ASSET", project + "/" + asset, "success",
                      req->peerAddress());
    spdlog::info("[ProjectAssets] Stored '{}/{}' ({} bytes)", project, asset, size);
    reloadBrowsers(project, asset, "updated");
    return web::HttpResponse::newJsonResponse(json{{"name", asset}, {"size", size}});
}

// Works on the project's own folder alone. If the parent has a file of the same name, getAsset
// serves that one after the delete.
void ProjectAssetsController::deleteAsset(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                          std::string project, std::string asset) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto folder = settings::projectAssetFolder(configPath_, project);
    if (!folder || !settings::isSafeAssetName(asset)) return cb(assetPathRefusal(project, asset));
    answerFromWorkers(
        *workers_, std::move(cb),
        [this, req, caller, project, asset, folder = *folder] {
            return removeAsset(req, caller, project, asset, folder);
        },
        "Too many asset changes are waiting; try again shortly", "ProjectAssets");
}

web::HttpResponsePtr ProjectAssetsController::removeAsset(const web::HttpRequestPtr& req,
                                                          const security::auth::TokenClaims& caller,
                                                          const std::string& project, const std::string& asset,
                                                          const fs::path& folder) {
    std::error_code ec;
    // fs::remove returns false without setting ec when the file does not exist, so the result has
    // to be tested as well as ec.
    if (!fs::remove(folder / asset, ec) || ec) return jsonErrorReply(404, "Asset not found: " + asset);
    auditLogger_->log(caller.username, caller.role, "DELETE_PROJECT_ASSET", project + "/" + asset, "success",
                      req->peerAddress());
    reloadBrowsers(project, asset, "deleted");
    return web::HttpResponse::newJsonResponse(json::object());
}

}  // namespace arvane::api
