#pragma once
// The byte stream under an HTTP or WebSocket session, plain or TLS, behind
// one type. The sessions and Beast's protocol code are compiled once over
// `ConnectionStream`; only the few raw operations of `Transport` know which
// stream carries the bytes. Internal to the web layer.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace arvane::web::detail {

using TransferHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

/// The pieces of one gather write; a longer sequence goes out over several
/// writes, as a partial write would.
struct OutgoingBuffers {
    static constexpr std::size_t kMaxPieces = 16;
    std::array<boost::asio::const_buffer, kMaxPieces> pieces;
    std::size_t count = 0;

    const boost::asio::const_buffer* begin() const { return pieces.data(); }
    const boost::asio::const_buffer* end() const { return pieces.data() + count; }
};

class Transport {
public:
    virtual ~Transport() = default;

    /// The TCP stream at the bottom, with its timeouts and socket.
    virtual boost::beast::tcp_stream& tcp() = 0;
    virtual bool secure() const = 0;

    virtual void readSome(boost::asio::mutable_buffer buffer, TransferHandler handler) = 0;
    virtual void writeSome(const OutgoingBuffers& buffers, TransferHandler handler) = 0;
    /// The server side of the TLS handshake; a plain stream completes at once.
    virtual void handshake(DoneHandler handler) = 0;
    /// Sends the TLS close; a plain stream completes at once.
    virtual void shutdown(DoneHandler handler) = 0;
    /// Closes the stream under a WebSocket connection the way its kind closes.
    virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, boost::beast::error_code& ec) = 0;
};

class WriteGate;
// The gate's writes, for the stream template below (WriteGate.cpp).
void gatedWrite(WriteGate& gate, const OutgoingBuffers& buffers, TransferHandler handler);
void gatedWrite(WriteGate& gate, std::string bytes, TransferHandler handler);
void closeGate(WriteGate& gate);

std::unique_ptr<Transport> makePlainTransport(boost::asio::ip::tcp::socket&& socket);
std::unique_ptr<Transport> makeTlsTransport(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls);

/// A stream in Beast's sense over a `Transport`.
class ConnectionStream {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit ConnectionStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

    executor_type get_executor() noexcept { return transport_->tcp().get_executor(); }
    Transport& transport() { return *transport_; }
    boost::beast::tcp_stream& tcp() { return transport_->tcp(); }
    bool secure() const { return transport_->secure(); }
    /// Routes every write through `gate` (kept alive by the owner), so
    /// frames from other threads can share the socket; plain streams only.
    void setGate(WriteGate* gate) { gate_ = gate; }
    WriteGate* gate() const { return gate_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        // Reading into the first non-empty piece is a valid partial read.
        boost::asio::mutable_buffer target;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer piece(*it);
            if (piece.size() != 0) {
                target = piece;
                break;
            }
        }
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [](TransferHandler handler, Transport* transport, boost::asio::mutable_buffer b) {
                transport->readSome(b, std::move(handler));
            },
            token, transport_.get(), target);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        OutgoingBuffers out;
        bool overflow = false;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::const_buffer piece(*it);
            if (piece.size() == 0) continue;
            if (out.count == OutgoingBuffers::kMaxPieces) {
                overflow = true;
                break;
            }
            out.pieces[out.count++] = piece;
        }
        if (gate_ != nullptr) {
            // Through the gate a write goes out whole, so it never stops
            // inside a frame; a longer sequence is copied to go as one.
            std::string flat;
            if (overflow) {
                flat.resize(boost::asio::buffer_size(buffers));
                boost::asio::buffer_copy(boost::asio::buffer(flat), buffers);
            }
            return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
                [](TransferHandler handler, WriteGate* gate, const OutgoingBuffers& b, std::string& bytes,
                   bool copied) {
                    if (copied) {
                        gatedWrite(*gate, std::move(bytes), std::move(handler));
                    } else {
                        gatedWrite(*gate, b, std::move(handler));
                    }
                },
                token, gate_, out, flat, overflow);
        }
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [](TransferHandler handler, Transport* transport, const OutgoingBuffers& b) {
                transport->writeSome(b, std::move(handler));
            },
            token, transport_.get(), out);
    }

private:
    std::unique_ptr<Transport> transport_;
    WriteGate* gate_ = nullptr;
};

// Found by argument lookup from Beast's WebSocket stream.
void beast_close_socket(ConnectionStream& stream);
void teardown(boost::beast::role_type role, ConnectionStream& stream, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, ConnectionStream& stream, Handler&& handler) {
    if (stream.gate() != nullptr) closeGate(*stream.gate());
    stream.transport().teardown(role, DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace arvane::web::detail
