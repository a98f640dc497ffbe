#pragma once
// One writer at a time on a plain socket: Beast's writes (handshake answer,
// pongs, pings, close) and the WebSocket session's own frames, which may be
// sent straight from the thread that made them. Internal to the web layer.
//
// A write that goes through the gate always leaves the socket at a frame
// boundary: each write is completed in full before the next one starts, so
// a frame sent from another thread can never land inside one of Beast's.

#include "web/detail/Transport.h"

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace arvane::web::detail {

/// The header of one unmasked, unfragmented server frame (text or binary)
/// carrying `size` bytes; returns its length (2, 4 or 10).
std::size_t encodeFrameHeader(std::array<unsigned char, 10>& header, bool text, std::size_t size);

class WriteGate final : public std::enable_shared_from_this<WriteGate> {
public:
    explicit WriteGate(Transport& transport);
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

    /// One frame as its header and payload, which the caller keeps alive.
    struct Frame {
        std::string_view head;
        std::string_view body;
    };
    /// The most frames one direct send takes.
    static constexpr std::size_t kMaxFrames = 64;
    using RestHandler = std::function<void(boost::beast::error_code)>;

    /// From any thread: writes the frames in one send when nothing else is
    /// on the socket, as far as the socket takes them without blocking.
    /// Returns how many frames were taken: 0 when nothing was written. When
    /// the socket filled up inside the last frame taken, `left` is the
    /// number of its bytes that did not fit: the gate keeps them and no
    /// other write starts until the caller has passed them on with sendRest.
    std::size_t trySend(std::span<const Frame> frames, std::size_t& left);
    /// After a trySend that left bytes over: writes them from the IO thread
    /// and calls `rest` there once they have gone (or failed).
    void sendRest(RestHandler rest);

    /// On the IO thread: writes every byte of `buffers` (which the caller
    /// keeps alive until `handler` runs), after whatever is on the socket.
    void write(const OutgoingBuffers& buffers, TransferHandler handler);
    /// The same for bytes the gate keeps itself.
    void write(std::string bytes, TransferHandler handler);

    /// Before the socket closes: no direct send after this.
    void close();

private:
    struct Job {
        // Built around its handler: moving one in by assignment recurses in this Asio.
        explicit Job(TransferHandler h) : handler(std::move(h)) {}
        OutgoingBuffers buffers;
        std::shared_ptr<std::string> owned;  // what `buffers` points into, when the gate keeps it
        std::size_t total = 0;
        std::size_t done = 0;
        TransferHandler handler;
    };

    void enter(std::shared_ptr<Job> job);
    void run(std::shared_ptr<Job> job);
    void finish(const std::shared_ptr<Job>& job, boost::beast::error_code ec);

    Transport& transport_;
    const int fd_;
    std::mutex mutex_;
    bool busy_ = false;  // a write is on the socket
    bool closed_ = false;
    std::deque<std::shared_ptr<Job>> waiting_;
    std::shared_ptr<std::string> rest_;  // what a direct send left over, until sendRest
};

}  // namespace arvane::web::detail
