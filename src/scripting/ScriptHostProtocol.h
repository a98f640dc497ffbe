#pragma once
// The frames the gateway and a script host exchange over their pipe pair: a
// four-byte big-endian length, then that many bytes of JSON text, or, for a
// script's call of the gateway and its reply, of a flat text (see below).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ValueJson.h"

namespace arvane::scripting {

// No frame may be larger: a peer that announces more is treated as broken.
inline constexpr std::size_t kMaxHostFrameBytes = 64u * 1024u * 1024u;

// A frame's JSON object written member by member as it is built. Building
// the document first (a map of values, then its text) cost a hosted call
// more than the host's run of a short body. The text reads back as the
// document would have: strings escaped as the JSON library writes them, bad
// UTF-8 replaced.
class FrameText {
public:
    FrameText();
    FrameText& string(std::string_view name, std::string_view value);
    FrameText& boolean(std::string_view name, bool value);
    FrameText& integer(std::string_view name, std::int64_t value);
    FrameText& unsignedInteger(std::string_view name, std::uint64_t value);
    // A member whose value is an object: its members follow, up to close().
    FrameText& object(std::string_view name);
    FrameText& close();
    FrameText& strings(std::string_view name, const std::vector<std::string>& values);
    // The text, with the outer object closed.
    std::string take();

private:
    void member(std::string_view name);
    std::string text_;
};

// Frames write their strings as every JSON text of the gateway does.
using core::appendJsonString;

// The frames of an `arvane` call go flat, not as JSON documents: what they
// carry (the call's arguments, the reply) is JSON text itself, which a
// document would escape into a string on one side and parse back out of it
// on the other, on the path of every call. A flat call is kFlatCallMark,
// the function's name, a newline and the arguments; a flat reply is
// kFlatReplyMark and the reply. No JSON frame begins with either mark, and
// either must be UTF-8, as the text of a JSON frame is.
inline constexpr char kFlatCallMark = 'c';
inline constexpr char kFlatReplyMark = 'r';
// A run's answer, on the path of every run, goes flat as well:
// kFlatDoneMark, '1' or '0' for ok, the result's length in decimal, ':', the
// result, then the error.
inline constexpr char kFlatDoneMark = 'd';
// None for a name with a newline or text that is not UTF-8: such a call
// goes as a JSON frame.
std::optional<std::string> flatCallFrame(std::string_view name, std::string_view arguments);
struct FlatCall {
    std::string_view name;
    std::string_view arguments;
};
// None for a frame that is no flat call, or one that is not UTF-8.
std::optional<FlatCall> readFlatCall(std::string_view frame);
// None for texts that are not UTF-8: such an answer goes as a JSON frame.
std::optional<std::string> flatDoneFrame(bool ok, std::string_view result, std::string_view error);
struct FlatDone {
    bool ok = false;
    std::string_view result;
    std::string_view error;
};
// None for a frame that is no flat answer, or one that is not UTF-8.
std::optional<FlatDone> readFlatDone(std::string_view frame);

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

// Sleeps until the descriptor is readable (or has an error or its end to
// report). A read that blocks would wake at every frame of this side the
// peer reads: a socket's writers and readers wait in one queue, and a
// blocked read is woken by news of room to write as well, one more
// context switch a frame on the core the peer's thread wants next.
void awaitReadable(int fd);

// Whether this process has a core to spare now. Only then may a waiter
// spin: with every core it may run on taken, the peer woken by the frame
// just sent queues behind other threads, often on the spinning thread's
// own core, so the spin delays the very answer it looks for (a round trip
// over a socket pair took 4 to 5 times as long with a 50 us spin on each
// side as without, at a load of 40 on 15 cores).
//
// Two readings decide. The machine's count of runnable threads (sampled at
// most every few milliseconds) speaks for a process that may run on every
// core, and says nothing of one held to a few: beside a busy rest of the
// machine it always said no, and the waiters of a process on two cores of
// its own slept and were woken on every frame. And how much of their
// spins the waiters lately spent without their core (the spin's time less
// the thread's CPU time in it), which speaks for the cores this process
// has, whichever they are: spinning stops while it is long, whatever the
// count says, and one wait in a few spins anyway to see whether it still is.
bool coreToSpare();
// The second reading alone, for a process that cannot read the machine's
// count (a confined script host): true until the spins measure otherwise.
bool coreWaitsShort();
// Whether this process may run on more cores than the three threads a
// hosted call passes through (its caller, the engine's worker, the host),
// so that one of them waiting awake for the next call leaves the other two
// a core each. On three cores or fewer it takes the core the host or the
// caller needs next.
bool coresBesideCallThreads();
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
