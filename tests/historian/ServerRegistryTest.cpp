// The connection registry in front of real PostgreSQL and MariaDB servers:
// outages buffer rows locally and replay them, refused rows end in
// dead_letter after the retry limit while the others flow, a replacement
// takes over the buffered rows. An outage is a relay that drops the
// server's connections (the servers are shared with parallel tests).
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "HistoryTestTime.h"
#include "TcpProxy.h"
#include "TestDir.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/MariaDbBackend.h"
#include "historian/PostgreSqlBackend.h"
#include "historian/SqliteBackend.h"
#include "support/ServerDatabases.h"

namespace {

using namespace arvane::historian;
using kordo_test::ScratchDir;
using kordo_test::TcpProxy;

using kordo::historian_test::S;
const std::string kPlantTag = "[PLANT]Line/Speed";

// Gives each value the next second: rows(10, {10.0, 11.0}) is stamped 10 s and 11 s. Distinct
// times keep the batches apart in range queries.
std::vector<HistoryRecord> rows(std::int64_t firstSecond, std::vector<TagValue> values) {
    std::vector<HistoryRecord> out;
    for (auto& v : values)
        out.push_back(HistoryRecord{kPlantTag, std::move(v), TagQuality::Good, firstSecond++ * S, ""});
    return out;
}

// Polls every 50 ms until the condition holds, with one last check after the limit so that a
// success during the final sleep still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Puts the registry behind a relay while the checks go to the server directly, so a cut stops the
// registry but not the row counts.
class ServerRegistry : public ::testing::TestWithParam<kordo::testsupport::ServerKind> {
protected:
    void SetUp() override {
        auto fresh = GetParam().fresh();
        // Skipping here leaves registry_ null, and TearDown still runs, hence its null check.
        if (!fresh) GTEST_SKIP() << GetParam().name << " is not configured on this machine";
        direct_ = *fresh;
        proxy_ = std::make_unique<TcpProxy>(direct_.port);
        relayed_ = direct_;
        // Same database and credentials as direct_; only the port leads through the relay.
        relayed_.port = proxy_->port();
        registry_ = std::make_unique<DatabaseConnectionRegistry>(
            std::make_unique<SqliteBackend>((dir_ / "arvane_history_buffer.db").string()), 100);
        ASSERT_TRUE(registry_->addConnection("plant", GetParam().backend(relayed_)));
        registry_->start();
        ASSERT_TRUE(registry_->connectionStatus().at("plant"));
    }
    void TearDown() override {
        if (registry_) registry_->stop();
    }

    // Uses direct_, so it also works while the relay is cut.
    std::int64_t serverRows() const {
        return std::stoll(GetParam().scalar(direct_, "SELECT COUNT(*) FROM tag_history").value_or("0"));
    }
    // Counts the rows still waiting for "plant"; the range from -1 s to 1000000 s covers every
    // time used in these tests.
    std::size_t bufferedRows() { return registry_->buffer().queryRange(kPlantTag, -S, 1000000 * S, "plant").size(); }
    bool available() const { return registry_->connectionStatus().at("plant"); }

    // Members are destroyed in reverse order, so the registry goes first, before the relay it
    // connects through and the directory holding its buffer file.
    ScratchDir dir_;
    ServerBackendSettings direct_;
    ServerBackendSettings relayed_;
    std::unique_ptr<TcpProxy> proxy_;
    std::unique_ptr<DatabaseConnectionRegistry> registry_;
};

TEST_P(ServerRegistry, AnOutageBuffersRowsAndTheReconnectReplaysThem) {
    ASSERT_TRUE(registry_->store("plant", rows(1, {1.0, 2.0, 3.0})));
    EXPECT_EQ(serverRows(), 3);

    proxy_->cut();
    // store() still returns true, since the rows are kept in the buffer. This call is also the one
    // that discovers the outage.
    ASSERT_TRUE(registry_->store("plant", rows(10, {10.0, 11.0})));
    EXPECT_FALSE(available());
    // Stored when the connection is already known to be down, a different case from the store
    // above.
    ASSERT_TRUE(registry_->store("plant", rows(12, {12.0})));
    EXPECT_EQ(bufferedRows(), 3u);
    // While down, reads see only the rows waiting in the buffer.
    EXPECT_EQ(registry_->queryRange("plant", kPlantTag, 0, 100 * S).size(), 3u);
    EXPECT_THROW(registry_->runQuery("plant", "SELECT 1"), std::runtime_error);
    // The relay turns the reconnect attempts away as a stopped server would.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(available());

    proxy_->restore();
    // Both conditions are needed: the connection may be back before the last buffered row has been
    // replayed.
    ASSERT_TRUE(waitFor([&] { return available() && bufferedRows() == 0; }));
    // Three rows from before the outage and three replayed ones, with none lost or doubled.
    EXPECT_EQ(serverRows(), 6);
    const auto all = registry_->queryRange("plant", kPlantTag, 0, 100 * S);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all.back().value, TagValue{12.0});
    EXPECT_EQ(registry_->runQuery("plant", "SELECT COUNT(*) AS n FROM tag_history").at(0).at("n"), "6");
}

