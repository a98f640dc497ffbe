/*
 * Serves the street map over HTTP from one State shared by the handlers: the map service, the
 * audit log and the project document. Handlers answer OPTIONS first, then call refusal(), then
 * check their input. Tiles come from an offline pack or from an upstream server, whose answer
 * arrives later through a callback; vector packs are read as byte ranges of a file. Uploads,
 * deletions and settings saves share one bounded queue. A settings save writes the project
 * document first and installs the live settings after it, while an upload ends by dropping cached
 * tiles and open readers.
 */
#include "api/maps/MapController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerConfig.h"
#include "api/ProjectDocument.h"
#include "api/RequestAuth.h"
#include "core/base/ISecretStore.h"
#include "core/base/UniqueFd.h"
#include "core/config/SecretReference.h"
#include "maps/MapPacks.h"
#include "maps/MapService.h"
#include "maps/PackStore.h"
#include "maps/TileChecks.h"
#include "security/AuditLogger.h"

namespace arvane::api {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// 8 MiB. It bounds a requested range and also a whole-file reply, since getPmtiles holds the bytes
// it sends in one string.
constexpr std::uint64_t kRangeCap = 8388608;
// Counted in bytes, for each of the two keys separately; putAdminConfig checks it before it
// touches the document or the secret store.
constexpr std::size_t kMaxKeyBytes = 4096;
constexpr std::size_t kMaxPackNameBytes = 128;
constexpr const char* kNoService = "Maps are not available on this gateway.";
// Spooled uploads wait on disk, not in memory, so a few may queue behind the one being copied.
constexpr std::size_t kQueuedMapChanges = 16;

// Handlers test this before refusal(), so an OPTIONS request gets an empty 200 even when there is
// no map service.
bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

web::HttpResponsePtr mapJsonReply(const json& value) { return web::HttpResponse::newJsonResponse(value, 200); }

web::HttpResponsePtr mapErrorReply(int status, const std::string& message) {
    return web::HttpResponse::newJsonResponse(json{{"error", message}}, status);
}

// Raster formats are already compressed, so packing them again is switched off. "private" keeps
// the tile out of shared caches, and the max-age of 86400 seconds means a browser may go on
// showing a tile for a day after its pack was replaced.
web::HttpResponsePtr tileImageReply(std::string body, const std::string& contentType) {
    auto reply = web::HttpResponse::newResponse(200);
    reply->setContentType(contentType);
    reply->setBody(std::move(body));
    reply->setCompressible(false);
    reply->setHeader("Cache-Control", "private, max-age=86400");
    reply->setHeader("X-Content-Type-Options", "nosniff");
    return reply;
}

// A pack file opened once: its identity, size and time come from the open file.
class PackFile {
public:
    // Opening a directory read-only succeeds too, so the S_ISREG test is what turns it away. A
    // failed open, a failed fstat and a non-regular file all leave regular_ false.
    explicit PackFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_.valid() && ::fstat(fd_.get(), &st_) == 0 && S_ISREG(st_.st_mode)) regular_ = true;
    }

    bool regular() const { return regular_; }
    int fd() const { return fd_.get(); }
    // Meaningful only once regular() is true; after a failed open the zeroed st_ gives 0, the same
    // as an empty file.
    std::uint64_t size() const { return static_cast<std::uint64_t>(st_.st_size); }
    // The modification time on the standard library's file clock.
    std::int64_t modifiedFileClockNs() const {
        // Seconds and nanoseconds are joined first: 10 s and 5 ns become 10000000005 ns since the
        // Unix epoch. from_sys then moves that to the file clock, whose epoch is the library's
        // choice, so use the count to tell versions apart and not as a date.
        const std::chrono::sys_time<std::chrono::nanoseconds> modified(std::chrono::seconds(st_.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st_.st_mtim.tv_nsec));
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::file_clock::from_sys(modified).time_since_epoch())
            .count();
    }

private:
    core::UniqueFd fd_;
    struct stat st_ {};
    bool regular_ = false;
};

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
}

}  // namespace

