/*
 * Checks the rules a tile request passes through before and after it goes out: the URL template is
 * validated, expanded with the tile's numbers and the key, and split into origin and path, while
 * the image type is read from the leading bytes of the answer. Whether a host is loopback matters
 * to validation, since a provider template may use plain http only there. The functions are called
 * directly with tables of inputs and keep no state between the cases here.
 */
#include "maps/TileChecks.h"

#include <gtest/gtest.h>

#include <string>

using namespace arvane::maps;

// An empty message means the template is accepted. The scheme may be in any case but placeholders
// may not, and {-y} counts as {y}. Provider templates must also contain {key} and use https unless
// the host is loopback.
TEST(TileUrlTemplate, Validation)
{
    const std::string base = "https://tiles.example.com/{z}/{x}/{y}.png";
    // Pads the template to exactly the longest accepted length: 41 characters of base, 5 of
    // "?pad=" and 2002 of filler make 2048. One more character is refused.
    const std::string at2048 = base + "?pad=" + std::string(2048 - base.size() - 5, 'a');
    struct Case {
        std::string t;
        MapSourceKind source;
        std::string message;
    } cases[] = {
        {"", MapSourceKind::selfHosted, "urlTemplate is required"},
        {at2048, MapSourceKind::selfHosted, ""},
        {at2048 + "a", MapSourceKind::selfHosted, "urlTemplate is too long"},
        {"ftp://h/{z}/{x}/{y}", MapSourceKind::selfHosted, "urlTemplate must start with http:// or https://"},
        {"HTTPS://h/{z}/{x}/{y}", MapSourceKind::selfHosted, ""},
        {"http://h/{z}/{x}/{-y}.png", MapSourceKind::selfHosted, ""},
        {"http://h/{Z}/{x}/{y}.png", MapSourceKind::selfHosted, "urlTemplate must contain {z}, {x} and {y}"},
        {"http://h/{z}/{x}.png", MapSourceKind::selfHosted, "urlTemplate must contain {z}, {x} and {y}"},
        {"http:///{z}/{x}/{y}", MapSourceKind::selfHosted, "urlTemplate has no host"},
        {"http://{z}.h/{x}/{y}", MapSourceKind::selfHosted, "the host part of urlTemplate cannot contain placeholders"},
        {"http://anyhost.lan/{z}/{x}/{y}", MapSourceKind::selfHosted, ""},
        {"https://p.example/{z}/{x}/{y}", MapSourceKind::provider,
         "a provider urlTemplate must contain {key} (the stored API key goes there)"},
        {"https://p.example/{z}/{x}/{y}?k={key}", MapSourceKind::provider, ""},
        {"http://localhost:8080/{z}/{x}/{y}?k={key}", MapSourceKind::provider, ""},
        {"http://127.0.0.1/{z}/{x}/{y}?k={key}", MapSourceKind::provider, ""},
        {"http://[::1]:9000/{z}/{x}/{y}?k={key}", MapSourceKind::provider, ""},
        {"http://localhost.evil.com/{z}/{x}/{y}?k={key}", MapSourceKind::provider,
         "a provider urlTemplate must be https (the key would travel in clear text)"},
        {"http://p.example/{z}/{x}/{y}?k={key}", MapSourceKind::provider,
         "a provider urlTemplate must be https (the key would travel in clear text)"},
    };
    // Only the first 60 characters are printed, which keeps the 2048-character cases readable on
    // failure.
    for (const auto& c : cases) EXPECT_EQ(validateUrlTemplate(c.t, c.source), c.message) << c.t.substr(0, 60);
}

TEST(TileUrlTemplate, ExpansionAndSplit)
{
    // {-y} counts rows from the other end: at zoom 3 there are 8 rows, so y = 1 becomes 8 - 1 - 1
    // = 6.
    EXPECT_EQ(expandUrlTemplate("http://h/{z}/{x}/{-y}.png", 3, 2, 1, ""), "http://h/3/2/6.png");
    // The key is percent-encoded, so characters such as + and / cannot change the URL's structure;
    // ~ needs no encoding and stays.
    EXPECT_EQ(expandUrlTemplate("https://h/{z}/{x}/{y}?k={key}", 0, 0, 0, "a b+c/d~"), "https://h/0/0/0?k=a%20b%2Bc%2Fd~");
    // Braces that do not form a known placeholder are copied as they are, including an unclosed
    // one at the end.
    EXPECT_EQ(expandUrlTemplate("http://h/{/{zoom}/{x}{", 1, 1, 0, ""), "http://h/{/{zoom}/1{");
    // An inserted key that looks like a placeholder is not expanded again.
    EXPECT_EQ(expandUrlTemplate("http://h/{key}", 1, 1, 0, "{z}"), "http://h/%7Bz%7D");

    // With no path before the query the origin ends at the question mark, and the path gets the
    // slash a request line needs. The origin keeps its spelling.
    const auto q = splitTileUrl("HTTPS://Tiles.Example:8443?x={z}");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->origin, "HTTPS://Tiles.Example:8443");
    EXPECT_EQ(q->path, "/?x={z}");
    EXPECT_TRUE(q->https);
    const auto bare = splitTileUrl("http://h");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "/");
    EXPECT_FALSE(bare->https);
    EXPECT_FALSE(splitTileUrl("file:///etc/passwd"));

}