TEST_P(ServerRegistry, ARefusedRowGoesToDeadLetterAfterTheRetryLimitWhileOthersFlow) {
    // Makes the server itself refuse rows holding "poison", while the connection stays healthy.
    GetParam().exec(direct_, GetParam().poisonTrigger);

    // Refused in a live batch: the others are stored at once and the
    // connection stays up.
    ASSERT_TRUE(registry_->store("plant", rows(1, {1.0, std::string("poison"), 3.0})));
    EXPECT_TRUE(available());
    EXPECT_EQ(serverRows(), 2);

    // Refused in a page replayed after an outage.
    proxy_->cut();
    ASSERT_TRUE(registry_->store("plant", rows(10, {10.0, 11.0, std::string("poison"), 13.0})));
    EXPECT_FALSE(available());
    proxy_->restore();

    // One dead letter comes from the live batch and one from the replayed page. An empty buffer
    // shows that neither keeps being retried.
    ASSERT_TRUE(waitFor([&] { return registry_->deadLetters("plant").size() == 2 && bufferedRows() == 0; }));
    EXPECT_TRUE(available());
    // Two rows from the first batch and three from the second.
    EXPECT_EQ(serverRows(), 5);
    for (const auto& d : registry_->deadLetters("plant")) {
        EXPECT_EQ(d.record.value, TagValue{std::string("poison")});
        // A row is given up exactly at the limit, not earlier, and keeps the server's own error
        // text.
        EXPECT_EQ(d.attempts, DatabaseConnectionRegistry::kReplayRejectLimit);
        EXPECT_NE(d.error.find("poison row refused"), std::string::npos) << d.error;
    }
    // Rows stored later flow straight through.
    ASSERT_TRUE(registry_->store("plant", rows(20, {20.0})));
    EXPECT_EQ(serverRows(), 6);
}

TEST_P(ServerRegistry, AReplacementOpensFirstAndTakesOverTheBufferedRows) {
    proxy_->cut();
    ASSERT_TRUE(registry_->store("plant", rows(1, {1.0, 2.0})));
    EXPECT_FALSE(available());

    ServerBackendSettings closed = direct_;
    closed.port = 1;  // nothing listens there
    std::string reason;
    // A replacement that cannot open changes nothing: the old connection stays in place, still
    // down, with its two rows buffered.
    EXPECT_FALSE(registry_->replaceConnection("plant", GetParam().backend(closed), &reason));
    EXPECT_EQ(reason, "the new connection could not be opened");
    EXPECT_FALSE(available());
    EXPECT_EQ(bufferedRows(), 2u);
    EXPECT_FALSE(registry_->replaceConnection("nobody", GetParam().backend(direct_), &reason));
    EXPECT_EQ(reason, "no such connection");

    // No waiting follows, so the buffered rows must already be on the new server when this call
    // returns.
    ASSERT_TRUE(registry_->replaceConnection("plant", GetParam().backend(direct_), &reason));
    EXPECT_TRUE(available());
    EXPECT_EQ(bufferedRows(), 0u);
    EXPECT_EQ(serverRows(), 2);
    EXPECT_EQ(registry_->backendType("plant"), GetParam().name);
    EXPECT_EQ(registry_->backendType("nobody"), "");

    EXPECT_TRUE(registry_->removeConnection("plant"));
    // A second removal finds nothing and returns false.
    EXPECT_FALSE(registry_->removeConnection("plant"));
    ASSERT_TRUE(registry_->store("plant", rows(5, {5.0})));  // dropped: no such connection
    // The store for the removed name returned true, yet nothing reached the server, so the count
    // stays at 2.
    EXPECT_EQ(serverRows(), 2);
}

// Runs each registry case once per server kind.
INSTANTIATE_TEST_SUITE_P(Servers, ServerRegistry, ::testing::ValuesIn(kordo::testsupport::serverKinds()), kordo::testsupport::serverKindName);

}  // namespace
