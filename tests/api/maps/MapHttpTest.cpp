// The map routes over HTTP with the real services behind them: the maps
// administration and its keys, tile coordinates and sources, PMTiles byte
// ranges and their caps, and pack uploads, listing and deletion.

#include <filesystem>
#include <fstream>

#include <sqlite3.h>

#include "api/tags/TagApiFixture.h"
#include "core/base/ISecretStore.h"
#include "maps/MapService.h"
#include "maps/TileCache.h"

namespace arvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Shown in place of a stored key. Sent back in a save it means that the key is to stay as it is.
const std::string kMapMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
// The signature that opens a PNG file, which is all the tests need as the content of a tile.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

// Keeps the secrets in a public map, so that a test can compare what went into the store with what
// is left in the project file. The service is given its address, so both work on the same entries.
class MemorySecrets final : public core::ISecretStore {
public:
    std::optional<std::string> get(std::string_view name) const override {
        // A lookup with find() adds no entry for a missing name. The map has no comparison for
        // string_view, so the name is copied into a string first.
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void put(std::string_view name, std::string_view value) override { values[std::string(name)] = value; }
    void remove(std::string_view name) override { values.erase(std::string(name)); }
    // Returns nothing whatever is stored. Tests look at values instead.
    std::vector<std::string> list() const override { return {}; }
    std::map<std::string, std::string> values;
};

std::optional<std::string> bareOrigin(std::string_view entry) {
    if (entry.rfind("https://", 0) != 0 && entry.rfind("http://", 0) != 0) return std::nullopt;
    if (entry.find('/', entry.find("//") + 2) != std::string_view::npos) return std::nullopt;
    return std::string(entry);
}

// Makes a real SQLite file and returns its bytes, ready to be written as a pack or uploaded. The
// scratch file is deleted first, because CREATE TABLE would fail on tables left from an earlier
// call.
std::string mbtilesBytes(const fs::path& scratch, const std::string& tileSql) {
    fs::remove(scratch);
    sqlite3* db = nullptr;
    sqlite3_open(scratch.c_str(), &db);
    const std::string sql =
        "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
        "CREATE TABLE metadata (name TEXT, value TEXT);" +
        tileSql;
    // tileSql runs in the same call, after the tables exist. EXPECT is used because gtest's ASSERT
    // macros cannot stand in a function that returns a value, so after an error the function still
    // goes on and returns what was written.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::ifstream in(scratch, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of zeros with just enough header to be taken for a PMTiles pack. The byte at 99 holds the
// kind of tile, and 1 means vector tiles. size must be at least 100, or the writes fall outside
// the string.
std::string pmtilesHeaderOnly(std::size_t size) {
    std::string bytes(size, '\0');
    bytes.replace(0, 7, "PMTiles");
    bytes[7] = 3;
    bytes[99] = 1;
    return bytes;
}

// Each test holds the server that start() returns as a local variable, so the server is gone
// before the fixture's members are destroyed. That matters because its controllers use service_ by
// plain pointer.
class MapHttp : public ::testing::Test {
protected:
    // A gateway whose project holds `maps`; the map service lives as long as the test.
    std::unique_ptr<TagApiServer> start(const json& maps) {
        // A null argument leaves the maps section out of the project altogether, which is not the
        // same as a section holding null.
        json project = json::object();
        if (!maps.is_null()) project["maps"] = maps;
        auto gw = std::make_unique<TagApiServer>(
            project, [this](TagApiServer& server, TestParts& parts, api::ControllerProviders& providers) {
                // Set while the server is being put together, so writePack() can be used only
                // after start(). Nothing here creates the folder: that is left to writePack() or
                // to the first upload.
                folder_ = server.server().dir() / "maps";
                maps::MapServiceOptions options;
                options.mapsFolder = folder_;
                // Reads the configuration at the moment of the call and not once at start-up, so a
                // saved section counts without a restart. The server is captured by reference, and
                // the service must not ask for the document once the server is gone.
                options.loadDocument = [&server] { return server.config().document(); };
                options.secrets = &secrets_;
                options.normalise = bareOrigin;
                service_ = std::make_unique<maps::MapService>(std::move(options));
                // parts is copied into the factory because here it is only a reference to the
                // caller's object, and the factory may run after this callback has returned.
                providers.add(api::kMapControllerRow, [this, parts](const api::ControllerConfig&) {
                    return std::make_unique<api::MapController>(api::MapController::Deps{
                        .audit = *parts.audit, .config = *parts.config, .maps = service_.get()});
                });
            });
        return gw;
    }

    // For requests that need an exact body or headers of their own, such as broken JSON, pack
    // bytes or a Range. An empty role sends no Authorization header.
    HttpReply raw(TagApiServer& gw, const std::string& method, const std::string& target, const std::string& role,
                  const std::string& body, std::map<std::string, std::string> headers = {}) {
        if (!role.empty()) headers["Authorization"] = gw.token(role);
        return request(gw.server().port(), method, target, headers, body);
    }

    // Reads the project file itself and not the API's answer, so tests see what is stored behind
    // the mask.
    json projectMaps(TagApiServer& gw) { return json::parse(gw.readConfigText())["maps"]; }

    // Puts a pack in place without the checks of an upload, which also allows files that an upload
    // would refuse, such as an empty one.
    void writePack(const std::string& name, const std::string& bytes) {
        fs::create_directories(folder_);
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
    }

    // Declared above service_, which holds its address, and so destroyed after it.
    MemorySecrets secrets_;
    fs::path folder_;
    std::unique_ptr<maps::MapService> service_;  // declared before the servers the tests make
};

TEST_F(MapHttp, AdministrationKeepsKeysInTheSecretStore) {
    // The section starts with an unknown field, a host list and a key in clear text. The first
    // save must drop the first, keep the second and move the third into the secret store.
    auto gw = start(json{{"extra", 1}, {"onlineHosts", {"https://tiles.example"}}, {"googleApiKey", "plain-google"}});
    const std::string tpl = "https://tiles.example/{z}/{x}/{y}.png?key={key}";
    const json provider{{"source", "provider"}, {"urlTemplate", tpl}};
    EXPECT_EQ(bodyOf(gw->call("PUT", "/api/config/maps", "Admin", provider))["error"],
              "A provider source needs an API key");

    json withKey = provider;
    withKey["apiKey"] = "p-key";
    const auto saved = gw->call("PUT", "/api/config/maps", "Admin", withKey);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(bodyOf(saved)["maps"]["apiKey"], kMapMask);
    EXPECT_EQ(bodyOf(saved)["restartRequired"], false);
    auto stored = projectMaps(*gw);
    // The project file holds only the name of the entry in the secret store. The key itself must
    // not appear anywhere in the file's text, as the search further down checks.
    EXPECT_EQ(stored["apiKey"], json({{"secret", "maps-api-key"}}));
    // A key left in clear by hand moves into the store at the next save; extra keys go.
    EXPECT_EQ(stored["googleApiKey"], json({{"secret", "maps-google-api-key"}}));
    EXPECT_EQ(secrets_.values.at("maps-google-api-key"), "plain-google");
    EXPECT_FALSE(stored.contains("extra"));
    EXPECT_EQ(stored["onlineHosts"], json({"https://tiles.example"}));  // kept: the body had none
    EXPECT_EQ(secrets_.values.at("maps-api-key"), "p-key");
    EXPECT_EQ(gw->readConfigText().find("p-key"), std::string::npos);

    // The administration view masks; sent back unchanged it keeps both keys.
    const auto view = bodyOf(gw->call("GET", "/api/config/maps", "Admin"));
    EXPECT_EQ(view["maps"]["apiKey"], kMapMask);
    EXPECT_EQ(view["configured"], true);
    EXPECT_EQ(view["packs"], json::array());
    // Sends the section back just as a client would after opening and saving it without changes,
    // with the mask where the keys were.
    const auto resent = gw->call("PUT", "/api/config/maps", "Admin", view["maps"]);
    ASSERT_EQ(resent.status, 200) << resent.body;
    EXPECT_EQ(projectMaps(*gw)["apiKey"], json({{"secret", "maps-api-key"}}));
    // If the mask had been taken for a new key, the store would hold the mask here.
    EXPECT_EQ(secrets_.values.at("maps-api-key"), "p-key");

    // Clearing the provider key while the provider needs it: refused, and the key stays.
    json cleared = provider;
    // An empty key asks for removal, whereas the mask asks to keep it. The request is refused as a
    // whole before the store is touched, so the old key is still there.
    cleared["apiKey"] = "";
    EXPECT_EQ(gw->call("PUT", "/api/config/maps", "Admin", cleared).status, 400);
    EXPECT_EQ(secrets_.values.count("maps-api-key"), 1u);

    // The runtime configuration hands out the Google key, never the provider's.
    auto runtime = gw->call("GET", "/api/maps/config", "Viewer");
    EXPECT_EQ(bodyOf(runtime)["googleApiKey"], "plain-google");
    EXPECT_EQ(bodyOf(runtime)["googleConfigured"], true);
    EXPECT_EQ(runtime.body.find("p-key"), std::string::npos);

    // Removing the Google key with another source: gone from the store and the section.
    const json none{{"source", "none"}, {"googleApiKey", ""}, {"onlineHosts", json::array()}};
    // With the source none no key is required, so the empty Google key is accepted as a removal.
    ASSERT_EQ(gw->call("PUT", "/api/config/maps", "Admin", none).status, 200);
    EXPECT_EQ(secrets_.values.count("maps-google-api-key"), 0u);
    EXPECT_EQ(projectMaps(*gw)["googleApiKey"], "");
    // An empty list in the body replaces the stored hosts, while the earlier save, whose body had
    // no such field, kept them.
    EXPECT_EQ(projectMaps(*gw)["onlineHosts"], json::array());
    EXPECT_EQ(bodyOf(gw->call("GET", "/api/maps/config", "Viewer"))["googleConfigured"], false);

    // Refusals change nothing and are not audited.
    const std::vector<std::pair<json, std::string>> refused{
        {json{{"source", "Offline"}}, "source must be none, offline, vector, selfHosted or provider"},
        {json{{"source", "offline"}, {"offlinePack", "gone.mbtiles"}},
         "offlinePack 'gone.mbtiles' is not uploaded to this gateway"},
        {json{{"source", "none"}, {"apiKey", std::string(4097, 'k')}}, "An API key is too long"},
    };
    // The source is compared with its case, so Offline is refused. A pack must already be uploaded
    // before it can be chosen, and 4097 characters are too many for a key even when the source
    // needs none.
    for (const auto& [body, error] : refused)
        EXPECT_EQ(bodyOf(gw->call("PUT", "/api/config/maps", "Admin", body))["error"], error);
    EXPECT_EQ(raw(*gw, "PUT", "/api/config/maps", "Admin", "{not json").status, 400);
    // Three rows for the three accepted saves, each with the chosen source as its target. The
    // refusals, including the attempt to clear the provider key, left none.
    EXPECT_EQ(gw->auditRows("action = 'MAP_CONFIG_SAVE'"),
              "MAP_CONFIG_SAVE|user-Admin|provider|success|\nMAP_CONFIG_SAVE|user-Admin|provider|success|\n"
              "MAP_CONFIG_SAVE|user-Admin|none|success|\n");
    EXPECT_EQ(gw->call("PUT", "/api/config/maps", "Viewer", none).status, 403);
    EXPECT_EQ(gw->call("GET", "/api/config/maps").status, 401);
}

TEST_F(MapHttp, TilesFollowTheSourceAndTheirCoordinates) {
    auto gw = start(json{{"source", "offline"}, {"offlinePack", "streets.mbtiles"}, {"minZoom", 1}, {"maxZoom", 3}});
    // MBTiles counts rows from the bottom and the URL counts them from the top, so the stored row
    // is 2^z - 1 - y. Tile 3/2/1 is therefore row 8 - 1 - 1 = 6, and tile 2/1/1 is row 4 - 1 - 1 =
    // 2.
    writePack("streets.mbtiles", mbtilesBytes(gw->server().dir() / "scratch.db",
                                              "INSERT INTO tiles VALUES (2, 1, 2, X'474946383961');"  // GIF bytes
                                              "INSERT INTO tiles VALUES (3, 2, 6, X'89504E470D0A1A0A41');"));
    // 400 means that the address is malformed or off the grid, 404 that it is valid but has no
    // tile. At zoom 3 the columns run from 0 to 7, so 3/8/0 is 400 while 3/0/0 is merely absent.
    // Zooms 0 and 4 lie outside the configured 1 to 3. An ending after the row is ignored, so
    // 3/2/1.5 is row 1.
    const std::vector<std::pair<std::string, int>> statuses{
        {"3/2/1", 200}, {"3/2/1.png", 200}, {"3/2/1.5", 200}, {"3/2/.png", 400}, {"25/0/0", 400}, {"3/-1/0", 400},
        {"3/8/0", 400}, {"3.0/2/1", 400},   {"0/0/0", 404},   {"4/0/0", 404},    {"3/0/0", 404}};
    for (const auto& [tile, status] : statuses)
        EXPECT_EQ(gw->call("GET", "/api/maps/tiles/" + tile, "Viewer").status, status) << tile;
    EXPECT_EQ(bodyOf(gw->call("GET", "/api/maps/tiles/0/0/0", "Viewer"))["error"],
              "Zoom level outside the configured range");
    // The stored blob is the PNG signature followed by the letter A, and it has to arrive
    // unchanged.
    EXPECT_EQ(gw->call("GET", "/api/maps/tiles/3/2/1", "Viewer").body, kPng + "A");
    const auto unknown = gw->call("GET", "/api/maps/tiles/2/1/1", "Viewer");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.headers.at("content-type"), "image/png");  // unrecognised bytes are still served as PNG
    EXPECT_EQ(unknown.headers.at("x-content-type-options"), "nosniff");
    // Answered without a token, because browsers send their preflight requests without
    // credentials.
    EXPECT_EQ(gw->call("OPTIONS", "/api/maps/tiles/3/2/1").status, 200);

    // The pack removed behind the gateway's back: not configured, no tiles.
    fs::remove(folder_ / "streets.mbtiles");
    // The pack is looked for while the gateway runs, not remembered from start-up, so both answers
    // change as soon as the file is gone.
    EXPECT_EQ(bodyOf(gw->call("GET", "/api/maps/config", "Viewer"))["configured"], false);
    EXPECT_EQ(bodyOf(gw->call("GET", "/api/maps/tiles/3/2/1", "Viewer"))["error"], "Tile not in the offline pack");
}

TEST_F(MapHttp, PmtilesRangesAreCappedAndValidated) {
    auto gw = start(json{{"source", "vector"}, {"offlinePack", "big.pmtiles"}});
    // The sizes are chosen around the cap of 8388608 bytes for one answer: one file far above it,
    // one well below, and one with no bytes that a range could name.
    writePack("big.pmtiles", pmtilesHeaderOnly(20000000));
    writePack("small.pmtiles", pmtilesHeaderOnly(1000));
    writePack("empty.pmtiles", "");
    const auto get = [&](const std::string& name, const std::string& range, const std::string& method = "GET") {
        std::map<std::string, std::string> headers;
        if (!range.empty()) headers["Range"] = range;
        return raw(*gw, method, "/api/maps/pmtiles/" + name, "Viewer", "", headers);
    };
    auto whole = get("big.pmtiles", "");
    // A file above the cap is not sent whole. The reply gives the total size instead, which is
    // what a client needs to ask for ranges.
    EXPECT_EQ(whole.status, 416);
    EXPECT_EQ(whole.headers["content-range"], "bytes */20000000");
    EXPECT_EQ(get("big.pmtiles", "bytes=0-1,5-9").status, 416);
    auto first = get("big.pmtiles", "bytes=0-16383");
    EXPECT_EQ(first.status, 206);
    // Both ends of a range are included, so 0 to 16383 is 16384 bytes.
    EXPECT_EQ(first.body.size(), 16384u);
    EXPECT_EQ(first.headers["content-range"], "bytes 0-16383/20000000");
    EXPECT_EQ(first.headers["accept-ranges"], "bytes");
    EXPECT_EQ(first.headers["cache-control"], "private, max-age=3600");
    const auto open = get("big.pmtiles", "bytes=0-");
    // An open range is cut to the cap and not refused. Content-Range tells the client that it ends
    // at 8388607, so the next request can go on from there.
    EXPECT_EQ(open.body.size(), 8388608u);
    EXPECT_EQ(open.headers.at("content-range"), "bytes 0-8388607/20000000");
    // A range with no start counts from the end: the last 100 of 1000 bytes are 900 to 999.
    EXPECT_EQ(get("small.pmtiles", "bytes=-100").headers["content-range"], "bytes 900-999/1000");
    // The last byte is number 999, so a range starting at 1000 has nothing to give.
    EXPECT_EQ(get("small.pmtiles", "bytes=1000-").status, 416);
    EXPECT_EQ(get("empty.pmtiles", "bytes=0-1").headers["content-range"], "bytes */0");
    auto smallWhole = get("small.pmtiles", "");
    EXPECT_EQ(smallWhole.status, 200);
    EXPECT_EQ(smallWhole.body.size(), 1000u);
    auto head = get("small.pmtiles", "", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], "1000");
    EXPECT_EQ(head.body, "");

