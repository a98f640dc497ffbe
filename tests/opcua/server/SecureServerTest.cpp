// Secured channels and sessions of the server side against node-opcua's client:
// every policy in Sign and SignAndEncrypt, encrypted user-name tokens, the
// discovery-only None channel, client-certificate refusal and token renewal.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "opcua/Client.h"
#include "opcua/StatusCodes.h"
#include "opcua/crypto/OpcUaCert.h"
#include "opcua/server/OpcUaClientPeer.h"
#include "opcua/server/Server.h"

using namespace arvane::opcua;
using namespace arvane::opcua::server;
namespace OpcUaCert = arvane::opcua::crypto::OpcUaCert;
using kordo::test::OpcUaClientPeer;
using nlohmann::json;

namespace {

// One value stands behind whatever node is asked for. The server's thread reads and writes it
// while the test thread calls set() and get(), hence the mutex around each access.
class Backend final : public IValueBackend {
public:
    StatusCode read(const NodeId&, const NodeId&, DataValue& out) override {
        std::lock_guard lock(mutex_);
        out.value = Variant(value_);
        out.sourceTimestamp = DateTime::now();
        return status::Good;
    }
    StatusCode write(const NodeId&, const NodeId&, const DataValue& value) override {
        // A write without a value takes the same way out as one that yields no double:
        // BadTypeMismatch, with value_ left as it was.
        const double* d = value.value ? value.value->get<double>() : nullptr;
        if (!d) return status::BadTypeMismatch;
        std::lock_guard lock(mutex_);
        value_ = *d;
        return status::Good;
    }
    void set(double v) {
        std::lock_guard lock(mutex_);
        value_ = v;
    }
    double get() {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    double value_ = 1.5;
};

// Lets in anonymous users and exactly one user name with its password; all else, browsing and
// access levels included, passes unchanged, so a refused sign-in can only come from those
// credentials.
class Access final : public IAccessControl {
public:
    std::vector<UserTokenPolicy> userTokenPolicies() const override {
        return {{"anonymous", UserTokenType::Anonymous, "", "", ""}, {"username", UserTokenType::UserName, "", "", ""}};
    }
    StatusCode activateSession(const NodeId&, const UserIdentity& identity, const std::string&) override {
        if (identity.kind == UserIdentity::Kind::UserName) {
            std::lock_guard lock(mutex_);
            // Stored before the comparison, so a test can see what the server handed over even
            // when the sign-in is then refused.
            lastPassword = identity.password;
            if (identity.userName != "op" || identity.password != "pa$$ wörd") return status::BadUserAccessDenied;
        }
        return status::Good;
    }
    void closeSession(const NodeId&) override {}
    std::uint8_t userAccessLevel(const NodeId&, const NodeId&, std::uint8_t level) override { return level; }
    bool allowBrowseNode(const NodeId&, const NodeId&) override { return true; }
    std::mutex mutex_;
    std::string lastPassword;
};

// The same certificate and key in two forms: as files for the node client, which is given paths,
// and in memory for the server's configuration and our own Client.
struct Pair {
    std::string certFile;
    std::string keyFile;
    Bytes der;
    std::string pem;
};

// `name` is also the stem of both files, so two pairs in one directory need different names or the
// second overwrites the first.
Pair makePair(const std::filesystem::path& dir, const std::string& name, const std::string& uri) {
    auto generated = OpcUaCert::generateSelfSigned(uri, name);
    if (!generated) throw std::runtime_error("cannot generate a certificate");
    Pair p{(dir / (name + ".der")).string(), (dir / (name + ".pem")).string(), generated->certificateDer,
           generated->privateKeyPem};
    // Both streams are temporaries that flush and close at the end of their statement, so the
    // files are complete when the pair is returned.
    std::ofstream(p.certFile, std::ios::binary).write(reinterpret_cast<const char*>(p.der.data()),
                                                      static_cast<std::streamsize>(p.der.size()));
    std::ofstream(p.keyFile, std::ios::binary) << p.pem;
    return p;
}

// The two arrays run in parallel: index i names the same policy in each, and the endpoint test
// compares the server's i-th endpoint with kPolicies[i]. Add or reorder entries in both.
const char* const kPolicies[] = {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};
const char* const kPolicyUris[] = {policy_uri::Basic256Sha256, policy_uri::Aes128Sha256RsaOaep,
                                   policy_uri::Aes256Sha256RsaPss};

// Runs the server on thread_ while the test body drives clients from its own thread. Certificates
// are made once for the suite; the server, its nodes and the trust set are built by startServer(),
// which each test calls with the mode it wants.
class SecureServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running side by side out of each other's directory,
        // which is removed whole at the end.
        dir_ = std::filesystem::temp_directory_path() / ("kordo-secure-server-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        server_pair_ = makePair(dir_, "server", "urn:test:secure-server");
        trusted_ = makePair(dir_, "trusted-client", "urn:test:trusted-client");
        stranger_ = makePair(dir_, "stranger", "urn:test:stranger");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    void startServer(MessageSecurityMode mode) {
        // A test may call this more than once; the old server has to be gone before the node store
        // it was built on is replaced below.
        stopServer();
        nodes_ = std::make_unique<NodeStore>("urn:test:secure-server");
        // The index is checked because the node id below and the "ns=2;s=tag:Speed" strings in the
        // tests have it written in.
        ASSERT_EQ(nodes_->registerNamespace("urn:test:tags"), 2);
        ASSERT_TRUE(nodes_->addVariable(NodeId(2, "tag:Speed"), NodeId::numeric(ids::ObjectsFolder), refs::HasComponent,
                                        {2, "Speed"}, {"en-US", "Speed"}, NodeId::numeric(11),
                                        access::CurrentRead | access::CurrentWrite, std::nullopt, &backend_)
                        .isGood());
        ServerConfig cfg;
        // Port 0 lets the system choose a free port, so url() has to ask the started server for
        // the real one, and each restart may change it.
        cfg.port = 0;
        cfg.bindAddress = "127.0.0.1";
        cfg.endpointHost = "127.0.0.1";
        cfg.applicationUri = "urn:test:secure-server";
        cfg.certificate = server_pair_.der;
        cfg.privateKey.assign(server_pair_.pem.begin(), server_pair_.pem.end());
        // Whatever list the configuration starts with is dropped, so exactly the three policies
        // are offered, in the order of kPolicyUris and all in the one mode.
        cfg.endpoints.clear();
        for (const char* uri : kPolicyUris) cfg.endpoints.push_back({uri, mode});
        // Called while the server runs, when the test thread may be changing trustedDer_ or
        // reading refused_, so both are touched under trustMutex_.
        cfg.verifyClientCertificate = [this](const Bytes& der) {
            std::lock_guard lock(trustMutex_);
            if (trustedDer_.count(der)) return status::Good;
            refused_.push_back(der);
            return status::BadCertificateUntrusted;
        };
        {
            std::lock_guard lock(trustMutex_);
            // Each start goes back to trusting only trusted_; a test that wants stranger_ let in
            // must add it after startServer().
            trustedDer_ = {trusted_.der};
        }
        server_ = std::make_unique<Server>(cfg, *nodes_, access_);
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        // Cleared before the thread exists, since the stopServer() call above left it true and the
        // loop would end at once.
        stop_ = false;
        thread_ = std::thread([this] {
            while (!stop_) {
                server_->iterate(20);
                std::function<void()> task;
                {
                    std::lock_guard lock(taskMutex_);
                    // Swapping leaves task_ empty, so a task runs once, and it runs after
                    // taskMutex_ is released.
                    task.swap(task_);
                }
                if (task) task();
            }
        });
    }
    // Runs `f` on the server's thread between two iterations, as its owner must.
    template <class F>
    auto onServerThread(F f) -> decltype(f()) {
        // The server's thread must be running, or nothing picks the task up and get() never
        // returns. `f` has to return a value, since set_value() is given its result. There is one
        // task slot, so calls must come from one thread at a time.
        std::promise<decltype(f())> done;
        auto result = done.get_future();
        {
            std::lock_guard lock(taskMutex_);
            // The lambda refers to `done` and `f` in this frame; the wait in result.get() keeps
            // the frame in place until the value is set.
            task_ = [&] { done.set_value(f()); };
        }
        return result.get();
    }
    void stopServer() {
        stop_ = true;
        // The loop uses server_, so the thread is joined before the server is destroyed. With
        // nothing started both steps do nothing, which lets startServer() and TearDown() call this
        // freely.
        if (thread_.joinable()) thread_.join();
        server_.reset();
    }
    void TearDown() override { stopServer(); }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(server_->boundPort()); }
    json connect(OpcUaClientPeer& client, const char* mode, const std::string& policy, const Pair& cert,
                 json extra = json::object()) {
        json cmd{{"op", "connect"},       {"url", url()},          {"mode", mode}, {"policy", policy},
                 {"certificateFile", cert.certFile}, {"privateKeyFile", cert.keyFile}};
        // Keys in `extra` are added to the command or replace those above, such as user and
        // password for a sign-in; without them the session is anonymous.
        cmd.update(extra);
        return client.run(cmd, std::chrono::seconds(60));
    }

