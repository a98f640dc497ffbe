/*
 * Serves the web root's icon and replaces it on upload. A GET walks a fixed list of file names and
 * answers with the first one present, while an upload is handed to a worker pool, checked for
 * extension and size, written to disk and only then answered. The two sides share no state in
 * memory, just the directory: an upload writes favicon.svg or favicon.png and removes the other,
 * which decides what the next GET finds. The pool is either the caller's or one the controller
 * makes and stops itself.
 */
#include "api/settings/SettingsController.h"

#include <spdlog/spdlog.h>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"
#include "api/RequestWorkers.h"
#include "core/base/AtomicFile.h"
#include "web/Multipart.h"

namespace arvane::api {

namespace fs = std::filesystem;

namespace {

web::HttpResponsePtr plain(int status, std::string text) {
    auto reply = web::HttpResponse::newResponse(status);
    if (!text.empty()) reply->setBody(std::move(text));
    return reply;
}

// Lowercases ASCII letters only, independent of the locale: "Logo.SVG" gives ".svg". A file named
// just ".svg" has no extension by the filesystem rules and gives an empty string, which
// storeFavicon refuses.
std::string lowerExtension(const std::string& fileName) {
    std::string ext = fs::path(fileName).filename().extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
}

}  // namespace

// Icons are replaced rarely and one at a time.
constexpr std::size_t kQueuedUploads = 8;

// workers_ reads ownWorkers_, so the declaration order of the two members in the header must stay
// as it is.
SettingsController::SettingsController(Deps deps)
    : webRoot_(std::move(deps.webRoot)),
      ownWorkers_(deps.workers == nullptr ? std::make_unique<system_endpoints::BoundedWorkers>(1, kQueuedUploads)
                                          : nullptr),
      workers_(deps.workers != nullptr ? deps.workers : ownWorkers_.get()) {}

SettingsController::~SettingsController() {
    // Upload tasks hold a pointer to this controller, so its own pool is stopped before the
    // members go. A pool passed in belongs to the caller and is left running.
    if (ownWorkers_) ownWorkers_->stop();
}

void SettingsController::bind(ControllerHandlers& handlers) {
    handlers["getFavicon"] = web::RouteHandler::member(this, &SettingsController::getFavicon);
    handlers["uploadFavicon"] = web::RouteHandler::member(this, &SettingsController::uploadFavicon);
}

fs::path SettingsController::faviconDirectory() const {
    std::error_code ec;
    const fs::path absolute = fs::absolute(webRoot_, ec);
    return ec ? fs::path(webRoot_) : absolute;
}

void SettingsController::getFavicon(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    const fs::path dir = faviconDirectory();
    // Order is precedence: an uploaded icon wins over the default, and an SVG over a PNG.
    for (const char* name : {"favicon.svg", "favicon.png", "favicon-default.svg", "favicon.ico"}) {
        const fs::path candidate = dir / name;
        if (!isRegularFile(candidate)) continue;
        auto reply = web::HttpResponse::newFileResponse(candidate.string());
        // The icon changes under an unchanged URL, so browsers must not keep an old copy.
        reply->setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
        reply->setHeader("Pragma", "no-cache");
        reply->setHeader("Expires", "0");
        reply->setHeader("Content-Security-Policy", kIconPolicy);
        reply->setHeader("X-Content-Type-Options", "nosniff");
        return cb(reply);
    }
    cb(web::HttpResponse::newResponse(404));
}

// The username is copied into the task here, on the calling thread, and the captured request
// pointer keeps the form available until the worker reads it.
void SettingsController::uploadFavicon(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    // The form may be spooled on disk, so it is read there too.
    answerFromWorkers(
        *workers_, std::move(cb),
        [this, req, username = admittedIdentity(*req).username] { return storeFavicon(req, username); },
        "Too many icon uploads are waiting; try again shortly", "SettingsController");
}

web::HttpResponsePtr SettingsController::storeFavicon(const web::HttpRequestPtr& req,
                                                      const std::string& username) const {
    web::MultipartParser form;
    if (!form.parse(req) || form.files().empty()) return plain(400, "No file uploaded or invalid form data");
    const web::UploadedFile& file = form.files().front();
    const std::string ext = lowerExtension(file.fileName());
    if (ext != ".svg" && ext != ".png") {
        spdlog::warn("[SettingsController] Rejected favicon upload with invalid extension: {}", ext);
        return plain(400, "Invalid file type. Only .svg and .png are allowed");
    }
    // Exactly 1,048,576 bytes still pass; one more is refused.
    if (file.size() > kMaxFaviconBytes) {
        spdlog::warn("[SettingsController] Rejected favicon upload, file too large: {} bytes", file.size());
        return plain(400, "File too large. Maximum size is 1MB");
    }
    const fs::path dir = faviconDirectory();
    std::error_code ec;
    // A missing directory is not an error to fs::exists, so ec stays clear and the directory is
    // created. A failure of either call ends in the shared check below.
    if (!fs::exists(dir, ec) && !ec) {
        fs::create_directories(dir, ec);
        if (!ec) spdlog::info("[SettingsController] Created missing directory: {}", dir.string());
    }
    if (ec) {
        spdlog::error("[SettingsController] Filesystem error while creating directory: {}", ec.message());
        return plain(500, "Server error: Could not create directory");
    }
    // Just the extension comes from the client, so the target is always favicon.svg or
    // favicon.png.
    const fs::path target = dir / ("favicon" + ext);
    spdlog::info("[SettingsController] Admin '{}' saving favicon ({} bytes) to: {}", username, file.size(),
                 target.string());
    // The new icon is in place before the other kind goes, so a failed write
    // leaves the icon the gateway had.
    try {
        core::atomicWriteFile(target, file.content());
    } catch (const std::exception& e) {
        spdlog::error("[SettingsController] Failed to save file to: {} ({})", target.string(), e.what());
        return plain(500, "Server error: Could not save the uploaded file");
    }
    // getFavicon tries favicon.svg first, so a new PNG shows only once an earlier SVG is gone.
    const fs::path other = dir / (ext == ".svg" ? "favicon.png" : "favicon.svg");
    if (fs::exists(other, ec) && fs::remove(other, ec))
        spdlog::info("[SettingsController] Removed old favicon: {}", other.string());
    spdlog::info("[SettingsController] Favicon saved successfully: {}", target.string());
    return web::HttpResponse::newResponse(200);
}

}  // namespace arvane::api
