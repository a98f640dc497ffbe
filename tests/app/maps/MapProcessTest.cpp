// The street map through the real kordo: an MBTiles pack made with the
// sqlite3 tool served tile by tile (rows flipped the TMS way), a PMTiles v3
// pack uploaded and read back by the npm pmtiles library over byte ranges
// with an Authorization header, the maps administration storing provider
// keys as secret references, and a local tile server proxied and cached;
// with the refusals a caller without a token, a lower role or an
// oversized upload meets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "support/LoopbackHttpServer.h"
#include "security/auth/AuthManager.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
const std::string kProviderKey = "provider-key-7f3a";

std::string varint(std::uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}

void putLe(std::string& out, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PMTiles v3 archive, uncompressed, with vector tiles 0/0/0 (tile id 0) and
// 1/0/0 (tile id 1), written from the published format.
std::string pmtilesArchive(const std::string& tile0, const std::string& tile1, const std::string& metadata) {
    std::string directory = varint(2) + varint(0) + varint(1)  // two entries, ids 0 and 0 + 1
                            + varint(1) + varint(1)             // run lengths
                            + varint(tile0.size()) + varint(tile1.size())
                            + varint(0 + 1) + varint(0);        // first at 0; second follows it
    std::string header(127, '\0');
    header.replace(0, 7, "PMTiles");
    header[7] = 3;
    const std::uint64_t rootOffset = 127, metaOffset = rootOffset + directory.size();
    const std::uint64_t dataOffset = metaOffset + metadata.size();
    putLe(header, 8, rootOffset, 8);
    putLe(header, 16, directory.size(), 8);
    putLe(header, 24, metaOffset, 8);
    putLe(header, 32, metadata.size(), 8);
    putLe(header, 40, dataOffset, 8);
    putLe(header, 48, 0, 8);
    putLe(header, 56, dataOffset, 8);
    putLe(header, 64, tile0.size() + tile1.size(), 8);
    putLe(header, 72, 2, 8);
    putLe(header, 80, 2, 8);
    putLe(header, 88, 2, 8);
    header[96] = 1;   // clustered
    header[97] = 1;   // internal compression: none
    header[98] = 1;   // tile compression: none
    header[99] = 1;   // MVT
    header[100] = 0;  // zoom 0..1
    header[101] = 1;
    putLe(header, 102, static_cast<std::uint32_t>(-1800000000), 4);
    putLe(header, 106, static_cast<std::uint32_t>(-850511287), 4);
    putLe(header, 110, 1800000000, 4);
    putLe(header, 114, 850511287, 4);
    header[118] = 0;
    putLe(header, 119, 134049600, 4);
    putLe(header, 123, 525200000, 4);
    return header + directory + metadata + tile0 + tile1;
}

std::string headerOf(const kordo::testsupport::HttpReply& reply, const std::string& lowerName) {
    const auto it = reply.headers.find(lowerName);
    return it == reply.headers.end() ? std::string() : it->second;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class MapProcessTest : public kordo_test::RunningGatewayTest {
protected:
    MapProcessTest() : RunningGatewayTest("kordo-maps") {}

    kordo::testsupport::HttpReply call(const std::string& bearer, const std::string& method, const std::string& target,
                               const std::string& body = {}, std::map<std::string, std::string> headers = {}) const {
        if (!bearer.empty()) headers["Authorization"] = bearer;
        const auto reply = kordo::testsupport::httpRequest(port_, method, target, headers, body);
        return reply ? *reply : kordo::testsupport::HttpReply{};
    }

    // Sends only the head of an upload declaring `length` bytes and reads what comes back.
    std::string headersOnly(const std::string& bearer, const std::string& target, std::size_t length) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            const std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer +
                                     "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return reply;
    }

    static std::string errorOf(const kordo::testsupport::HttpReply& reply) {
        const auto parsed = json::parse(reply.body, nullptr, false);
        return parsed.is_object() ? parsed.value("error", "") : "";
    }

    // The pack an operator makes with the sqlite3 tool: the top tile of zoom 1
    // sits in TMS row 1, the bottom one in row 0.
    void makeStreetsPack() {
        fs::create_directories(data() / "maps");
        const auto sql =
            "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
            "CREATE TABLE metadata (name TEXT, value TEXT);"
            "INSERT INTO metadata VALUES ('name','Streets'),('format','png'),('minzoom','0'),('maxzoom','2');"
            "INSERT INTO tiles VALUES (1, 0, 1, X'" + hex(kPngSignature + "top") + "');"
            "INSERT INTO tiles VALUES (1, 0, 0, X'" + hex(kPngSignature + "bottom") + "');";
        kordo::testsupport::commandOutput("sqlite3 '" + (data() / "maps" / "streets.mbtiles").string() + "' \"" + sql + "\"");
        ASSERT_TRUE(fs::exists(data() / "maps" / "streets.mbtiles"));
    }

    std::string viewer_;
};

TEST_F(MapProcessTest, OfflinePacksVectorBasemapAdministrationAndTileProxy) {
    ASSERT_NO_FATAL_FAILURE(makeStreetsPack());
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"maps", {{"source", "offline"}, {"offlinePack", "streets.mbtiles"}, {"maxPackMb", 1}}},
         {"outboundHttp", {{"allow", {"127.0.0.1"}}}}})));
    auto accounts = kordo_test::accountStore(data());
    ASSERT_TRUE(accounts->addUser("vera", "Correct-Horse-43", "Viewer"));
    ASSERT_TRUE(accounts->saveUsers());
    viewer_ = kordo_test::bearerOf(*accounts, "vera", "Viewer");

    // Offline raster tiles: the web row 0 is the pack's top row.
    const auto config = call(viewer_, "GET", "/api/maps/config");
    ASSERT_EQ(config.status, 200) << config.body;
    EXPECT_EQ(json::parse(config.body)["source"], "offline");
    EXPECT_EQ(json::parse(config.body)["configured"], true);
    const auto top = call(viewer_, "GET", "/api/maps/tiles/1/0/0.png");
    ASSERT_EQ(top.status, 200) << top.body;
    EXPECT_EQ(top.body, kPngSignature + "top");
    EXPECT_EQ(headerOf(top, "content-type"), "image/png");
    EXPECT_EQ(headerOf(top, "cache-control"), "private, max-age=86400");
    EXPECT_EQ(call(viewer_, "GET", "/api/maps/tiles/1/0/1").body, kPngSignature + "bottom");
    EXPECT_EQ(errorOf(call(viewer_, "GET", "/api/maps/tiles/1/1/1")), "Tile not in the offline pack");
    EXPECT_EQ(call(viewer_, "GET", "/api/maps/tiles/1/2/0").status, 400);
    EXPECT_EQ(call(viewer_, "GET", "/api/maps/tiles/3.0/0/0").status, 400);
    EXPECT_EQ(call("", "GET", "/api/maps/tiles/1/0/0").status, 401);
    EXPECT_EQ(call("", "OPTIONS", "/api/maps/tiles/1/0/0").status, 200);

    // Pack management is for configuration rights only; the body never comes without them.
    const std::string basemap = pmtilesArchive("vector-tile-zero", "vector-tile-one", R"({"name":"Base"})");
    EXPECT_EQ(call(viewer_, "GET", "/api/maps/packs").status, 403);
    EXPECT_EQ(call(viewer_, "PUT", "/api/maps/packs/base.pmtiles", basemap).status, 403);
    EXPECT_EQ(call("", "PUT", "/api/maps/packs/base.pmtiles", basemap).status, 401);
    EXPECT_EQ(call(viewer_, "PUT", "/api/config/maps", "{}").status, 403);

    const auto uploaded = call(bearer_, "PUT", "/api/maps/packs/base.pmtiles", basemap);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    EXPECT_EQ(json::parse(uploaded.body)["kind"], "pmtiles");
    EXPECT_EQ(json::parse(uploaded.body)["valid"], true);
    const auto notAPack = call(bearer_, "POST", "/api/maps/packs/x.mbtiles", std::string(300, 't'));
    EXPECT_EQ(notAPack.status, 400);
    EXPECT_EQ(errorOf(notAPack).rfind("cannot open pack: ", 0), 0u) << notAPack.body;
    EXPECT_FALSE(fs::exists(data() / "maps" / "x.mbtiles.part"));
    EXPECT_FALSE(fs::exists(data() / "maps" / "x.mbtiles"));
    EXPECT_EQ(call(bearer_, "PUT", "/api/maps/packs/x.zip", "zip").status, 400);
    EXPECT_EQ(call(bearer_, "PUT", "/api/maps/packs/.hidden.mbtiles", "x").status, 400);
    // Over the pack size limit (maxPackMb 1): refused from the headers, before any byte of the body.
    const auto tooLarge = headersOnly(bearer_, "/api/maps/packs/big.mbtiles", 1048577);
    EXPECT_NE(tooLarge.find(" 413 "), std::string::npos) << tooLarge;
    EXPECT_NE(tooLarge.find("(1 MB, set under Maps)"), std::string::npos) << tooLarge;
    const auto atLimit = call(bearer_, "PUT", "/api/maps/packs/big.mbtiles", std::string(1048576, 'b'));
    EXPECT_EQ(atLimit.status, 400) << atLimit.body;  // admitted, then found not to be a pack
    EXPECT_FALSE(fs::exists(data() / "maps" / "big.mbtiles"));
    const auto listed = call(bearer_, "GET", "/api/maps/packs");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(json::parse(listed.body).size(), 2u) << listed.body;

    // Switch to the vector basemap with both keys: stored as secret references.
    const json vector{{"source", "vector"},   {"offlinePack", "base.pmtiles"}, {"maxPackMb", 1},
                      {"apiKey", kProviderKey}, {"googleApiKey", "browser-key"}};
    const auto saved = call(bearer_, "PUT", "/api/config/maps", vector.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json::parse(saved.body)["maps"]["apiKey"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(json::parse(saved.body)["restartRequired"], false);
    const auto project = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    EXPECT_EQ(project["maps"]["apiKey"], json({{"secret", "maps-api-key"}}));
    EXPECT_EQ(project["maps"]["googleApiKey"], json({{"secret", "maps-google-api-key"}}));
    const auto runtime = call(viewer_, "GET", "/api/maps/config");
    ASSERT_EQ(runtime.status, 200);
    const auto live = json::parse(runtime.body);
    EXPECT_EQ(live["pack"], "base.pmtiles");
    EXPECT_EQ(live["bounds"], "-180.00000,-85.05113,180.00000,85.05113");
    EXPECT_EQ(live["googleApiKey"], "browser-key");
    EXPECT_EQ(runtime.body.find(kProviderKey), std::string::npos);
    EXPECT_EQ(call(bearer_, "GET", "/api/config/maps").body.find(kProviderKey), std::string::npos);
    EXPECT_EQ(errorOf(call(viewer_, "GET", "/api/maps/tiles/0/0/0")),
              "The street map is a vector basemap; it is read from /api/maps/pmtiles");
    EXPECT_EQ(call(bearer_, "DELETE", "/api/maps/packs/base.pmtiles").status, 409);

    // Byte ranges as the browser asks for them.
    const std::string pmtilesUrl = "/api/maps/pmtiles/base.pmtiles";
    const auto ranged = call(viewer_, "GET", pmtilesUrl, {}, {{"Range", "bytes=0-6"}});
    ASSERT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "PMTiles");
    EXPECT_EQ(headerOf(ranged, "content-range"), "bytes 0-6/" + std::to_string(basemap.size()));
    const std::string etag = headerOf(ranged, "etag");
    EXPECT_EQ(call(viewer_, "GET", pmtilesUrl, {}, {{"Range", "bytes=0-6"}, {"If-Range", etag}}).status, 206);
    const auto stale = call(viewer_, "GET", pmtilesUrl, {}, {{"Range", "bytes=0-6"}, {"If-Range", "\"1-1\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, basemap);
    EXPECT_EQ(call(viewer_, "GET", pmtilesUrl, {}, {{"Range", "bytes=99999-"}}).status, 416);
    const auto head = call(viewer_, "HEAD", pmtilesUrl, {}, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(headerOf(head, "content-length"), "10");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(call("", "GET", pmtilesUrl).status, 401);
    EXPECT_EQ(call(viewer_, "GET", "/api/maps/pmtiles/x.mbtiles").status, 400);

    // The upstream proxy: a local tile server, cached, with its errors passed on.
    LoopbackHttpServer tiles([](const ReceivedRequest& r) {
        if (r.target.rfind("/broken/", 0) == 0) return LoopbackHttpServer::reply(500, "down");
        if (r.target.rfind("/html/", 0) == 0) return LoopbackHttpServer::reply(200, "<html>sorry</html>");
        return LoopbackHttpServer::reply(200, kPngSignature + r.target);
    });
    const json selfHosted{{"source", "selfHosted"}, {"urlTemplate", tiles.base() + "/{z}/{x}/{y}.png?key={key}"}};
    ASSERT_EQ(call(bearer_, "PUT", "/api/config/maps", selfHosted.dump()).status, 200);
    const auto proxied = call(viewer_, "GET", "/api/maps/tiles/2/1/3");
    ASSERT_EQ(proxied.status, 200) << proxied.body;
    EXPECT_EQ(proxied.body, kPngSignature + "/2/1/3.png?key=");  // no key for a self-hosted server
    EXPECT_EQ(call(viewer_, "GET", "/api/maps/tiles/2/1/3").body, proxied.body);
    EXPECT_EQ(tiles.requests().size(), 1u);  // the second came from the cache
    // The provider template gets the stored key (not sent again); the reply never shows it.
    const json provider{{"source", "provider"}, {"urlTemplate", tiles.base() + "/p/{z}/{x}/{y}?key={key}"}};
    const auto providerSaved = call(bearer_, "PUT", "/api/config/maps", provider.dump());
    ASSERT_EQ(providerSaved.status, 200) << providerSaved.body;
    EXPECT_EQ(call(viewer_, "GET", "/api/maps/tiles/0/0/0").status, 200);
    ASSERT_EQ(tiles.requests().size(), 2u);
    EXPECT_EQ(tiles.requests()[1].target, "/p/0/0/0?key=" + kProviderKey);
    const json broken{{"source", "selfHosted"}, {"urlTemplate", tiles.base() + "/broken/{z}/{x}/{y}"}};
    ASSERT_EQ(call(bearer_, "PUT", "/api/config/maps", broken.dump()).status, 200);
    EXPECT_EQ(errorOf(call(viewer_, "GET", "/api/maps/tiles/0/0/0")), "Tile server refused the request");
    const json html{{"source", "selfHosted"}, {"urlTemplate", tiles.base() + "/html/{z}/{x}/{y}"}};
    ASSERT_EQ(call(bearer_, "PUT", "/api/config/maps", html.dump()).status, 200);
    EXPECT_EQ(call(viewer_, "GET", "/api/maps/tiles/0/0/0").status, 502);

    // A pack that is not the live source can go.
    EXPECT_EQ(call(bearer_, "DELETE", "/api/maps/packs/streets.mbtiles").status, 200);
    EXPECT_EQ(call(bearer_, "DELETE", "/api/maps/packs/streets.mbtiles").status, 404);

    stopGateway();
    // The key is in the secret store only: not in the project, a log, the console or the audit trail.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        if (!entry.is_regular_file() || entry.path().filename().string().find("secret") != std::string::npos) continue;
        EXPECT_EQ(kordo::testsupport::readFile(entry.path()).find(kProviderKey), std::string::npos) << entry.path();
    }
}


// Packs that would cost more than their bytes are refused at upload; a pack
// put in the folder by hand is read with the tile bound; a restore reaches the
// running map at once; a provider key never goes over clear http to an
// address that only looks local.
TEST_F(MapProcessTest, UntrustedPacksRestoresAndLookalikeLoopback) {
    ASSERT_NO_FATAL_FAILURE(makeStreetsPack());
    // Copied in by other means, so never inspected: one tile is over the bound.
    kordo::testsupport::commandOutput("sqlite3 '" + (data() / "maps" / "streets.mbtiles").string() +
                              "' \"INSERT INTO tiles VALUES (2, 0, 3, zeroblob(3145728));\"");
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"maps", {{"source", "offline"}, {"offlinePack", "streets.mbtiles"}}}, {"providers", json::array()}})));

    const auto huge = call(bearer_, "GET", "/api/maps/tiles/2/0/0");
    EXPECT_EQ(huge.status, 502) << huge.body;
    EXPECT_EQ(errorOf(huge), "Tile in the offline pack is larger than the 2 MiB bound");
    EXPECT_NE(kordo_->output().find("[MapTiles] Tile 2/0/0 in '"), std::string::npos);
    EXPECT_EQ(call(bearer_, "GET", "/api/maps/tiles/1/0/0").body, kPngSignature + "top");

    // Uploads whose reads would be computed, or run code, are refused and leave nothing behind.
    const std::string tilesTable =
        "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);";
    const struct {
        const char* name;
        std::string sql;
        std::string named;
    } refused[] = {
        {"generated.mbtiles",
         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
         "tile_data BLOB AS (zeroblob(400000000)));",
         "the generated column 'tile_data' in table 'tiles'"},
        {"view.mbtiles", tilesTable + "CREATE VIEW v AS SELECT zeroblob(400000000);", "the view 'v'"},
        {"trigger.mbtiles", tilesTable + "CREATE TRIGGER t AFTER DELETE ON tiles BEGIN SELECT 1; END;",
         "the trigger 't'"},
    };
    for (const auto& r : refused) {
        const auto file = dir_ / r.name;
        kordo::testsupport::commandOutput("sqlite3 '" + file.string() + "' \"" + r.sql + "\"");
        const auto uploaded = call(bearer_, "PUT", std::string("/api/maps/packs/") + r.name, kordo::testsupport::readFile(file));
        EXPECT_EQ(uploaded.status, 400) << r.name << ": " << uploaded.body;
        EXPECT_EQ(errorOf(uploaded), "not an MBTiles pack: it holds " + r.named +
                                         "; views, triggers, virtual tables and generated columns are not allowed");
        EXPECT_FALSE(fs::exists(data() / "maps" / r.name)) << r.name;
    }

    // A provider template over clear http must name the local machine as libcurl reads it.
    const json lookalike{{"source", "provider"}, {"urlTemplate", "http://0127.0.0.1:8080/{z}/{x}/{y}?k={key}"},
                         {"apiKey", "provider-secret"}};
    const auto refusedKey = call(bearer_, "PUT", "/api/config/maps", lookalike.dump());
    EXPECT_EQ(refusedKey.status, 400) << refusedKey.body;
    EXPECT_EQ(errorOf(refusedKey), "a provider urlTemplate must be https (the key would travel in clear text)");

    // A restore changes the running map at once, as its answer says.
    LoopbackHttpServer tiles([](const ReceivedRequest& r) { return LoopbackHttpServer::reply(200, kPngSignature + r.target); });
    const auto backup = call(bearer_, "GET", "/api/config/backup");
    ASSERT_EQ(backup.status, 200) << backup.body;
    json restored = json::parse(backup.body);
    restored["maps"] = {{"source", "selfHosted"}, {"urlTemplate", tiles.base() + "/r/{z}/{x}/{y}.png"}};
    restored["outboundHttp"] = {{"allow", {"127.0.0.1"}}};
    const auto restore = call(bearer_, "POST", "/api/config/restore", restored.dump());
    ASSERT_EQ(restore.status, 200) << restore.body;
    EXPECT_EQ(json::parse(restore.body)["restartRequired"], false) << restore.body;
    EXPECT_EQ(json::parse(call(bearer_, "GET", "/api/maps/config").body)["source"], "selfHosted");
    const auto fromRestore = call(bearer_, "GET", "/api/maps/tiles/1/0/0");
    EXPECT_EQ(fromRestore.status, 200) << fromRestore.body;
    EXPECT_EQ(fromRestore.body, kPngSignature + "/r/1/0/0.png");
}

