/*
 * Carries a connection over a bare TCP socket behind the Transport interface. Reads, writes and
 * the asynchronous teardown go to one beast::tcp_stream, with each handler first bound to that
 * stream's executor. Handshake and shutdown have no work to do here, so they report success
 * through the same executor.
 */
#include "web/detail/Transport.h"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace arvane::web::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(asio::ip::tcp::socket&& socket) : stream_(std::move(socket)) {}

    beast::tcp_stream& tcp() override { return stream_; }
    bool secure() const override { return false; }

    void readSome(asio::mutable_buffer buffer, TransferHandler handler) override {
        stream_.async_read_some(buffer, bound(std::move(handler)));
    }
    void writeSome(const OutgoingBuffers& buffers, TransferHandler handler) override {
        // May send fewer bytes than the buffers hold; the handler's count tells how many went out.
        stream_.async_write_some(buffers, bound(std::move(handler)));
    }
    void handshake(DoneHandler handler) override { completeNow(std::move(handler)); }
    void shutdown(DoneHandler handler) override { completeNow(std::move(handler)); }
    void teardown(beast::role_type role, DoneHandler handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, bound(std::move(handler)));
    }
    void teardown(beast::role_type role, beast::error_code& ec) override {
        using beast::websocket::teardown;
        // The using-declaration is needed in both overloads: without it the name would resolve to
        // this class's own members instead of Beast's functions.
        teardown(role, stream_, ec);
    }

private:
    // Beast posts some completions through the handler's own executor; an
    // erased handler has one that cannot be posted to until the stream's is bound.
    template <class Handler>
    asio::executor_binder<std::decay_t<Handler>, asio::any_io_executor> bound(Handler&& handler) {
        return asio::bind_executor(stream_.get_executor(), std::forward<Handler>(handler));
    }

    void completeNow(DoneHandler handler) {
        // Posted, so the handler does not run inside the caller's handshake() or shutdown() call;
        // the default error_code means success.
        asio::post(stream_.get_executor(), asio::append(std::move(handler), beast::error_code{}));
    }

    beast::tcp_stream stream_;
};

}  // namespace

std::unique_ptr<Transport> makePlainTransport(asio::ip::tcp::socket&& socket) {
    return std::make_unique<PlainTransport>(std::move(socket));
}

}  // namespace arvane::web::detail
