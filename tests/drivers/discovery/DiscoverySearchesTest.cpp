// The search pool: two searches at a time, a stop that reaches the running
// ones through their transports and joins them, and a raised stop flag that
// a Modbus scan obeys before it connects anywhere.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "drivers/discovery/DiscoveryRun.h"
#include "drivers/discovery/DiscoverySearches.h"

namespace arvane::drivers::discovery {
namespace {

using Start = DiscoverySearches::Start;

// Counts the searches that have begun and lets a test wait for a number of them.
class Arrivals {
public:
    void arrive() {
        {
            std::lock_guard lock(m_);
            ++count_;
        }
        cv_.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

TEST(DiscoverySearches, TwoAtATimeAndStopEndsAndJoinsThem) {
    DiscoverySearches searches;
    Arrivals began;
    std::atomic<int> ended{0};
    std::atomic<int> sawPoolFlag{0};
    // Each search holds its place until the stop flag its transports carry is raised.
    const auto holding = [&](const DiscoveryTransports& t) {
        if (t.stop == &searches.stopFlag() && t.udpBroadcast && t.connectModbus) ++sawPoolFlag;
        began.arrive();
        while (t.stop != nullptr && !t.stop->load()) std::this_thread::yield();
        ++ended;
    };
    ASSERT_EQ(searches.start(holding), Start::Started);
    ASSERT_EQ(searches.start(holding), Start::Started);
    ASSERT_TRUE(began.waitFor(2));
    EXPECT_EQ(searches.start(holding), Start::Busy);

    searches.stop(20000);
    // Joined: both have ended by the time stop returns, and none begins after it.
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(sawPoolFlag.load(), 2);
    EXPECT_TRUE(searches.stopFlag().load());
    EXPECT_EQ(searches.start(holding), Start::Busy);
}

TEST(DiscoverySearches, ReplacedTransportsCarryThePoolsFlagAndAThrowFreesItsPlace) {
    DiscoverySearches searches;
    std::atomic<int> lists{0};
    std::atomic<int> sawPoolFlag{0};
    DiscoveryTransports scripted;  // no stop flag of its own
    scripted.listBroadcastAddresses = [&] {
        ++lists;
        return std::vector<std::string>{};
    };
    searches.setTransports(scripted);
    const auto throwing = [&](const DiscoveryTransports& t) {
        if (t.stop == &searches.stopFlag()) ++sawPoolFlag;
        t.listBroadcastAddresses();
        throw std::runtime_error("scripted failure");
    };
    // More searches than places, one after the other: each needs a place
    // that a thrown search has given back.
    for (int i = 0; i < 5; ++i) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        Start started = searches.start(throwing);
        while (started == Start::Busy && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
            started = searches.start(throwing);
        }
        ASSERT_EQ(started, Start::Started) << "search " << i;
    }
    searches.stop(20000);
    EXPECT_EQ(lists.load(), 5);
    EXPECT_EQ(sawPoolFlag.load(), 5);
}

TEST(DiscoverySearches, ARaisedFlagStopsTheModbusScanBeforeAnyConnect) {
    std::atomic<bool> stop{true};
    std::atomic<int> connects{0};
    DiscoveryTransports t;
    t.connectModbus = [&](const std::string&, std::uint16_t, std::int64_t) -> std::unique_ptr<IModbusStream> {
        ++connects;
        return nullptr;
    };
    t.stop = &stop;
    DiscoveryRequest request;
    request.protocols = {DiscoveryProtocol::ModbusTcp};
    request.range = Ipv4Range{*parseIpv4("127.0.0.1"), *parseIpv4("127.0.0.8")};
    request.timeoutMs = 200;
    const auto stopped = runDiscovery(request, t);
    EXPECT_EQ(connects.load(), 0);
    EXPECT_EQ(stopped.hostsScanned, 0u);
    EXPECT_TRUE(stopped.truncated);

    stop = false;
    const auto ran = runDiscovery(request, t);
    EXPECT_EQ(connects.load(), 8);
    EXPECT_EQ(ran.hostsScanned, 8u);
    EXPECT_FALSE(ran.truncated);
}

}  // namespace
}  // namespace arvane::drivers::discovery
