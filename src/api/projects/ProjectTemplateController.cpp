/*
 * Serves project, screen and palette templates over HTTP, with saving, deleting and thumbnails for
 * the project and palette families. Each public route forwards to a shared private method that
 * checks the request on the calling thread and queues the file work through offLoop. The queued
 * half, such as listed, found or stored, calls TemplateLibrary on a worker and returns the reply.
 * Jobs hold a pointer to the controller, so it has to outlive them. They share the two folder
 * paths, which never change, and the set of warnings already logged, which a mutex guards.
 */
#include "api/projects/ProjectTemplateController.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"
#include "api/RequestWorkers.h"
#include "core/project/TemplateLibrary.h"
#include "security/AuditLogger.h"

namespace arvane::api {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Saves and deletes take the library's one lock anyway; a second thread lets
// a listing pass a save that waits on the disk.
constexpr std::size_t kTemplateWorkers = 2;
// Both limits apply only to the controller's own workers; an object passed in through Deps brings
// its own.
constexpr std::size_t kQueuedTemplateWork = 64;

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

web::HttpResponsePtr jsonReply(const json& body, int status = 200) {
    return web::HttpResponse::newJsonResponse(body, status);
}

// Used for each entry of a listing and as the base of a single template's reply, so a field added
// here appears in both.
json summaryOf(const core::TemplateRecord& t) {
    return {{"id", t.id},
            {"name", t.name},
            {"description", t.description},
            {"screenCount", t.screenCount},
            {"tagCount", t.tagCount},
            {"source", t.source},
            {"kind", t.kind},
            {"layouts", t.layouts},
            {"placeholders", t.placeholders},
            {"category", t.category},
            {"hasThumbnail", t.hasThumbnail}};
}

// Standard and URL-safe alphabets alike; other characters are skipped, and
// the first "=" ends the text.
std::string decodeLenientBase64(std::string_view text) {
    // Each character adds six bits, and four of them make three bytes. "TWFu" gives 19, 22, 5 and
    // 46, which join to 0x4D616E, the text "Man".
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+' || c == '-')
            v = 62;
        else if (c == '/' || c == '_')
            v = 63;
        else if (c == '=')
            break;
        // Skipped characters do not count towards the group of four, so line breaks inside the
        // text do no harm.
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            // The casts keep the low eight bits, so the three shifts take the top, middle and
            // bottom byte of the 24.
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Two characters left over hold 12 bits, of which the upper 8 are data. "TQ==" gives 19 and
    // 16, so 1232, and 1232 >> 4 is 77, the letter "M".
    if (count == 2) out.push_back(static_cast<char>(bits >> 4));
    // Three left over hold 18 bits, of which the upper 16 are data. "TWE=" gives 79236; the shifts
    // by 10 and by 2 yield 77 and 97, the text "Ma".
    if (count == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    // A single leftover character has only six bits, too few for a byte, and is dropped. The text
    // "T" alone therefore decodes to nothing.
    return out;
}

}  // namespace

fs::path ProjectTemplateController::installedTemplatesDirectory() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("ARVANE_TEMPLATES_DIR"); env != nullptr && *env != '\0') return env;
    std::error_code ec;
    // On Linux this link names the running executable, whatever the working directory is. The
    // error_code overload reports a failure without throwing, and the result is then an empty
    // path.
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return core::TemplateLibrary::resolveDirectory(executable);
}

// Both folders are fixed here, so a later change of the environment variable has no effect. A
// configPath of "/srv/a/project.json" puts local templates in "/srv/a/templates". The last
// initializer reads ownWorkers_, so that member must stay declared before workers_. The audit
// logger and any workers passed in are held by plain pointer and must outlive the controller.
ProjectTemplateController::ProjectTemplateController(Deps deps)
    : auditLogger_(&deps.audit),
      installedTemplatesDir_(installedTemplatesDirectory()),
      localTemplatesDir_(fs::path(deps.configPath).parent_path() / "templates"),
      ownWorkers_(deps.workers == nullptr
                      ? std::make_unique<system_endpoints::BoundedWorkers>(kTemplateWorkers, kQueuedTemplateWork)
                      : nullptr),
      workers_(deps.workers != nullptr ? deps.workers : ownWorkers_.get()) {}

ProjectTemplateController::~ProjectTemplateController() {
    // Stops the own workers while the other members still exist, since jobs use the mutex, the
    // folders and the audit logger. Workers passed in are left running, so their owner has to see
    // that no job of this controller is still pending.
    if (ownWorkers_) ownWorkers_->stop();
}