// Kept out of the header, which only forward-declares the services. The audit log and the map
// service are borrowed and must outlive the controller. The maps pointer is const, so a null found
// by refusal() stays null for the controller's life.
struct MapController::State {
    State(security::AuditLogger& audit, core::ConfigService& config, maps::MapService* maps)
        : audit(audit), maps(maps), document(&config) {}

    security::AuditLogger& audit;
    maps::MapService* const maps;
    ProjectDocument document;

    // The route admitted the caller before this, so a caller who may not ask
    // never learns what is built.
    std::optional<web::HttpResponsePtr> refusal(const web::HttpRequestPtr& req,
                                                security::auth::TokenClaims* caller) const {
        // Filled before the service check, and only for handlers that write audit entries; the
        // reading handlers pass nullptr.
        if (caller) *caller = admittedIdentity(*req);
        if (maps == nullptr) return mapErrorReply(503, kNoService);
        return std::nullopt;
    }

    // Called with ok false only when a settings save throws. Requests turned away with a 4xx leave
    // no entry through this method.
    void auditAction(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                     const std::string& action, const std::string& target, bool ok) const {
        audit.log(caller.username, caller.role, action, target, ok ? "success" : "failure", req->peerAddress());
    }

    // Starts from json::array() because a default json value is null: with no packs the client
    // must still get an empty list.
    json packListing() const {
        json packs = json::array();
        for (const auto& pack : maps::listMapPacks(maps->mapsFolder())) packs.push_back(maps::mapPackInfoJson(pack));
        return packs;
    }
};

// The limit of 16 waiting changes is shared by uploads, deletions and settings saves, since all
// three go through the one saves_ object.
MapController::MapController(Deps deps)
    : state_(std::make_unique<State>(deps.audit, deps.config, deps.maps)),
      saves_(deps.workers, kQueuedMapChanges, "MapController") {}

// Defined here because unique_ptr can destroy State only where the type is complete.
MapController::~MapController() = default;

// The keys must equal the handler names in kMapRoutes. The three handlers that change files or
// settings are wrapped in saves_.run, with the text to give when the queue is full; the reading
// handlers are bound directly.
void MapController::bind(ControllerHandlers& handlers) {
    using R = web::RouteHandler;
    handlers["getRuntimeConfig"] = R::member(this, &MapController::getRuntimeConfig);
    handlers["getTile"] = R::member(this, &MapController::getTile);
    handlers["getPmtiles"] = R::member(this, &MapController::getPmtiles);
    handlers["listPacks"] = R::member(this, &MapController::listPacks);
    static constexpr const char* kBusy = "Too many map changes are waiting; try again shortly";
    handlers["putPack"] =
        saves_.run(R::member(this, &MapController::putPack), "Too many map uploads are waiting; try again shortly");
    handlers["deletePack"] = saves_.run(R::member(this, &MapController::deletePack), kBusy);
    handlers["getAdminConfig"] = R::member(this, &MapController::getAdminConfig);
    handlers["putAdminConfig"] = saves_.run(R::member(this, &MapController::putAdminConfig), kBusy);
}

namespace {

// Shared by the early check on the declared length and the later one on the real body, so both
// give the same answer. The limit is shown in whole MB: 209715200 bytes reads as 200.
web::HttpResponsePtr uploadTooLarge(std::uint64_t limit) {
    return mapErrorReply(413, "Map file exceeds the upload limit (" + std::to_string(limit / 1048576) +
                                  " MB, set under Maps); copy larger files into the gateway's maps folder instead");
}

}  // namespace

// A null result means no objection. Only putPack is judged here, and only by its header; putPack
// measures the body that really arrived against the limit again.
web::HttpResponsePtr MapController::bodyRefusal(std::string_view handler, const web::HttpRequest& request) {
    if (handler != "putPack" || state_->maps == nullptr) return nullptr;
    const std::string& declared = request.getHeader("content-length");
    std::uint64_t length = 0;
    // The whole header must be a number: for "12x" parsing stops at the x, so end is not the end
    // of the text. A missing, malformed or overflowing length is not judged here but left to
    // putPack.
    const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (declared.empty() || ec != std::errc() || end != declared.data() + declared.size()) return nullptr;
    const std::uint64_t limit = maps::packUploadLimitBytes(state_->maps->current().settings.maxPackMb);
    // A length equal to the limit passes, as it does in putPack; keep the two comparisons alike.
    return length > limit ? uploadTooLarge(limit) : nullptr;
}

