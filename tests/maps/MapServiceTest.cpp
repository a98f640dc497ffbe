// The map service against real loopback tile servers: cached upstream tiles,
// keys only where they belong, upstream errors, oversized and non-image
// bodies, time-outs, and the live settings' load-once and replace rules.

#include "maps/MapService.h"

#include "core/base/ISecretStore.h"
#include "outbound/OutboundPolicy.h"
#include "support/LoopbackHttpServer.h"
#include "support/PortReservation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

using namespace arvane::maps;
using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;
using nlohmann::json;

namespace {

// A PNG signature followed by ten bytes of plain text, 18 bytes in all. It is no decodable image,
// which is enough here because the service judges a tile by its leading bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "tile-bytes";

// The secret store as the map code reaches it, in memory.
class MemorySecrets final : public arvane::core::ISecretStore {
public:
    // A missing name gives nullopt rather than an empty string, which is how a test plays a key
    // reference that the store cannot resolve.
    std::optional<std::string> get(std::string_view name) const override
    {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void put(std::string_view name, std::string_view value) override { values[std::string(name)] = value; }
    void remove(std::string_view name) override { values.erase(std::string(name)); }
    std::vector<std::string> list() const override { return {}; }
    // Public so that tests can seed keys directly, without going through put().
    std::map<std::string, std::string> values;
};

std::optional<std::string> lowerOrigin(std::string_view entry)
{
    if (entry.find("://") == std::string_view::npos) return std::nullopt;
    std::string text(entry);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 0x7f can be.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// A tile answer together with the name of the thread that delivered it. The name is how tests tell
// a proxy fetch from an answer out of the cache.
struct Outcome {
    UpstreamTile tile;
    std::string thread;
};

// The section must be one that parsePolicy accepts, since its result is dereferenced directly.
std::shared_ptr<const arvane::outbound::OutboundPolicy> policyOf(const json& section)
{
    return std::make_shared<const arvane::outbound::OutboundPolicy>(*arvane::outbound::parsePolicy(section));
}

// Builds a service around an in-memory project document and secret store. Tests change document_
// or secrets_ between calls and watch loads_ to see when the service reads the project again.
class MapServiceTest : public ::testing::Test {
protected:
    void makeService(json document, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // The tile servers here are local, which only an allow-list entry admits.
        makeServiceWith(std::move(document), policyOf({{"allow", {"127.0.0.0/8"}}}), timeout);
    }

    // May be called several times in one test: each call swaps in a new service and document,
    // while secrets_ and loads_ carry over.
    void makeServiceWith(json document, std::shared_ptr<const arvane::outbound::OutboundPolicy> policy,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        document_ = std::move(document);
        MapServiceOptions options;
        options.mapsFolder = "/nonexistent/maps";
        // Each load hands out a fresh copy, so a later assignment to document_ shows up only when
        // the service loads again. The lambda holds this, which ties the service to the fixture's
        // lifetime.
        options.loadDocument = [this] {
            ++loads_;
            return std::make_shared<const json>(document_);
        };
        options.secrets = &secrets_;
        options.normalise = lowerOrigin;
        options.proxy.timeout = timeout;
        // The policy is captured by value, so it lives as long as the service's options. It may be
        // null, and loopback is then refused like other local destinations.
        options.outboundPolicy = [policy] { return policy; };
        service_ = std::make_unique<MapService>(std::move(options));
    }

    // The key reference is included whatever the source, so a self-hosted template can be shown
    // not to receive a key that is configured.
    static json upstream(const std::string& source, const std::string& urlTemplate)
    {
        return json{{"maps", {{"source", source}, {"urlTemplate", urlTemplate}, {"apiKey", {{"secret", "maps-api-key"}}}}}};
    }

    // Turns the callback interface into a blocking call. The callback may run on the proxy thread,
    // or on the calling thread before upstreamTile() returns; the promise works for both.
    Outcome fetch(std::int32_t z, std::int32_t x, std::int32_t y)
    {
        std::promise<Outcome> done;
        auto answered = done.get_future();
        service_->upstreamTile(service_->current(), z, x, y, [&done](UpstreamTile tile) {
            // Linux thread names hold at most 15 characters and a terminator, so 32 bytes suffice.
            // The buffer starts zeroed, leaving an empty name if the lookup fails.
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            done.set_value(Outcome{std::move(tile), name});
        });
        // Passing 30 seconds records a failure, but get() still waits for the answer. That keeps
        // the promise, which the callback holds by reference, alive until it is used.
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return answered.get();
    }

    MemorySecrets secrets_;
    json document_;
    std::atomic<int> loads_{0};
    // Declared last so that it is destroyed first: its options point at secrets_ and read
    // document_ and loads_ through this.
    std::unique_ptr<MapService> service_;
};

TEST_F(MapServiceTest, UpstreamTileIsFetchedOnTheProxyThreadThenServedFromTheCache)
{
    LoopbackHttpServer server([](const ReceivedRequest&) {
        return LoopbackHttpServer::reply(200, kPng, {{"Content-Type", "text/plain"}});
    });
    makeService(upstream("selfHosted", server.base() + "/{z}/{x}/{-y}.png"));
    secrets_.values["maps-api-key"] = "k";

    const auto first = fetch(3, 2, 1);
    ASSERT_EQ(first.tile.outcome, UpstreamTile::Outcome::tile);
    EXPECT_EQ(first.tile.tile.body, kPng);
    EXPECT_EQ(first.tile.tile.contentType, "image/png");  // from the bytes, not the upstream header
    EXPECT_EQ(first.thread, "MapTileProxy");
    const auto second = fetch(3, 2, 1);
    ASSERT_EQ(second.tile.outcome, UpstreamTile::Outcome::tile);
    EXPECT_NE(second.thread, "MapTileProxy");  // answered at once from memory

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // {-y} counts rows from the other edge: at zoom 3 there are 2^3 = 8 rows, so y = 1 becomes 8 -
    // 1 - 1 = 6.
    EXPECT_EQ(seen[0].target, "/3/2/6.png");
    EXPECT_EQ(seen[0].header("user-agent"), "Arvane-Kordo (map tile proxy)");
    EXPECT_EQ(seen[0].header("accept"), "image/*");

    // A save empties the cache: the next request goes upstream again.
    service_->install(service_->current());
    EXPECT_EQ(fetch(3, 2, 1).thread, "MapTileProxy");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(MapServiceTest, TheProviderKeyGoesOnlyToAProviderTemplatePercentEncoded)
{
    LoopbackHttpServer server([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200, kPng); });
    // Space, plus and slash would each change the meaning of a query string if sent raw; they must
    // arrive as %20, %2B and %2F.
    secrets_.values["maps-api-key"] = "a b+c/d";
    makeService(upstream("provider", server.base() + "/{z}/{x}/{y}?key={key}"));
    ASSERT_EQ(fetch(1, 0, 1).tile.outcome, UpstreamTile::Outcome::tile);
    makeService(upstream("selfHosted", server.base() + "/s/{z}/{x}/{y}?key={key}"));
    ASSERT_EQ(fetch(1, 1, 0).tile.outcome, UpstreamTile::Outcome::tile);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/1/0/1?key=a%20b%2Bc%2Fd");
    // The placeholder in a self-hosted template is replaced by nothing, even though the same key
    // is configured and stored.
    EXPECT_EQ(seen[1].target, "/s/1/1/0?key=");
}

TEST_F(MapServiceTest, UpstreamAnswersThatAreNotTilesAreRefusedAndNeverCached)
{
    // Keyed by request path. The server's handler holds this map by reference and looks paths up
    // with at(), so it must be declared before the server and have an entry for each case below.
    // The last two bodies sit on either side of the size limit: 18 bytes of kPng plus padding make
    // exactly 2097152 bytes (2 MiB), which is accepted, and one byte more is not.
    std::map<std::string, std::string> replies{
        {"/0/0/0", LoopbackHttpServer::reply(404, "no")},
        {"/1/0/0", LoopbackHttpServer::reply(403, "forbidden")},
        {"/1/0/1", LoopbackHttpServer::reply(500, "broken")},
        {"/1/1/0", LoopbackHttpServer::reply(200, "<html>error page</html>")},
        {"/1/1/1", LoopbackHttpServer::reply(200, "")},
        {"/2/0/0", LoopbackHttpServer::reply(200, kPng + std::string(2097152 - kPng.size(), 'x'))},
        {"/2/0/1", LoopbackHttpServer::reply(200, kPng + std::string(2097153 - kPng.size(), 'x'))},
    };
    LoopbackHttpServer server([&replies](const ReceivedRequest& r) { return replies.at(r.target); });
    makeService(upstream("selfHosted", server.base() + "/{z}/{x}/{y}"));
    using O = UpstreamTile::Outcome;
    // Only 404 counts as notFound; other error statuses are refused. A 200 whose body is empty,
    // too large or not an image is notRaster.
    const std::vector<std::tuple<int, int, int, O>> cases{
        {0, 0, 0, O::notFound}, {1, 0, 0, O::refused},   {1, 0, 1, O::refused}, {1, 1, 0, O::notRaster},
        {1, 1, 1, O::notRaster}, {2, 0, 0, O::tile},     {2, 0, 1, O::notRaster}};
    for (const auto& [z, x, y, expected] : cases) {
        SCOPED_TRACE(std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y));
        EXPECT_EQ(fetch(z, x, y).tile.outcome, expected);
    }
    // Only the one good answer was kept; asking again reaches the server for the rest.
    for (const auto& [z, x, y, expected] : cases) fetch(z, x, y);
    // Seven cases asked twice make 14 requests, less one for 2/0/0, whose second answer comes from
    // the cache: 13.
    EXPECT_EQ(server.requests().size(), 2 * cases.size() - 1);
}

TEST_F(MapServiceTest, SilentOrClosedUpstreamsAreUnreachable)
{
    LoopbackHttpServer silent([](const ReceivedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return LoopbackHttpServer::reply(200, kPng);
    });
    // The server answers after 1500 ms, well past this 300 ms limit, so the time-out decides the
    // outcome.
    makeService(upstream("selfHosted", silent.base() + "/{z}/{x}/{y}"), std::chrono::milliseconds(300));
    EXPECT_EQ(fetch(0, 0, 0).tile.outcome, UpstreamTile::Outcome::unreachable);

    // Reserved and never bound: nothing answers on it.
    const std::uint16_t closedPort = kordo::testsupport::reserveTcpPort();
    makeService(upstream("selfHosted", "http://127.0.0.1:" + std::to_string(closedPort) + "/{z}/{x}/{y}"));
    EXPECT_EQ(fetch(0, 0, 0).tile.outcome, UpstreamTile::Outcome::unreachable);

    // A stopped proxy refuses at once instead of queueing.
    service_->stop();
    // The callback must still be called after stop(); otherwise fetch() would block for good.
    EXPECT_EQ(fetch(1, 1, 1).tile.outcome, UpstreamTile::Outcome::unreachable);
}

TEST_F(MapServiceTest, SettingsLoadOnceResolveKeysAndAreReplacedBySaves)
{
    makeService(json{{"maps",
                      {{"source", "provider"},
                       {"urlTemplate", "https://tiles.example/{z}/{x}/{y}?k={key}"},
                       {"maxPackMb", 100000},
                       {"apiKey", {{"secret", "maps-api-key"}}},
                       {"googleApiKey", {{"secret", "maps-google-api-key"}}},
                       {"onlineHosts", {"HTTPS://A.example/", "https://a.example", 7}}}}});
    // Stored after the service was built and still picked up, because keys are resolved at the
    // first load, not at construction.
    secrets_.values["maps-api-key"] = "provider-key";
    auto live = service_->current();
    EXPECT_EQ(live.apiKey, "provider-key");
    EXPECT_TRUE(live.settings.apiKeyConfigured);
    // A reference the store lacks: configured, yet no key, and no Google map.
    EXPECT_TRUE(live.settings.googleApiKeyConfigured);
    EXPECT_EQ(live.googleApiKey, "");
    EXPECT_FALSE(service_->googleMapsEnabled());
    // The stored 100000 is clamped to the upper limit, not rejected.
    EXPECT_EQ(live.settings.maxPackMb, 8192);
    // The first two entries normalise to the same origin and are kept once; the number 7 is
    // skipped.
    EXPECT_EQ(service_->onlineTileHosts(), std::vector<std::string>{"https://a.example"});
    // Once loaded, the project is not read again, whatever happens to it.
    document_ = json::object();
    service_->current();
    service_->googleMapsEnabled();
    EXPECT_EQ(loads_, 1);

    live.settings.source = MapSourceKind::none;
    live.googleApiKey = "browser-key";
    // install() replaces the live settings in memory alone: document_ is untouched and no load
    // follows.
    service_->install(live);
    EXPECT_EQ(service_->current().settings.source, MapSourceKind::none);
    EXPECT_TRUE(service_->googleMapsEnabled());
    EXPECT_EQ(loads_, 1);

    service_->invalidate();
    // The installed settings also had source none, so the load count below is what proves that the
    // document was read again.
    EXPECT_EQ(service_->current().settings.source, MapSourceKind::none);
    EXPECT_EQ(loads_, 2);

    // A change made elsewhere (a restore) is read on the next request, not before.
    document_ = json{{"maps", {{"source", "selfHosted"}, {"urlTemplate", "https://t.example/{z}/{x}/{y}"}}}};
    service_->reloadOnNextUse();
    EXPECT_EQ(loads_, 2);
    EXPECT_EQ(service_->current().settings.source, MapSourceKind::selfHosted);
    EXPECT_EQ(loads_, 3);

    // What a tile request reads follows the same loads and saves.
    document_ = json{{"maps", {{"source", "offline"}, {"offlinePack", "plant.mbtiles"}, {"minZoom", 3}, {"maxZoom", 9}}}};
    service_->reloadOnNextUse();
    // tileSource() triggers the pending load by itself, without a call to current() first.
    auto tiles = service_->tileSource();
    EXPECT_EQ(loads_, 4);
    EXPECT_EQ(tiles.source, MapSourceKind::offline);
    EXPECT_TRUE(tiles.usable);
    EXPECT_EQ(tiles.minZoom, 3);
    EXPECT_EQ(tiles.maxZoom, 9);
    // The path is only joined from folder and pack name. The folder does not exist, so usable does
    // not say that the file is there.
    EXPECT_EQ(tiles.packPath, "/nonexistent/maps/plant.mbtiles");
    live = service_->current();
    live.settings.offlinePack = "not-a-pack.txt";
    service_->install(live);
    tiles = service_->tileSource();
    // The name lacks the .mbtiles ending an offline source needs. The path is still filled in, so
    // callers must check usable before opening it.
    EXPECT_FALSE(tiles.usable);
    EXPECT_EQ(tiles.packPath, "/nonexistent/maps/not-a-pack.txt");
    EXPECT_EQ(loads_, 4);

    // An unreadable project leaves the defaults.
    MapServiceOptions broken;
    broken.loadDocument = []() -> std::shared_ptr<const json> { throw std::runtime_error("Cannot open config file: x"); };
    MapService defaults(std::move(broken));
    // The exception from loadDocument stays inside the service; callers get default settings
    // instead.
    EXPECT_EQ(defaults.current().settings.source, MapSourceKind::none);
    EXPECT_EQ(defaults.current().settings.maxZoom, 19);
}

// The tile proxy is held to the outbound policy: a refused destination gets no request.
TEST_F(MapServiceTest, UpstreamFetchesAreHeldToTheOutboundPolicy)
{
    LoopbackHttpServer server([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200, kPng); });
    const std::string port = std::to_string(server.port());
    // Loopback is spelled in several ways, among them an octal first part (0177 is 127) and the
    // IPv6 form. With allowListOnly and no entries nothing is admitted. A localhost template
    // passes on an address entry, so host names are judged by the address they resolve to.
    const struct {
        std::string urlTemplate;
        std::shared_ptr<const arvane::outbound::OutboundPolicy> policy;
        UpstreamTile::Outcome outcome;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/{z}/{x}/{y}", nullptr, UpstreamTile::Outcome::blocked},
        {"http://0177.0.0.1:" + port + "/{z}/{x}/{y}", nullptr, UpstreamTile::Outcome::blocked},
        {"http://localhost:" + port + "/{z}/{x}/{y}", nullptr, UpstreamTile::Outcome::blocked},
        {"http://[::1]:" + port + "/{z}/{x}/{y}", nullptr, UpstreamTile::Outcome::blocked},
        {"http://169.254.169.254/{z}/{x}/{y}", policyOf({{"allow", {"127.0.0.0/8"}}}), UpstreamTile::Outcome::blocked},
        {"http://127.0.0.1:" + port + "/{z}/{x}/{y}", policyOf({{"allowListOnly", true}}), UpstreamTile::Outcome::blocked},
        {"http://127.0.0.1:" + port + "/{z}/{x}/{y}", policyOf({{"allow", {"127.0.0.1/32"}}}), UpstreamTile::Outcome::tile},
        {"http://localhost:" + port + "/{z}/{x}/{y}", policyOf({{"allow", {"127.0.0.1"}}}), UpstreamTile::Outcome::tile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urlTemplate);
        makeServiceWith(upstream("selfHosted", c.urlTemplate), c.policy);
        // The server is shared by all cases and its request list only grows, so each case compares
        // against its own starting count.
        const auto before = server.requests().size();
        EXPECT_EQ(fetch(0, 0, 0).tile.outcome, c.outcome);
        EXPECT_EQ(server.requests().size() > before, c.outcome == UpstreamTile::Outcome::tile);
        service_->cache().clear();
    }
}

// beginUpload() claims a name and returns false while it is taken. Claims on different names are
// independent, and endUpload() frees one for reuse.
TEST_F(MapServiceTest, OneUploadPerPackNameAtATime)
{
    makeService(json::object());
    EXPECT_TRUE(service_->beginUpload("a.mbtiles"));
    EXPECT_FALSE(service_->beginUpload("a.mbtiles"));
    EXPECT_TRUE(service_->beginUpload("b.mbtiles"));
    service_->endUpload("a.mbtiles");
    EXPECT_TRUE(service_->beginUpload("a.mbtiles"));
}

} // namespace
