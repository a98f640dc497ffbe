// A scripted server on loopback that answers the client's Hello with
// broken or hostile bytes: every case ends in a clear status, quickly, with
// no crash and no allocation of the sizes it claims.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "opcua/Client.h"
#include "opcua/UaTcp.h"

namespace {

using namespace arvane::opcua;

// Accepts one connection, reads the Hello, sends `reply`, then holds the
// connection open until the test ends.
class ScriptedServer final {
public:
    // The address starts zeroed, so bind gets port 0 and the kernel picks a free one; getsockname
    // reads it back for url(). Binding and listening finish before the thread starts, so a client
    // may connect as soon as the constructor returns, even if the thread has not reached accept
    // yet.
    explicit ScriptedServer(Bytes reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // One read of at most 4096 bytes stands for the whole Hello; its content is not looked at.
        // The reply goes out in one go, and MSG_NOSIGNAL keeps a client that has already hung up
        // from killing the test process with SIGPIPE.
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::uint8_t buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(c);
        });
    }
    // The order matters: done_ releases a thread that is holding a connection, shutdown wakes one
    // still blocked in accept because no client came, and join then waits for either before the
    // members it uses go away.
    ~ScriptedServer() {
        done_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

private:
    Bytes reply_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the server thread polls it every 10 ms.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Both sizes are seen from the server: what it can receive, then what it will send. The last two
// zeros mean no limit on message size and chunk count in UA-TCP.
Bytes ack(std::uint32_t receive, std::uint32_t send) { return encodeAcknowledge({0, receive, send, 0, 0}); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct HostileServerCase {
    const char* name;
    Bytes reply;
    StatusCode expected;
};

TEST(OpcUaHostileServer, BrokenRepliesEndInAClearStatus) {
    // Lengths are little-endian, so FF FF FF 7F claims 2147483647 bytes while only 8 arrive. In
    // the foreign policy case 0x24 is 36, the true size of that frame, so the policy name "evil"
    // is the thing to refuse and not the length. In the open reply cases the acknowledge and the
    // OPN frame leave in a single send.
    const HostileServerCase cases[] = {
        {"error instead of acknowledge", encodeError({status::BadTcpEndpointUrlInvalid, "no"}),
         status::BadTcpEndpointUrlInvalid},
        {"buffers below the minimum", ack(1024, 1024), status::BadProtocolVersionUnsupported},
        {"chunks bigger than we offered", ack(65536, 1 << 24), status::BadProtocolVersionUnsupported},
        {"not UA-TCP at all", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'},
         status::BadConnectionClosed},
        {"acknowledge claiming 2 GB", Bytes{'A', 'C', 'K', 'F', 0xFF, 0xFF, 0xFF, 0x7F}, status::BadConnectionClosed},
        {"open reply claiming 2 GB", concat(ack(65536, 65536), Bytes{'O', 'P', 'N', 'F', 0xFF, 0xFF, 0xFF, 0x7F}),
         status::BadConnectionClosed},
        {"open reply with a foreign policy",
         concat(ack(65536, 65536),
                Bytes{'O', 'P', 'N',  'F',  0x24, 0,    0,    0,    1,    0,    0, 0, 4, 0, 0, 0, 'e', 'v',
                      'i', 'l', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 0,   0}),
         status::BadSecurityPolicyRejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.reply);
        ClientConfig cfg;
        // No case expects BadTimeout, so a client that just waits for the missing bytes fails on
        // the status as well as on time.
        cfg.connectTimeoutMs = 2000;
        cfg.requestTimeoutMs = 2000;
        Client client(cfg);
        const auto started = std::chrono::steady_clock::now();
        const auto st = client.connect(server.url());
        EXPECT_EQ(st, c.expected) << statusCodeName(st);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_FALSE(client.isConnected());
    }
}

TEST(OpcUaHostileServer, SilentServerTimesOut) {
    // An empty reply puts nothing on the stream, yet the connection stays open, so the client sees
    // neither data nor a close and only its own timer can end the wait.
    ScriptedServer server(Bytes{});
    ClientConfig cfg;
    cfg.connectTimeoutMs = 300;
    Client client(cfg);
    EXPECT_EQ(client.connect(server.url()), status::BadTimeout);
}

}  // namespace