// The handlers keep a pointer to this controller, so they must not be called after it is gone. The
// keys are the names by which the routes are looked up, so renaming one here alone would break the
// match.
void ProjectTemplateController::bind(ControllerHandlers& handlers) {
    using C = ProjectTemplateController;
    handlers["listTemplates"] = web::RouteHandler::member(this, &C::listTemplates);
    handlers["createTemplate"] = web::RouteHandler::member(this, &C::createTemplate);
    handlers["getTemplate"] = web::RouteHandler::member(this, &C::getTemplate);
    handlers["deleteTemplate"] = web::RouteHandler::member(this, &C::deleteTemplate);
    handlers["getTemplateThumbnail"] = web::RouteHandler::member(this, &C::getTemplateThumbnail);
    handlers["listScreenTemplates"] = web::RouteHandler::member(this, &C::listScreenTemplates);
    handlers["getScreenTemplate"] = web::RouteHandler::member(this, &C::getScreenTemplate);
    handlers["listPaletteTemplates"] = web::RouteHandler::member(this, &C::listPaletteTemplates);
    handlers["createPaletteTemplate"] = web::RouteHandler::member(this, &C::createPaletteTemplate);
    handlers["getPaletteTemplate"] = web::RouteHandler::member(this, &C::getPaletteTemplate);
    handlers["deletePaletteTemplate"] = web::RouteHandler::member(this, &C::deletePaletteTemplate);
    handlers["getPaletteThumbnail"] = web::RouteHandler::member(this, &C::getPaletteThumbnail);
}

core::TemplateFolders ProjectTemplateController::folders() const {
    return core::TemplateLibrary::templateFolders(localTemplatesDir_, installedTemplatesDir_);
}

void ProjectTemplateController::listTemplates(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    // The three list routes and the three get routes differ only in the family they pass on.
    list(req, std::move(cb), Family::Project);
}
void ProjectTemplateController::listScreenTemplates(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    list(req, std::move(cb), Family::Screen);
}
void ProjectTemplateController::listPaletteTemplates(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    list(req, std::move(cb), Family::Palette);
}
void ProjectTemplateController::getTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                            std::string id) {
    read(req, std::move(cb), id, Family::Project);
}
void ProjectTemplateController::getScreenTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                  std::string id) {
    read(req, std::move(cb), id, Family::Screen);
}
void ProjectTemplateController::getPaletteTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                   std::string id) {
    read(req, std::move(cb), id, Family::Palette);
}
void ProjectTemplateController::getTemplateThumbnail(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                     std::string id) {
    // Thumbnails, saves and deletes take a bool instead of a Family because they exist for two
    // families only: false means project, true means palette. Screen templates can only be listed
    // and read here.
    thumbnail(req, std::move(cb), id, false);
}
void ProjectTemplateController::getPaletteThumbnail(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                    std::string id) {
    thumbnail(req, std::move(cb), id, true);
}
void ProjectTemplateController::createTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    save(req, std::move(cb), false);
}
void ProjectTemplateController::createPaletteTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    save(req, std::move(cb), true);
}
void ProjectTemplateController::deleteTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                               std::string id) {
    remove(req, std::move(cb), id, false);
}
void ProjectTemplateController::deletePaletteTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                      std::string id) {
    remove(req, std::move(cb), id, true);
}

// Reads the family from both folders on each call and keeps no cache. It runs on several workers
// at once, and the set of past warnings is the only state it changes.
std::vector<core::TemplateRecord> ProjectTemplateController::loadLibrary(Family family) const {
    const auto f = folders();
    std::vector<core::SkippedTemplate> skipped;
    std::vector<core::TemplateRecord> templates =
        family == Family::Palette  ? core::TemplateLibrary::listPaletteTemplates(f, &skipped)
        : family == Family::Screen ? core::TemplateLibrary::listScreenTemplates(f, &skipped)
                                   : core::TemplateLibrary::listProjectTemplates(f, &skipped);
    // Each broken file is reported once per reason, however often it is listed.
    for (const auto& entry : skipped) {
        {
            // The inner scope releases the lock before the log call, so a slow log does not hold
            // up other listings.
            std::lock_guard lock(warnedMutex_);
            // The separator keeps the pairs apart: without it, file "ab" with reason "c" and file
            // "a" with reason "bc" would share a key. Entries are never removed, so a file that is
            // repaired and later breaks for the same reason is not logged again by this
            // controller.
            if (!warnedSkips_.insert(entry.file + '\x1f' + entry.reason).second) continue;
        }
        spdlog::warn("[ProjectTemplateController] Skipped template '{}': {}", entry.file, entry.reason);
    }
    return templates;
}

// The change flag only picks the message for a full queue. Reads and changes go to the same
// workers and get no different priority.
void ProjectTemplateController::offLoop(web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work,
                                        bool change) {
    answerFromWorkers(*workers_, std::move(cb), std::move(work),
                      change ? "Too many template changes are waiting; try again shortly"
                             : "Too many template reads are waiting; try again shortly",
                      "ProjectTemplateController");
}

