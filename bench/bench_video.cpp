// The stream hub's fan-out: 8 cameras x 16 viewers, each viewer keeping a
// copy of every picture (as a WebRTC session does before its track opens),
// beside a bare loop that copies the same pictures to the same viewers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "video/relay/StreamHub.h"

namespace {

using namespace arvane::video;

constexpr std::size_t kPictureBytes = 20000;  // a 720p H.264 P-frame at a few Mbit/s

// Hands out pictures as fast as the hub takes them, one key frame per 25.
class MemorySource final : public IVideoSource {
public:
    std::variant<SourceInfo, SourceError> open() override { return SourceInfo{"h264", 1280, 720}; }
    std::variant<VideoPacket, SourceError> readPacket() override {
        if (stopped_) return SourceError{SourceErrorKind::Unavailable, "closed"};
        VideoPacket p;
        p.keyFrame = (n_++ % 25) == 0;
        p.data.assign(kPictureBytes, 0x41);
        p.timestamp = static_cast<double>(n_) / 25.0;
        return p;
    }
    void interrupt() override { stopped_ = true; }

private:
    std::atomic<bool> stopped_{false};
    std::uint64_t n_ = 0;
};

void BM_HubFanOut(benchmark::State& state) {
    const auto cameras = static_cast<int>(state.range(0));
    const auto viewers = static_cast<int>(state.range(1));
    HubOptions options;
    options.maxCameras = 64;
    options.maxViewersPerCamera = 256;
    std::atomic<std::uint64_t> delivered{0};
    StreamHub hub([](const CameraConfig&, const CameraCredentials&) { return std::make_unique<MemorySource>(); },
                  options);
    std::vector<std::unique_ptr<StreamHub::Subscription>> subscriptions;
    std::vector<std::vector<std::uint8_t>> sinks(static_cast<std::size_t>(cameras * viewers));
    for (int c = 0; c < cameras; ++c) {
        CameraConfig camera;
        camera.id = "cam" + std::to_string(c);
        camera.url = "mem://" + camera.id;
        for (int v = 0; v < viewers; ++v) {
            auto& sink = sinks[static_cast<std::size_t>(c * viewers + v)];
            auto result = hub.subscribe(camera, {}, [&sink, &delivered](const VideoPacket& p) {
                sink.assign(p.data.begin(), p.data.end());
                delivered.fetch_add(1, std::memory_order_relaxed);
            });
            subscriptions.push_back(std::move(std::get<std::unique_ptr<StreamHub::Subscription>>(result)));
        }
    }
    std::uint64_t start = delivered.load();
    for (auto _ : state) {
        start = delivered.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.SetIterationTime(0.1);
    }
    const auto total = delivered.load() - start;
    state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(total) * 10.0);
    state.counters["viewers"] = cameras * viewers;
    subscriptions.clear();
}
BENCHMARK(BM_HubFanOut)->Args({8, 16})->Args({1, 1})->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The baseline: the same copies without the hub.
void BM_BareCopies(benchmark::State& state) {
    const auto viewers = static_cast<std::size_t>(state.range(0) * state.range(1));
    std::vector<std::uint8_t> picture(kPictureBytes, 0x41);
    std::vector<std::vector<std::uint8_t>> sinks(viewers);
    for (auto _ : state)
        for (auto& sink : sinks) {
            sink.assign(picture.begin(), picture.end());
            benchmark::DoNotOptimize(sink.data());
        }
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * viewers), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareCopies)->Args({8, 16});

}  // namespace