    static inline std::filesystem::path dir_;
    static inline Pair server_pair_;
    static inline Pair trusted_;
    static inline Pair stranger_;
    Backend backend_;
    Access access_;
    std::mutex trustMutex_;
    std::set<Bytes> trustedDer_;
    std::vector<Bytes> refused_;
    std::unique_ptr<NodeStore> nodes_;
    std::unique_ptr<Server> server_;
    std::mutex taskMutex_;
    std::function<void()> task_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST_F(SecureServerTest, EveryPolicyInBothModesSignsInWithAnEncryptedPasswordReadsAndWrites) {
    for (const auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
        startServer(mode);
        const char* modeName = mode == MessageSecurityMode::Sign ? "Sign" : "SignAndEncrypt";
        // The three policies write 11, 12 and 13. backend_ outlives the restart between modes, so
        // the second mode finds 13 and writes 11 first: each value differs from the one before it,
        // and a write that never arrived would show.
        double written = 10;
        OpcUaClientPeer client;
        ASSERT_TRUE(client.ready());
        for (const char* policy : kPolicies) {
            SCOPED_TRACE(std::string(modeName) + " " + policy);
            const auto c = connect(client, modeName, policy, trusted_, {{"user", "op"}, {"password", "pa$$ wörd"}});
            ASSERT_EQ(c.value("ok", false), true) << c.dump();
            {
                std::lock_guard lock(access_.mutex_);
                EXPECT_EQ(access_.lastPassword, "pa$$ wörd");  // decrypted, nonce stripped
            }
            const auto r = client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}});
            EXPECT_EQ(r["status"], "Good") << r.dump();
            written += 1;
            const auto w = client.run(
                {{"op", "write"}, {"nodeId", "ns=2;s=tag:Speed"}, {"dataType", "Double"}, {"value", written}});
            EXPECT_EQ(w["status"], "Good") << w.dump();
            EXPECT_EQ(backend_.get(), written);
            // Exactly one, so the session of the previous policy must be gone by now; the
            // disconnect at the end of each pass sees to that.
            EXPECT_EQ(server_->sessionCount(), 1u);
            EXPECT_EQ(client.run({{"op", "disconnect"}})["ok"], true);
        }
        // Anonymous sessions work on a secured channel as well.
        const auto a = connect(client, modeName, "Basic256Sha256", trusted_);
        EXPECT_EQ(a.value("ok", false), true) << a.dump();
        EXPECT_EQ(client.run({{"op", "disconnect"}})["ok"], true);
    }
}