void MapController::getRuntimeConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = state_->refusal(req, nullptr)) return cb(*refused);
    const auto live = state_->maps->current();
    const auto& s = live.settings;
    bool configured = maps::isMapSourceUsable(s);
    const bool fromPack = s.source == maps::MapSourceKind::offline || s.source == maps::MapSourceKind::vector;
    const fs::path pack = state_->maps->mapsFolder() / s.offlinePack;
    // For sources read from a file, usable settings are not enough: the pack may have gone from
    // the folder since they were saved, and the screens should then see the map as not configured.
    if (configured && fromPack) configured = isRegularFile(pack);
    // googleConfigured needs both the stored flag and a live key, because a stored secret
    // reference sets the flag even when it resolves to nothing. Of the two keys only the Google
    // one is in this reply.
    json reply{{"source", maps::mapSourceName(s.source)},
               {"configured", configured},
               {"attribution", maps::displayAttribution(s.attribution, s.source)},
               {"minZoom", s.minZoom},
               {"maxZoom", s.maxZoom},
               {"onlineHosts", s.onlineHosts},
               {"googleApiKey", live.googleApiKey},
               {"googleConfigured", s.googleApiKeyConfigured && !live.googleApiKey.empty()}};
    // The pack's own zoom range is sent under separate names, beside the configured minZoom and
    // maxZoom, because the two can differ. The pack is inspected anew on each request, and only
    // when the file was found above.
    if (s.source == maps::MapSourceKind::vector && configured) {
        const auto info = maps::inspectMapPack(pack.string(), "");
        reply["pack"] = s.offlinePack;
        reply["bounds"] = info.bounds;
        reply["center"] = info.center;
        reply["packMinZoom"] = info.minZoom;
        reply["packMaxZoom"] = info.maxZoom;
    }
    cb(mapJsonReply(reply));
}

