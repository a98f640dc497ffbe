#include "scripting/ScriptHostProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/base/Utf8.h"

namespace arvane::scripting {

FrameText::FrameText() {
    text_.reserve(256);
    text_ += '{';
}

void FrameText::member(std::string_view name) {
    if (text_.back() != '{') text_ += ',';
    appendJsonString(text_, name);
    text_ += ':';
}

FrameText& FrameText::string(std::string_view name, std::string_view value) {
    member(name);
    appendJsonString(text_, value);
    return *this;
}

FrameText& FrameText::boolean(std::string_view name, bool value) {
    member(name);
    text_ += value ? "true" : "false";
    return *this;
}

FrameText& FrameText::integer(std::string_view name, std::int64_t value) {
    member(name);
    text_ += std::to_string(value);
    return *this;
}

FrameText& FrameText::unsignedInteger(std::string_view name, std::uint64_t value) {
    member(name);
    text_ += std::to_string(value);
    return *this;
}

FrameText& FrameText::object(std::string_view name) {
    member(name);
    text_ += '{';
    return *this;
}

FrameText& FrameText::close() {
    text_ += '}';
    return *this;
}

FrameText& FrameText::strings(std::string_view name, const std::vector<std::string>& values) {
    member(name);
    text_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text_ += ',';
        appendJsonString(text_, values[i]);
    }
    text_ += ']';
    return *this;
}

std::optional<std::string> flatCallFrame(std::string_view name, std::string_view arguments) {
    if (name.find('\n') != std::string_view::npos || !core::isValidUtf8(name) || !core::isValidUtf8(arguments)) {
        return std::nullopt;
    }
    std::string frame;
    frame.reserve(2 + name.size() + arguments.size());
    frame += kFlatCallMark;
    frame += name;
    frame += '\n';
    frame += arguments;
    return frame;
}

std::optional<FlatCall> readFlatCall(std::string_view frame) {
    if (frame.empty() || frame.front() != kFlatCallMark || !core::isValidUtf8(frame)) return std::nullopt;
    const std::size_t end = frame.find('\n', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return FlatCall{frame.substr(1, end - 1), frame.substr(end + 1)};
}

std::optional<std::string> flatDoneFrame(bool ok, std::string_view result, std::string_view error) {
    if (!core::isValidUtf8(result) || !core::isValidUtf8(error)) return std::nullopt;
    std::string frame;
    frame.reserve(24 + result.size() + error.size());
    frame += kFlatDoneMark;
    frame += ok ? '1' : '0';
    frame += std::to_string(result.size());
    frame += ':';
    frame += result;
    frame += error;
    return frame;
}

std::optional<FlatDone> readFlatDone(std::string_view frame) {
    if (frame.size() < 4 || frame[0] != kFlatDoneMark || (frame[1] != '0' && frame[1] != '1')) return std::nullopt;
    const std::size_t colon = frame.find(':', 2);
    if (colon == std::string_view::npos || colon == 2 || colon > 22) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 2; i < colon; ++i) {
        if (frame[i] < '0' || frame[i] > '9') return std::nullopt;
        length = length * 10 + static_cast<std::size_t>(frame[i] - '0');
        if (length > frame.size()) return std::nullopt;
    }
    if (length > frame.size() - colon - 1 || !core::isValidUtf8(frame)) return std::nullopt;
    return FlatDone{frame[1] == '1', frame.substr(colon + 1, length), frame.substr(colon + 1 + length)};
}

std::string FrameText::take() {
    text_ += '}';
    return std::move(text_);
}

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A socket whose peer has gone reports it as an error, not a signal.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

// A spin may lose no more than this to other threads, on average over the
// spins lately measured, and the waiters still spin: a fraction of what a
// wake-up costs on a virtual machine's idle core (about 7 us), so that a
// spin beside threads that want its core stops before it costs more than
// the sleep it saves.
constexpr std::int64_t kShortCoreWaitNs = 4'000;
// With spinning stopped, one wait in this many on each thread spins anyway
// to measure again.
constexpr unsigned kProbeEvery = 16;

// A running average over the spins of every thread of the process.
struct SpinLoss {
    std::atomic<std::int64_t> averageNs{0};
    std::atomic<bool> measured{false};
};
SpinLoss gSpinLoss;
thread_local unsigned tWaitsWithoutSpin = 0;