TEST_F(SecureServerTest, UnsecuredChannelOnlyDiscoversTheSecuredEndpoints) {
    startServer(MessageSecurityMode::SignAndEncrypt);
    OpcUaClientPeer client;
    const auto eps = client.run({{"op", "endpoints"}, {"url", url()}});
    ASSERT_EQ(eps["endpoints"].size(), 3u) << eps.dump();
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& e = eps["endpoints"][i];
        EXPECT_EQ(e["policy"], kPolicies[i]);
        EXPECT_EQ(e["mode"], "SignAndEncrypt");
        EXPECT_EQ(e["hasCertificate"], true);
        EXPECT_EQ(e["tokens"], json::array({"Anonymous", "UserName"}));
        // The password is encrypted under the endpoint's own policy.
        EXPECT_EQ(e["tokenPolicies"][1], kPolicies[i]);
    }
    // node-opcua will not even try a None session here; our own client does,
    // and the server refuses it on the discovery-only channel.
    EXPECT_NE(client.run({{"op", "connect"}, {"url", url()}, {"mode", "None"}, {"policy", "None"}}).value("ok", false),
              true);
    Client none(ClientConfig{});
    EXPECT_EQ(none.connect(url()), status::BadSecurityPolicyRejected);
    EXPECT_EQ(server_->sessionCount(), 0u);
}