// The npm pmtiles reader, as a screen runs it: header, metadata and tiles by
// byte ranges, each request carrying the viewer's Authorization header.
TEST_F(MapProcessTest, PmtilesLibraryReadsTheVectorBasemapOverRanges) {
    const std::string probe =
        "cd '" + kordo_test::kPeersDir + "' && node -e \"require.resolve('pmtiles')\" 2>/dev/null && echo found";
    if (kordo::testsupport::commandOutput(probe).find("found") == std::string::npos)
        GTEST_SKIP() << "npm pmtiles is not installed in tests/peers";
    fs::create_directories(data() / "maps");
    const std::string basemap = pmtilesArchive("vector-tile-zero", "vector-tile-one", R"({"name":"Base"})");
    std::ofstream(data() / "maps" / "base.pmtiles", std::ios::binary) << basemap;
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(
        kordo_test::loopbackProject({{"maps", {{"source", "vector"}, {"offlinePack", "base.pmtiles"}}}})));
    auto accounts = kordo_test::accountStore(data());
    ASSERT_TRUE(accounts->addUser("vera", "Correct-Horse-43", "Viewer"));
    ASSERT_TRUE(accounts->saveUsers());
    viewer_ = kordo_test::bearerOf(*accounts, "vera", "Viewer");
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/api/maps/pmtiles/base.pmtiles";
    const auto read = [&](const std::string& bearer) {
        return json::parse(kordo::testsupport::commandOutput("cd '" + kordo_test::kPeersDir + "' && node pmtiles_read.cjs '" +
                                                     url + "' '" + bearer + "' 0/0/0 1/0/0 1/1/1"),
                           nullptr, false);
    };
    const auto result = read(viewer_);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.value("error", ""), "");
    EXPECT_EQ(result["specVersion"], 3);
    EXPECT_EQ(result["tileType"], 1);
    EXPECT_EQ(result["metadata"], json({{"name", "Base"}}));
    EXPECT_EQ(result["tiles"]["0/0/0"], hex("vector-tile-zero"));
    EXPECT_EQ(result["tiles"]["1/0/0"], hex("vector-tile-one"));
    EXPECT_TRUE(result["tiles"]["1/1/1"].is_null());
    EXPECT_EQ(result["etag"], headerOf(call(viewer_, "HEAD", "/api/maps/pmtiles/base.pmtiles"), "etag"));
    // Without the header the reader gets nothing.
    const auto refused = read("");
    ASSERT_TRUE(refused.is_object());
    EXPECT_NE(refused.value("error", "").find("401"), std::string::npos) << refused.dump();
}

}  // namespace
