// Writes whose backend finishes later, on a thread of its own, as the
// gateway's audited tag writes do: the server keeps serving meanwhile, every
// reply waits for its own nodes, requests of the writing session wait behind
// them, the bounds hold, channels, sessions or servers that go away while
// writes run lose only their replies, and a written value goes out with the
// next publish. Our own client on 127.0.0.1 throughout.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "opcua/Client.h"
#include "opcua/StatusCodes.h"
#include "opcua/server/LoopbackServer.h"
#include "opcua/server/Server.h"

using namespace arvane::opcua;
using namespace arvane::opcua::server;
using namespace std::chrono_literals;

namespace {

// A value store whose writes finish only when the test (or its committer
// thread) says so; a value becomes readable once its write has finished Good,
// as a tag write becomes final once its record is durable. "Refused" finishes
// every write with BadOutOfRange, later, as a device refusing it would.
class DeferredBackend final : public IValueBackend {
public:
    StatusCode read(const NodeId&, const NodeId& node, DataValue& out) override {
        std::lock_guard lock(mutex_);
        out.value = values_[node.toString()];
        return status::Good;
    }
    StatusCode write(const NodeId&, const NodeId&, const DataValue&) override { return status::BadInternalError; }
    void writeAsync(const NodeId&, const NodeId& node, const DataValue& value, WriteDone done) override {
        std::lock_guard lock(mutex_);
        pending_.push_back({node.toString(), *value.value, std::move(done)});
        changed_.notify_all();
    }

    void set(const NodeId& node, Variant v) {
        std::lock_guard lock(mutex_);
        values_[node.toString()] = std::move(v);
    }
    bool waitForPending(std::size_t n, std::chrono::milliseconds within = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return pending_.size() >= n; });
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    // Finishes what is pending, oldest first; returns how many.
    std::size_t finishAll() {
        std::vector<Entry> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
            for (const auto& e : batch) {
                if (e.node == kRefused) continue;
                values_[e.node] = e.value;
                committed_[e.node].push_back(e.value);
            }
        }
        for (auto& e : batch) e.done(e.node == kRefused ? status::BadOutOfRange : status::Good);
        return batch.size();
    }
    bool committed(const NodeId& node, double v) {
        std::lock_guard lock(mutex_);
        for (const auto& c : committed_[node.toString()])
            if (const double* d = c.get<double>(); d && *d == v) return true;
        return false;
    }
    std::vector<double> committedValues(const NodeId& node) {
        std::lock_guard lock(mutex_);
        std::vector<double> out;
        for (const auto& c : committed_[node.toString()])
            if (const double* d = c.get<double>()) out.push_back(*d);
        return out;
    }
    static inline const std::string kRefused = NodeId(2, "tag:Refused").toString();

private:
    struct Entry {
        std::string node;
        Variant value;
        WriteDone done;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> pending_;
    std::map<std::string, Variant> values_;
    std::map<std::string, std::vector<Variant>> committed_;
};

class AnonymousAccess final : public IAccessControl {
public:
    std::vector<UserTokenPolicy> userTokenPolicies() const override {
        return {{"anonymous", UserTokenType::Anonymous, "", "", ""}};
    }
    StatusCode activateSession(const NodeId&, const UserIdentity&, const std::string&) override { return status::Good; }
    void closeSession(const NodeId&) override {}
    std::uint8_t userAccessLevel(const NodeId&, const NodeId&, std::uint8_t level) override { return level; }
    bool allowBrowseNode(const NodeId&, const NodeId&) override { return true; }
};

NodeId tag(const std::string& name) { return NodeId(2, "tag:" + name); }

WriteValue valueWrite(const NodeId& node, double v) {
    WriteValue wv;
    wv.nodeId = node;
    wv.attributeId = AttributeId::Value;
    wv.value.value = Variant(v);
    return wv;
}

// The one node's status of a single-node write's reply, or the reply's own
// when it carries no results, into `answer`.
std::function<void(StatusCode, const std::vector<StatusCode>&)> intoAnswer(std::optional<StatusCode>& answer) {
    return [&answer](StatusCode st, const std::vector<StatusCode>& r) { answer = st.isGood() && r.size() == 1 ? r[0] : st; };
}

