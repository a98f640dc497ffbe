/*
 * Checks the two ways map settings are read and how they are shown. An edit from a client goes
 * through a strict parse that returns an empty string on success or a message on failure, and
 * writes the record only on success. A stored section goes through a lenient read that clamps,
 * skips or defaults what it cannot use. Both take the origin rule as a parameter. The remaining
 * tests cover the masked administration view, whether a source can serve, and the attribution
 * text.
 */
#include "maps/MapSettings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace arvane::maps;
using nlohmann::json;

namespace {

// Stands in for the WebSocket door's origin rule: lower case, optional trailing slash, no path.
std::optional<std::string> bareOrigin(std::string_view text)
{
    std::string s(text);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!s.empty() && s.back() == '/') s.pop_back();
    const auto scheme = s.find("://");
    if (scheme == std::string::npos || (s.rfind("http", 0) != 0)) return std::nullopt;
    // The search starts after the three characters of "://", whose own slashes would otherwise
    // count as a path.
    if (s.find('/', scheme + 3) != std::string::npos) return std::nullopt;
    return s;
}

std::string parse(const json& body, MapSettings& out) { return parseMapSettings(body, out, bareOrigin); }

} // namespace

TEST(MapSettings, EditIsCheckedInOrderAndLeavesTheRecordAloneOnFailure)
{
    // Values lie just past a limit where there is one: 301 characters, zoom 25, 33 hosts. The 33
    // hosts are identical, so entries are counted before duplicates are folded. The largest 64-bit
    // unsigned value would turn into -1 if narrowed to signed; it must still fail as out of range.
    // 3.0 is refused because it is a floating-point number, whole or not.
    struct Case {
        json body;
        std::string message;
    } cases[] = {
        {json::array(), "Body must be an object"},
        {{{"source", 1}}, "source must be a string"},
        {{{"source", "Offline"}}, "source must be none, offline, vector, selfHosted or provider"},
        {{{"attribution", nullptr}}, "attribution must be a string"},
        {{{"attribution", std::string(301, 'a')}}, "attribution is too long"},
        {{{"minZoom", 3.0}}, "minZoom must be an integer"},
        {{{"minZoom", "3"}}, "minZoom must be an integer"},
        {{{"minZoom", 25}}, "minZoom must be between 0 and 24"},
        {{{"minZoom", -1}}, "minZoom must be between 0 and 24"},
        {{{"maxZoom", 18446744073709551615ULL}}, "maxZoom must be between 0 and 24"},
        {{{"minZoom", 10}, {"maxZoom", 5}}, "minZoom cannot exceed maxZoom"},
        {{{"maxPackMb", 0}}, "maxPackMb must be between 1 and 8192"},
        {{{"maxPackMb", 8193}}, "maxPackMb must be between 1 and 8192"},
        {{{"maxPackMb", "5"}}, "maxPackMb must be between 1 and 8192"},
        {{{"onlineHosts", "https://a"}}, "onlineHosts must be an array of origins"},
        {{{"onlineHosts", json::array({1})}}, "onlineHosts must be an array of origins"},
        {{{"onlineHosts", json(std::vector<std::string>(33, "https://a.example"))}}, "onlineHosts holds at most 32 origins"},
        {{{"onlineHosts", {"https://a.example/path"}}},
         "onlineHosts entry is not a bare http(s)://host[:port] origin: https://a.example/path"},
        {{{"source", "offline"}, {"offlinePack", "x.pmtiles"}}, "offlinePack must be the file name of an uploaded .mbtiles pack"},
        {{{"source", "vector"}, {"offlinePack", "x.mbtiles"}}, "offlinePack must be the file name of an uploaded .pmtiles map"},
        {{{"source", "provider"}, {"urlTemplate", "http://p.example/{z}/{x}/{y}?k={key}"}},
         "a provider urlTemplate must be https (the key would travel in clear text)"},
    };
    for (const auto& c : cases) {
        MapSettings out;
        // A marker that any early write to the record would replace, since an accepted edit resets
        // fields missing from the body.
        out.attribution = "kept";
        EXPECT_EQ(parse(c.body, out), c.message) << c.body.dump();
        EXPECT_EQ(out.attribution, "kept") << c.body.dump();
    }
}

