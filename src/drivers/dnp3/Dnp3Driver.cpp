/*
 * Runs a DNP3 master over one TCP connection. connect resets the link; reads and controls then go
 * through transact, which sends a request, collects the answer fragment by fragment and confirms
 * what could be decoded. Unsolicited values that arrive meanwhile wait in a buffer until
 * pollAsyncEvents hands them out. connect, the reads, writeTag and pollAsyncEvents hold
 * transactionMutex_ for their whole exchange, and the helpers below them count on that. When
 * sending or receiving fails, the socket is closed, because the position in the byte stream is no
 * longer known.
 */
#include "drivers/dnp3/Dnp3Driver.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "drivers/DriverRegistry.h"
#include "drivers/dnp3/Dnp3Address.h"
#include "drivers/dnp3/Dnp3Requests.h"
#include "drivers/dnp3/Dnp3Responses.h"
#include "drivers/dnp3/Dnp3Transport.h"

namespace arvane::drivers {

namespace {

// The two link headers this driver sends: one for the reset that opens a connection, one for the
// frames that carry application data.
constexpr Dnp3LinkControl kResetLinkStates{true, true, false, false, kDnp3LinkResetLinkStates};
constexpr Dnp3LinkControl kUserData{true, true, false, false, kDnp3LinkUnconfirmedUserData};
// A response longer than this many fragments is refused.
constexpr std::size_t kMaxResponseFragments = 16;
// Segments of one fragment: far beyond any outstation's fragment size, and a
// bound on what a peer that never sends FIN can make the master hold.
constexpr std::size_t kMaxFragmentSegments = 64;
// Unsolicited values waiting for pollAsyncEvents; the oldest go first.
constexpr std::size_t kMaxBufferedEvents = 4096;
// Keeps one poll from holding the transaction lock for as long as an outstation goes on talking;
// what is left waits for the next poll.
constexpr int kMaxAsyncFragmentsPerPoll = 8;
// Decoded points one Class 0 answer may hold: packed bits would otherwise let
// an answer of a few kilobytes grow into millions of records.
constexpr std::size_t kMaxResponsePoints = 65536;

// A negative timeout counts as 0, which gives a deadline that has already passed by the time
// receiveExact looks at it.
std::chrono::steady_clock::time_point deadlineAfter(int timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

// A number switches the output on when it is not zero, so 0.5 means on. NaN and infinity, and
// values of other types such as text, give nothing and the write is refused.
std::optional<bool> binaryControlOf(const core::TagValue& value) {
    return std::visit(
        [](const auto& v) -> std::optional<bool> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return v;
            else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) return v != 0;
            else if constexpr (std::is_floating_point_v<T>) {
                if (!std::isfinite(v)) return std::nullopt;
                return v != 0;
            } else return std::nullopt;
        },
        value);
}

// Accepts only values a 32-bit integer holds exactly: 12.0 becomes 12, while 12.5, 3000000000 and
// NaN are refused rather than rounded or wrapped.
std::optional<std::int32_t> analogControlOf(const core::TagValue& value) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    return std::visit(
        [&](const auto& v) -> std::optional<std::int32_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
            else if constexpr (std::is_same_v<T, std::int32_t>) return v;
            else if constexpr (std::is_same_v<T, std::int64_t>) {
                if (v < kMin || v > kMax) return std::nullopt;
                return static_cast<std::int32_t>(v);
            } else if constexpr (std::is_floating_point_v<T>) {
                const double d = static_cast<double>(v);
                // The upper bound is exclusive because 2147483648.0 is one past the largest int32.
                // The range has to be tested before the cast, which is undefined for a double
                // outside it.
                if (!std::isfinite(d) || d != std::trunc(d) || d < -2147483648.0 || d >= 2147483648.0)
                    return std::nullopt;
                return static_cast<std::int32_t>(d);
            } else return std::nullopt;
        },
        value);
}

const char* phaseName(std::uint8_t function) {
    switch (function) {
        case kDnp3Select: return "SELECT";
        case kDnp3Operate: return "OPERATE";
        default: return "DIRECT_OPERATE";
    }
}

// The online flag affects the quality only when the caller asks for it. An offline point keeps its
// value and is marked bad.
TimestampedReading readingOf(const core::TagValue& value, bool online, bool withQuality) {
    TimestampedReading row = TimestampedReading::good(value);
    if (withQuality && !online) row.quality = static_cast<std::int32_t>(core::TagQuality::Bad);
    return row;
}

}  // namespace

// One control on its way through runControl. A present crob makes it a binary command; without
// one, analogValue is what gets sent. kind serves the log texts only.
struct Dnp3Driver::ControlCommand {
    const char* kind;  // "BO" or "AO"
    std::uint32_t index;
    std::optional<Dnp3Crob> crob;
    std::int32_t analogValue = 0;
};

Dnp3Driver::Dnp3Driver(Dnp3Options settings) : settings_(std::move(settings)) {}

Dnp3Driver::~Dnp3Driver() {
    disconnect();
}