// Tries the offline pack first through the light tileSource() reading, then takes the full
// settings to serve any other source or to choose the right error.
void MapController::getTile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& zText,
                            const std::string& xText, const std::string& yText) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = state_->refusal(req, nullptr)) return cb(*refused);
    const auto z = maps::parseTileNumber(zText);
    const auto x = maps::parseTileNumber(xText);
    // Drops a file suffix: "5.png" gives "5". Without a dot find returns npos, and substr then
    // takes the whole text.
    const auto y = maps::parseTileNumber(std::string_view(yText).substr(0, yText.find('.')));
    // The sign is tested before the cast, since -1 would become 4294967295 as an unsigned zoom.
    // The coordinates are dereferenced only after all three are known to have parsed.
    if (!z || !x || !y || *z < 0 || !maps::isValidTileCoordinate(static_cast<std::uint32_t>(*z), *x, *y))
        return cb(mapErrorReply(400, "Invalid tile coordinates"));
    // An offline tile reads only what it needs of the settings; a proxied one
    // takes them whole, keys included, and checks them again as one snapshot.
    const auto packTile = [&](const std::string& pack) {
        auto read = state_->maps->packReaders().read(pack, static_cast<std::uint32_t>(*z), *x, *y);
        using Outcome = maps::TileRead::Outcome;
        if (read.outcome == Outcome::tooLarge)
            return cb(mapErrorReply(502, "Tile in the offline pack is larger than the 2 MiB bound"));
        if (read.outcome != Outcome::tile) return cb(mapErrorReply(404, "Tile not in the offline pack"));
        // The type is worked out from the bytes, so this must come before they are moved into the
        // reply. Bytes of no recognised type are sent as PNG.
        auto type = maps::tileContentType(read.bytes);
        if (type.empty()) type = "image/png";
        cb(tileImageReply(std::move(read.bytes), type));
    };
    // When this reading does not fit, no error is sent yet: the checks below repeat the tests on
    // the full settings and pick the message.
    const auto source = state_->maps->tileSource();
    if (source.usable && source.source == maps::MapSourceKind::offline && *z >= source.minZoom &&
        *z <= source.maxZoom)
        return packTile(source.packPath);
    const auto live = state_->maps->current();
    const auto& s = live.settings;
    if (!maps::isMapSourceUsable(s)) return cb(mapErrorReply(404, "No map tile source is configured"));
    if (s.source == maps::MapSourceKind::vector)
        return cb(mapErrorReply(404, "The street map is a vector basemap; it is read from /api/maps/pmtiles"));
    // Both bounds are included: with a range of 3 to 14, zooms 3 and 14 are served and 2 and 15
    // answer 404.
    if (*z < s.minZoom || *z > s.maxZoom) return cb(mapErrorReply(404, "Zoom level outside the configured range"));
    // Still needed after the quick path above: the settings are read a second time, and the source
    // may have been switched to offline in between.
    if (s.source == maps::MapSourceKind::offline)
        return packTile((state_->maps->mapsFolder() / s.offlinePack).string());
    // The upstream answer may come after this method has returned, so the callback moves to shared
    // storage that the lambda keeps alive. From here cb is empty and must not be called.
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    state_->maps->upstreamTile(live, *z, *x, *y, [reply](maps::UpstreamTile tile) {
        using Outcome = maps::UpstreamTile::Outcome;
        // Each outcome sends one reply, or the client would be left waiting. Only notFound becomes
        // 404; the other failures are 502, so a client can tell an absent tile from trouble with
        // the tile server.
        switch (tile.outcome) {
            case Outcome::tile: return (*reply)(tileImageReply(std::move(tile.tile.body), tile.tile.contentType));
            case Outcome::badUrl: return (*reply)(mapErrorReply(502, "Tile URL is not valid"));
            case Outcome::unreachable: return (*reply)(mapErrorReply(502, "Tile server unreachable"));
            case Outcome::notFound: return (*reply)(mapErrorReply(404, "Tile server refused the request"));
            case Outcome::refused: return (*reply)(mapErrorReply(502, "Tile server refused the request"));
            case Outcome::notRaster: return (*reply)(mapErrorReply(502, "Tile server did not return a raster tile"));
            case Outcome::blocked:
                return (*reply)(mapErrorReply(502, "Tile server address is not allowed by the outbound HTTP settings"));
        }
    });
}

