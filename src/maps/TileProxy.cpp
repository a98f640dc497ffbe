/*
 * Fetches map tiles over HTTP for many callers at once, on one background thread with one libcurl
 * multi handle. fetch checks the destination, queues a Transfer under the mutex and wakes the
 * thread; run takes the queue, prepares each handle, drives the transfers and passes each reply to
 * its completion. A request that cannot be taken is completed on the caller's own thread. The
 * queue, the in-flight count and the stop flag are shared under the mutex, while running transfers
 * belong to the thread alone.
 */
#include "maps/TileProxy.h"

#include <curl/curl.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "outbound/GuardedDestination.h"

namespace arvane::maps {
namespace {

// Owns one request from fetch to completion. It stays behind a unique_ptr because libcurl keeps
// its raw address for the write callback, so the object itself must not move.
struct Transfer {
    CURL* easy = nullptr;
    std::string url;
    TileProxy::Completion done;
    UpstreamReply reply;
    std::size_t maxBody = 0;
    curl_slist* headers = nullptr;
    std::unique_ptr<outbound::GuardedDestination> guard;

    // The easy handle goes first because it still refers to the header list, which libcurl does
    // not copy. The guard is a member and so outlives both.
    ~Transfer()
    {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headers != nullptr) curl_slist_free_all(headers);
    }
};

// A body of exactly maxBody bytes is kept. With the default 2097152 and 2097000 bytes held, a
// chunk of 152 still fits, but one of 200 drops the body and ends the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->reply.body.size() + bytes > transfer->maxBody) {
        transfer->reply.oversized = true;
        transfer->reply.body.clear();
        return 0;  // aborts the transfer
    }
    transfer->reply.body.append(data, bytes);
    return bytes;
}

// Runs the callback at most once and holds back its exceptions, since one escaping the proxy
// thread would end the process. The reply is moved out, so it must be filled in before this call.
void complete(Transfer& transfer)
{
    if (!transfer.done) return;
    try {
        transfer.done(std::move(transfer.reply));
    } catch (const std::exception& e) {
        spdlog::error("[MapTiles] A tile completion threw: {}", e.what());
    } catch (...) {
        spdlog::error("[MapTiles] A tile completion threw an unknown exception");
    }
    transfer.done = nullptr;
}

} // namespace

struct TileProxy::Impl {
    explicit Impl(TileProxyOptions o) : options(o) {}

    TileProxyOptions options;
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> queued;
    std::size_t inFlight = 0;  // queued plus running
    bool stopping = false;
    bool started = false;
    CURLM* multi = nullptr;
    std::thread thread;

    // Needs the mutex held. The new thread soon takes that same mutex, so it waits until fetch has
    // queued the first transfer.
    void startLocked()
    {
        static std::once_flag curlReady;
        std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.maxConnectionsPerHost);
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 64L);
        thread = std::thread([this] { run(); });
        pthread_setname_np(thread.native_handle(), "MapTileProxy");
        started = true;
    }

    bool prepare(Transfer& t)
    {
        t.easy = curl_easy_init();
        if (t.easy == nullptr) return false;
        t.headers = curl_slist_append(t.headers, "Accept: image/*");
        curl_easy_setopt(t.easy, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
        curl_easy_setopt(t.easy, CURLOPT_USERAGENT, "Arvane-Kordo (map tile proxy)");
        curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(t.easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
        curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
        curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
        // Rejects a reply by its declared length; collectBody catches a body that only proves too
        // long as it arrives.
        curl_easy_setopt(t.easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
        curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &collectBody);
        curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
        t.guard->attach(t.easy);
        t.maxBody = options.maxBodyBytes;
        return true;
    }

    void run()
    {
        std::map<CURL*, std::unique_ptr<Transfer>> running;
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> incoming;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                // Swapping the queue out lets the libcurl calls and the completions run unlocked,
                // so a completion can call fetch without deadlock.
                incoming.swap(queued);
                stop = stopping;
            }
            // Replies still open keep reached at false. Each handle leaves the multi handle before
            // its Transfer is destroyed.
            if (stop) {
                for (auto& t : incoming) complete(*t);
                for (auto& [easy, t] : running) {
                    curl_multi_remove_handle(multi, easy);
                    complete(*t);
                }
                return;
            }
            for (auto& t : incoming) {
                if (!prepare(*t) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                    complete(*t);
                    finished(1);
                    continue;
                }
                running.emplace(t->easy, std::move(t));
            }
            int active = 0;
            curl_multi_perform(multi, &active);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                const auto it = running.find(msg->easy_handle);
                if (it == running.end()) continue;
                auto transfer = std::move(it->second);
                running.erase(it);
                curl_multi_remove_handle(multi, transfer->easy);
                const CURLcode result = msg->data.result;
                long status = 0;
                curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
                transfer->reply.status = status;
                // Too large still counts as reached if a status came: a 200 declaring 3000000
                // bytes gives reached and oversized with an empty body.
                if (transfer->reply.oversized || result == CURLE_FILESIZE_EXCEEDED) {
                    transfer->reply.oversized = true;
                    transfer->reply.reached = status != 0;
                    transfer->reply.body.clear();
                } else {
                    // A 404 is reached too, while a time-out after the headers is not, even though
                    // status is then set.
                    transfer->reply.reached = result == CURLE_OK && status != 0;
                    if (!transfer->reply.reached) transfer->reply.refusal = transfer->guard->connectionRefusal();
                }
                complete(*transfer);
                finished(1);
            }
            // Waits up to a second for socket activity. A wakeup sent before the wait starts still
            // ends it, so a newly queued fetch is not held back.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    void finished(std::size_t n)
    {
        std::lock_guard lock(mutex);
        inFlight -= n;
    }
};

TileProxy::TileProxy(TileProxyOptions options) : impl_(std::make_unique<Impl>(options)) {}

TileProxy::~TileProxy() { stop(); }

void TileProxy::fetch(std::string url, std::shared_ptr<const outbound::OutboundPolicy> policy, Completion done)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->url = std::move(url);
    transfer->done = std::move(done);
    transfer->guard = std::make_unique<outbound::GuardedDestination>(std::move(policy));
    if (auto refused = transfer->guard->admit(transfer->url); !refused.empty()) {
        transfer->reply.refusal = std::move(refused);
        return complete(*transfer);
    }
    {
        // One lock spans the check, the push and the wakeup, so stop cannot free the multi handle
        // in between.
        std::lock_guard lock(impl_->mutex);
        if (!impl_->stopping && impl_->inFlight < impl_->options.maxInFlight) {
            if (!impl_->started) impl_->startLocked();
            ++impl_->inFlight;
            impl_->queued.push_back(std::move(transfer));
            curl_multi_wakeup(impl_->multi);
            return;
        }
    }
    spdlog::warn("[MapTiles] Upstream tile fetch refused: the proxy is stopped or {} fetches are in flight",
                 impl_->options.maxInFlight);
    complete(*transfer);
}

// The order matters: flag, wakeup, join, then cleanup, as run uses the multi handle until it
// returns.
void TileProxy::stop()
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->stopping = true;
        if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->multi != nullptr) {
        curl_multi_cleanup(impl_->multi);
        impl_->multi = nullptr;
    }
}

} // namespace arvane::maps