// Opens the socket and resets the link, and counts as connected only after the configured
// outstation has acknowledged the reset to this master. Calling it while connected changes nothing
// and returns true.
bool Dnp3Driver::connect() {
    std::lock_guard lock(transactionMutex_);
    if (connected_) return true;
    // Drops what an earlier attempt may have left before a new socket is opened.
    closeSocket();
    const auto& host = settings_.host;
    const auto port = settings_.port;
    if (!openTcpSocket(host, port, settings_.timeoutMs, "Dnp3Driver")) return false;
    nextSequence_ = 0;
    // The refusal holds for one connection only, so after a reconnect the outstation is asked
    // again to clear its restart flag.
    restartClearRefused_ = false;

    const auto reset = Dnp3Protocol::buildLinkFrame(kResetLinkStates, settings_.outstationAddress,
                                                    settings_.masterAddress, {});
    if (!sendWholeFrame(socket_.get(), reset, "Dnp3Driver"))
        return failConnect(fmt::format("TCP send failed during link-layer reset to '{}:{}'", host, port));
    // The first frame after the reset has to be the acknowledgement. Unlike receiveFragment,
    // nothing is skipped here, so a different frame ends the attempt.
    const auto answer = receiveLinkFrame(deadlineAfter(settings_.timeoutMs));
    if (!answer) {
        spdlog::error("[Dnp3Driver] no ACK to RESET_LINK_STATES from '{}:{}'", host, port);
        return failConnect(fmt::format("no response to RESET_LINK_STATES from '{}:{}'", host, port));
    }
    if (answer->control.prm || answer->control.function != kDnp3LinkAck) {
        spdlog::error("[Dnp3Driver] expected an ACK (prm=0, function=0) to RESET_LINK_STATES from '{}:{}', got prm={} "
                      "function={}",
                      host, port, answer->control.prm ? 1 : 0, answer->control.function);
        return failConnect(fmt::format("outstation did not ACK the link-layer reset (prm={}, function={})",
                                       answer->control.prm ? 1 : 0, answer->control.function));
    }
    // Another station behind the same socket must not pass for the outstation,
    // nor an answer to another master for ours.
    if (answer->destination != settings_.masterAddress) {
        spdlog::error("[Dnp3Driver] ACK to RESET_LINK_STATES was addressed to link address {} (this master is {}) — "
                      "refusing the connection",
                      answer->destination, settings_.masterAddress);
        return failConnect(fmt::format("link-layer reset acknowledged to link address {} instead of this master {}",
                                       answer->destination, settings_.masterAddress));
    }
    if (answer->source != settings_.outstationAddress) {
        spdlog::error("[Dnp3Driver] ACK to RESET_LINK_STATES came from link address {} (configured outstation is {}) "
                      "— refusing the connection; check the configured outstationAddress",
                      answer->source, settings_.outstationAddress);
        return failConnect(fmt::format("link-layer reset acknowledged by link address {} instead of the configured "
                                       "outstation {}",
                                       answer->source, settings_.outstationAddress));
    }
    // Set only after every check above has passed; transact, the reads and writeTag refuse to run
    // without it.
    connected_ = true;
    lastErrorSlot_.set({});
    spdlog::info("[Dnp3Driver] Connected to '{}:{}' (master={}, outstation={}) — link reset acknowledged", host, port,
                 settings_.masterAddress, settings_.outstationAddress);
    return true;
}

std::string Dnp3Driver::driverName() const {
    return "dnp3";
}

// Application sequence numbers have four bits, so 15 is followed by 0. Each request takes a fresh
// one, which is how transact tells its answer from a late one.
std::uint8_t Dnp3Driver::nextSequence() {
    const std::uint8_t sequence = nextSequence_;
    nextSequence_ = static_cast<std::uint8_t>((nextSequence_ + 1) % 16);
    return sequence;
}