void MapController::getPmtiles(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& file) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = state_->refusal(req, nullptr)) return cb(*refused);
    const auto& folder = state_->maps->mapsFolder();
    if (folder.empty() || !maps::isPmtilesFileName(file)) return cb(mapErrorReply(400, "Not a .pmtiles file name"));
    // One open file for the checks and the read, so the bytes sent are those of
    // the file the headers describe, even while an upload replaces it.
    const fs::path path = folder / file;
    const PackFile pack(path);
    if (!pack.regular()) return cb(mapErrorReply(404, "Map not found: " + file));
    const std::uint64_t size = pack.size();
    // Any change of size or time makes a new tag. The quotes are part of the tag, and the If-Range
    // comparison below is made on the whole text with them.
    const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(pack.modifiedFileClockNs()) + "\"";

    // A range is only for the file it was asked of: If-Range naming another
    // version (or a date, since no Last-Modified is sent) asks for the whole file.
    std::string rangeHeader = req->getHeader("range");
    if (req->hasHeader("if-range") && req->getHeader("if-range") != etag) rangeHeader.clear();
    auto range = maps::parseByteRange(rangeHeader, size, kRangeCap);

    auto reply = web::HttpResponse::newResponse(200);
    reply->setContentType("application/octet-stream");
    reply->setCompressible(false);
    reply->setHeader("Accept-Ranges", "bytes");
    reply->setHeader("ETag", etag);
    reply->setHeader("Cache-Control", "private, max-age=3600");
    reply->setHeader("X-Content-Type-Options", "nosniff");
    const auto unsatisfiable = [&] {
        reply->setStatus(416);
        reply->setHeader("Content-Range", "bytes */" + std::to_string(size));
        cb(reply);
    };
    using Kind = maps::ByteRange::Kind;
    if (range.kind == Kind::unsatisfiable) return unsatisfiable();
    // Without a usable range the whole file is sent only up to the cap: 8388608 bytes go out with
    // status 200, while 8388609 bytes answer 416 and must be fetched in ranges.
    if (range.kind == Kind::noRange) {
        if (size > kRangeCap) return unsatisfiable();
        range.first = 0;
        range.last = size == 0 ? 0 : size - 1;
    }
    // Both ends are included, so bytes 0 to 499 are 500 bytes. An empty file is handled apart,
    // because first and last both 0 would count as one byte.
    const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
    const bool head = req->method() == web::HttpMethod::Head;
    // Reads through the descriptor that gave the size and the tag. A failed read answers with a
    // fresh 500, without the tag and cache headers already set on reply.
    if (length != 0 && !head) {
        std::string bytes;
        if (!maps::readRangeInto(pack.fd(), range.first, length, bytes))
            return cb(mapErrorReply(500, "Cannot read the map file"));
        reply->setBody(std::move(bytes));
    } else if (head) {
        // The server announces a HEAD reply's length from the body it would send.
        reply->setBody(std::string(length, '\0'));
    }
    // Applies to HEAD as well. For the first 500 bytes of a 2000-byte file the header reads "bytes
    // 0-499/2000".
    if (range.kind == Kind::partial) {
        reply->setStatus(206);
        reply->setHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                              "/" + std::to_string(size));
    }
    cb(reply);
}

void MapController::listPacks(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = state_->refusal(req, nullptr)) return cb(*refused);
    cb(mapJsonReply(state_->packListing()));
}

void MapController::putPack(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& file) {
    security::auth::TokenClaims caller;
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = state_->refusal(req, &caller)) return cb(*refused);
    auto& service = *state_->maps;
    if (service.mapsFolder().empty() || !maps::isValidPackName(file))
        return cb(mapErrorReply(400, "Pack name must be a plain file name ending in .mbtiles or .pmtiles"));
    const std::uint64_t length = req->bodyLength();
    if (length == 0) return cb(mapErrorReply(400, "Empty upload"));
    // The limit is read again here, as the settings may have changed while the upload arrived or
    // waited in the queue.
    const std::uint64_t limit = maps::packUploadLimitBytes(service.current().settings.maxPackMb);
    if (length > limit) return cb(uploadTooLarge(limit));
    // Must come before the store and is matched by endUpload. A false result means nothing was
    // started, so this return does not call endUpload.
    if (!service.beginUpload(file)) return cb(mapErrorReply(409, "The existing pack is in use; try again in a moment"));
    // Exactly one of the last two arguments carries the upload: the path of the spooled file, or a
    // view of the body held in memory. The view is valid only while req lives.
    const auto stored = maps::storeMapPack(service.mapsFolder(), file,
                                           req->isBodySpooled() ? fs::path(req->bodyFilePath()) : fs::path(),
                                           req->isBodySpooled() ? std::string_view() : req->body());
    // Called before the outcome is examined, so that the error returns below cannot skip it.
    service.endUpload(file);
    using Outcome = maps::StoredPack::Outcome;
    switch (stored.outcome) {
        case Outcome::cannotCreateFolder: return cb(mapErrorReply(500, "Cannot create the maps folder"));
        case Outcome::cannotWrite: return cb(mapErrorReply(500, "Cannot write the pack file"));
        case Outcome::invalid:
            return cb(mapErrorReply(400, stored.info.problem.empty() ? "Not a valid map file" : stored.info.problem));
        case Outcome::inUse: return cb(mapErrorReply(409, "The existing pack is in use; try again in a moment"));
        case Outcome::stored: break;
    }
    // Reached only when the new file is in place. A pack of the same name may have been replaced,
    // so tiles and readers from the old one must go; the reader is named by the same folder and
    // file path that getTile reads with.
    service.cache().clear();
    service.packReaders().forget((service.mapsFolder() / file).string());
    state_->auditAction(caller, req, "UPLOAD_MAP_PACK", file, true);
    spdlog::info("[MapController] Stored map pack '{}' ({} bytes)", file, length);
    cb(mapJsonReply(maps::mapPackInfoJson(stored.info)));
}

