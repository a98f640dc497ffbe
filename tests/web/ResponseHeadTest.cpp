/*
 * Pins the exact bytes writeResponseHead produces for an HttpResponse and its ResponseHeadOptions,
 * from the status line to the closing blank line. Heads are compared as whole strings, so the
 * order of the lines counts as much as their content. Because the Date line follows the clock,
 * withoutDate cuts it out before most comparisons and a separate check looks for it. The block
 * cases apply the same operations to two responses, one taking a HeaderBlock and the other its
 * fields singly, and require equal heads and equal lookups.
 */
#include "web/detail/ResponseHead.h"

#include "web/HttpResponse.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arvane::web::detail {
namespace {

/// The head with its Date line taken out, so cases can be compared whole.
std::string withoutDate(const std::string& head) {
    // Cuts from "Date: " through that line's own CRLF, which is what the + 2 covers. It takes the
    // first match in the head, so a test value containing "Date: " would be cut in place of the
    // real line.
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
    // The options read as version, persistence, body length. Only a departure from the version's
    // default writes a Connection line: {11, false, 0} gives "close" and {10, true, 2} gives
    // "keep-alive", while {11, true, 5} and {10, false, 2} give none.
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
    // One string serves all cases and starts out filled, so the writer has to replace its content.
    // If it appended, the first case would begin with this text and each later one with the head
    // before it.
    std::string head = "left over from the last reply";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response(c.status);
        // Bad fields go in the same way as good ones. The test doesn't tell whether the response
        // or the writer drops them; only the finished head counts.
        for (const auto& [name, value] : c.headers) response.addHeader(name, value);
        writeResponseHead(head, response, c.options);
        EXPECT_EQ(withoutDate(head), c.expected);
        // withoutDate would hide a missing Date, so its presence is checked here. The CRLF on both
        // sides demands a whole line holding just this value.
        EXPECT_NE(head.find("\r\nDate: " + std::string(currentHttpDate()) + "\r\n"), std::string::npos) << head;
    }
}