// The host is read the way libcurl will connect to it, so a spelling that
// looks local but leaves the machine (0127.0.0.1 is 87.0.0.1) is not local,
// and a provider key would not go to it over clear http.
TEST(TileUrlTemplate, LoopbackIsWhereLibcurlWillConnect)
{
    // The whole 127.x.x.x range counts, as does 2130706433, which is 127 * 16777216 + 1. Text
    // before @ is user information, and text after # is a fragment, so neither can make a foreign
    // host look local. Text that is no URL is not loopback.
    const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://user@LOCALHOST:80/x", true},
        {"127.9.9.9", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.1/x", true},              // libcurl reads it as 127.0.0.1
        {"http://2130706433/", true},          // and this
        {"http://0x7f.0.0.1/", true},          // and this
        {"http://[::1]:9000", true},
        {"http://[0:0:0:0:0:0:0:1]", true},
        {"http://[::ffff:127.0.0.1]", true},
        {"http://0127.0.0.1/x", false},        // 87.0.0.1
        {"http://0177.0.0.1.evil.com/", false},
        {"http://127.0.0.1.nip.io/", false},
        {"http://[2002:7f00:1::]/", false},    // 6to4 leaves the machine
        {"http://localhost@evil.com/", false},
        {"http://localhost.evil.com/", false},
        {"http://evil.com#@127.0.0.1/", false},
        {"http://10.0.0.1/", false},
        {"not a url at all ::", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLoopbackUrl(c.url), c.loopback) << c.url;
    // Validation reads the host the same way, so 0127.0.0.1 is refused over http while the short
    // form 127.1 is accepted.
    EXPECT_EQ(validateUrlTemplate("http://0127.0.0.1/{z}/{x}/{y}?k={key}", MapSourceKind::provider),
              "a provider urlTemplate must be https (the key would travel in clear text)");
    EXPECT_EQ(validateUrlTemplate("http://127.1:8080/{z}/{x}/{y}?k={key}", MapSourceKind::provider), "");
}

TEST(TileChecks, CoordinatesNumbersAndImages)
{
    // At zoom z both numbers run from 0 to 2^z - 1: zoom 0 has one tile, and zoom 3 ends at 7, so
    // 8 is out. Zoom 24 is the highest accepted.
    EXPECT_TRUE(isValidTileCoordinate(0, 0, 0));
    EXPECT_FALSE(isValidTileCoordinate(0, 1, 0));
    EXPECT_FALSE(isValidTileCoordinate(25, 0, 0));
    EXPECT_FALSE(isValidTileCoordinate(3, -1, 0));
    EXPECT_FALSE(isValidTileCoordinate(3, 8, 0));
    EXPECT_TRUE(isValidTileCoordinate(24, (1 << 24) - 1, (1 << 24) - 1));

    // The whole text has to be a number: blanks, a plus sign or trailing letters give no value.
    // 2147483648 is one above the int32 maximum and is refused rather than clamped, while the
    // minimum still fits.
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    } numbers[] = {
        {"007", 7}, {"-0", 0}, {"2147483648", std::nullopt}, {"-2147483648", INT32_MIN}, {" 1", std::nullopt},
        {"1a", std::nullopt}, {"+1", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : numbers) EXPECT_EQ(parseTileNumber(c.text), c.value) << c.text;

    using B = std::vector<std::uint8_t>;
    // The type comes from the leading bytes alone. Two of the three JPEG bytes are not enough,
    // WebP is matched on both sides of its four size bytes, and GIF and SVG give an empty type.
    EXPECT_EQ(tileContentType(B{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), "image/png");
    EXPECT_EQ(tileContentType(B{0xFF, 0xD8, 0xFF}), "image/jpeg");
    EXPECT_EQ(tileContentType(B{0xFF, 0xD8}), "");
    EXPECT_EQ(tileContentType(B{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}), "image/webp");
    EXPECT_EQ(tileContentType(B{'G', 'I', 'F', '8', '9', 'a', 0, 0}), "");
    EXPECT_EQ(tileContentType(B{'<', 's', 'v', 'g', '>'}), "");
}
