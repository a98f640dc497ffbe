/*
 * Turns listener options into a bound socket and a chain of asynchronous accepts. open() must
 * succeed before accept(), which uses the acceptor unchecked; close() ends the chain. One accept
 * is pending at a time, and its handler starts the next. Handlers run on the main loop, while each
 * new socket belongs to the loop picked for it. They hold a bare this, so the listener must
 * outlive them.
 */
#include "web/detail/Listener.h"

#include "web/detail/Loop.h"
#include "web/detail/ServerState.h"
#include "web/detail/SessionStart.h"
#include "web/detail/Transport.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace arvane::web::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::unique_ptr<ssl::context> makeTlsContext(const ListenerOptions& o) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // TLS 1.2 with forward secrecy and authenticated encryption only: no RSA
    // key exchange, no CBC. TLS 1.3 keeps OpenSSL's suites, all of that kind.
    if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTls12Ciphers) != 1)
        throw std::runtime_error("cannot set the TLS 1.2 cipher list");
    // The server's order of suites decides, not the client's.
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    error_code ec;
    ctx->use_certificate_chain_file(o.certPath, ec);
    if (ec) throw std::runtime_error("cannot load TLS certificate '" + o.certPath + "': " + ec.message());
    ctx->use_private_key_file(o.keyPath, ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot load TLS key '" + o.keyPath + "': " + ec.message());
    // Compares the loaded key with the loaded certificate, so both must be in the context by now.
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        throw std::runtime_error("TLS key '" + o.keyPath + "' does not match certificate '" + o.certPath + "'");
    return ctx;
}

}  // namespace

void Listener::open(asio::io_context& mainLoop) {
    mainLoop_ = &mainLoop;
    // Comes before the socket is touched, so a bad certificate or key throws with no port bound.
    if (options_.useTls) tls_ = makeTlsContext(options_);
    error_code ec;
    // Parses a numeric address only; a host name is not resolved and ends in the throw below.
    const auto address = asio::ip::make_address(options_.address, ec);
    if (ec) throw std::runtime_error("bad listen address '" + options_.address + "'");
    tcp::endpoint ep(address, options_.port);
    acceptor_ = std::make_unique<tcp::acceptor>(mainLoop);
    acceptor_->open(ep.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec keeps the first failure for the
    // message. Both options have to be set before bind() to affect it.
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    // Lets a socket on the IPv6 wildcard address take IPv4 clients too; their addresses then
    // arrive in IPv4-mapped form.
    if (!ec && address.is_v6()) acceptor_->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error(
            fmt::format("cannot listen on {}:{}: {}", options_.address, options_.port, ec.message()));
    }
    // Read back from the socket because with port 0 the system picks the number.
    boundPort_ = acceptor_->local_endpoint().port();
}

void Listener::accept(std::shared_ptr<Shared> shared, std::function<std::shared_ptr<Loop>()> pickLoop,
                      const std::atomic<bool>& stopping) {
    shared_ = std::move(shared);
    pickLoop_ = std::move(pickLoop);
    // Kept as a pointer and read later by the retry timer, so the flag must outlive the listener's
    // handlers.
    stopping_ = &stopping;
    acceptNext();
}

// Does nothing before open(). A pending accept completes with operation_aborted, which ends the
// chain.
void Listener::close() {
    if (acceptor_) {
        error_code ec;
        acceptor_->close(ec);
    }
}

void Listener::acceptNext() {
    // Picked before a client arrives, because the new socket is created on that loop's io_context.
    // The handler's copy keeps the loop alive while it waits.
    auto loop = pickLoop_();
    // One thread runs each loop, so a connection needs no strand of its own.
    acceptor_->async_accept(loop->ioc(), [this, loop](const error_code& ec, tcp::socket socket) {
        // An accept may have succeeded just before close(), with its handler still queued;
        // is_open() catches that case, and the socket closes as it goes out of scope.
        if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
        if (ec) {
            // Out of descriptors, say: wait a moment, and say so once in a while only.
            shared_->acceptFailureLog.log([&](std::size_t suppressed) {
                spdlog::warn("[WebServer] Accept on port {} failed: {} ({} more since the last report)", boundPort_,
                             ec.message(), suppressed);
            });
            // The handler holds the timer's shared_ptr, since destroying the timer would cancel
            // the wait.
            auto timer = std::make_shared<asio::steady_timer>(*mainLoop_, std::chrono::milliseconds(100));
            timer->async_wait([this, timer](const error_code& e) {
                // close() does not cancel this timer, so the stop flag is what keeps a retry from
                // starting during shutdown.
                if (!e && !stopping_->load()) acceptNext();
            });
            return;
        }
        error_code peerError;
        // Fails when the client has already gone; that leaves slot null and takes the same path as
        // a refused connection.
        const auto peer = socket.remote_endpoint(peerError);
        auto slot = peerError ? nullptr : shared_->admitConnection(unmapAddress(peer.address().to_string()));
        // A handshake costs memory until it ends: refused before it begins when too many are under way.
        if (slot && tls_ && !slot->beginHandshake()) slot.reset();
        if (!slot) {
            error_code ignored;
            socket.close(ignored);
            // A refusal ends this connection only, so the chain has to be continued here as well.
            acceptNext();
            return;
        }
        error_code ignored;
        // Sends small writes without delay. A failure costs only latency, so the connection goes
        // on.
        socket.set_option(tcp::no_delay(true), ignored);
        if (ignored) spdlog::debug("[WebServer] could not set TCP_NODELAY on an accepted socket");
        auto transport = tls_ ? makeTlsTransport(std::move(socket), *tls_) : makePlainTransport(std::move(socket));
        // The slot moves on with the connection, so the listener keeps no record of it.
        startHttpSession(shared_, loop, std::move(slot), std::move(transport));
        acceptNext();
    });
}

}  // namespace arvane::web::detail