// The head is compared here with its Date left in, so a second Date line added beside the
// handler's would fail the test.
TEST(ResponseHead, KeepsTheHandlersDateAndWritesEachCookie) {
    HttpResponse response(200);
    response.setHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    // The attributes come out in a fixed order, Path, SameSite, Secure, HttpOnly, which is not the
    // order they are assigned in here.
    Cookie strict;
    strict.name = "a";
    strict.value = "1";
    strict.path = "/";
    strict.secure = true;
    strict.httpOnly = true;
    strict.sameSite = Cookie::SameSite::Strict;
    response.addCookie(strict);
    // Cookie b has no attributes and comes out as bare name=value. Cookie c is dropped entirely:
    // written as it stands, its line break would turn "Injected: 1" into a header line of its own.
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

// A shared block is written as the same bytes, in the same place, as its
// fields set one after the other would be, whatever the reply does to its
// headers before and after.
TEST(ResponseHead, ASharedBlockIsSentAsItsFieldsSetOneByOne) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // One change to a response's headers. Set and Add use name and value, Remove only the name,
    // Block only the block.
    struct Op {
        enum Kind { Set, Add, Remove, Block } kind;
        std::string name;
        std::string value;
        Fields block;
    };
    const Fields security{{"X-Content-Type-Options", "nosniff"},
                          {"X-Frame-Options", "DENY"},
                          {"Referrer-Policy", "no-referrer"},
                          {"Content-Security-Policy", "default-src 'none'"}};
    // These run before the block. The lower-case x-frame-options meets X-Frame-Options in the
    // block, so every case already includes a block field replacing an earlier one under another
    // spelling.
    const Op handler[] = {{Op::Set, "Content-Type", "application/json", {}},
                          {Op::Set, "x-frame-options", "SAMEORIGIN", {}},
                          {Op::Set, "Cache-Control", "no-store", {}}};
    struct Case {
        const char* name;
        std::vector<Op> after;
    };
    // No expected bytes are listed: whatever setHeader makes of X-B, X-C, x-b in turn is what the
    // block has to match. The second block overlaps both a single field (X-A) and the first block
    // (Referrer-Policy).
    const std::vector<Case> cases = {
        {"alone", {}},
        {"a header before it replaced", {{Op::Set, "Cache-Control", "no-cache", {}}}},
        {"headers before it removed", {{Op::Remove, "content-type", "", {}}, {Op::Remove, "Cache-Control", "", {}}}},
        {"coding headers after it",
         {{Op::Set, "Content-Encoding", "gzip", {}}, {Op::Add, "Vary", "Accept-Encoding", {}}}},
        {"one of its names set again", {{Op::Set, "X-Frame-Options", "SAMEORIGIN", {}}}},
        {"one of its names removed", {{Op::Remove, "Content-Security-Policy", "", {}}}},
        {"one of its names added again", {{Op::Add, "Referrer-Policy", "origin", {}}}},
        {"a second block", {{Op::Set, "X-A", "1", {}}, {Op::Block, "", "", {{"X-A", "2"}, {"Referrer-Policy", "x"}}}}},
        {"a name twice in one block", {{Op::Block, "", "", {{"X-B", "1"}, {"X-C", "2"}, {"x-b", "3"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse oneByOne(200);
        HttpResponse shared(200);
        // Makes the same change to both responses. They part ways only at Block, where one gets a
        // setHeader per field and the other the whole block at once.
        const auto apply = [&](const Op& op) {
            switch (op.kind) {
                case Op::Set:
                    oneByOne.setHeader(op.name, op.value);
                    shared.setHeader(op.name, op.value);
                    break;
                case Op::Add:
                    oneByOne.addHeader(op.name, op.value);
                    shared.addHeader(op.name, op.value);
                    break;
                case Op::Remove:
                    oneByOne.removeHeader(op.name);
                    shared.removeHeader(op.name);
                    break;
                case Op::Block:
                    for (const auto& [name, value] : op.block) oneByOne.setHeader(name, value);
                    shared.setHeaderBlock(std::make_shared<const HeaderBlock>(op.block));
                    break;
            }
        };
        // The block goes in between the two groups, so there are fields before it whose removal or
        // replacement must not disturb its place.
        for (const auto& op : handler) apply(op);
        apply({Op::Block, "", "", security});
        for (const auto& op : c.after) apply(op);

        std::string expected, head;
        writeResponseHead(expected, oneByOne, {11, true, 0});
        writeResponseHead(head, shared, {11, true, 0});
        // Both sides lose their Date, since the clock may tick between the two writes.
        EXPECT_EQ(withoutDate(head), withoutDate(expected));
        // Pairs compare byte by byte, so the visit must give the same order and the same spelling
        // of names, not just the same set of fields.
        Fields visited;
        shared.forEachHeader([&](const std::string& n, const std::string& v) { visited.emplace_back(n, v); });
        EXPECT_EQ(visited, oneByOne.headers());
        // X-Missing is never set, and X-A, X-B and Vary only in some cases, so the answers for an
        // absent header are compared as well.
        for (const char* name : {"X-Frame-Options", "content-security-policy", "Referrer-Policy", "X-A", "X-B", "Vary",
                                 "Cache-Control", "X-Missing"}) {
            EXPECT_EQ(shared.getHeader(name), oneByOne.getHeader(name)) << name;
            EXPECT_EQ(shared.hasHeader(name), oneByOne.hasHeader(name)) << name;
        }
    }
}

TEST(ResponseHead, ABlockTakesNoFieldTheHeadDecidesOrThatWouldBreakIt) {
    const HeaderBlock block({{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
                             {"connection", "close"},
                             {"Content-Length", "99"},
                             {"Transfer-Encoding", "chunked"},
                             {"X-Evil", "a\r\nSet-Cookie: stolen=1"},
                             {"X-Bad Name", "v"},
                             {"X-Good", "fine"}});
    // The fields are already gone from the block's own text, before any response is involved. What
    // remains is a finished line with its CRLF.
    EXPECT_EQ(block.text(), "X-Good: fine\r\n");
    HttpResponse response(200);
    response.setHeaderBlock(std::make_shared<const HeaderBlock>(block));
    std::string head;
    writeResponseHead(head, response, {11, true, 2});
    EXPECT_EQ(withoutDate(head), "HTTP/1.1 200 OK\r\nX-Good: fine\r\nContent-Length: 2\r\n\r\n");
    // The date written is the current one, so the block's 1994 value had no effect.
    EXPECT_NE(head.find("\r\nDate: " + std::string(currentHttpDate()) + "\r\n"), std::string::npos) << head;
}

TEST(ResponseHead, TheDateIsAnImfFixdate) {
    const std::string date(currentHttpDate());
    // Asserted because the checks below index into the string. In "Sun, 06 Nov 1994 08:49:37 GMT"
    // the comma is at index 3 and " GMT" fills 25 to 28, 29 characters in all.
    ASSERT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(25), " GMT");
    EXPECT_EQ(date[3], ',');
}

}  // namespace
}  // namespace arvane::web::detail