void MapController::deletePack(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& file) {
    security::auth::TokenClaims caller;
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = state_->refusal(req, &caller)) return cb(*refused);
    auto& service = *state_->maps;
    if (service.mapsFolder().empty() || !maps::isValidPackName(file))
        return cb(mapErrorReply(400, "Invalid pack name"));
    // Only a source that reads from a pack protects it: a name left in offlinePack while another
    // source is active does not stop the deletion.
    const auto s = service.current().settings;
    if ((s.source == maps::MapSourceKind::offline || s.source == maps::MapSourceKind::vector) && s.offlinePack == file)
        return cb(mapErrorReply(409, "This pack is the active tile source; switch the source first"));
    if (!maps::deleteMapPack(service.mapsFolder(), file)) return cb(mapErrorReply(404, "Pack not found: " + file));
    // Done after the file is gone: if it came first, a tile request in between could open the pack
    // again and keep its reader.
    service.packReaders().forget((service.mapsFolder() / file).string());
    state_->auditAction(caller, req, "DELETE_MAP_PACK", file, true);
    cb(mapJsonReply(json::object()));
}

void MapController::getAdminConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = state_->refusal(req, nullptr)) return cb(*refused);
    const auto live = state_->maps->current();
    // Only live.settings is serialised; the resolved keys sit beside it in the live record and are
    // not put in this reply.
    cb(mapJsonReply(json{{"maps", maps::serializeMapSettings(live.settings)},
                         {"configured", maps::isMapSourceUsable(live.settings)},
                         {"packs", state_->packListing()}}));
}