// Asks without waiting. A hang-up or an error counts as input too, so that the following receive
// runs into it and the socket gets closed instead of the loss going unnoticed.
bool Dnp3Driver::hasPendingInput() const {
    if (!connected_ || !socket_.valid()) return false;
    pollfd pfd{socket_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Splits the fragment into transport segments and sends each in a link frame of its own. A failure
// part way leaves the outstation with an incomplete fragment, which is why transact closes the
// socket afterwards.
bool Dnp3Driver::sendApdu(const Dnp3Bytes& fragment) {
    for (const auto& segment : Dnp3Protocol::segmentFragment(fragment)) {
        const auto frame =
            Dnp3Protocol::buildLinkFrame(kUserData, settings_.outstationAddress, settings_.masterAddress, segment);
        if (frame.empty() || !sendWholeFrame(socket_.get(), frame, "Dnp3Driver")) return false;
    }
    return true;
}

// Reads exactly count bytes or fails. Bytes taken before a failure are gone, so the stream can no
// longer be trusted to start at a frame; the callers that run an exchange close the socket then.
bool Dnp3Driver::receiveExact(std::uint8_t* into, std::size_t count, Deadline deadline) {
    using namespace std::chrono;
    std::size_t have = 0;
    while (have < count) {
        const auto now = steady_clock::now();
        if (now >= deadline) {
            spdlog::error("[Dnp3Driver] TCP recv timed out");
            return false;
        }
        // Recomputed in every round, so bytes that trickle in do not extend the deadline. Less
        // than a millisecond left rounds down to 0, a last look without waiting.
        const auto left = duration_cast<milliseconds>(deadline - now).count();
        if (!waitReadable(socket_.get(), static_cast<int>(left))) {
            spdlog::error("[Dnp3Driver] TCP recv timed out or poll failed");
            return false;
        }
        const ssize_t n = ::recv(socket_.get(), into + have, count - have, MSG_DONTWAIT);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            continue;
        }
        // Readiness reported by the poll does not guarantee data. With MSG_DONTWAIT an empty read
        // comes back here and goes around again under the same deadline, instead of blocking past
        // it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        spdlog::error("[Dnp3Driver] TCP recv failed: {}", n == 0 ? "connection closed by peer" : std::strerror(errno));
        return false;
    }
    return true;
}

// Reads in two steps, because the length of a frame is known only from its header. A header that
// does not check out ends the receive at once; no search for the next frame start is made.
std::optional<Dnp3LinkFrame> Dnp3Driver::receiveLinkFrame(Deadline deadline) {
    if (!socket_.valid()) return std::nullopt;
    Dnp3Bytes frame(kDnp3LinkHeaderSize);
    if (!receiveExact(frame.data(), frame.size(), deadline)) return std::nullopt;
    const auto body = Dnp3Protocol::checkLinkHeader(frame.data());
    if (!body) return std::nullopt;
    // Resizing may move the buffer, so the body's target address is taken anew after it. A frame
    // without user data has a body of 0 bytes and skips the second read.
    frame.resize(kDnp3LinkHeaderSize + *body);
    if (*body > 0 && !receiveExact(frame.data() + kDnp3LinkHeaderSize, *body, deadline)) return std::nullopt;
    auto parsed = Dnp3Protocol::parseLinkFrame(frame);
    if (!parsed.ok) {
        spdlog::error("[Dnp3Driver] link-frame parse failed: {}", parsed.error);
        return std::nullopt;
    }
    return parsed;
}

// Gathers link frames until a transport segment with FIN completes an application fragment. Frames
// of other kinds or addresses are passed over without disturbing the segments already held. One
// deadline covers them all, so foreign traffic cannot keep the wait going beyond it.
std::optional<Dnp3Bytes> Dnp3Driver::receiveFragment(Deadline deadline) {
    std::vector<Dnp3Bytes> segments;
    for (;;) {
        auto frame = receiveLinkFrame(deadline);
        if (!frame) return std::nullopt;
        if (!frame->control.prm || frame->control.function != kDnp3LinkUnconfirmedUserData) {
            spdlog::debug("[Dnp3Driver] ignoring non-application link frame (prm={}, function={})",
                          frame->control.prm ? 1 : 0, frame->control.function);
            continue;
        }
        if (frame->source != settings_.outstationAddress) {
            spdlog::debug("[Dnp3Driver] ignoring a link frame from address {} (expected outstation {})", frame->source,
                          settings_.outstationAddress);
            continue;
        }
        // On a shared line another master's traffic is not ours to take, confirm or deliver.
        if (frame->destination != settings_.masterAddress) {
            spdlog::debug("[Dnp3Driver] ignoring a link frame addressed to {} (this master is {})", frame->destination,
                          settings_.masterAddress);
            continue;
        }
        // Comes after the address checks, so that an empty frame meant for another station is
        // passed over and does not fail this receive.
        if (frame->userData.empty()) {
            spdlog::error("[Dnp3Driver] link frame carried no Transport-Layer segment");
            return std::nullopt;
        }
        segments.push_back(std::move(frame->userData));
        if (!Dnp3Protocol::decodeTransportHeader(segments.back().front()).fin) {
            // The 64th segment is still accepted when it carries FIN; without FIN the fragment is
            // given up there.
            if (segments.size() >= kMaxFragmentSegments) {
                spdlog::error("[Dnp3Driver] application fragment exceeded {} transport segments without FIN",
                              kMaxFragmentSegments);
                return std::nullopt;
            }
            continue;
        }
        auto joined = Dnp3Protocol::reassembleSegments(segments);
        if (!joined.ok) {
            spdlog::error("[Dnp3Driver] transport-layer reassembly failed: {}", joined.error);
            return std::nullopt;
        }
        return std::move(joined.fragment);
    }
}

// Sends one request and collects its answer; the caller holds transactionMutex_. Nothing comes
// back when the exchange failed, in most cases with the socket closed. A fragment refused by check
// is returned as well, with the socket left open, so a result does not mean the answer was
// readable: callers look at what their check recorded.
std::optional<std::vector<Dnp3Bytes>> Dnp3Driver::transact(const Dnp3Bytes& request, std::uint8_t sequence,
                                                           int timeoutMs, const FragmentCheck& check) {
    if (!connected_) {
        spdlog::error("[Dnp3Driver] transact() called while disconnected");
        return std::nullopt;
    }
    if (!sendApdu(request)) {
        closeSocket();
        return std::nullopt;
    }
    // One deadline for the whole answer. Further fragments, and unsolicited responses handled in
    // between, use up the same time.
    const auto deadline = deadlineAfter(timeoutMs);
    const std::uint8_t expected = sequence & 0x0F;
    std::vector<Dnp3Bytes> accepted;
    std::uint8_t previous = 0;
    for (;;) {
        auto fragment = receiveFragment(deadline);
        if (!fragment) {
            closeSocket();
            return std::nullopt;
        }
        if (fragment->size() < 2) {
            spdlog::debug("[Dnp3Driver] discarding a malformed application fragment (too short)");
            continue;
        }
        const auto control = Dnp3Protocol::decodeAppControl((*fragment)[0]);
        const std::uint8_t function = (*fragment)[1];
        // Handled before the sequence checks, because an unsolicited response is numbered apart
        // from the requests. It may arrive even between two fragments of the answer, and its
        // values wait in the buffer for pollAsyncEvents.
        if (function == kDnp3UnsolicitedResponse) {
            spdlog::debug("[Dnp3Driver] draining an unsolicited response (seq {})", control.sequence);
            std::vector<AsyncDeviceEvent> events;
            confirmUnsolicited(*fragment, events);
            bufferEvents(std::move(events));
            continue;
        }
        if (function != kDnp3Response) {
            spdlog::debug("[Dnp3Driver] ignoring function code {} while waiting for a response to sequence {}",
                          function, expected);
            continue;
        }
        // The first fragment must carry the request's own number and FIR. Others are passed over,
        // since they can be left over from an earlier exchange that was given up.
        if (accepted.empty()) {
            if (control.sequence != expected) {
                spdlog::debug("[Dnp3Driver] ignoring a stale/duplicate response (sequence {}, waiting for {})",
                              control.sequence, expected);
                continue;
            }
            if (!control.fir) {
                spdlog::debug("[Dnp3Driver] ignoring a continuation fragment received before its FIR fragment");
                continue;
            }
        } else if (control.sequence != (previous + 1) % 16) {
            spdlog::error("[Dnp3Driver] application-fragment sequence out of order (expected {}, got {})",
                          (previous + 1) % 16, control.sequence);
            closeSocket();
            return std::nullopt;
        }
        // A fragment is confirmed only once its objects were taken apart: an
        // outstation discards confirmed events, so one that could not be read
        // stays with the outstation to be reported again.
        const bool readable = !check || check(*fragment);
        accepted.push_back(std::move(*fragment));
        if (!readable) return accepted;
        // Sent before the FIN test, so that the last fragment is confirmed as well when the
        // outstation asks for it.
        if (control.con) sendApdu(Dnp3Protocol::buildConfirm(control.sequence, false));
        if (control.fin) return accepted;
        previous = control.sequence;
        // An answer whose 16th fragment carries FIN has already returned above. Without FIN the
        // rest would still be on its way, so the socket is closed with it.
        if (accepted.size() >= kMaxResponseFragments) {
            spdlog::error("[Dnp3Driver] response exceeded {} application fragments — aborting the transaction",
                          kMaxResponseFragments);
            closeSocket();
            return std::nullopt;
        }
    }
}

// Decodes first and confirms afterwards, only when the decoding worked, so that a report that
// could not be read stays with the outstation. The fragment must hold at least two bytes, which
// both callers check.
void Dnp3Driver::confirmUnsolicited(const Dnp3Bytes& fragment, std::vector<AsyncDeviceEvent>& destination) {
    const auto control = Dnp3Protocol::decodeAppControl(fragment[0]);
    if (!handleUnsolicited(fragment, destination)) return;
    // The confirmation repeats the report's own sequence number and is marked as unsolicited,
    // which keeps it apart from the one transact sends for a response.
    if (control.con) sendApdu(Dnp3Protocol::buildConfirm(control.sequence, true));
}

// Turns the objects of an unsolicited response into named readings. It returns false only when the
// fragment could not be decoded, and then nothing was added. Points without a value or without an
// address text are skipped, yet the result stays true and the report is confirmed.
bool Dnp3Driver::handleUnsolicited(const Dnp3Bytes& fragment, std::vector<AsyncDeviceEvent>& destination) {
    const auto response = Dnp3Protocol::parseGeneralResponse(fragment);
    if (!response.ok) {
        spdlog::warn("[Dnp3Driver] failed to decode an unsolicited response's object data: {}", response.error);
        return false;
    }
    checkInternalIndications(response.iin);
    for (const auto& point : response.points) {
        if (!point.hasValue) continue;
        auto name = dnp3PointName(point.group, point.index);
        if (name.empty()) {
            spdlog::warn("[Dnp3Driver] unsolicited response named group {} index {} — no known address mapping, "
                         "skipping",
                         point.group, point.index);
            continue;
        }
        destination.push_back({std::move(name), readingOf(point.value, point.online, true)});
    }
    for (const auto& event : response.events) {
        if (!event.decoded) continue;
        auto name = dnp3PointName(event.group, event.index);
        if (name.empty()) {
            spdlog::warn("[Dnp3Driver] unsolicited response named event group {} index {} — no known address "
                         "mapping, skipping",
                         event.group, event.index);
            continue;
        }
        auto reading = readingOf(event.value, event.online, true);
        // The device's time is filled in only when the event carried one; readings from static
        // points are passed on without it.
        if (event.hasTimestamp) reading.deviceTimestampMs = static_cast<std::int64_t>(event.timestampMs);
        destination.push_back({std::move(name), std::move(reading)});
    }
    return true;
}

// Makes room by dropping the oldest value for each new one: with 4096 waiting, three more push out
// the first three. The warning comes once and is armed again when pollAsyncEvents empties the
// buffer.
void Dnp3Driver::bufferEvents(std::vector<AsyncDeviceEvent> events) {
    for (auto& event : events) {
        if (eventBuffer_.size() >= kMaxBufferedEvents) {
            if (!eventOverflowLogged_) {
                spdlog::warn("[Dnp3Driver] {} unsolicited values are waiting — dropping the oldest", kMaxBufferedEvents);
                eventOverflowLogged_ = true;
            }
            eventBuffer_.pop_front();
        }
        eventBuffer_.push_back(std::move(event));
    }
}

// Turns the indications of a response into the driver's last error. One condition is reported, in
// the order restart, event overflow, anything else, and a response without conditions clears the
// text of an earlier one. A restart is only noted here, since this runs inside exchanges;
// clearRestartIfSeen answers it later.
void Dnp3Driver::checkInternalIndications(const Dnp3Iin& iin) {
    const auto& host = settings_.host;
    const auto port = settings_.port;
    if (iin.deviceRestart) {
        restartSeen_ = true;
        const auto names = Dnp3Protocol::iinFlagNames(iin);
        spdlog::warn("[Dnp3Driver] outstation '{}:{}' reports DEVICE_RESTART (IIN1.7) — {}", host, port, names);
        lastErrorSlot_.set("outstation reports device restart (IIN1.7): " + names);
    } else if (iin.eventBufferOverflow) {
        spdlog::error("[Dnp3Driver] outstation '{}:{}' reports EVENT_BUFFER_OVERFLOW (IIN2.3) — events may have been "
                      "lost",
                      host, port);
        lastErrorSlot_.set("outstation event buffer overflow (IIN2.3) — events may have been lost");
    } else if (Dnp3Protocol::iinHasCondition(iin)) {
        const auto names = Dnp3Protocol::iinFlagNames(iin);
        spdlog::warn("[Dnp3Driver] outstation '{}:{}' Internal Indications report a condition: {}", host, port, names);
        lastErrorSlot_.set("outstation Internal Indications: " + names);
    } else {
        lastErrorSlot_.set({});
    }
}

// Tells the outstation its restart has been seen, so that DEVICE_RESTART
// marks the next restart rather than staying set for good. Runs between
// requests, never inside one; an outstation that will not clear the flag is
// not asked again on this connection.
void Dnp3Driver::clearRestartIfSeen(int timeoutMs) {
    if (!restartSeen_ || !connected_ || restartClearRefused_) return;
    // Reset before the request goes out: a restart reported by an unsolicited response during the
    // exchange sets it again and is not lost.
    restartSeen_ = false;
    const auto sequence = nextSequence();
    std::optional<Dnp3Iin> iin;
    const auto reply = transact(Dnp3Protocol::buildClearRestart(sequence), sequence, timeoutMs,
                                [&](const Dnp3Bytes& fragment) {
                                    const auto response = Dnp3Protocol::parseGeneralResponse(fragment);
                                    if (response.ok) iin = response.iin;
                                    return response.ok;
                                });
    // A failed attempt is not taken as a refusal. If the outstation still reports the restart in a
    // later response, the flag is set again and the request repeated.
    if (!reply) {
        spdlog::error("[Dnp3Driver] clearing the outstation's restart indication failed — transaction I/O error");
        return;
    }
    if (!iin) {
        spdlog::error("[Dnp3Driver] clearing the outstation's restart indication got a malformed response");
        return;
    }
    checkInternalIndications(*iin);
    if (iin->deviceRestart || iin->functionNotSupported || iin->objectUnknown || iin->parameterError) {
        restartClearRefused_ = true;
        // checkInternalIndications has just set the flag again if the restart bit is still there,
        // so it is taken back here along with the refusal.
        restartSeen_ = false;
        spdlog::warn("[Dnp3Driver] outstation '{}:{}' did not clear its restart indication ({}) — not asking again "
                     "on this connection",
                     settings_.host, settings_.port, Dnp3Protocol::iinFlagNames(*iin));
        return;
    }
    spdlog::info("[Dnp3Driver] outstation '{}:{}' restart indication cleared", settings_.host, settings_.port);
}

// The common path of all reads. It asks for Class 0, which is the outstation's whole set of static
// values, and picks the requested points out of it, so one tag costs as much traffic as many. The
// rows match the addresses in number and order, and a row that cannot be filled keeps its starting
// value.
std::vector<TimestampedReading> Dnp3Driver::readPoints(const std::vector<std::string>& addresses, int timeoutMs,
                                                       ReadKind kind) {
    const bool timestamped = kind != ReadKind::Values;
    const char* op = timestamped ? "readTagsTimestamped()" : "readTags()";
    std::vector<TimestampedReading> rows(addresses.size(), TimestampedReading::bad());
    if (!timestamped) {
        // Plain value reads hand out no quality, so a row that stays unfilled ends up as an empty
        // value there.
        for (auto& row : rows) row = TimestampedReading::good(core::TagValue{});
    }
    // Remembers the row of each usable address, so gaps left by rejected ones do not shift the
    // results, and an address given twice fills both of its rows.
    std::vector<std::pair<std::size_t, Dnp3Address>> valid;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // A text that did not parse never will: it is reported once, not every cycle.
        if (addressFaults_.known(addresses[i])) continue;
        if (const auto address = Dnp3Address::parse(addresses[i])) valid.emplace_back(i, *address);
        else if (addressFaults_.firstReport(addresses[i]))
            spdlog::error("[Dnp3Driver] {} rejected malformed address '{}'", op, addresses[i]);
    }
    // Returns without any traffic and without needing a connection.
    if (valid.empty()) return rows;

    // Taken after the texts are parsed and kept to the end, so that no control or other read comes
    // between the Class 0 read, the event poll and the restart request.
    std::lock_guard lock(transactionMutex_);
    if (!connected_) {
        spdlog::error("[Dnp3Driver] {} called while disconnected", op);
        return rows;
    }
    std::vector<Dnp3StaticPoint> points;
    Dnp3Iin iin;
    std::string parseError;
    // Runs for each fragment before it is confirmed. Points add up over the fragments, and the
    // limit applies to their sum, while the indications kept are those of the last fragment.
    const auto readStatic = [&](const Dnp3Bytes& fragment) {
        auto response = Dnp3Protocol::parseStaticResponse(fragment);
        if (!response.ok) {
            parseError = response.error;
            return false;
        }
        if (points.size() + response.points.size() > kMaxResponsePoints) {
            parseError = fmt::format("response holds more than {} points", kMaxResponsePoints);
            return false;
        }
        iin = response.iin;
        points.insert(points.end(), response.points.begin(), response.points.end());
        return true;
    };
    const auto sequence = nextSequence();
    if (!transact(Dnp3Protocol::buildClass0Read(sequence), sequence, timeoutMs, readStatic)) {
        spdlog::error("[Dnp3Driver] {}: Class-0 poll failed — transaction I/O error", op);
        return rows;
    }
    // transact succeeds even when a fragment was refused, so the text left by the check decides.
    // Points from earlier fragments are then not used either.
    if (!parseError.empty()) {
        spdlog::error("[Dnp3Driver] {}: Class-0 response parse failed — {}", op, parseError);
        return rows;
    }
    checkInternalIndications(iin);

    // The first point with the right group and index is taken. For "AI7" that is group 30, index
    // 7.
    for (const auto& [row, address] : valid) {
        const auto group = staticGroupOf(address.type);
        const auto point = std::find_if(points.begin(), points.end(), [&](const Dnp3StaticPoint& p) {
            return p.group == group && p.index == address.index;
        });
        // A point the outstation does not have stays missing: reported when it goes.
        if (point == points.end()) {
            if (addressFaults_.firstReport("read " + addresses[row]))
                spdlog::error("[Dnp3Driver] {}: no matching point for '{}' in the Class-0 response", op,
                              addresses[row]);
            continue;
        }
        if (!point->hasValue) {
            if (addressFaults_.firstReport("read " + addresses[row]))
                spdlog::error("[Dnp3Driver] {}: point for '{}' was present but not decodable", op, addresses[row]);
            continue;
        }
        // Ends the fault, so that the same point is reported again if it disappears later. The
        // "read " prefix keeps these entries apart from malformed texts, which the loop at the top
        // skips for good.
        addressFaults_.clear("read " + addresses[row]);
        rows[row] = readingOf(point->value, point->online, timestamped);
    }

    // A single read is the answer to one tag's question; event polls belong
    // to the poll cycle, which owns their pace and their events.
    if (kind == ReadKind::Timestamped) {
        // Counts only timestamped reads whose Class 0 part succeeded, so single and plain reads do
        // not shift the event rhythm.
        const std::uint32_t cycle = eventPollCycle_++;
        const bool anyClass = settings_.pollClass1Events || settings_.pollClass2Events || settings_.pollClass3Events;
        // A setting of 0 or less is treated as 1, which also keeps the remainder below from
        // dividing by zero. With 3, events are read when the cycle number is a multiple of 3.
        const auto every = static_cast<std::uint32_t>(std::max(settings_.eventPollEveryNCycles, 1));
        if (anyClass && (every <= 1 || cycle % every == 0)) {
            std::vector<Dnp3EventPoint> events;
            parseError.clear();
            // Keeps the events in the order they arrive across the fragments; the loop that
            // applies them depends on it.
            const auto readEvents = [&](const Dnp3Bytes& fragment) {
                auto response = Dnp3Protocol::parseGeneralResponse(fragment);
                if (!response.ok) {
                    parseError = response.error;
                    return false;
                }
                iin = response.iin;
                events.insert(events.end(), response.events.begin(), response.events.end());
                return true;
            };
            const auto eventSequence = nextSequence();
            const auto request = Dnp3Protocol::buildEventClassRead(eventSequence, settings_.pollClass1Events,
                                                                   settings_.pollClass2Events,
                                                                   settings_.pollClass3Events);
            if (!transact(request, eventSequence, timeoutMs, readEvents)) {
                spdlog::error("[Dnp3Driver] readTagsTimestamped(): event-class poll failed — transaction I/O error "
                              "(Class-0 values still returned)");
                // The rows already hold the static values, so a failed event poll costs only the
                // events.
                return rows;
            }
            if (!parseError.empty()) {
                spdlog::error("[Dnp3Driver] readTagsTimestamped(): event-class response parse failed — {} (Class-0 "
                              "values still returned)",
                              parseError);
                return rows;
            }
            checkInternalIndications(iin);
            // An event replaces the static value of its tag. The loop does not stop at the first
            // match: each tag has one row, so after three changes of BI3 in one answer the third
            // remains.
            for (const auto& [row, address] : valid) {
                const auto group = eventGroupOf(address.type);
                // Outputs and counters have no event group here and keep their static value.
                if (!group) continue;
                for (const auto& event : events) {
                    if (!event.decoded || event.group != *group || event.index != address.index) continue;
                    rows[row] = readingOf(event.value, event.online, true);
                    // Set after the row has been replaced, since readingOf builds a new one and an
                    // earlier time would be overwritten.
                    if (event.hasTimestamp) rows[row].deviceTimestampMs = static_cast<std::int64_t>(event.timestampMs);
                }
            }
        }
    }
    // Runs last, when the rows are complete, so a failure here does not cost any values.
    clearRestartIfSeen(timeoutMs);
    return rows;
}