TEST_F(SecureServerTest, RefusalsCarryTheirStatusCodes) {
    startServer(MessageSecurityMode::Sign);
    // Each call builds a new Client and hands back only the status of connect(); the client itself
    // is gone when the call returns.
    auto ourClient = [&](const Pair& pair, const std::string& policyUri, std::string user = "",
                         std::string password = "") {
        ClientConfig cfg;
        cfg.securityMode = MessageSecurityMode::Sign;
        cfg.securityPolicyUri = policyUri;
        cfg.certificate = pair.der;
        cfg.privateKey.assign(pair.pem.begin(), pair.pem.end());
        cfg.trustedCertificates = {server_pair_.der};
        cfg.userName = std::move(user);
        cfg.password = std::move(password);
        Client c(cfg);
        return c.connect(url());
    };
    // A certificate the server does not trust: the channel is refused once its
    // OPN signature proved the key, and the check saw the certificate.
    EXPECT_EQ(ourClient(stranger_, policy_uri::Basic256Sha256), status::BadCertificateUntrusted);
    {
        std::lock_guard lock(trustMutex_);
        ASSERT_FALSE(refused_.empty());
        EXPECT_EQ(refused_.back(), stranger_.der);
    }
    {
        OpcUaClientPeer client;
        EXPECT_NE(connect(client, "Sign", "Aes256_Sha256_RsaPss", stranger_).value("ok", false), true);
    }
    {
        std::lock_guard lock(trustMutex_);
        // The server keeps running, so the next connect shows that the check is asked anew. It
        // repeats the policy and mode just refused, leaving the trust set as the only difference.
        trustedDer_.insert(stranger_.der);
    }
    OpcUaClientPeer client;
    EXPECT_EQ(connect(client, "Sign", "Aes256_Sha256_RsaPss", stranger_).value("ok", false), true);
    EXPECT_EQ(client.run({{"op", "disconnect"}})["ok"], true);
    // The certificate is trusted here, so the refusal has to come from Access::activateSession()
    // and not from the channel.
    const auto wrong = connect(client, "Sign", "Basic256Sha256", trusted_, {{"user", "op"}, {"password", "wrong"}});
    EXPECT_EQ(wrong.value("status", ""), "BadUserAccessDenied") << wrong.dump();
    EXPECT_EQ(ourClient(trusted_, policy_uri::Aes128Sha256RsaOaep, "op", "wrong"), status::BadUserAccessDenied);
    // Differs from the call above in the password alone, which pins that refusal on the password.
    EXPECT_EQ(ourClient(trusted_, policy_uri::Aes128Sha256RsaOaep, "op", "pa$$ wörd"), status::Good);
    // Sessions whose sign-in failed do not keep their slots.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return server_->sessionCount() == 0; }, std::chrono::seconds(15)));
}

