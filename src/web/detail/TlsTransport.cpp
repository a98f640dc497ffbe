/*
 * Carries a connection's bytes over TLS behind the Transport interface, so callers need not know
 * that the stream is encrypted. Each operation forwards to one Beast TLS stream, with the
 * completion handler first tied to that stream's executor. The handshake has to complete before
 * application data can be read or written.
 */
#include "web/detail/Transport.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace arvane::web::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

class TlsTransport final : public Transport {
public:
    TlsTransport(asio::ip::tcp::socket&& socket, asio::ssl::context& tls) : stream_(std::move(socket), tls) {}

    // Gives the TCP layer beneath the encryption. Reading or writing through it directly would
    // bypass TLS and break the record stream.
    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }
    bool secure() const override { return true; }

    void readSome(asio::mutable_buffer buffer, TransferHandler handler) override {
        stream_.async_read_some(buffer, bound(std::move(handler)));
    }
    void writeSome(const OutgoingBuffers& buffers, TransferHandler handler) override {
        stream_.async_write_some(buffers, bound(std::move(handler)));
    }
    void handshake(DoneHandler handler) override {
        // This end takes the server role, so it waits for the client to open the handshake.
        stream_.async_handshake(asio::ssl::stream_base::server, bound(std::move(handler)));
    }
    void shutdown(DoneHandler handler) override { stream_.async_shutdown(bound(std::move(handler))); }
    void teardown(beast::role_type role, DoneHandler handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, bound(std::move(handler)));
    }
    void teardown(beast::role_type role, beast::error_code& ec) override {
        using beast::websocket::teardown;
        // The using-declaration above is needed: without it the name would find this class's own
        // teardown members, which hide Beast's function.
        teardown(role, stream_, ec);
    }

private:
    // Beast posts some completions through the handler's own executor; an
    // erased handler has one that cannot be posted to until the stream's is bound.
    template <class Handler>
    asio::executor_binder<std::decay_t<Handler>, asio::any_io_executor> bound(Handler&& handler) {
        return asio::bind_executor(stream_.get_executor(), std::forward<Handler>(handler));
    }

    // Owns the socket, so destroying the transport closes the connection.
    beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

std::unique_ptr<Transport> makeTlsTransport(asio::ip::tcp::socket&& socket, asio::ssl::context& tls) {
    return std::make_unique<TlsTransport>(std::move(socket), tls);
}

}  // namespace arvane::web::detail