std::vector<TimestampedReading> Dnp3Driver::readTagsTimestamped(const std::vector<std::string>& addresses,
                                                                int timeoutMs) {
    return readPoints(addresses, timeoutMs, ReadKind::Timestamped);
}

// Keeps the quality like a timestamped read, but neither polls events nor counts as a cycle.
TimestampedReading Dnp3Driver::readTagTimestamped(const std::string& address, int timeoutMs) {
    auto rows = readPoints({address}, timeoutMs, ReadKind::Single);
    return rows.empty() ? TimestampedReading::bad() : std::move(rows.front());
}

// Passes on the values alone. An address that could not be read gives an empty value, so the
// result still has one entry per address.
std::vector<core::TagValue> Dnp3Driver::readTags(const std::vector<std::string>& addresses, int timeoutMs) {
    auto rows = readPoints(addresses, timeoutMs, ReadKind::Values);
    std::vector<core::TagValue> values;
    values.reserve(rows.size());
    for (auto& row : rows) values.push_back(std::move(row.value));
    return values;
}

core::TagValue Dnp3Driver::readTag(const std::string& address, int timeoutMs) {
    auto values = readTags({address}, timeoutMs);
    return values.empty() ? core::TagValue{} : std::move(values.front());
}

// Hands out the buffered values first and then takes in what is already waiting on the socket, so
// older values come before newer ones. Without pending input it does not wait at all. The timeout
// applies to each fragment, so a call can take up to eight times that long.
std::vector<AsyncDeviceEvent> Dnp3Driver::pollAsyncEvents(int timeoutMs) {
    std::lock_guard lock(transactionMutex_);
    std::vector<AsyncDeviceEvent> result(std::make_move_iterator(eventBuffer_.begin()),
                                         std::make_move_iterator(eventBuffer_.end()));
    // The elements were only moved from and are still in the buffer, so it has to be emptied here.
    eventBuffer_.clear();
    eventOverflowLogged_ = false;
    for (int i = 0; i < kMaxAsyncFragmentsPerPoll && hasPendingInput(); ++i) {
        const auto fragment = receiveFragment(deadlineAfter(timeoutMs));
        if (!fragment) {
            // Values collected before the failure are still returned.
            closeSocket();
            break;
        }
        if (fragment->size() < 2) continue;
        if ((*fragment)[1] == kDnp3UnsolicitedResponse) {
            confirmUnsolicited(*fragment, result);
        } else {
            // With the lock held no request is open, so an ordinary response here belongs to an
            // exchange that has ended. It is dropped without a confirmation.
            spdlog::debug("[Dnp3Driver] pollAsyncEvents() discarding function code {} with no transaction in progress",
                          (*fragment)[1]);
        }
    }
    return result;
}

