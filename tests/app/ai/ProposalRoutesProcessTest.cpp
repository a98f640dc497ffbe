// The proposal routes' own answers through the real kordo process: the
// query, path id and body checks that come before any proposal is looked
// at, the order in which they are reported, and the headers of every reply.
// None of the ids exist, so a request that passes every check reaches the
// proposal service and hears that there is no such proposal.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"

namespace {

using nlohmann::json;

// Adds no state of its own. The base class receives the name, and the test works through the
// inherited startGatewayWith, port_ and adminHeaders: one gateway is started, then every row of a
// table is sent to it in turn and judged by the same assertions.
class ProposalRoutesProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ProposalRoutesProcessTest() : RunningGatewayTest("kordo-proposal-routes") {}
};

TEST_F(ProposalRoutesProcessTest, QueriesIdsAndBodiesAreCheckedBeforeTheServiceIsAsked) {
    // A fatal assertion inside a helper only returns from that helper. The macro passes the
    // failure on and ends the test here, so the rows below are not sent to a gateway that failed
    // to start.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));

    // These texts are compared whole, so a reworded answer in a route has to be changed here as
    // well. Sharing them also shows that different mistakes, such as an id of 0, abc or -7, get
    // the same sentence.
    const std::string limitText = "limit must be 1-500.";
    const std::string stateText = "state must be pending, approved, rejected, expired or failed.";
    const std::string beforeText = "before must be a proposal id.";
    const std::string idText = "The proposal id must be a positive integer.";
    const std::string bodyText = "Body must be a JSON object.";
    const std::string dryRunText = "'dryRun' must be a boolean.";
    const std::string missing = "No such proposal.";
    // The loop chooses its checks by message, not by status. A row with an empty message is
    // checked as a proposal list, so a refusal needs its text filled in, and a 200 row has to
    // leave it empty.
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string message;  // empty: a 200 list
    };
    // Rows with several mistakes fix the order of the checks: state=Pending&limit=0&before=0 is
    // wrong three times and hears about state, and without the state it hears about limit. The
    // number rows sit on the edges: 500 passes and 501 fails, %2B5 is an encoded +5 and its sign
    // is refused, 007 passes. The 20-digit id is too large for 64 bits and must be refused, while
    // thirty zeros before 42 pass, so length alone cannot decide. For approve an empty body passes
    // but one of spaces does not, and password is known to approve yet unknown to restore.
    const std::vector<Case> cases = {
        {"GET", "/api/ai/proposals?limit=0", "", 400, limitText},
        {"GET", "/api/ai/proposals?limit=501", "", 400, limitText},
        {"GET", "/api/ai/proposals?limit=-1", "", 400, limitText},
        {"GET", "/api/ai/proposals?limit=%2B5", "", 400, limitText},
        {"GET", "/api/ai/proposals?limit=5x", "", 400, limitText},
        {"GET", "/api/ai/proposals?limit=99999999999999999999999", "", 400, limitText},
        {"GET", "/api/ai/proposals?limit=007", "", 200, ""},
        {"GET", "/api/ai/proposals?limit=500", "", 200, ""},
        {"GET", "/api/ai/proposals?limit=", "", 200, ""},
        {"GET", "/api/ai/proposals?state=Pending", "", 400, stateText},
        {"GET", "/api/ai/proposals?state=%20pending", "", 400, stateText},
        {"GET", "/api/ai/proposals?state=Pending&limit=0&before=0", "", 400, stateText},
        {"GET", "/api/ai/proposals?limit=0&before=0", "", 400, limitText},
        {"GET", "/api/ai/proposals?state=&limit=1", "", 200, ""},
        {"GET", "/api/ai/proposals?state=failed", "", 200, ""},
        {"GET", "/api/ai/proposals?before=0", "", 400, beforeText},
        {"GET", "/api/ai/proposals?before=-3", "", 400, beforeText},
        {"GET", "/api/ai/proposals?before=7", "", 200, ""},
        {"GET", "/api/ai/proposals/0", "", 400, idText},
        {"GET", "/api/ai/proposals/abc", "", 400, idText},
        {"GET", "/api/ai/proposals/-7", "", 400, idText},
        {"GET", "/api/ai/proposals/5a", "", 400, idText},
        {"GET", "/api/ai/proposals/99999999999999999999", "", 400, idText},
        {"GET", "/api/ai/proposals/007", "", 404, missing},
        // Leading zeros are allowed however many there are.
        {"GET", "/api/ai/proposals/" + std::string(30, '0') + "42", "", 404, missing},
        {"POST", "/api/ai/proposals/0/approve", "", 400, idText},
        {"POST", "/api/ai/proposals/9001/approve", "[]", 400, bodyText},
        {"POST", "/api/ai/proposals/9001/approve", "null", 400, bodyText},
        {"POST", "/api/ai/proposals/9001/approve", "   ", 400, bodyText},
        {"POST", "/api/ai/proposals/9001/approve", "{\"dryRun\":true,}", 400, bodyText},
        {"POST", "/api/ai/proposals/9001/approve", R"({"dryRun":"yes"})", 400, dryRunText},
        // Members are judged in name order: dryRun comes before zeta.
        {"POST", "/api/ai/proposals/9001/approve", R"({"zeta":1,"dryRun":1})", 400, dryRunText},
        {"POST", "/api/ai/proposals/9001/approve", R"({"comment":"x"})", 400, "Unknown field 'comment'."},
        {"POST", "/api/ai/proposals/9001/approve", R"({"password":5})", 400, "'password' must be a string."},
        {"POST", "/api/ai/proposals/9001/approve", "", 404, missing},
        {"POST", "/api/ai/proposals/9001/approve", R"({"dryRun":true,"password":"x"})", 404, missing},
        {"POST", "/api/ai/proposals/9001/reject", R"({"reason":5})", 400, "'reason' must be a string."},
        {"POST", "/api/ai/proposals/9001/reject", R"({"reason":"dup","why":"x"})", 400, "Unknown field 'why'."},
        {"POST", "/api/ai/proposals/9001/reject", R"({"reason":"duplicate"})", 404, missing},
        {"POST", "/api/ai/proposals/9001/restore", R"({"password":"x"})", 400, "Unknown field 'password'."},
        {"POST", "/api/ai/proposals/9001/restore", R"({"dryRun":"no"})", 400, dryRunText},
        {"POST", "/api/ai/proposals/9001/restore", R"({"dryRun":true})", 404, missing},
        {"POST", "/api/ai/proposals/abc/restore", "{}", 400, idText},
        // The old-value route reads no body at all.
        {"POST", "/api/ai/proposals/9001/propose-old-value", "not json", 404, missing},
        {"POST", "/api/ai/proposals/-1/propose-old-value", "", 400, idText},
    };
    for (const auto& c : cases) {
        // Not const, because operator[] on the headers may insert. A header that was not sent then
        // reads as an empty string and fails its comparison below.
        auto reply = kordo::testsupport::httpRequest(port_, c.method, c.target, adminHeaders(), c.body);
        // All rows share the same assertion lines, so this label is what tells a failure's reader
        // which request it belongs to.
        const std::string what = c.method + " " + c.target + " " + c.body;
        // The reply is dereferenced from here on, so a missing one ends the whole test, while a
        // wrong status further down only marks its row and lets the next one run.
        ASSERT_TRUE(reply) << what;
        EXPECT_EQ(reply->status, c.status) << what << " -> " << reply->body;
        EXPECT_EQ(reply->headers["cache-control"], "no-store") << what;
        // A search instead of an equality, so a charset parameter after the media type would still
        // pass.
        EXPECT_NE(reply->headers["content-type"].find("application/json"), std::string::npos) << what;
        // With exceptions turned off, text that is not JSON gives a discarded value. That is not
        // an object, so the next assertion reports it together with the raw body.
        const json body = json::parse(reply->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << what << " -> " << reply->body;
        if (c.message.empty()) {
            EXPECT_TRUE(body["proposals"].is_array()) << what << " -> " << reply->body;
            // Each POST in the table ends in a 400 or a 404, so none of them leaves a proposal
            // behind, and the count is zero wherever a list row stands in the table.
            EXPECT_EQ(body["pendingCount"], 0) << what;
            continue;
        }
        // A missing member falls back to the empty string and fails the comparison. Only 400 and
        // 404 rows get this far, so two codes are enough.
        EXPECT_EQ(body.value("error", ""), c.status == 404 ? "NOT_FOUND" : "BAD_REQUEST") << what;
        EXPECT_EQ(body.value("message", ""), c.message) << what;
        // A 400 carries exactly error and message. For a 404 the size is left open, so extra
        // members there would not fail the test.
        if (c.status == 400) {
            EXPECT_EQ(body.size(), 2U) << what << " -> " << reply->body;
        }
    }

    // Pre-flight requests are answered without a token on every route.
    for (const std::string target :
         {"/api/ai/proposals", "/api/ai/proposals/1", "/api/ai/proposals/1/approve", "/api/ai/proposals/1/reject",
          "/api/ai/proposals/1/restore", "/api/ai/proposals/1/propose-old-value"}) {
        // No headers are passed, as a browser's pre-flight carries no Authorization header and a
        // refusal would block the real request. Proposal 1 does not exist either, yet the answer
        // is 200 and not 404.
        const auto reply = kordo::testsupport::httpRequest(port_, "OPTIONS", target);
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 200) << target;
    }
}

}  // namespace
