#pragma once
// The frames the gateway and a script host exchange over their pipe pair: a
// four-byte big-endian length, then that many bytes of JSON text.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::scripting {

// No frame may be larger: a peer that announces more is treated as broken.
inline constexpr std::size_t kMaxHostFrameBytes = 64u * 1024u * 1024u;

// Writes the whole frame, retrying short writes and EINTR; false when the
// peer is gone or the text is too large.
bool writeHostFrame(int fd, std::string_view text);

// Looks for a frame to read for up to `spin` without sleeping, as the
// answer to a frame just sent usually comes within tens of microseconds and
// putting the thread to sleep and waking it costs about as much again.
// True once the descriptor is readable (or has an error to report); false
// when the time passed with nothing to read.
bool readableSoon(int fd, std::chrono::microseconds spin);
inline constexpr std::chrono::microseconds kSpinForFrame{50};

// Whether the machine has a core to spare now, sampled at most every few
// milliseconds. Only then may a waiter spin: with every core taken, the
// peer woken by the frame just sent queues behind other threads, often on
// the spinning thread's own core, so the spin delays the very answer it
// looks for (a round trip over a socket pair took 4 to 5 times as long with
// a 50 us spin on each side as without, at a load of 40 on 15 cores).
bool coreToSpare();
// The spin a waiter may afford now: kSpinForFrame with a core to spare, else none.
std::chrono::microseconds spinForFrame();

// A descriptor passed over the socket `fd` with one byte of data: the
// gateway hands the template host the channel of each host it is to fork.
// False when the peer is gone.
bool sendDescriptor(int fd, int descriptor);
// The descriptor sendDescriptor passed; -1 at the end of the stream or when
// a byte came without one.
int receiveDescriptor(int fd);

// Reads one whole frame; nullopt at end of stream, on an error or on a frame
// announced larger than `maxBytes`.
std::optional<std::string> readHostFrame(int fd, std::size_t maxBytes = kMaxHostFrameBytes);

}  // namespace arvane::scripting