std::string Dnp3Driver::endpoint() const {
    return hostPortText(settings_.host, settings_.port);
}

// Tells without sending anything why writeTag would refuse this address and value; an empty result
// means that these checks pass. They run in the same order as in writeTag and have to be kept in
// step with it. The connection is not looked at.
WriteRefusal Dnp3Driver::writeRefusal(const std::string& address, const core::TagValue& value) const {
    const auto parsed = Dnp3Address::parse(address);
    // The reasons are the driver's own log texts for the same refusals.
    if (!parsed) return {core::DeviceRefusal::BadAddress, "malformed address '" + address + "'"};
    if (!isOutput(parsed->type)) return {core::DeviceRefusal::ReadOnly, "this object type is read-only in DNP3"};
    if (parsed->type == Dnp3ObjectType::BinaryOutput) {
        if (!binaryControlOf(value))
            return {core::DeviceRefusal::OutOfRange, "value not representable as a binary control"};
    } else if (!analogControlOf(value)) {
        return {core::DeviceRefusal::OutOfRange, "value not representable as a 32-bit analog output"};
    }
    return {};
}

// Refuses malformed addresses and input types before taking the lock, then converts the value and
// runs the control. True means that the outstation echoed the command and reported status 0 in
// each step.
bool Dnp3Driver::writeTag(const std::string& address, int timeoutMs, const core::TagValue& value) {
    const auto parsed = Dnp3Address::parse(address);
    if (!parsed) {
        spdlog::error("[Dnp3Driver] writeTag() rejected malformed address '{}'", address);
        return false;
    }
    if (!isOutput(parsed->type)) {
        spdlog::error("[Dnp3Driver] writeTag('{}') rejected — this object type is read-only in DNP3", address);
        return false;
    }
    std::lock_guard lock(transactionMutex_);
    if (!connected_) {
        spdlog::error("[Dnp3Driver] writeTag('{}') failed — not connected", address);
        return false;
    }
    bool ok = false;
    if (parsed->type == Dnp3ObjectType::BinaryOutput) {
        const auto on = binaryControlOf(value);
        if (!on) {
            spdlog::error("[Dnp3Driver] writeTag('{}') rejected — value not representable as a binary control", address);
            return false;
        }
        ok = operateBinaryOutput(parsed->index, *on, timeoutMs);
    } else {
        const auto analog = analogControlOf(value);
        if (!analog) {
            spdlog::error("[Dnp3Driver] writeTag('{}') rejected — value not representable as a 32-bit analog output",
                          address);
            return false;
        }
        ok = operateAnalogOutput(parsed->index, *analog, timeoutMs);
    }
    // Placed after the control has finished, because a request between SELECT and OPERATE would
    // take the sequence number OPERATE has to use. Its outcome does not change the result of the
    // write.
    clearRestartIfSeen(timeoutMs);
    return ok;
}

