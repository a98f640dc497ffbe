/*
 * Lets one write at a time onto a socket, with busy_ under mutex_ as the turn marker. trySend
 * sends frames straight from the calling thread, while write wraps its bytes in a job that enter
 * either starts or queues. run repeats writeSome until the job's bytes are out, then finish hands
 * the turn to the next job or clears busy_. A trySend that cuts a frame keeps the turn, so
 * sendRest has to follow or the queued jobs never start.
 */
#include "web/detail/WriteGate.h"

#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace arvane::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The first byte holds the final-fragment bit (0x80) and the opcode, 1 for text and 2 for binary.
// A payload of 300 bytes gives 126, 0x01, 0x2C after it, so 4 bytes are used; the rest of the
// array is left untouched and must not be sent.
std::size_t encodeFrameHeader(std::array<unsigned char, 10>& header, bool text, std::size_t size) {
    header[0] = static_cast<unsigned char>(0x80 | (text ? 0x1 : 0x2));
    if (size < 126) {
        header[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 0xFFFF) {
        header[1] = 126;
        header[2] = static_cast<unsigned char>(size >> 8);
        header[3] = static_cast<unsigned char>(size);
        return 4;
    }
    // 127 announces a 64-bit length, high byte first: the shift runs from 56 down to 0. Widening
    // to 64 bits first keeps the shift by 56 defined where size_t is narrower.
    header[1] = 127;
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
    return 10;
}

WriteGate::WriteGate(Transport& transport)
    : transport_(transport), fd_(transport.tcp().socket().native_handle()) {}

std::size_t WriteGate::trySend(std::span<const Frame> frames, std::size_t& left) {
    left = 0;
    if (frames.size() > kMaxFrames) frames = frames.first(kMaxFrames);
    std::array<iovec, 2 * kMaxFrames> iov{};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Each frame fills two slots, header then payload. iovec wants a non-const pointer, but
        // sendmsg only reads through it.
        iov[2 * i] = {const_cast<char*>(frames[i].head.data()), frames[i].head.size()};
        iov[2 * i + 1] = {const_cast<char*>(frames[i].body.data()), frames[i].body.size()};
    }
    std::size_t taken = 0;
    {
        // Held across the send, so the socket cannot close under it and no
        // other write can start before the rest of a frame is queued.
        std::lock_guard lock(mutex_);
        if (busy_ || closed_ || frames.empty()) return 0;
        msghdr message{};
        message.msg_iov = iov.data();
        message.msg_iovlen = 2 * frames.size();
        ssize_t sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        // Nothing written (a full socket, or an error the IO thread's own
        // write will meet and handle): the caller queues the frames instead.
        if (sent <= 0) return 0;
        auto done = static_cast<std::size_t>(sent);
        // Turns the byte count into whole frames. With frames of 10 and 20 bytes and 17 sent, the
        // first is taken and done is 7; if the second has a 2-byte head, its body is kept from
        // offset 5 and left becomes 13.
        for (; taken < frames.size(); ++taken) {
            const std::size_t size = frames[taken].head.size() + frames[taken].body.size();
            if (done < size) break;
            done -= size;
        }
        // With done at 0 the send stopped exactly between two frames, so there is nothing to keep
        // and busy_ stays false.
        if (taken == frames.size() || done == 0) return taken;
        // The socket filled up inside this frame: the rest of it must go
        // before anything else.
        const Frame& cut = frames[taken++];
        auto owned = std::make_shared<std::string>();
        if (done < cut.head.size()) {
            owned->append(cut.head.substr(done));
            owned->append(cut.body);
        } else {
            owned->append(cut.body.substr(done - cut.head.size()));
        }
        left = owned->size();
        rest_ = std::move(owned);
        // Stays set after the lock is released, so later writes queue and other direct sends
        // return 0 until the remainder has gone through finish.
        busy_ = true;
    }
    return taken;
}