void ProjectTemplateController::list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, Family family) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    offLoop(
        std::move(cb), [this, family] { return listed(family); }, false);
}

web::HttpResponsePtr ProjectTemplateController::listed(Family family) const {
    // Starts as an explicit array so that an empty library answers with [] and not null.
    json templates = json::array();
    for (const auto& t : loadLibrary(family)) templates.push_back(summaryOf(t));
    return jsonReply({{"templates", std::move(templates)}});
}

void ProjectTemplateController::read(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id,
                                     Family family) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    // Checked before queueing, so a malformed id is answered at once and takes no worker slot.
    if (!core::TemplateLibrary::isValidTemplateId(id)) return cb(jsonErrorReply(400, "Invalid template id"));
    offLoop(
        std::move(cb), [this, id, family] { return found(id, family); }, false);
}

// Loads the whole family and scans it for the id. The first match wins, so if an id appeared twice
// the order of the listing would decide. An id that belongs to another family is a 404 here.
web::HttpResponsePtr ProjectTemplateController::found(const std::string& id, Family family) const {
    for (const auto& t : loadLibrary(family)) {
        if (t.id != id) continue;
        json reply = summaryOf(t);
        reply["screens"] = t.screens;
        reply["styleClasses"] = t.styleClasses;
        // Screen and palette replies leave these keys out entirely, and a project reply has
        // "designLanguage" only when it is not empty.
        if (family == Family::Project) {
            reply["tags"] = t.tags;
            reply["pageConfigs"] = t.pageConfigs;
            reply["sharedPageSettings"] = t.sharedPageSettings;
            if (!t.designLanguage.empty()) reply["designLanguage"] = t.designLanguage;
        }
        return jsonReply(reply);
    }
    return jsonErrorReply(404, family == Family::Screen ? "Screen template not found" : "Template not found");
}

void ProjectTemplateController::thumbnail(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                          const std::string& id, bool palette) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (!core::TemplateLibrary::isValidTemplateId(id)) return cb(jsonErrorReply(400, "Invalid template id"));
    offLoop(
        std::move(cb), [this, id, palette] { return thumbnailOf(id, palette); }, false);
}

web::HttpResponsePtr ProjectTemplateController::thumbnailOf(const std::string& id, bool palette) const {
    const auto f = folders();
    std::string bytes =
        palette ? core::TemplateLibrary::readPaletteThumbnail(f, id) : core::TemplateLibrary::readThumbnail(f, id);
    // Empty bytes are the only sign of a missing image, so an unknown id and a template without a
    // picture get the same reply.
    if (bytes.empty()) return jsonErrorReply(404, "No thumbnail");
    auto reply = web::HttpResponse::newTextResponse(std::move(bytes), 200, "image/png");
    // Tells browsers to keep to the declared image type and not to guess another from the bytes.
    reply->setHeader("X-Content-Type-Options", "nosniff");
    return reply;
}

// Does the checks that need no disk, cheapest first, then queues the rest. Requests refused here
// never reach stored(), so they leave no audit record.
void ProjectTemplateController::save(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, bool palette) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    // The limit is 8 * 1024 * 1024 bytes and a body of exactly that size still passes. The
    // thumbnail counts towards it in its base64 form, which is about a third larger than the
    // image.
    if (req->bodyLength() > kMaxTemplateBytes) return cb(jsonErrorReply(413, "Template is larger than 8 MB"));
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value, which
    // the next line tests.
    json payload = json::parse(req->body(), nullptr, false);
    if (payload.is_discarded()) return cb(jsonErrorReply(400, "Invalid JSON in template payload"));
    if (!payload.is_object()) return cb(jsonErrorReply(400, "Template payload must be a JSON object"));
    std::string thumbnail;
    // The thumbnail is optional. A missing key and an empty string both pass on empty bytes.
    if (const auto it = payload.find("thumbnailPng"); it != payload.end()) {
        if (!it->is_string()) return cb(jsonErrorReply(400, "\"thumbnailPng\" must be a base64 string"));
        const auto& text = it->get_ref<const std::string&>();
        thumbnail = decodeLenientBase64(text);
        // The decoder skips what it does not know, so the text is refused only when it is not
        // empty and yields no byte at all, as with "!!" or "T".
        if (thumbnail.empty() && !text.empty()) return cb(jsonErrorReply(400, "\"thumbnailPng\" is not valid base64"));
    }
    // The job owns copies of the claims, payload and thumbnail, because this method returns before
    // it runs. The request is kept too, since stored() reads the overwrite parameter and the peer
    // address from it.
    offLoop(
        std::move(cb),
        [this, req, caller, payload = std::move(payload), thumbnail = std::move(thumbnail), palette] {
            return stored(req, caller, payload, thumbnail, palette);
        },
        true);
}

