// The DNP3 master's receive path for one Class 0 answer (64 binary inputs,
// 64 analog inputs, 16 counters, in link frames with their CRCs): link frame
// checks, transport reassembly and object decoding into tag values, beside a
// bare loop that checks the same CRCs and reads the same numbers straight
// out of the octets.
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "drivers/dnp3/Dnp3Link.h"
#include "drivers/dnp3/Dnp3Responses.h"
#include "drivers/dnp3/Dnp3Transport.h"

using namespace arvane::drivers;

namespace {

constexpr int kPoints = 64 + 64 + 16;

// Builds the application-layer answer: a 4-octet header, then three blocks, each a 5-octet object
// header (group, variation, qualifier, first and last index) followed by its points. That makes 4
// + (5 + 64) + (5 + 64 * 5) + (5 + 16 * 5) = 483 octets. BM_BareDecode walks this layout by fixed
// offsets, so a change here must be made there and in kPoints too.
Dnp3Bytes class0Fragment() {
    Dnp3Bytes f{0xC0, 0x81, 0x00, 0x00};
    f.insert(f.end(), {1, 2, 0x00, 0, 63});
    // Bit 0x80 is the input's state and 0x01 marks the point online; indexes 0, 3, ... 63 are on,
    // 22 of the 64.
    for (int i = 0; i < 64; ++i) f.push_back(static_cast<std::uint8_t>(0x01 | (i % 3 == 0 ? 0x80 : 0)));
    f.insert(f.end(), {30, 1, 0x00, 0, 63});
    for (int i = 0; i < 64; ++i) {
        // Going through uint32 keeps the two's complement bits for the shifts: i = 0 gives -5000,
        // stored low octet first as 78 EC FF FF.
        const auto v = static_cast<std::uint32_t>(i * 1000 - 5000);
        f.insert(f.end(), {0x01, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
    }
    f.insert(f.end(), {20, 1, 0x00, 0, 15});
    // The value octets i, 0, 1, 0 read low octet first as 65536 + i.
    for (int i = 0; i < 16; ++i) f.insert(f.end(), {0x01, static_cast<std::uint8_t>(i), 0, 1, 0});
    return f;
}

std::vector<Dnp3Bytes> linkFrames(const Dnp3Bytes& fragment) {
    std::vector<Dnp3Bytes> frames;
    for (const auto& segment : Dnp3Protocol::segmentFragment(fragment))
        frames.push_back(Dnp3Protocol::buildLinkFrame({false, true, false, false, 4}, 1, 10, segment));
    return frames;
}

// Written by BM_BareDecode and read by BM_MasterReceivePath; it stays 0 until the bare loop has
// run.
double bareNsPerAnswer = 0;

// CPU time of this thread: the ratio stays fair on a busy machine.
double threadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The least work that gets the numbers: CRCs, then fixed offsets.
void BM_BareDecode(benchmark::State& state) {
    const auto frames = linkFrames(class0Fragment());
    std::int64_t sum = 0;
    const double started = threadCpuNs();
    for (auto _ : state) {
        Dnp3Bytes fragment;
        for (const auto& frame : frames) {
            // The header CRC covers the first 8 octets and follows them low octet first.
            if (Dnp3Protocol::crc16(frame.data(), 8) != (frame[8] | frame[9] << 8)) state.SkipWithError("crc");
            // The length octet counts 5 header octets besides the user data, hence the
            // subtraction. User data comes in blocks of up to 16 octets, each with its own 2-octet
            // CRC: a length of 255 leaves 250, fifteen full blocks and one of 10.
            for (std::size_t at = 10, due = frame[2] - 5U; due > 0;) {
                const std::size_t n = std::min<std::size_t>(16, due);
                if (Dnp3Protocol::crc16(frame.data() + at, n) != (frame[at + n] | frame[at + n + 1] << 8))
                    state.SkipWithError("crc");
                // The first block, at offset 10, opens with the transport octet, which is not part
                // of the fragment and would shift the offsets below by one.
                fragment.insert(fragment.end(), frame.begin() + static_cast<std::ptrdiff_t>(at + (at == 10 ? 1 : 0)),
                                frame.begin() + static_cast<std::ptrdiff_t>(at + n));
                at += n + 2;
                due -= n;
            }
        }
        // Skips the application header and the first object header. The cursor then runs 9 to 73
        // over the binary inputs, 78 to 398 over the analogs and 403 to 483 over the counters,
        // ending exactly at the fragment's end.
        std::size_t at = 4 + 5;
        for (int i = 0; i < 64; ++i) sum += (fragment[at++] & 0x80) != 0;
        at += 5;
        // Each step is one flag octet and four value octets. The top octet is shifted as unsigned,
        // and the cast to int32 brings the sign back.
        for (int i = 0; i < 64; ++i, at += 5)
            sum += static_cast<std::int32_t>(fragment[at + 1] | fragment[at + 2] << 8 | fragment[at + 3] << 16 |
                                             static_cast<std::uint32_t>(fragment[at + 4]) << 24);
        at += 5;
        // Counters are unsigned, so the top octet is widened to 64 bits and the sum never turns
        // negative.
        for (int i = 0; i < 16; ++i, at += 5)
            sum += fragment[at + 1] | fragment[at + 2] << 8 | fragment[at + 3] << 16 |
                   static_cast<std::int64_t>(fragment[at + 4]) << 24;
        benchmark::DoNotOptimize(sum);
    }
    bareNsPerAnswer = (threadCpuNs() - started) / static_cast<double>(state.iterations());
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPoints, benchmark::Counter::kIsRate);
}

void BM_MasterReceivePath(benchmark::State& state) {
    spdlog::set_level(spdlog::level::off);
    const auto frames = linkFrames(class0Fragment());
    std::size_t points = 0;
    const double started = threadCpuNs();
    for (auto _ : state) {
        std::vector<Dnp3Bytes> segments;
        for (const auto& frame : frames) {
            auto parsed = Dnp3Protocol::parseLinkFrame(frame);
            if (!parsed.ok || !Dnp3Protocol::checkLinkHeader(frame.data())) state.SkipWithError(parsed.error.c_str());
            // The user data still carries its transport octet here; reassembleSegments works on
            // the segments in frame order.
            segments.push_back(std::move(parsed.userData));
        }
        const auto joined = Dnp3Protocol::reassembleSegments(segments);
        const auto response = Dnp3Protocol::parseStaticResponse(joined.fragment);
        if (!response.ok) state.SkipWithError(response.error.c_str());
        // The rate uses the number of points really decoded, not kPoints, so lost points would
        // lower it.
        points = response.points.size();
        benchmark::DoNotOptimize(response.points.data());
    }
    const double ns = (threadCpuNs() - started) / static_cast<double>(state.iterations());
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * points), benchmark::Counter::kIsRate);
    // Left out when the bare loop did not run before, for instance when a filter excludes it,
    // which also avoids dividing by zero.
    if (bareNsPerAnswer > 0) state.counters["x_bare"] = ns / bareNsPerAnswer;
}

}  // namespace

// Registered first so that its time is there when the receive path computes x_bare.
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MasterReceivePath)->Unit(benchmark::kMicrosecond);
