#include "web/detail/CommonRequestHead.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace arvane::web::detail {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kLimit = 64 * 1024;

// What a parsed head tells the server, whichever parser read it.
struct Reading {
    std::string method;
    std::string target;
    int version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    bool keepAlive = false;
    std::size_t size = 0;

    bool operator==(const Reading&) const = default;
};

std::optional<Reading> quickReading(std::string_view bytes, std::size_t limit = kLimit) {
    CommonRequestHead head;
    if (!readCommonRequestHead(bytes, limit, head)) return std::nullopt;
    Reading r{std::string(head.method), std::string(head.target), head.version, {}, head.version == 11, head.size};
    for (std::size_t i = 0; i < head.fieldCount; ++i)
        r.fields.emplace_back(std::string(head.fields[i].first), std::string(head.fields[i].second));
    return r;
}

// The general parser, as the server drives it for a head: set up the same
// way, given every byte there is at once.
std::optional<Reading> generalReading(std::string_view bytes) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kLimit);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    const auto used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    const auto& h = parser.get();
    // A head the server would read a body after, or upgrade, is not one the
    // quick reading may take.
    if (!parser.is_done() || boost::beast::websocket::is_upgrade(h)) return std::nullopt;
    Reading r{std::string(h.method_string()),
              std::string(h.target()),
              static_cast<int>(h.version()),
              {},
              h.keep_alive(),
              used};
    for (const auto& f : h) r.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return r;
}

const std::string kBearer(705, 'x');