web::HttpResponsePtr ProjectTemplateController::stored(const web::HttpRequestPtr& req,
                                                       const security::auth::TokenClaims& caller, const json& payload,
                                                       const std::string& thumbnail, bool palette) {
    // Only the exact text "true" allows replacing; "1", "TRUE" or a missing parameter count as no.
    const bool overwrite = req->getParameter("overwrite") == "true";
    const auto f = folders();
    const core::TemplateSaveResult result =
        palette ? core::TemplateLibrary::savePaletteTemplate(f, payload, overwrite, thumbnail)
                : core::TemplateLibrary::saveProjectTemplate(f, payload, overwrite, thumbnail);
    const bool saved = result.status == core::TemplateSaveStatus::Saved;
    // The library's replaced flag is used only after a successful save. After a failure the record
    // shows what the caller asked for, so a conflict without overwrite is logged as
    // "(replaced=false)" with the outcome "failure".
    const bool replacedFlag = saved ? result.replaced : overwrite;
    // Written before the switch so that failed saves are recorded as well as successful ones.
    auditLogger_->log(
        caller.username, caller.role, "TEMPLATE_SAVE",
        result.id + (palette ? " (palette, replaced=" : " (replaced=") + (replacedFlag ? "true)" : "false)"),
        saved ? "success" : "failure", req->peerAddress());
    switch (result.status) {
        case core::TemplateSaveStatus::Saved:
            if (palette)
                spdlog::info("[ProjectTemplateController] Palette template '{}' saved by {}.", result.id,
                             caller.username);
            else
                spdlog::info("[ProjectTemplateController] Company template '{}' saved by {}.", result.id,
                             caller.username);
            // The status is 201 for a replacement too; clients tell the two cases apart by the
            // "replaced" field.
            return jsonReply({{"id", result.id}, {"replaced", result.replaced}}, 201);
        case core::TemplateSaveStatus::Invalid: return jsonErrorReply(400, result.message);
        case core::TemplateSaveStatus::Conflict: return jsonErrorReply(409, result.message);
        case core::TemplateSaveStatus::WriteFailed:
            if (palette)
                spdlog::error("[ProjectTemplateController] Saving palette template '{}' failed: {}", result.id,
                              result.message);
            else
                spdlog::error("[ProjectTemplateController] Saving template '{}' failed: {}", result.id, result.message);
            return jsonErrorReply(500, result.message);
    }
    // The switch has no default, so a compiler can warn when a new status is not handled. This
    // line answers for a value that matches no case.
    return jsonErrorReply(500, "Internal server error");
}

// Unlike read(), this does not check the id first. The library reports a bad one as InvalidId, so
// the attempt still reaches the audit log before the 400.
void ProjectTemplateController::remove(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                       const std::string& id, bool palette) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    offLoop(
        std::move(cb), [this, req, caller, id, palette] { return removed(req, caller, id, palette); }, true);
}

web::HttpResponsePtr ProjectTemplateController::removed(const web::HttpRequestPtr& req,
                                                        const security::auth::TokenClaims& caller,
                                                        const std::string& id, bool palette) {
    const auto f = folders();
    const auto outcome =
        palette ? core::TemplateLibrary::deletePaletteTemplate(f, id) : core::TemplateLibrary::deleteTemplate(f, id);
    const bool deleted = outcome == core::TemplateDeleteResult::Deleted;
    // Recorded whatever the outcome, with palette ids marked: deleting palette template "pump" is
    // logged as "pump (palette)".
    auditLogger_->log(caller.username, caller.role, "TEMPLATE_DELETE", palette ? id + " (palette)" : id,
                      deleted ? "success" : "failure", req->peerAddress());
    switch (outcome) {
        case core::TemplateDeleteResult::Deleted: return jsonReply({{"deleted", id}});
        case core::TemplateDeleteResult::NotFound: return jsonErrorReply(404, "Template not found");
        // A shipped template gets a 403 and not a 404, since it exists and stays listed but cannot
        // be removed.
        case core::TemplateDeleteResult::Shipped:
            return jsonErrorReply(403, "Arvane templates are part of the installation and cannot be deleted");
        case core::TemplateDeleteResult::InvalidId: return jsonErrorReply(400, "Invalid template id");
        case core::TemplateDeleteResult::DeleteFailed: return jsonErrorReply(500, "Could not delete the template file");
    }
    return jsonErrorReply(500, "Internal server error");
}

}  // namespace arvane::api
