// A client's token over one keep-alive connection through the real kordo
// process. The gateway takes what the last request's token verified again
// for the next request on the connection; a token logged out, revoked or
// expired, or its account removed, is still refused at the very next
// request on that same connection.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"
#include "support/ProcessSupport.h"
#include "web/support/RawConnection.h"

namespace kordo_test {
namespace {

using kordo::testsupport::RawConnection;
using nlohmann::json;

constexpr const char* kTag = "/api/tags/%5BDEFAULT%5DKept";

// The status of one tag read on `connection`, which stays open.
int readOn(RawConnection& connection, const std::string& bearer) {
    if (!connection.send(std::string("GET ") + kTag + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer +
                         "\r\n\r\n"))
        return 0;
    return kordo::testsupport::statusOf(connection.readReply());
}

class KeptTokenProcessTest : public RunningGatewayTest {
protected:
    KeptTokenProcessTest() : RunningGatewayTest("kordo-kept-token") {}
    void SetUp() override {
        RunningGatewayTest::SetUp();
        startGatewayWith(loopbackProject(
            {{"providers",
              json::array({{{"name", "DEFAULT"},
                            {"tags", json::array({{{"path", "Kept"}, {"type", "memory"}, {"dataType", "int"},
                                                   {"initialValue", 5}}})}}})}}));
    }
};

TEST_F(KeptTokenProcessTest, ARevokedTokenIsRefusedAtItsNextRequestOnTheSameConnection) {
    struct Case {
        const char* name;
        // Revokes `bearer` of account `user` from another connection.
        std::function<int(const std::string& user, const std::string& bearer)> revoke;
    };
    const Case cases[] = {
        {"logout", [this](const std::string&, const std::string& bearer) {
             return requestAs(bearer, "POST", "/api/auth/logout").status;
         }},
        {"revoke", [this](const std::string& user, const std::string&) {
             return requestAs(bearer_, "POST", "/api/config/users/" + user + "/revoke").status;
         }},
        {"delete", [this](const std::string& user, const std::string&) {
             return requestAs(bearer_, "DELETE", "/api/config/users/" + user).status;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("reader") + c.name;
        const std::string bearer = bearerFor(user, {"RuntimeAccess"});
        RawConnection connection(port_);
        ASSERT_TRUE(connection.connected());
        EXPECT_EQ(readOn(connection, bearer), 200);
        EXPECT_EQ(readOn(connection, bearer), 200);  // taken again from the connection
        const int revoked = c.revoke(user, bearer);
        EXPECT_TRUE(revoked == 200 || revoked == 204) << revoked;
        EXPECT_EQ(readOn(connection, bearer), 401);
        // Another token on the same connection is verified on its own.
        EXPECT_EQ(readOn(connection, bearer_), 200);
        EXPECT_EQ(readOn(connection, bearer), 401);
        EXPECT_FALSE(connection.closedByServer());
    }
}

TEST_F(KeptTokenProcessTest, AnExpiredTokenIsRefusedAtItsNextRequestOnTheSameConnection) {
    // A token of the administrator that lives two seconds, signed with the gateway's secret.
    auto store = std::make_unique<arvane::security::auth::AuthManager>(
        kTestJwtSecret, 2, (data() / "arvane_users.json").string(), 3600,
        (data() / "arvane_refresh_tokens.json").string());
    const std::string bearer = "Bearer " + store->issueTokenFor("admin", "Admin").value_or("");
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    ASSERT_EQ(readOn(connection, bearer), 200);
    // The same connection asks again and again: once the token has expired
    // the very next request is refused, however often it was taken before.
    int status = 200;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status == 200 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = readOn(connection, bearer);
    }
    EXPECT_EQ(status, 401);
    EXPECT_EQ(readOn(connection, bearer), 401);
    EXPECT_EQ(readOn(connection, bearer_), 200);
}

}  // namespace
}  // namespace kordo_test