namespace {

// Keeps an empty string apart from a missing field: "" comes back as a value, while an absent or
// non-string field gives nullopt. The credential helpers receive that difference.
std::optional<std::string> sentKey(const json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A secret reference counts without being resolved, so this says that a key is stored, not that it
// can be read. A plain string counts when it is not empty, and null does not.
bool keyConfigured(const json& value) {
    return core::isSecretReference(value) || (value.is_string() && !value.get_ref<const std::string&>().empty());
}

}  // namespace

void MapController::putAdminConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    security::auth::TokenClaims caller;
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = state_->refusal(req, &caller)) return cb(*refused);
    auto& service = *state_->maps;
    const auto body = req->jsonBody();
    if (!body) return cb(mapErrorReply(400, "Body must be valid JSON"));
    maps::MapSettings next;
    // An empty problem text means success and a filled next.
    if (auto problem = maps::parseMapSettings(*body, next, service.normaliser()); !problem.empty())
        return cb(mapErrorReply(400, problem));
    if (next.offlinePack.size() > kMaxPackNameBytes) return cb(mapErrorReply(400, "offlinePack is too long"));
    const bool fromPack = next.source == maps::MapSourceKind::offline || next.source == maps::MapSourceKind::vector;
    if (fromPack && !isRegularFile(service.mapsFolder() / next.offlinePack))
        return cb(mapErrorReply(400, "offlinePack '" + next.offlinePack + "' is not uploaded to this gateway"));
    const auto apiKey = sentKey(*body, "apiKey");
    const auto googleKey = sentKey(*body, "googleApiKey");
    if ((apiKey && apiKey->size() > kMaxKeyBytes) || (googleKey && googleKey->size() > kMaxKeyBytes))
        return cb(mapErrorReply(400, "An API key is too long"));
    // Taken from the body, because next cannot show whether the host list was left out or sent
    // empty. A list left out keeps the saved one.
    const bool keepHosts = !body->contains("onlineHosts");

    auto* secrets = service.secrets();
    const core::SecretResolver resolver = secrets != nullptr ? secrets->resolver() : core::SecretResolver{};
    maps::LiveMapSettings saved;
    std::string refusal;
    try {
        // Thrown rather than answered on the spot, so that it takes the same path as other
        // failures: an audit entry, a log line and a 500.
        if (!state_->document.available())
            throw std::runtime_error("The map settings cannot be saved: no project file is configured.");
        // Held until after install(). Otherwise two saves could write the document in one order
        // and install in the other, leaving live settings that differ from the file.
        auto lock = service.lockForSave();
        const bool written = state_->document.edit([&](json& doc) {
            // A missing section, or one that is not an object, counts as empty, so a first save
            // needs no special case.
            const json old = doc.contains("maps") && doc["maps"].is_object() ? doc["maps"] : json::object();
            const json oldApi = old.value("apiKey", json());
            const json oldGoogle = old.value("googleApiKey", json());
            // Judges the key that would apply after this save, from the stored value and the sent
            // one together, so a provider source can be saved without sending its key again.
            const auto effective = core::resolveSecretFieldAt(oldApi, apiKey, resolver, "maps.apiKey");
            if (next.source == maps::MapSourceKind::provider && effective.value.empty()) {
                refusal = "A provider source needs an API key";
                return false;
            }
            if (keepHosts)
                next.onlineHosts = maps::readMapSettings(old, false, false, service.normaliser()).onlineHosts;
            // Comes after the refusal above, so that a refused save does not hand its keys to the
            // credential store.
            const json apiValue = core::storeCredentialField(oldApi, apiKey, "maps-api-key", secrets);
            const json googleValue = core::storeCredentialField(oldGoogle, googleKey, "maps-google-api-key", secrets);
            saved.settings = next;
            saved.settings.apiKeyConfigured = keyConfigured(apiValue);
            saved.settings.googleApiKeyConfigured = keyConfigured(googleValue);
            // The live keys are resolved from the values about to be stored, not from the request.
            // The tuples hold pointers, so the loop fills saved itself. A warning is logged but
            // does not stop the save.
            for (auto [value, target, label] : {std::tuple{&apiValue, &saved.apiKey, "maps.apiKey"},
                                                std::tuple{&googleValue, &saved.googleApiKey, "maps.googleApiKey"}}) {
                auto resolved = core::resolveSecretRef(*value, resolver, label);
                if (!resolved.warning.empty()) spdlog::warn("[MapController] {}", resolved.warning);
                *target = std::move(resolved.value);
            }
            // The section is replaced whole: old members survive only if serializeMapSettings
            // writes them. The key fields are set afterwards so that the stored forms stand.
            json section = maps::serializeMapSettings(next);
            section["apiKey"] = apiValue;
            section["googleApiKey"] = googleValue;
            doc["maps"] = std::move(section);
            return true;
        });
        if (!written) return cb(mapErrorReply(400, refusal));
        // Runs only after the document was written; an exception before this point leaves the live
        // settings as they were.
        service.install(saved);
    } catch (const std::exception& e) {
        state_->auditAction(caller, req, "MAP_CONFIG_SAVE", "maps", false);
        spdlog::error("[MapController] The map settings were not saved: {}", e.what());
        return cb(mapErrorReply(500, e.what()));
    }
    state_->auditAction(caller, req, "MAP_CONFIG_SAVE", maps::mapSourceName(saved.settings.source), true);
    spdlog::info("[MapController] Map tile source set to '{}' and applied live - no restart required.",
                 maps::mapSourceName(saved.settings.source));
    // Uses saved.settings rather than next, because only saved had its two key flags set from the
    // stored values.
    cb(mapJsonReply(json{{"maps", maps::serializeMapSettings(saved.settings)},
                         {"configured", maps::isMapSourceUsable(saved.settings)},
                         {"restartRequired", false}}));
}

}  // namespace arvane::api