    // If-Range: the range holds for the version it names only.
    const std::string etag = smallWhole.headers["etag"];
    EXPECT_EQ(
        raw(*gw, "GET", "/api/maps/pmtiles/small.pmtiles", "Viewer", "", {{"Range", "bytes=0-9"}, {"If-Range", etag}})
            .status,
        206);
    // When the validator does not match, the Range header is ignored and the whole file comes with
    // 200. A client then cannot join pieces of two versions.
    EXPECT_EQ(raw(*gw, "GET", "/api/maps/pmtiles/small.pmtiles", "Viewer", "",
                  {{"Range", "bytes=0-9"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}})
                  .status,
              200);
    // One byte more makes another version of the file, which must get another tag, or If-Range
    // would accept a stale one.
    writePack("small.pmtiles", pmtilesHeaderOnly(1001));
    EXPECT_NE(get("small.pmtiles", "").headers["etag"], etag);

    // The ending is accepted in capitals, but the name has to match the file exactly, so this is
    // 404 and not 400.
    EXPECT_EQ(get("SMALL.PMTILES", "").status, 404);
    EXPECT_EQ(get("x.mbtiles", "").status, 400);
    // With its ending the name is 129 characters long, which is too long.
    EXPECT_EQ(get(std::string(121, 'n') + ".pmtiles", "").status, 400);
    // Only success is ruled out here. Whether the encoded slash is stopped by the routing or by
    // the check of the name does not matter to this test.
    EXPECT_NE(get("..%2Fx.pmtiles", "").status, 200);
    EXPECT_EQ(raw(*gw, "GET", "/api/maps/pmtiles/small.pmtiles", "", "").status, 401);
    EXPECT_EQ(bodyOf(gw->call("GET", "/api/maps/tiles/0/0/0", "Viewer"))["error"],
              "The street map is a vector basemap; it is read from /api/maps/pmtiles");
    const auto runtime = bodyOf(gw->call("GET", "/api/maps/config", "Viewer"));
    EXPECT_EQ(runtime["pack"], "big.pmtiles");
    // The project sets no attribution, so this text is a default.
    EXPECT_EQ(runtime["attribution"], "\xC2\xA9 OpenStreetMap contributors");
}

