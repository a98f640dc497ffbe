/*
 * Answers two HTTP questions from one installer store: which installers exist, and the file of one
 * of them. The listing turns a single snapshot into JSON per kind and platform; a download
 * resolves its kind and platform to a probe and sends the file behind it. bind ties both handlers
 * to this object, so the controller must outlive the handler table. OPTIONS requests are answered
 * before the store is touched.
 */
#include "api/controllers/DownloadController.h"

#include <filesystem>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "stores/DownloadManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

namespace {

web::HttpResponsePtr jsonNotFoundReply(const std::string& text) {
    return web::HttpResponse::newJsonResponse(nlohmann::json{{"error", text}}, 404);
}

void kindToJson(nlohmann::json& reply, const std::map<std::string, stores::InstallerProbe>& probes, const char* kind) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* os : {"windows", "linux", "mac"}) {
        // A platform without a probe still gets an entry, filled from a default-built one, so
        // windows, linux and mac are present under each kind.
        const auto it = probes.find(os);
        const stores::InstallerProbe p = it != probes.end() ? it->second : stores::InstallerProbe{};
        out[os] = {{"available", p.available},
                   {"version", p.version},
                   {"filename", p.filename},
                   {"size_bytes", p.sizeBytes},
                   {"sha256", p.sha256}};
    }
    reply[kind] = std::move(out);
}

}  // namespace

void DownloadController::bind(ControllerHandlers& handlers) {
    handlers["getDownloadsInfo"] = web::RouteHandler::member(this, &DownloadController::getDownloadsInfo);
    handlers["downloadInstaller"] = web::RouteHandler::member(this, &DownloadController::downloadInstaller);
}

void DownloadController::getDownloadsInfo(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (req->method() == web::HttpMethod::Options) {
        callback(web::HttpResponse::newResponse(200));
        return;
    }
    // Both kinds come from this one snapshot, so a refresh between them can't mix two states.
    const stores::DownloadsSnapshot snap = downloads_.snapshot();
    nlohmann::json reply;
    reply["detected_os"] = stores::detectOs(req->getHeader("User-Agent"));
    kindToJson(reply, snap.brisal, "brisal");
    kindToJson(reply, snap.zorv, "zorv");
    callback(web::HttpResponse::newJsonResponse(reply));
}

void DownloadController::downloadInstaller(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                                           std::string kind, std::string os) {
    if (req->method() == web::HttpMethod::Options) {
        callback(web::HttpResponse::newResponse(200));
        return;
    }
    // No probe for this pair means a 404, and no file response is built.
    const auto probe = downloads_.resolve(kind, os);
    if (!probe) {
        callback(jsonNotFoundReply("Installer not available"));
        return;
    }
    auto response = web::HttpResponse::newFileResponse(probe->path.string());
    response->setContentType("application/octet-stream");
    response->setHeader("Content-Disposition", "attachment; filename=\"" + probe->path.filename().string() + "\"");
    response->setHeader("X-Arvane-SHA256", probe->sha256);
    // The digest is part of the reply; compressing would change the bytes sent.
    response->setCompressible(false);
    callback(response);
    // Written when the response has been handed over, not when the transfer ends.
    spdlog::info("[DownloadController] {} installer downloaded: {}", kind == "brisal" ? "Brisal" : "Zorv", os);
}

}  // namespace arvane::api