class DeferredWriteTest : public ::testing::Test {
protected:
    void startServer(ServerLimits limits = {}) {
        nodes_ = std::make_unique<NodeStore>("urn:test:server");
        ASSERT_EQ(nodes_->registerNamespace("urn:test:tags"), 2);
        const NodeId plant(2, "folder:Plant");
        ASSERT_TRUE(nodes_->addObject(plant, NodeId::numeric(ids::ObjectsFolder), refs::HasComponent, {2, "Plant"},
                                      {"en-US", "Plant"}, types::FolderType)
                        .isGood());
        auto addVar = [&](const std::string& name, std::uint8_t level) {
            backend_.set(tag(name), Variant(1.0));
            ASSERT_TRUE(nodes_->addVariable(tag(name), plant, refs::HasComponent, {2, name}, {"en-US", name},
                                            NodeId::numeric(11), level, std::nullopt, &backend_)
                            .isGood());
        };
        for (int i = 0; i < 8; ++i) addVar("W" + std::to_string(i), access::CurrentRead | access::CurrentWrite);
        addVar("Refused", access::CurrentRead | access::CurrentWrite);
        addVar("Locked", access::CurrentRead);
        const std::string error = served_.start(limits, *nodes_, access_);
        ASSERT_TRUE(error.empty()) << error;
    }
    void stopServerThread() { served_.stopThread(); }
    void TearDown() override {
        stopCommitter();
        stopServerThread();
        served_.server.reset();
        backend_.finishAll();
    }
    std::string url() const { return served_.url(); }

    // Finishes pending writes every few milliseconds, as a commit window does.
    void startCommitter() {
        committer_ = std::thread([this] {
            while (!committerStop_) {
                std::this_thread::sleep_for(3ms);
                backend_.finishAll();
            }
        });
    }
    void stopCommitter() {
        committerStop_ = true;
        if (committer_.joinable()) committer_.join();
    }
    static bool runUntil(Client& c, const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (!done() && std::chrono::steady_clock::now() < until) c.runIterate(5);
        return done();
    }

    DeferredBackend backend_;
    AnonymousAccess access_;
    std::unique_ptr<NodeStore> nodes_;
    test::LoopbackServer served_;
    std::thread committer_;
    std::atomic<bool> committerStop_{false};
};

TEST_F(DeferredWriteTest, ManySessionsWithWritesInFlightGetEveryReplyOnlyAfterItsNodesFinished) {
    startServer();
    startCommitter();
    constexpr int kSessions = 4;
    constexpr int kWritesEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::string> problems(kSessions);
    std::vector<std::thread> clients;
    for (int s = 0; s < kSessions; ++s)
        clients.emplace_back([&, s] {
            Client client(ClientConfig{});
            if (client.connect(url()) != status::Good) {
                problems[s] = "no session";
                ++failures;
                return;
            }
            const NodeId own = tag("W" + std::to_string(s));
            int answered = 0;
            // All writes of this session go out before any reply comes back;
            // each carries a node refused at once and one its backend refuses.
            for (int i = 1; i <= kWritesEach; ++i) {
                const double v = s * 1000 + i;
                client.writeAsync({valueWrite(own, v), valueWrite(tag("Locked"), v), valueWrite(tag("Refused"), v)},
                                  [&, v, own](StatusCode st, const std::vector<StatusCode>& results) {
                                      ++answered;
                                      const bool ok = st == status::Good && results.size() == 3 &&
                                                      results[0] == status::Good &&
                                                      results[1] == status::BadNotWritable &&
                                                      results[2] == status::BadOutOfRange;
                                      // The backend records a value before it
                                      // says so; a reply ahead of that is a fault.
                                      if (!ok || !backend_.committed(own, v)) {
                                          if (problems[s].empty())
                                              problems[s] = "write " + std::to_string(v) + ": " + statusCodeName(st);
                                          ++failures;
                                      }
                                  });
            }
            if (!runUntil(client, [&] { return answered == kWritesEach; })) {
                problems[s] += " only " + std::to_string(answered) + " answered";
                ++failures;
            }
            // The session's own read after its writes sees the last of them.
            const auto read = client.readAttribute(own);
            const double* d = read.ok() && read.value.value ? read.value.value->get<double>() : nullptr;
            if (!d || *d != s * 1000 + kWritesEach) {
                problems[s] += " read after the writes did not see the last";
                ++failures;
            }
            client.disconnect();
        });
    for (auto& c : clients) c.join();
    for (int s = 0; s < kSessions; ++s) EXPECT_TRUE(problems[s].empty()) << "session " << s << ": " << problems[s];
    EXPECT_EQ(failures.load(), 0);
    // Each session's writes reached the backend in the order they were sent.
    for (int s = 0; s < kSessions; ++s) {
        const auto values = backend_.committedValues(tag("W" + std::to_string(s)));
        ASSERT_EQ(values.size(), static_cast<std::size_t>(kWritesEach));
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "session " << s;
    }
}