TEST_F(MapHttp, PacksAreUploadedListedAndDeleted) {
    // A limit of 1 MB comes to 1048576 bytes, small enough to send a body of exactly that size
    // below. base.pmtiles is already named as the active pack although it is uploaded only later.
    auto gw = start(json{{"source", "vector"}, {"offlinePack", "base.pmtiles"}, {"maxPackMb", 1}});
    const auto pack = mbtilesBytes(gw->server().dir() / "scratch.db", "INSERT INTO metadata VALUES ('name', 'S');");
    EXPECT_EQ(bodyOf(gw->call("GET", "/api/maps/packs", "Admin")), json::array());  // no folder yet
    const auto stored = raw(*gw, "POST", "/api/maps/packs/Streets.MBTILES", "Admin", pack);
    ASSERT_EQ(stored.status, 200) << stored.body;
    // The ending is recognised in capitals too, while the name is kept as sent. The title comes
    // from the name row in the pack's metadata table.
    EXPECT_EQ(bodyOf(stored)["kind"], "mbtiles");
    EXPECT_EQ(bodyOf(stored)["title"], "S");
    ASSERT_EQ(raw(*gw, "PUT", "/api/maps/packs/base.pmtiles", "Admin", pmtilesHeaderOnly(200)).status, 200);

    // A new upload empties the cache of upstream tiles.
    maps::tileCache().put("selfHosted|t|0/0/0", maps::CachedTile{kPng, "image/png"});
    // Uploading under a name that is already taken replaces the pack. The cache entry was planted
    // under another source, so the whole cache is cleared and not just the tiles of this pack.
    ASSERT_EQ(raw(*gw, "PUT", "/api/maps/packs/Streets.MBTILES", "Admin", pack).status, 200);
    EXPECT_FALSE(maps::tileCache().get("selfHosted|t|0/0/0"));

    auto raster = pmtilesHeaderOnly(200);
    // Changes the kind of tile from vector to something else, and leaves the rest of the header
    // valid, so the refusal can only come from this byte.
    raster[99] = 2;
    EXPECT_EQ(bodyOf(raw(*gw, "PUT", "/api/maps/packs/r.pmtiles", "Admin", raster))["error"],
              "this PMTiles file holds raster or unknown tiles; the street map needs vector (MVT) tiles");
    EXPECT_EQ(bodyOf(raw(*gw, "PUT", "/api/maps/packs/e.mbtiles", "Admin", ""))["error"], "Empty upload");
    EXPECT_EQ(raw(*gw, "PUT", "/api/maps/packs/x.zip", "Admin", "x").status, 400);
    // Exactly at the limit the body is admitted (and then found not to be a pack).
    EXPECT_EQ(bodyOf(raw(*gw, "PUT", "/api/maps/packs/big.mbtiles", "Admin", std::string(1048576, 'b')))["error"]
                  .get<std::string>()
                  .rfind("cannot open pack: ", 0),
              0u);
    EXPECT_EQ(raw(*gw, "PUT", "/api/maps/packs/big.mbtiles", "Operator", "b").status, 403);

    const auto listed = bodyOf(gw->call("GET", "/api/maps/packs", "Admin"));
    // Only the two accepted packs are listed. The refused uploads must leave no file behind that
    // would count as a pack.
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    // The repeated upload of Streets.MBTILES has a row of its own, and the refused uploads have
    // none.
    EXPECT_EQ(gw->auditRows("action = 'UPLOAD_MAP_PACK'"),
              "UPLOAD_MAP_PACK|user-Admin|Streets.MBTILES|success|\nUPLOAD_MAP_PACK|user-Admin|base.pmtiles|success|\n"
              "UPLOAD_MAP_PACK|user-Admin|Streets.MBTILES|success|\n");

    // The active source would lose its tiles, so the pack stays until another source is chosen.
    EXPECT_EQ(bodyOf(gw->call("DELETE", "/api/maps/packs/base.pmtiles", "Admin"))["error"],
              "This pack is the active tile source; switch the source first");
    EXPECT_EQ(gw->call("DELETE", "/api/maps/packs/Streets.MBTILES", "Admin").body, "{}");
    EXPECT_EQ(bodyOf(gw->call("DELETE", "/api/maps/packs/Streets.MBTILES", "Admin"))["error"],
              "Pack not found: Streets.MBTILES");
    // A name starting with a dot is refused as invalid, not looked up and reported as missing.
    EXPECT_EQ(bodyOf(gw->call("DELETE", "/api/maps/packs/.hidden.mbtiles", "Admin"))["error"], "Invalid pack name");
    EXPECT_EQ(gw->auditRows("action = 'DELETE_MAP_PACK'"), "DELETE_MAP_PACK|user-Admin|Streets.MBTILES|success|\n");
}

TEST_F(MapHttp, WithoutAMapServiceTheCallerIsCheckedFirst) {
    // This server is built without start(), because the controller has to be given a null service.
    TagApiServer gw(json::object(), [](TagApiServer&, TestParts& parts, api::ControllerProviders& providers) {
        providers.add(api::kMapControllerRow, [parts](const api::ControllerConfig&) {
            return std::make_unique<api::MapController>(
                api::MapController::Deps{.audit = *parts.audit, .config = *parts.config, .maps = nullptr});
        });
    });
    // The missing service is reported only to a caller who has passed the access check: without a
    // token the answer is 401, and a Viewer gets 403 on the administration route but 503 on the
    // one open to them. OPTIONS needs neither a token nor the service.
    EXPECT_EQ(gw.call("GET", "/api/maps/config").status, 401);
    EXPECT_EQ(gw.call("GET", "/api/maps/config", "Viewer").status, 503);
    EXPECT_EQ(gw.call("GET", "/api/config/maps", "Viewer").status, 403);
    EXPECT_EQ(gw.call("OPTIONS", "/api/config/maps").status, 200);
}

}  // namespace
}  // namespace arvane::test