TEST(MapSettings, AcceptedEditReplacesTheWholeRecord)
{
    MapSettings out;
    // Filled with non-default values first, so the checks below show that an empty body resets
    // them instead of leaving them.
    out.source = MapSourceKind::provider;
    out.apiKeyConfigured = true;
    out.onlineHosts = {"https://old"};
    ASSERT_EQ(parse(json::object(), out), "");
    EXPECT_EQ(out.source, MapSourceKind::none);
    EXPECT_EQ(out.minZoom, 0);
    EXPECT_EQ(out.maxZoom, 19);
    EXPECT_EQ(out.maxPackMb, 512);
    EXPECT_TRUE(out.onlineHosts.empty());
    // The key flag is not carried over from the old record; the parse clears it along with the
    // rest.
    EXPECT_FALSE(out.apiKeyConfigured);

    // Accepted at the edges: the pack ending matches in any letter case, 300 characters is the
    // longest attribution, and the two hosts fold into one.
    ASSERT_EQ(parse({{"source", "offline"},
                     {"offlinePack", "SITE.MBTILES"},
                     {"attribution", std::string(300, 'a')},
                     {"onlineHosts", {"HTTPS://Tiles.Example/", "https://tiles.example"}}},
                    out),
              "");
    EXPECT_EQ(out.source, MapSourceKind::offline);
    EXPECT_EQ(out.onlineHosts, std::vector<std::string>{"https://tiles.example"});

    // Numbers as a client sends them: parsed from text, positive ones are unsigned.
    ASSERT_EQ(parse(json::parse(R"({"minZoom": 2, "maxZoom": 24, "maxPackMb": 512})"), out), "");
    EXPECT_EQ(out.maxPackMb, 512);
    EXPECT_EQ(out.maxZoom, 24);
    EXPECT_EQ(parse(json::parse(R"({"maxPackMb": 8193})"), out), "maxPackMb must be between 1 and 8192");
}

TEST(MapSettings, StoredSectionIsReadLeniently)
{
    // Each entry is wrong in its own way: an unknown source, numbers out of range, a string for a
    // number, a number for a file name, and a host list mixing good, mistyped, malformed and
    // duplicate entries.
    const json stored = {{"source", "weird"}, {"maxPackMb", 100000}, {"minZoom", 99}, {"maxZoom", "7"},
                         {"offlinePack", 5}, {"onlineHosts", {"https://a.example", 3, "bad/path/x", "HTTPS://A.EXAMPLE"}}};
    const auto s = readMapSettings(stored, true, false, bareOrigin);
    EXPECT_EQ(s.source, MapSourceKind::none);
    EXPECT_EQ(s.maxPackMb, 8192);
    // A number out of range is clamped (99 to 24), while a value of the wrong type, such as
    // maxZoom "7", falls back to the default of 19.
    EXPECT_EQ(s.minZoom, 24);
    EXPECT_EQ(s.maxZoom, 19);
    EXPECT_EQ(s.offlinePack, "");
    EXPECT_TRUE(s.apiKeyConfigured);
    EXPECT_EQ(s.onlineHosts, std::vector<std::string>{"https://a.example"});
    // A section that is not an object gives plain defaults, and the key flag passed in is ignored.
    EXPECT_EQ(readMapSettings(json("x"), true, true, bareOrigin).apiKeyConfigured, false);
    EXPECT_EQ(readMapSettings({{"minZoom", 20}, {"maxZoom", 3}}, false, false, bareOrigin).minZoom, 20)
        << "no cross-check on what is stored";
}

TEST(MapSettings, AdministrationViewMasksKeys)
{
    MapSettings s;
    s.apiKeyConfigured = true;
    const auto view = serializeMapSettings(s);
    // Three bullet characters in UTF-8. The settings record carries only a flag, so the mask shows
    // that a key exists without hinting at its length.
    EXPECT_EQ(view["apiKey"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(view["googleApiKey"], "");
    EXPECT_TRUE(view["onlineHosts"].is_array());
    EXPECT_EQ(view["source"], "none");
    EXPECT_EQ(view["maxZoom"], 19);
}

TEST(MapSettings, UsabilityAndAttribution)
{
    MapSettings s;
    // The default source is none, which never serves.
    EXPECT_FALSE(isMapSourceUsable(s));
    s.source = MapSourceKind::provider;
    s.urlTemplate = "https://p.example/{z}/{x}/{y}?k={key}";
    EXPECT_FALSE(isMapSourceUsable(s)) << "a provider without a stored key cannot serve";
    s.apiKeyConfigured = true;
    EXPECT_TRUE(isMapSourceUsable(s));
    s.source = MapSourceKind::vector;
    s.offlinePack = "city.pmtiles";
    // The pack name alone decides; no such file is created here.
    EXPECT_TRUE(isMapSourceUsable(s));

    // The OpenStreetMap credit is looked for without regard to letter case, so a text that already
    // has it is not given a second one.
    EXPECT_EQ(displayAttribution("Data (c) OPENSTREETMAP", MapSourceKind::vector), "Data (c) OPENSTREETMAP");
    EXPECT_EQ(displayAttribution("Plant", MapSourceKind::vector), "\xC2\xA9 OpenStreetMap contributors | Plant");
    EXPECT_EQ(displayAttribution("", MapSourceKind::vector), "\xC2\xA9 OpenStreetMap contributors");
    // Only vector maps get the credit added; other sources show the configured text as it is.
    EXPECT_EQ(displayAttribution("Plant", MapSourceKind::offline), "Plant");
    // A value outside the enumeration maps to a valid name instead of failing.
    EXPECT_EQ(mapSourceName(static_cast<MapSourceKind>(42)), "none");
}