bool Dnp3Driver::operateBinaryOutput(std::uint32_t index, bool on, int timeoutMs) {
    return runControl(ControlCommand{"BO", index, Dnp3Protocol::makeLatchCrob(on), 0}, timeoutMs);
}

bool Dnp3Driver::operateAnalogOutput(std::uint32_t index, std::int32_t value, int timeoutMs) {
    return runControl(ControlCommand{"AO", index, std::nullopt, value}, timeoutMs);
}

// Mode 1 sends a single DIRECT_OPERATE; any other setting selects first and operates second. The
// lock held by writeTag keeps the two steps adjacent, so their sequence numbers follow each other,
// as DNP3 requires for a select to count.
bool Dnp3Driver::runControl(const ControlCommand& command, int timeoutMs) {
    if (settings_.controlMode == 1) return controlStep(command, kDnp3DirectOperate, timeoutMs);
    // Taken before SELECT is sent, so the elapsed time includes the whole round trip and errs on
    // the long side.
    const auto selectedAt = std::chrono::steady_clock::now();
    if (!controlStep(command, kDnp3Select, timeoutMs)) return false;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - selectedAt).count();
    // With a limit of 5000 ms, an answer after exactly 5000 ms still goes on to OPERATE and one
    // after 5001 ms does not.
    if (elapsed > settings_.selectTimeoutMs) {
        spdlog::error("[Dnp3Driver] writeTag({}{}) SELECT took {} ms, exceeding the configured select timeout of {} ms "
                      "— refusing to OPERATE on a stale select",
                      command.kind, command.index, elapsed, settings_.selectTimeoutMs);
        return false;
    }
    return controlStep(command, kDnp3Operate, timeoutMs);
}