std::int64_t threadCpuNs() {
    timespec t{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return -1;
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Books a spin of `wallNs` in which the thread ran `cpuNs`.
void noteSpin(std::int64_t wallNs, std::int64_t cpuNs) {
    if (cpuNs < 0) return;
    const std::int64_t lost = std::clamp<std::int64_t>(wallNs - cpuNs, 0, 1'000'000);
    // Threads race to update it; a lost sample is of no matter.
    const std::int64_t average = gSpinLoss.averageNs.load(std::memory_order_relaxed);
    gSpinLoss.averageNs.store(
        gSpinLoss.measured.load(std::memory_order_relaxed) ? average + (lost - average) / 4 : lost,
        std::memory_order_relaxed);
    gSpinLoss.measured.store(true, std::memory_order_relaxed);
}

}  // namespace

bool readableSoon(int fd, std::chrono::microseconds spin) {
    if (spin.count() <= 0) return false;
    // A frame already waiting needs no spin, and loses nothing: the thread's
    // CPU time is not read for it (each reading a system call, about a
    // microsecond on a virtual machine, between the frame and its read).
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 0) {
        noteSpin(0, 0);
        return true;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t cpuStarted = threadCpuNs();
    const auto until = started + spin;
    bool readable = false;
    auto now = started;
    do {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) {
            readable = true;
            break;
        }
        now = std::chrono::steady_clock::now();
    } while (now < until);
    if (readable) now = std::chrono::steady_clock::now();
    const std::int64_t cpuEnded = threadCpuNs();
    noteSpin(std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count(),
             cpuStarted < 0 || cpuEnded < 0 ? -1 : cpuEnded - cpuStarted);
    return readable;
}

void awaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

bool coreWaitsShort() {
    if (!gSpinLoss.measured.load(std::memory_order_relaxed) ||
        gSpinLoss.averageNs.load(std::memory_order_relaxed) < kShortCoreWaitNs) {
        tWaitsWithoutSpin = 0;
        return true;
    }
    return ++tWaitsWithoutSpin % kProbeEvery == 0;
}

namespace {

// How old a sample of the machine's load may be.
constexpr std::int64_t kLoadSampleEveryNs = 10'000'000;

struct SpareCoreSample {
    std::atomic<std::int64_t> takenAt{0};
    std::atomic<bool> spare{true};
};
SpareCoreSample gSpareCoreSample;

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The cores this process may run on.
unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// Threads running or waiting to run on the whole machine, this one included
// (the fourth field of /proc/loadavg, "running/total"); nullopt when unreadable.
std::optional<unsigned> runnableThreads() {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    // "0.50 0.40 0.30 3/812 12345"
    const char* field = text;
    for (int skip = 0; skip < 3 && field != nullptr; ++skip) {
        field = std::strchr(field, ' ');
        if (field != nullptr) ++field;
    }
    if (field == nullptr) return std::nullopt;
    char* end = nullptr;
    const unsigned long running = std::strtoul(field, &end, 10);
    if (end == field || *end != '/') return std::nullopt;
    return static_cast<unsigned>(running);
}

// Whether this process may run on every core the machine has.
bool onEveryCore(unsigned usable) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online <= 0 || usable >= static_cast<unsigned long>(online);
}

}  // namespace

bool coreToSpare() {
    static const unsigned cores = usableCores();
    static const bool everyCore = onEveryCore(cores);
    if (!coreWaitsShort()) return false;
    // Held to some cores, the machine's count says nothing of them.
    if (!everyCore) return true;
    const std::int64_t now = steadyNs();
    std::int64_t taken = gSpareCoreSample.takenAt.load(std::memory_order_relaxed);
    // One thread samples; the others take its last answer meanwhile.
    if ((taken != 0 && now - taken < kLoadSampleEveryNs) ||
        !gSpareCoreSample.takenAt.compare_exchange_strong(taken, now, std::memory_order_relaxed)) {
        return gSpareCoreSample.spare.load(std::memory_order_relaxed);
    }
    // Unreadable: the machine's load is unknown, and a spin that may cost
    // the peer its core is not worth the microseconds it saves.
    const std::optional<unsigned> running = runnableThreads();
    const bool spare = running && *running < cores;
    gSpareCoreSample.spare.store(spare, std::memory_order_relaxed);
    return spare;
}

bool coresBesideCallThreads() {
    static const bool more = usableCores() > 3;
    return more;
}

std::chrono::microseconds spinForFrame() { return coreToSpare() ? kSpinForFrame : std::chrono::microseconds{0}; }

namespace {

// One byte of data with room for one descriptor beside it.
struct DescriptorMessage {
    char byte = 'F';
    iovec data{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

bool sendDescriptor(int fd, int descriptor) {
    DescriptorMessage m;
    cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(fd, &m.message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

int receiveDescriptor(int fd) {
    DescriptorMessage m;
    ssize_t got = 0;
    do {
        got = ::recvmsg(fd, &m.message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != 1) return -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&m.message); header != nullptr; header = CMSG_NXTHDR(&m.message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int))) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
            return descriptor;
        }
    }
    return -1;
}

bool writeHostFrame(int fd, std::string_view text) {
    if (text.size() > kMaxHostFrameBytes) return false;
    const auto size = static_cast<std::uint32_t>(text.size());
    const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                            static_cast<char>(size)};
    // One buffer, so a small frame leaves in one write.
    std::string frame;
    frame.reserve(text.size() + 4);
    frame.append(header, 4);
    frame.append(text);
    return writeAll(fd, frame.data(), frame.size());
}

std::optional<std::string> readHostFrame(int fd, std::size_t maxBytes) {
    unsigned char header[4];
    if (!readAll(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (size > maxBytes || size > kMaxHostFrameBytes) return std::nullopt;
    std::string text(size, '\0');
    if (size > 0 && !readAll(fd, text.data(), size)) return std::nullopt;
    return text;
}

}  // namespace arvane::scripting