// Call only after trySend reported left above 0, since rest_ is dereferenced here. The job skips
// enter because the turn is already its own: with busy_ set, enter would queue it behind itself.
void WriteGate::sendRest(RestHandler rest) {
    auto job = std::make_shared<Job>(
        TransferHandler([rest = std::move(rest)](beast::error_code ec, std::size_t) { rest(ec); }));
    {
        std::lock_guard lock(mutex_);
        job->owned = std::move(rest_);
    }
    job->buffers.pieces[0] = asio::buffer(*job->owned);
    job->buffers.count = 1;
    job->total = job->owned->size();
    asio::post(transport_.tcp().get_executor(), [self = shared_from_this(), job]() mutable { self->run(std::move(job)); });
}

void WriteGate::write(const OutgoingBuffers& buffers, TransferHandler handler) {
    auto job = std::make_shared<Job>(std::move(handler));
    job->buffers = buffers;
    // run compares done with this sum to tell when the job is complete, so it has to cover every
    // piece.
    for (const auto& piece : buffers) job->total += piece.size();
    enter(std::move(job));
}

void WriteGate::write(std::string bytes, TransferHandler handler) {
    auto job = std::make_shared<Job>(std::move(handler));
    job->owned = std::make_shared<std::string>(std::move(bytes));
    job->buffers.pieces[0] = asio::buffer(*job->owned);
    job->buffers.count = 1;
    job->total = job->owned->size();
    enter(std::move(job));
}

// Only trySend looks at closed_; queued jobs and new write calls still run. Taking the mutex also
// waits for a sendmsg in progress on another thread.
void WriteGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void WriteGate::enter(std::shared_ptr<Job> job) {
    {
        std::lock_guard lock(mutex_);
        if (busy_) {
            waiting_.push_back(std::move(job));
            return;
        }
        busy_ = true;
    }
    // Runs outside the lock because finish takes the same mutex, which is not recursive.
    run(std::move(job));
}

void WriteGate::run(std::shared_ptr<Job> job) {
    // What is still to go: the pieces after the bytes already written.
    OutgoingBuffers rest;
    // With pieces of 4 and 10 bytes and done at 6, the first piece is dropped, skip becomes 2, and
    // the second goes out from offset 2 with 8 bytes left. Empty pieces are dropped too.
    std::size_t skip = job->done;
    for (const auto& piece : job->buffers) {
        if (skip >= piece.size()) {
            skip -= piece.size();
            continue;
        }
        rest.pieces[rest.count++] = asio::const_buffer(static_cast<const char*>(piece.data()) + skip, piece.size() - skip);
        skip = 0;
    }
    // The captured self and job keep the gate and any bytes it owns alive until the write
    // completes.
    transport_.writeSome(rest, [self = shared_from_this(), job](beast::error_code ec, std::size_t n) mutable {
        // Counted before the error check, so the handler also learns how many bytes got out ahead
        // of a failure.
        job->done += n;
        if (ec || job->done >= job->total) {
            self->finish(job, ec);
            return;
        }
        self->run(std::move(job));
    });
}

void WriteGate::finish(const std::shared_ptr<Job>& job, beast::error_code ec) {
    std::shared_ptr<Job> next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            busy_ = false;
        } else {
            // busy_ stays true while the turn passes on, so no direct send can slip in between two
            // jobs.
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }
    // Started before the handler runs, so a write made by the handler queues behind it. An error
    // goes to this job's handler alone; the next job still runs and gets its own result.
    if (next) run(std::move(next));
    auto handler = std::move(job->handler);
    std::move(handler)(ec, job->done);
}

void gatedWrite(WriteGate& gate, const OutgoingBuffers& buffers, TransferHandler handler) {
    gate.write(buffers, std::move(handler));
}

void gatedWrite(WriteGate& gate, std::string bytes, TransferHandler handler) {
    gate.write(std::move(bytes), std::move(handler));
}

void closeGate(WriteGate& gate) { gate.close(); }

}  // namespace arvane::web::detail