// Sends one control request and accepts it only if the answer is a single readable fragment that
// repeats the command and carries status 0. After OPERATE or DIRECT_OPERATE, false can also mean
// that the answer was lost, so it does not prove that the output stayed as it was.
bool Dnp3Driver::controlStep(const ControlCommand& command, std::uint8_t function, int timeoutMs) {
    const char* phase = phaseName(function);
    const auto sequence = nextSequence();
    // Fits without loss, because Dnp3Address::parse lets no index above 255 through.
    const auto index = static_cast<std::uint8_t>(command.index);
    const auto request = command.crob
                             ? Dnp3Protocol::buildCrobRequest(sequence, function, index, *command.crob)
                             : Dnp3Protocol::buildAnalogOutputRequest(sequence, function, index,
                                                                      {command.analogValue, 0});
    Dnp3ControlEcho echo;
    // The echo is parsed inside the check, so an unreadable answer is not confirmed. It still
    // comes back as a reply, and echo.ok tells the two cases apart below.
    const auto reply = transact(request, sequence, timeoutMs, [&](const Dnp3Bytes& fragment) {
        echo = Dnp3Protocol::parseControlEcho(fragment);
        return echo.ok;
    });
    if (!reply || reply->empty()) {
        spdlog::error("[Dnp3Driver] writeTag({}{}) {} failed — transaction I/O error", command.kind, command.index,
                      phase);
        return false;
    }
    if (reply->size() > 1) {
        spdlog::error("[Dnp3Driver] writeTag({}{}) {} got an unexpected multi-fragment response", command.kind,
                      command.index, phase);
        return false;
    }
    if (!echo.ok) {
        spdlog::error("[Dnp3Driver] writeTag({}{}) {} response parse failed — {}", command.kind, command.index, phase,
                      echo.error);
        return false;
    }
    checkInternalIndications(echo.iin);
    // Compares what the outstation repeats with what was sent: code, count and both times for a
    // binary command, the value for an analog one. An echo of the other kind does not match.
    bool matches = false;
    if (command.crob) {
        matches = echo.crob && echo.crob->code == command.crob->code && echo.crob->count == command.crob->count &&
                  echo.crob->onTimeMs == command.crob->onTimeMs && echo.crob->offTimeMs == command.crob->offTimeMs;
    } else {
        matches = echo.analogOutput && echo.analogOutput->value == command.analogValue;
    }
    if (!matches) {
        spdlog::error("[Dnp3Driver] writeTag({}{}) {} echo did not match the command sent{}", command.kind,
                      command.index, phase, function == kDnp3Select ? " — refusing to OPERATE" : "");
        return false;
    }
    // Looked at after the comparison, so the status logged belongs to an echo that repeated the
    // command.
    if (echo.status != 0) {
        spdlog::error("[Dnp3Driver] writeTag({}{}) {} rejected by outstation — {}", command.kind, command.index, phase,
                      Dnp3Protocol::controlStatusName(echo.status));
        return false;
    }
    return true;
}

// Registers the driver under the same name that driverName returns. The settings come from
// readDnp3Settings, and the driver built from them is not connected yet.
void addDnp3Driver(DriverRegistry& registry) {
    registry.add("dnp3", checkedDriver<Dnp3Options>(readDnp3Settings, [](Dnp3Options settings) -> std::unique_ptr<IDriver> {
                     return std::make_unique<Dnp3Driver>(std::move(settings));
                 }));
}

}  // namespace arvane::drivers