TEST_F(DeferredWriteTest, TheWritingSessionWaitsForItsWriteWhileOtherSessionsAreServed) {
    startServer();
    Client writer(ClientConfig{});
    Client other(ClientConfig{});
    ASSERT_EQ(writer.connect(url()), status::Good);
    ASSERT_EQ(other.connect(url()), status::Good);

    std::optional<std::vector<StatusCode>> writeResults;
    writer.writeAsync({valueWrite(tag("W0"), 42.0)},
                      [&](StatusCode st, const std::vector<StatusCode>& r) { writeResults = st.isGood() ? r : std::vector<StatusCode>{st}; });
    ASSERT_TRUE(backend_.waitForPending(1));

    // Another session reads, browses and writes while the first write runs:
    // it sees the old value, and its own write goes in flight beside it.
    const auto before = other.readAttribute(tag("W0"));
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(before.value.value);
    EXPECT_EQ(*before.value.value->get<double>(), 1.0);
    BrowseDescription bd;
    bd.nodeId = NodeId(2, "folder:Plant");
    EXPECT_TRUE(other.browse(bd).ok());
    std::optional<StatusCode> otherWrite;
    other.writeAsync({valueWrite(tag("W1"), 7.0)}, intoAnswer(otherWrite));
    ASSERT_TRUE(backend_.waitForPending(2));

    // The writing session's read waits behind its write.
    std::atomic<bool> readDone{false};
    std::optional<double> seen;
    std::thread reader([&] {
        const auto r = writer.readAttribute(tag("W0"));
        if (r.ok() && r.value.value)
            if (const double* d = r.value.value->get<double>()) seen = *d;
        readDone = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(readDone.load()) << "the read was answered before the session's write finished";
    EXPECT_FALSE(writeResults.has_value());
    backend_.finishAll();
    reader.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, 42.0);
    ASSERT_TRUE(runUntil(writer, [&] { return writeResults.has_value(); }));
    EXPECT_EQ(*writeResults, std::vector<StatusCode>{status::Good});
    ASSERT_TRUE(runUntil(other, [&] { return otherWrite.has_value(); }));
    EXPECT_EQ(*otherWrite, status::Good);
}

TEST_F(DeferredWriteTest, WritesOverTheBoundsWaitUnreadUntilEarlierOnesFinish) {
    ServerLimits limits;
    limits.maxWritesInFlightPerSession = 2;
    limits.maxWritesInFlight = 3;
    startServer(limits);
    Client a(ClientConfig{});
    Client b(ClientConfig{});
    ASSERT_EQ(a.connect(url()), status::Good);
    ASSERT_EQ(b.connect(url()), status::Good);
    std::vector<StatusCode> answersA, answersB;
    auto collect = [](std::vector<StatusCode>& into) {
        return [&into](StatusCode st, const std::vector<StatusCode>& r) {
            into.push_back(st.isGood() && r.size() == 1 ? r[0] : st);
        };
    };
    for (int i = 1; i <= 5; ++i) a.writeAsync({valueWrite(tag("W0"), i)}, collect(answersA));
    // The session's bound: two reach the backend, the rest wait.
    ASSERT_TRUE(backend_.waitForPending(2));
    std::this_thread::sleep_for(200ms);
    a.runIterate(1);
    EXPECT_EQ(backend_.pending(), 2u);
    for (int i = 1; i <= 2; ++i) b.writeAsync({valueWrite(tag("W1"), i)}, collect(answersB));
    // The server's bound: one more of the other session's, not two.
    ASSERT_TRUE(backend_.waitForPending(3));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend_.pending(), 3u);
    EXPECT_TRUE(answersA.empty());

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((answersA.size() < 5 || answersB.size() < 2) && std::chrono::steady_clock::now() < deadline) {
        EXPECT_LE(backend_.pending(), 3u);
        backend_.finishAll();
        a.runIterate(5);
        b.runIterate(5);
    }
    EXPECT_EQ(answersA, std::vector<StatusCode>(5, status::Good));
    EXPECT_EQ(answersB, std::vector<StatusCode>(2, status::Good));
    EXPECT_EQ(backend_.committedValues(tag("W0")), (std::vector<double>{1, 2, 3, 4, 5}));
    // The channel that waited serves again.
    const auto r = a.readAttribute(tag("W0"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value.value->get<double>(), 5.0);
}

// A written value goes out with the publish that follows it, also when the
// item's own samples fell just after each publish: the item then samples
// just before each publish instead. Every publish answers here (keep-alive
// count 1), so the client's count of responses tells which one carried it.
TEST_F(DeferredWriteTest, AChangeBetweenTwoPublishesGoesOutWithTheNextOne) {
    startServer();
    startCommitter();
    Client client(ClientConfig{});
    ASSERT_EQ(client.connect(url()), status::Good);
    std::vector<double> seen;
    std::vector<std::uint64_t> seenAt;  // publish responses counted when each value came
    SubscriptionParameters params;
    params.publishingIntervalMs = 200;
    params.maxKeepAliveCount = 1;
    auto sub = client.createSubscription(params, {[&](std::uint32_t, std::uint32_t, const DataValue& v) {
                                                      if (v.value)
                                                          if (const double* d = v.value->get<double>()) {
                                                              seen.push_back(*d);
                                                              seenAt.push_back(client.stats().publishResponses);
                                                          }
                                                  },
                                                  {}});
    ASSERT_TRUE(sub.ok());
    ASSERT_EQ(sub.value.revisedPublishingIntervalMs, 200);
    // Sampling at the same rate, half an interval after the publishes.
    std::this_thread::sleep_for(300ms);
    std::vector<MonitoredItemCreateRequest> items(1);
    items[0].itemToMonitor.nodeId = tag("W0");
    items[0].requestedParameters.clientHandle = 1;
    items[0].requestedParameters.samplingInterval = 200;
    const auto created = client.createMonitoredItems(sub.value.subscriptionId, items);
    ASSERT_TRUE(created.ok());
    ASSERT_EQ(created.value.at(0).revisedSamplingInterval, 200);
    ASSERT_TRUE(runUntil(client, [&] { return !seen.empty(); }, 3s));

    // A busy machine can hold the client past a publish now and then, which
    // puts that round's value one publish later; an item sampled on the
    // wrong side of its publishes puts every round's there.
    int inNextPublish = 0;
    for (int round = 1; round <= 5; ++round) {
        // Just after a publish, wait three quarters of an interval: past the
        // item's own sample, well before the next publish.
        const auto before = client.stats().publishResponses;
        ASSERT_TRUE(runUntil(client, [&] { return client.stats().publishResponses > before; }, 3s));
        std::this_thread::sleep_for(150ms);
        const auto counted = client.stats().publishResponses;
        std::optional<StatusCode> written;
        client.writeAsync({valueWrite(tag("W0"), 100.0 + round)},
                          [&](StatusCode st, const std::vector<StatusCode>&) { written = st; });
        ASSERT_TRUE(runUntil(client, [&] { return !seen.empty() && seen.back() == 100.0 + round; }, 3s))
            << "round " << round;
        if (seenAt.back() == counted + 1) ++inNextPublish;
        ASSERT_TRUE(runUntil(client, [&] { return written.has_value(); }, 3s));
    }
    EXPECT_GE(inNextPublish, 3) << "written values waited past the publish after their write";
}

// The client's socket to `port`, found among this process's descriptors.
int clientSocketTo(std::uint16_t port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

TEST_F(DeferredWriteTest, AChannelLostWhileItsWritesRunDropsTheRepliesAndTheWritesStillFinish) {
    startServer();
    {
        Client a(ClientConfig{});
        ASSERT_EQ(a.connect(url()), status::Good);
        for (int i = 1; i <= 3; ++i) a.writeAsync({valueWrite(tag("W2"), 10.0 + i)}, nullptr);
        ASSERT_TRUE(backend_.waitForPending(3));
        // The connection breaks under the client, as a network fault does.
        const int fd = clientSocketTo(served_.server->boundPort());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
        a.runIterate(50);
    }
    // Let the server see the channel go before the writes finish.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend_.finishAll(), 3u);
    EXPECT_EQ(backend_.committedValues(tag("W2")), (std::vector<double>{11, 12, 13}));

    // The server goes on serving new channels, and their writes.
    Client b(ClientConfig{});
    ASSERT_EQ(b.connect(url()), status::Good);
    std::optional<StatusCode> answered;
    b.writeAsync({valueWrite(tag("W2"), 20.0)}, intoAnswer(answered));
    ASSERT_TRUE(backend_.waitForPending(1));
    backend_.finishAll();
    ASSERT_TRUE(runUntil(b, [&] { return answered.has_value(); }));
    EXPECT_EQ(*answered, status::Good);
    const auto r = b.readAttribute(tag("W2"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value.value->get<double>(), 20.0);
}

TEST_F(DeferredWriteTest, ASessionThatTimesOutWhileItsWriteRunsLosesTheReplyAndTheWriteStillFinishes) {
    ServerLimits limits;
    limits.minSessionTimeoutMs = 200;
    limits.maxSessionTimeoutMs = 200;
    startServer(limits);
    Client a(ClientConfig{});
    ASSERT_EQ(a.connect(url()), status::Good);
    std::optional<StatusCode> answered;
    a.writeAsync({valueWrite(tag("W7"), 3.0)}, intoAnswer(answered));
    ASSERT_TRUE(backend_.waitForPending(1));
    // The session goes while its write runs; the channel stays.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(backend_.finishAll(), 1u);
    EXPECT_TRUE(backend_.committed(tag("W7"), 3.0));
    runUntil(a, [&] { return answered.has_value(); }, 500ms);
    if (answered) {
        EXPECT_NE(*answered, status::Good) << "a reply for a session that is gone";
    }
    // A new session on a new channel is served, its read seeing the write.
    Client b(ClientConfig{});
    ASSERT_EQ(b.connect(url()), status::Good);
    const auto r = b.readAttribute(tag("W7"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value.value->get<double>(), 3.0);
}

TEST_F(DeferredWriteTest, StopWaitsForWritesInFlightAndLateOnesFinishAfterTheServerIsGone) {
    ServerLimits limits;
    limits.shutdownWriteWaitMs = 3000;
    startServer(limits);
    Client a(ClientConfig{});
    ASSERT_EQ(a.connect(url()), status::Good);
    std::optional<StatusCode> answered;
    a.writeAsync({valueWrite(tag("W3"), 5.0)}, intoAnswer(answered));
    ASSERT_TRUE(backend_.waitForPending(1));
    stopServerThread();
    // The write finishes while the server stops: its reply still goes out.
    std::thread finisher([&] {
        std::this_thread::sleep_for(200ms);
        backend_.finishAll();
    });
    served_.server->shutdown();
    finisher.join();
    ASSERT_TRUE(runUntil(a, [&] { return answered.has_value(); }, 3s));
    EXPECT_EQ(*answered, status::Good);
    served_.server.reset();
}

TEST_F(DeferredWriteTest, AServerGoneBeforeItsWritesFinishIsNotTouchedByTheirCompletions) {
    ServerLimits limits;
    limits.shutdownWriteWaitMs = 100;
    startServer(limits);
    Client a(ClientConfig{});
    ASSERT_EQ(a.connect(url()), status::Good);
    std::optional<StatusCode> answered;
    a.writeAsync({valueWrite(tag("W4"), 6.0), valueWrite(tag("W5"), 6.0)},
                 [&](StatusCode st, const std::vector<StatusCode>&) { answered = st; });
    ASSERT_TRUE(backend_.waitForPending(2));
    stopServerThread();
    served_.server.reset();  // gives up waiting after 100 ms
    EXPECT_EQ(backend_.finishAll(), 2u);
    EXPECT_TRUE(backend_.committed(tag("W4"), 6.0));
    // No reply came, and none that says Good.
    runUntil(a, [&] { return answered.has_value(); }, 500ms);
    if (answered) {
        EXPECT_NE(*answered, status::Good);
    }
}

TEST_F(DeferredWriteTest, AWriteItsBackendNeverFinishesAnswersTimeoutAndHoldsItsPlaceUntilItDoes) {
    ServerLimits limits;
    limits.writeAnswerTimeoutMs = 300;
    limits.maxWritesInFlightPerSession = 1;
    startServer(limits);
    Client a(ClientConfig{});
    ASSERT_EQ(a.connect(url()), status::Good);
    std::vector<StatusCode> answers;
    auto collect = [&](StatusCode st, const std::vector<StatusCode>& r) {
        answers.push_back(st.isGood() && r.size() == 1 ? r[0] : st);
    };
    a.writeAsync({valueWrite(tag("W6"), 1.0)}, collect);
    a.writeAsync({valueWrite(tag("W6"), 2.0)}, collect);
    ASSERT_TRUE(runUntil(a, [&] { return !answers.empty(); }, 5s));
    EXPECT_EQ(answers[0], status::BadTimeout);
    // The late write still counts against the bound: the second waits for it.
    a.runIterate(200);
    EXPECT_EQ(backend_.pending(), 1u);
    EXPECT_EQ(answers.size(), 1u);
    backend_.finishAll();
    ASSERT_TRUE(backend_.waitForPending(1));
    backend_.finishAll();
    ASSERT_TRUE(runUntil(a, [&] { return answers.size() == 2; }, 5s));
    EXPECT_EQ(answers[1], status::Good);
    EXPECT_EQ(backend_.committedValues(tag("W6")), (std::vector<double>{1, 2}));
}

}  // namespace
