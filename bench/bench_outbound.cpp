// Alarm webhooks delivered per second through the webhook runner and the
// guarded outbound client (policy checks, placeholder scan, address test on
// every connection, one log line per call) to a receiver on loopback.
//
// WebhookDeliveries: batches of 64 alarm webhooks queued on a runner with the
// gateway's two workers, timed until the receiver has answered all of them.
// `ratio` is over bare libcurl POSTs of the same body from two threads, one
// connection per request like the client, to the same receiver in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "notifications/AlarmContext.h"
#include "notifications/AlarmText.h"
#include "outbound/OutboundHttp.h"
#include "outbound/WebhookRunner.h"

using namespace arvane;

namespace {

// Reads one request (headers and a Content-Length body), answers 204 and
// closes; two threads share the listening socket.
class Receiver {
public:
    // Binding with the port left at zero lets the kernel pick a free one, and getsockname() reads
    // it back for url(). The serving threads start last, once the socket is listening, because
    // their first act is accept() on it.
    Receiver() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 512);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~Receiver() {
        // The flag goes up before shutdown(), which makes a blocked accept() fail so that serve()
        // returns. The descriptor is closed after the joins, so neither thread can be left calling
        // accept() on a number the system has given to something else.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        for (auto& t : threads_) t.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    std::uint64_t answered() const { return answered_.load(); }

private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string in;
            char buffer[4096];
            // npos means the end of the headers has not been seen yet. After that it holds the
            // size of the whole request: headers ending at offset 150 with a 100-byte body give
            // 150 + 4 + 100 = 254.
            std::size_t need = std::string::npos;
            while (true) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                in.append(buffer, static_cast<std::size_t>(n));
                const std::size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                if (need == std::string::npos) {
                    std::size_t length = 0;
                    // Leaving out the first letter matches both "Content-Length" and
                    // "content-Length". The pattern is 15 characters long, so at + 15 is the first
                    // digit, and stoul stops at the carriage return. The test against end keeps a
                    // match inside the body from counting.
                    const std::size_t at = in.find("ontent-Length: ");
                    if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 15));
                    need = end + 4 + length;
                }
                if (in.size() >= need) break;
            }
            static constexpr char kReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
            ::send(client, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
            ::close(client);
            ++answered_;
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    // Raised by both serving threads and polled by the benchmark thread, hence atomic.
    std::atomic<std::uint64_t> answered_{0};
    std::vector<std::thread> threads_;
};

notifications::AlarmContext sampleAlarm() {
    notifications::AlarmContext a;
    a.alarmId = "0f8c2a4e-1b7d-4c3a-9e55-100000000001";
    a.tagPath = "[DEFAULT]Plant/Area1/Tank7/Level";
    a.limitKey = "hi";
    a.message = "Tank level high";
    a.priority = 3;
    a.timestamp = "2026-03-01 08:15:00";
    a.value = "95.2";
    return a;
}

double barePostsPerSecond(const std::string& url, const std::string& body, int perThread) {
    // Done before the two threads exist, so neither of them triggers libcurl's global setup
    // through curl_easy_init().
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto post = [&] {
        // libcurl keeps a pointer to this list and does not copy it, so the list is freed after
        // the last handle of the thread is cleaned up.
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        for (int i = 0; i < perThread; ++i) {
            // A new handle per request starts with an empty connection cache, which forces a new
            // connection each time.
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
        }
        curl_slist_free_all(headers);
    };
    const auto start = std::chrono::steady_clock::now();
    std::thread a(post), b(post);
    a.join();
    b.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both threads' requests over the shared wall time: 500 each in 0.25 s gives 1,000 / 0.25 =
    // 4,000 per second.
    return 2.0 * perThread / seconds;
}

void WebhookDeliveries(benchmark::State& state) {
    spdlog::set_level(spdlog::level::err);
    constexpr int kBatch = 64;
    Receiver receiver;
    const notifications::AlarmContext alarm = sampleAlarm();
    const double bare = barePostsPerSecond(receiver.url(), notifications::alarmToJson(alarm).dump(), 500);

    outbound::OutboundHttp client(*outbound::parsePolicy({{"allow", {"127.0.0.0/8"}}}));
    outbound::WebhookRunner runner(client, 2, 256);
    const nlohmann::json node = {{"url", receiver.url() + "?tag={alarm.tag}"},
                                 {"headers", {{"X-Alarm", "{alarm.message}"}}}};
    const outbound::WebhookOrigin origin{"main", "hook"};
    // The bare POSTs went to the same receiver, so the target starts from the count so far. From
    // 1,000, the first batch waits for 1,064.
    std::uint64_t expected = receiver.answered();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            if (!runner.enqueue(node, alarm, origin)) state.SkipWithError("a webhook was refused");
        expected += kBatch;
        while (receiver.answered() < expected) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runner.stop();
    // With 100 iterations in 1.6 s this is 6,400 / 1.6 = 4,000 per second, and against a bare rate
    // of 5,000 the ratio is 0.8.
    const double rate = static_cast<double>(state.iterations()) * kBatch / seconds;
    state.counters["bare_per_s"] = bare;
    state.counters["ratio"] = rate / bare;
    state.SetItemsProcessed(state.iterations() * kBatch);
}
// Real time is needed because the deliveries happen on other threads while this one mostly sleeps;
// its CPU time would say little.
BENCHMARK(WebhookDeliveries)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
