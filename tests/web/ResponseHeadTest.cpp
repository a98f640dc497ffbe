#include "web/detail/ResponseHead.h"

#include "web/HttpResponse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace arvane::web::detail {
namespace {

/// The head with its Date line taken out, so cases can be compared whole.
std::string withoutDate(const std::string& head) {
    const auto at = head.find("Date: ");
    if (at == std::string::npos) return head;
    return head.substr(0, at) + head.substr(head.find("\r\n", at) + 2);
}

TEST(ResponseHead, WritesStatusHeadersPersistenceAndLength) {
    struct Case {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        ResponseHeadOptions options;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ordinary reply", 200, {{"Content-Type", "text/plain"}}, {11, true, 5},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
        {"closing 1.1", 404, {}, {11, false, 0},
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"persistent 1.0", 200, {}, {10, true, 2},
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n"},
        {"closing 1.0", 200, {}, {10, false, 2}, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n"},
        {"the handler's length, coding and persistence give way", 200,
         {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}, {"X-A", "1"}},
         {11, true, 3}, "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 3\r\n\r\n"},
        {"no length for a reply without one", 304, {{"ETag", "\"x\""}}, {11, true, std::nullopt},
         "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"},
        {"a header that would split the reply is left out", 200,
         {{"X-Evil", "a\r\nSet-Cookie: stolen=1"}, {"X-Bad Name", "v"}, {"", "v"}, {"X-Nul", std::string("a\0b", 3)},
          {"X-Good", "fine"}},
         {11, true, 0}, "HTTP/1.1 200 OK\r\nX-Good: fine\r\nContent-Length: 0\r\n\r\n"},
        {"a code without a standard reason", 299, {}, {11, true, 0},
         "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n"},
    };
    std::string head = "left over from the last reply";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response(c.status);
        for (const auto& [name, value] : c.headers) response.addHeader(name, value);
        writeResponseHead(head, response, c.options);
        EXPECT_EQ(withoutDate(head), c.expected);
        EXPECT_NE(head.find("\r\nDate: " + std::string(currentHttpDate()) + "\r\n"), std::string::npos) << head;
    }
}

TEST(ResponseHead, KeepsTheHandlersDateAndWritesEachCookie) {
    HttpResponse response(200);
    response.setHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    Cookie strict;
    strict.name = "a";
    strict.value = "1";
    strict.path = "/";
    strict.secure = true;
    strict.httpOnly = true;
    strict.sameSite = Cookie::SameSite::Strict;
    response.addCookie(strict);
    for (const auto& [name, value] : {std::pair{"b", "2"}, std::pair{"c", "x\r\nInjected: 1"}}) {
        Cookie plain;
        plain.name = name;
        plain.value = value;
        response.addCookie(plain);
    }
    std::string head;
    writeResponseHead(head, response, {11, true, 0});
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Set-Cookie: a=1; Path=/; SameSite=Strict; Secure; HttpOnly\r\nSet-Cookie: b=2\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(ResponseHead, TheDateIsAnImfFixdate) {
    const std::string date(currentHttpDate());
    ASSERT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(25), " GMT");
    EXPECT_EQ(date[3], ',');
}

}  // namespace
}  // namespace arvane::web::detail
