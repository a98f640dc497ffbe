#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outbound/OutboundHttp.h"

namespace arvane::notifications {
struct AlarmContext;
}

namespace arvane::outbound {

// Where a webhook node sits; either member may be empty.
struct WebhookOrigin {
    std::string pipeline;
    std::string node;
};

// Sends the webhook nodes of alarm pipelines through the guarded outbound
// client. The pipeline only queues: a bounded queue and a few workers keep a
// slow receiver from holding up escalation. Each webhook is sent once; a
// failure or an error status is logged, never retried or reported back.
class WebhookRunner final {
public:
    // 0 workers starts one; a queue limit of 0 keeps one waiting webhook.
    WebhookRunner(const OutboundHttp& client, std::size_t workers, std::size_t queueLimit);
    ~WebhookRunner();
    WebhookRunner(const WebhookRunner&) = delete;
    WebhookRunner& operator=(const WebhookRunner&) = delete;

    // True when queued; false (logged) when the node is unusable, the queue
    // is full or the runner is stopping. Never waits for the network.
    bool enqueue(const nlohmann::json& props, const notifications::AlarmContext& alarm, const WebhookOrigin& origin);

    // The request of one node, filled from the alarm; nothing (and the reason
    // in `error`, when given) when the node cannot run.
    static std::optional<OutboundRequest> parseNode(const nlohmann::json& props,
                                                    const notifications::AlarmContext& alarm,
                                                    const WebhookOrigin& origin, std::string* error = nullptr);

    // The origin the pipeline engine stored in the node's "$origin" member.
    static WebhookOrigin originOf(const nlohmann::json& props);

    // Refuses further webhooks, discards the waiting ones and joins the
    // workers after their sends in flight. Not to be called from a worker.
    void stop();

private:
    struct QueuedWebhook {
        OutboundRequest request;
        std::string alarmId;
    };

    void workerLoop();
    void sendOne(const QueuedWebhook& webhook) const;

    const OutboundHttp& client_;
    const std::uint64_t queueLimit_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::deque<QueuedWebhook> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace arvane::outbound
