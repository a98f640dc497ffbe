// OPC UA writes from several sessions at once through the real kordo
// process, killed with SIGKILL in the middle: every write the server answered
// Good has its audit row, read back with the sqlite3 tool as an operator would.

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "opcua/Client.h"
#include "opcua/StatusCodes.h"
#include "opcua_server/TagNodes.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

using nlohmann::json;

class OpcUaWriteKillProcessTest : public kordo_test::RunningGatewayTest {
protected:
    OpcUaWriteKillProcessTest() : RunningGatewayTest("kordo-opcua-write-kill") {}
};

// The comparison runs one way only: each pair answered Good must be in the audit table, while the
// table may hold more, because a write can be recorded although the kill kept its answer from
// arriving.
TEST_F(OpcUaWriteKillProcessTest, EveryWriteAnsweredGoodBeforeAKillHasItsAuditRow) {
    constexpr int kWriters = 4;
    const std::uint16_t opcPort = kordo::testsupport::reserveTcpPort();
    json tags = json::array();
    for (int w = 0; w < kWriters; ++w)
        tags.push_back({{"path", "Line/Counter" + std::to_string(w)},
                        {"type", "memory"},
                        {"dataType", "int"},
                        {"initialValue", 0},
                        {"publicRead", true},
                        {"publicWrite", true}});
    json project = kordo_test::loopbackProject({{"providers", {{{"name", "DEFAULT"}, {"tags", tags}}}},
                                                {"opcuaServer",
                                                 kordo_test::anonymousOpcUaServer(opcPort)}});
    project["kordo"]["anonymousRuntime"] = true;
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    ASSERT_TRUE(kordo_->waitForOutput("[OpcUaServer] started on opc.tcp://127.0.0.1:" + std::to_string(opcPort)))
        << kordo_->output();
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(opcPort);

    // Each session writes its own tag, keeping every pair of value and tag
    // answered Good; some writes are still in flight when the process dies.
    std::mutex mutex;
    // Path and value are both kept as text because that is how the audit rows come back from
    // sqlite3, so the pairs can be compared directly.
    std::set<std::pair<std::string, std::string>> answered;
    // Follows the size of the set, so the main thread can watch the progress without taking the
    // mutex.
    std::atomic<int> count{0};
    std::atomic<int> connected{0};
    std::atomic<bool> stop{false};
    // Set before the signal is sent, so that failures caused by the kill are not recorded as
    // refusals.
    std::atomic<bool> killing{false};
    // Each writer touches only its own element and the main thread reads them after the join, so
    // no lock is needed.
    std::vector<std::string> refusals(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            arvane::opcua::Client client(arvane::opcua::ClientConfig{});
            // A session that cannot connect ends here uncounted, and the check of connected at the
            // end reports it.
            if (client.connect(url) != arvane::opcua::status::Good) return;
            ++connected;
            const std::string path = "[DEFAULT]Line/Counter" + std::to_string(w);
            const auto node = arvane::opcua_server::tagNodeId(2, path);
            for (std::int32_t i = 1; !stop.load(); ++i) {
                // The values show which session wrote them: the first write of session 0 is
                // 1000001, the fifth of session 3 is 4000005.
                const std::int32_t value = (w + 1) * 1'000'000 + i;
                const auto st = client.writeValue(node, arvane::opcua::Variant(value));
                if (st != arvane::opcua::status::Good) {
                    if (!killing.load() && refusals[w].empty()) refusals[w] = arvane::opcua::statusCodeName(st);
                    if (!client.isSessionActive()) return;  // the process is gone
                    // The next round uses the next number, so a refused value is never sent again.
                    continue;
                }
                std::lock_guard lock(mutex);
                answered.insert({path, std::to_string(value)});
                ++count;
            }
        });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends at 400 answered writes, or earlier if the process dies or 60 seconds pass; too few
    // answers then fail the size check below.
    while (count.load() < 400 && kordo_->running() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    killing = true;
    kordo_->signal(SIGKILL);
    kordo_->wait();
    // Set only after the process has gone, so the writers are still sending when the kill arrives.
    // Stopping them first would leave no write in flight.
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(connected.load(), kWriters) << kordo_->output();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(refusals[w], "") << "session " << w;
    ASSERT_GE(answered.size(), 400u) << kordo_->output();

    const std::string rows = kordo::testsupport::commandOutput(
        "sqlite3 -separator '|' '" + (data() / "arvane_audit.db").string() +
        "' \"SELECT target, new_value FROM audit_events WHERE action = 'TAG_WRITE';\"");
    std::set<std::pair<std::string, std::string>> audited;
    std::size_t start = 0;
    // Takes the output line by line and splits each at its first bar:
    // "[DEFAULT]Line/Counter0|1000001" becomes the pair of that path and "1000001", the same form
    // the writers stored.
    for (std::size_t end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = rows.substr(start, end - start);
        const auto bar = line.find('|');
        if (bar != std::string::npos) audited.insert({line.substr(0, bar), line.substr(bar + 1)});
    }
    std::size_t missing = 0;
    for (const auto& row : answered) missing += audited.count(row) == 0;
    EXPECT_EQ(missing, 0u) << "of " << answered.size() << " writes answered Good";
}

}  // namespace