TEST(CommonRequestHead, ReadsTheCommonFormAsTheGeneralParserDoes) {
    struct Case {
        const char* name;
        std::string bytes;
        Reading expected;
    };
    const std::vector<Case> cases = {
        {"token read",
         "GET /api/tags/%5BDEFAULT%5DBench HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAuthorization: Bearer " + kBearer +
             "\r\n\r\n",
         {"GET",
          "/api/tags/%5BDEFAULT%5DBench",
          11,
          {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer " + kBearer}},
          true,
          0}},
        {"no fields", "GET / HTTP/1.1\r\n\r\n", {"GET", "/", 11, {}, true, 0}},
        {"1.0 does not keep the connection",
         "HEAD /health HTTP/1.0\r\nHost: a\r\n\r\n",
         {"HEAD", "/health", 10, {{"Host", "a"}}, false, 0}},
        {"white space around values is not theirs, inside it is",
         "GET /x?a=1 HTTP/1.1\r\nX-A:v\r\nX-B: \t two  words \t\r\nX-Empty:\r\nX-Blank:   \r\n\r\n",
         {"GET", "/x?a=1", 11, {{"X-A", "v"}, {"X-B", "two  words"}, {"X-Empty", ""}, {"X-Blank", ""}}, true, 0}},
        {"repeated names stay, in order",
         "DELETE /a HTTP/1.1\r\nCookie: a=1\r\ncookie: b=2\r\n\r\n",
         {"DELETE", "/a", 11, {{"Cookie", "a=1"}, {"cookie", "b=2"}}, true, 0}},
        {"token characters in names",
         "OPTIONS * HTTP/1.1\r\nX-!#$%&'*+.^_`|~9: ok\r\n\r\n",
         {"OPTIONS", "*", 11, {{"X-!#$%&'*+.^_`|~9", "ok"}}, true, 0}},
    };
    for (auto c : cases) {
        c.expected.size = c.bytes.size();
        const auto quick = quickReading(c.bytes);
        ASSERT_TRUE(quick.has_value()) << c.name;
        EXPECT_EQ(*quick, c.expected) << c.name;
        EXPECT_EQ(quick, generalReading(c.bytes)) << c.name;
        // Bytes after the head (the next request of a pipelining client) are not part of it.
        const auto followed = quickReading(c.bytes + "GET /next HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(followed.has_value()) << c.name;
        EXPECT_EQ(followed->size, c.bytes.size()) << c.name;
    }
}

TEST(CommonRequestHead, LeavesEverythingElseToTheGeneralParser) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a body by length", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"},
        {"a zero length", "GET /a HTTP/1.1\r\ncontent-length: 0\r\n\r\n"},
        {"a chunked body", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"a connection field", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"a proxy connection field", "GET /a HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n"},
        {"an upgrade", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"},
        {"a folded line", "GET /a HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n"},
        {"a bare line feed in a field", "GET /a HTTP/1.1\r\nX-A: one\nX-B: two\r\n\r\n"},
        {"a bare line feed after the request line", "GET /a HTTP/1.1\nHost: a\r\n\r\n"},
        {"a bare carriage return", "GET /a HTTP/1.1\r\nX-A: o\rne\r\n\r\n"},
        {"a byte above ASCII in a value", "GET /a HTTP/1.1\r\nX-A: caf\xc3\xa9\r\n\r\n"},
        {"a byte above ASCII in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n"},
        {"a control byte in a value", std::string("GET /a HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n\r\n"},
        {"DEL in a value", "GET /a HTTP/1.1\r\nX-A: a\x7f\r\n\r\n"},
        {"space before the colon", "GET /a HTTP/1.1\r\nX-A : v\r\n\r\n"},
        {"a name that is not a token", "GET /a HTTP/1.1\r\nX(A): v\r\n\r\n"},
        {"no colon", "GET /a HTTP/1.1\r\nX-A v\r\n\r\n"},
        {"a lower-case method", "get /a HTTP/1.1\r\n\r\n"},
        {"two spaces after the method", "GET  /a HTTP/1.1\r\n\r\n"},
        {"no target", "GET HTTP/1.1\r\n\r\n"},
        {"another version", "GET /a HTTP/2.0\r\n\r\n"},
        {"a version in lower case", "GET /a http/1.1\r\n\r\n"},
        {"a longer version", "GET /a HTTP/1.11\r\n\r\n"},
        {"a leading empty line", "\r\nGET /a HTTP/1.1\r\n\r\n"},
        {"a head not all here yet", "GET /a HTTP/1.1\r\nAuthorization: Bearer abc"},
        {"a head without its blank line", "GET /a HTTP/1.1\r\nHost: a\r\n"},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(quickReading(bytes).has_value()) << name;

    // Long values are judged a word at a time: one odd byte anywhere in one
    // is found, and a tab still passes.
    for (const char odd : {'\x01', '\x7f', '\x80', '\xff', '\n', '\r', '\t'}) {
        for (std::size_t at = 0; at < 24; ++at) {
            std::string value = kBearer.substr(0, 300);
            value[at + 100] = odd;
            const std::string bytes = "GET /a HTTP/1.1\r\nAuthorization: Bearer " + value + "\r\n\r\n";
            EXPECT_EQ(quickReading(bytes).has_value(), odd == '\t') << int(odd) << " at " << at;
            if (odd == '\t') EXPECT_EQ(quickReading(bytes), generalReading(bytes));
        }
    }

    // Longer than the limit, or with more fields than it keeps.
    const std::string head = "GET /a HTTP/1.1\r\nAuthorization: Bearer " + kBearer + "\r\n\r\n";
    EXPECT_TRUE(quickReading(head, head.size()).has_value());
    EXPECT_FALSE(quickReading(head, head.size() - 1).has_value());
    EXPECT_FALSE(quickReading(head, head.size() - 3).has_value());
    // Cut anywhere, by the limit or by bytes still to come, a head is not read.
    for (const std::string& whole : {std::string("GET /a HTTP/1.1\r\n\r\n"), std::string("GET /a HTTP/1.1\r\nX-A: v\r\n\r\n")}) {
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            EXPECT_FALSE(quickReading(whole, cut).has_value()) << whole.size() << " cut at " << cut;
            EXPECT_FALSE(quickReading(whole.substr(0, cut)).has_value()) << whole.size() << " cut at " << cut;
        }
        EXPECT_EQ(quickReading(whole, whole.size()), generalReading(whole));
    }
    // At the server's own limit, the general parser takes a head of that size as well.
    std::string full = "GET /a HTTP/1.1\r\nX-Fill: ";
    full += std::string(kLimit - full.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(full.size(), kLimit);
    EXPECT_TRUE(quickReading(full).has_value());
    EXPECT_EQ(quickReading(full), generalReading(full));
    std::string many = "GET /a HTTP/1.1\r\n";
    for (std::size_t i = 0; i <= CommonRequestHead::kMaxFields; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_FALSE(quickReading(many + "\r\n").has_value());
    EXPECT_TRUE(generalReading(many + "\r\n").has_value());
}

// Whatever the quick reading takes, the general parser takes too and reads
// the same: heads near the common form, each changed in a few random bytes
// (line ends, white space, colons, controls, bytes above ASCII).
TEST(CommonRequestHead, AnyHeadItTakesReadsTheSameInTheGeneralParser) {
    const std::vector<std::string> seeds = {
        "GET /api/tags/%5BDEFAULT%5DBench HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc.def\r\n\r\n",
        "HEAD / HTTP/1.0\r\nX-A:  v \r\nAccept: */*\r\n\r\n",
        "GET /a HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
        "PUT /b HTTP/1.1\r\nHost: h\r\n\r\n",
    };
    const std::string alphabet("\r\n \t:aZ0/-.\x00\x7f\x80\xff", 16);
    std::mt19937 random(20261229);
    std::size_t taken = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = seeds[random() % seeds.size()];
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = random() % bytes.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0: bytes[at] = c; break;
                case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                default: bytes.erase(at, 1); break;
            }
        }
        const auto quick = quickReading(bytes);
        if (!quick) continue;
        ++taken;
        EXPECT_EQ(quick, generalReading(bytes)) << testing::PrintToString(bytes);
    }
    // The changes leave many heads in the common form; the comparison above is only as good as they are.
    EXPECT_GT(taken, 1000u);
}

}  // namespace
}  // namespace arvane::web::detail