TEST_F(SecureServerTest, RenewedTokensKeepTheSubscriptionFlowing) {
    startServer(MessageSecurityMode::SignAndEncrypt);
    OpcUaClientPeer client;
    // The server's shortest token lives 10 s; the client renews at three quarters.
    ASSERT_EQ(connect(client, "SignAndEncrypt", "Aes128_Sha256_RsaOaep", trusted_, {{"tokenLifetime", 10000}})
                  .value("ok", false),
              true);
    ASSERT_EQ(client.run({{"op", "subscribe"}, {"nodeId", "ns=2;s=tag:Speed"}})["ok"], true);
    // Three quarters of 10 s is 7.5 s, so the second renewal is due after about 15 s, well inside
    // the 25 s allowed.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return client.run({{"op", "renewals"}})["count"] >= 2; },
                                            std::chrono::seconds(25)));
    // Set only after two renewals, so the change has to travel under a renewed token. A queued
    // event with the starting 1.5 fails the match and is skipped by waitForChange().
    backend_.set(77.5);
    EXPECT_FALSE(client.waitForChange("ns=2;s=tag:Speed", [](const json& e) { return e["value"] == 77.5; }).is_null());
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}})["status"], "Good");
}

TEST_F(SecureServerTest, RevokedCertificateLosesItsChannelAndSessionAtOnceAndIsRefusedAfterwards) {
    startServer(MessageSecurityMode::SignAndEncrypt);
    {
        std::lock_guard lock(trustMutex_);
        // stranger_ is let in as the bystander: its session must live through the revocation of
        // trusted_.
        trustedDer_.insert(stranger_.der);
    }
    OpcUaClientPeer revoked;
    OpcUaClientPeer other;
    ASSERT_EQ(connect(revoked, "SignAndEncrypt", "Basic256Sha256", trusted_).value("ok", false), true);
    ASSERT_EQ(connect(other, "SignAndEncrypt", "Aes128_Sha256_RsaOaep", stranger_).value("ok", false), true);

    // Revoking and counting happen in one task, so no iteration runs between them: the count of 1
    // shows that the session ended within the call itself and not in some later turn of the loop.
    const auto [ended, sessionsLeft] = onServerThread([&] {
        const auto e = server_->revokeClientCertificate(trusted_.der);
        return std::pair(e, server_->sessionCount());
    });
    EXPECT_EQ(ended.channels, 1u);
    EXPECT_EQ(ended.sessions, 1u);
    EXPECT_EQ(sessionsLeft, 1u);
    EXPECT_EQ(other.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}})["status"], "Good");

    // The check that admitted it still would; the server refuses it all the same.
    ClientConfig cfg;
    cfg.securityMode = MessageSecurityMode::SignAndEncrypt;
    cfg.securityPolicyUri = policy_uri::Basic256Sha256;
    cfg.certificate = trusted_.der;
    cfg.privateKey.assign(trusted_.pem.begin(), trusted_.pem.end());
    cfg.trustedCertificates = {server_pair_.der};
    Client again(cfg);
    EXPECT_EQ(again.connect(url()), status::BadCertificateUntrusted);
    OpcUaClientPeer later;
    // A policy other than the revoked connection's, and another client program: the refusal
    // follows the certificate, whichever policy it arrives under.
    EXPECT_NE(connect(later, "SignAndEncrypt", "Aes256_Sha256_RsaPss", trusted_).value("ok", false), true);
    // Read once more after the refused attempts, which must not have disturbed the bystander's
    // session either.
    EXPECT_EQ(other.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}})["status"], "Good");
}

}  // namespace
