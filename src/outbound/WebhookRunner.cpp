/*
 * Turns a webhook node and an alarm into an outbound request and sends it from a background
 * thread. enqueue runs parseNode on the caller's thread, so an unusable node is refused at once,
 * and then puts the finished request into a bounded queue. The worker threads take requests from
 * the front and pass them to the outbound client. The queue, the stopping flag and the thread list
 * are guarded by one mutex, which is not held while a request is built or sent. After stop the
 * runner cannot be started again.
 */
#include "outbound/WebhookRunner.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "notifications/AlarmContext.h"
#include "notifications/AlarmText.h"
#include "notifications/Placeholders.h"
#include "outbound/SecretPlaceholder.h"
#include "core/base/Ascii.h"

namespace arvane::outbound {

namespace {

using json = nlohmann::json;
using notifications::AlarmContext;
using notifications::TemplateEncoding;

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// A text of nothing but whitespace gives an empty result, which parseNode treats like a missing
// setting.
std::string trimmedText(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kWhitespace);
    return std::string(text.substr(first, last - first + 1));
}

// The member's text; the fallback when it is absent or null; nothing when it
// has another type.
std::optional<std::string> readTextProperty(const json& props, const char* name, std::string fallback) {
    if (!props.is_object()) return fallback;
    const auto it = props.find(name);
    if (it == props.end() || it->is_null()) return fallback;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Runs on the node's own texts only, before any alarm value is inserted, so
// an alarm text can never smuggle in a secret reference.
std::string replaceSecretReferences(std::string_view text) {
    // The name is checked first because makeSecretPlaceholder does not check it. A reference with
    // an invalid name is written back unchanged instead of failing the node. What is inserted is a
    // placeholder, not the secret, so the queued request does not hold the value through this
    // step.
    return notifications::expandPlaceholders(
        text, "{secret.", [](std::string_view name, std::string_view whole, std::string& out) {
            if (outbound::isValidSecretName(name)) out += outbound::makeSecretPlaceholder(name);
            else out.append(whole);
        });
}

// Collects the request while parseNode works through the node. It refers to the alarm without
// copying it, so it must not outlive the parseNode call. contentTypeGiven records whether the node
// set its own content type, which decides on the default one later.
struct RequestBuilder {
    const AlarmContext& alarm;
    OutboundRequest request;
    bool contentTypeGiven = false;

    void addHeader(std::string_view rawName, std::string_view rawValue) {
        const std::string name = trimmedText(rawName);
        // A header whose name is blank is left out without refusing the node.
        if (name.empty()) return;
        if (core::lowerAscii(name) == "content-type") contentTypeGiven = true;
        // Only the value is a template; the name is used as written. Trimming comes before
        // rendering, so spaces that an alarm value brings along are kept.
        std::string value =
            notifications::renderTemplate(replaceSecretReferences(trimmedText(rawValue)), alarm, TemplateEncoding::Plain);
        // An alarm text must not be able to start a header of its own.
        std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        request.headers.emplace_back(name, std::move(value));
    }

    // An empty text when the headers were added; otherwise the refusal.
    std::string addHeaders(const json& props) {
        const auto it = props.find("headers");
        if (it == props.end() || it->is_null()) return {};
        if (it->is_object()) {
            // nlohmann's object keeps its members in ascending byte order.
            for (const auto& [name, value] : it->items()) {
                // Headers added before the bad one remain in the builder, but parseNode then drops
                // the whole request.
                if (!value.is_string()) return "header '" + name + "' must have a text value";
                addHeader(name, value.get_ref<const std::string&>());
            }
            return {};
        }
        if (!it->is_string()) return "headers must be an object of name to value";
        const std::string_view text = it->get_ref<const std::string&>();
        std::size_t start = 0;
        // The text form has one header per line. For "A: 1\nB: 2", 9 bytes long, the line ends are
        // 4 and 9; start becomes 5 and then 10, which ends the loop. Trimming removes the carriage
        // return of Windows line ends, and blank lines are skipped.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            const std::string line = trimmedText(text.substr(start, end - start));
            start = end + 1;
            if (line.empty()) continue;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0)
                return "header line '" + line.substr(0, 40) + "' is not 'Name: value'";
            addHeader(std::string_view(line).substr(0, colon), std::string_view(line).substr(colon + 1));
        }
        return {};
    }
};

std::optional<OutboundRequest> refuse(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
}

}  // namespace

WebhookRunner::WebhookRunner(const OutboundHttp& client, std::size_t workers, std::size_t queueLimit)
    : client_(client), queueLimit_(queueLimit == 0 ? 1 : queueLimit) {
    // The threads start in the constructor body, after all members are initialised, because
    // workerLoop uses the mutex, the queue and the flag at once. The client is held by reference
    // and must outlive the runner.
    const std::size_t count = workers == 0 ? 1 : workers;
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { workerLoop(); });
}

// Destroying a thread that is still joinable would terminate the process, so the workers are
// joined first.
WebhookRunner::~WebhookRunner() { stop(); }

WebhookOrigin WebhookRunner::originOf(const json& props) {
    WebhookOrigin origin;
    if (!props.is_object()) return origin;
    const auto it = props.find("$origin");
    if (it == props.end() || !it->is_object()) return origin;
    // A missing member or one of another type gives an empty text; the origin is used for messages
    // and the caller label and does not decide whether the node can run.
    const auto text = [&](const char* key) {
        const auto member = it->find(key);
        return member != it->end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    origin.pipeline = text("pipeline");
    origin.node = text("node");
    return origin;
}

// Checks the method, URL, body type and body before anything is rendered, then the headers, and
// reports the first problem found. It touches no runner state and needs no lock.
std::optional<OutboundRequest> WebhookRunner::parseNode(const json& props, const AlarmContext& alarm,
                                                        const WebhookOrigin& origin, std::string* error) {
    if (!props.is_object()) return refuse(error, "the node has no properties");

    const auto methodText = readTextProperty(props, "method", "POST");
    if (!methodText) return refuse(error, "method must be text");
    // " post " becomes POST, and a blank method counts as missing.
    std::string method = core::upperAscii(trimmedText(*methodText));
    if (method.empty()) method = "POST";
    static constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
        return refuse(error, "method '" + method + "' is not GET, POST, PUT, PATCH or DELETE");

    const auto urlText = readTextProperty(props, "url", "");
    // A URL of another type than text is turned into an empty one and refused with the same
    // message as a missing URL.
    const std::string url = urlText ? trimmedText(*urlText) : std::string();
    if (url.empty()) return refuse(error, "the node has no URL");

    const auto bodyTypeText = readTextProperty(props, "bodyType", "json");
    if (!bodyTypeText) return refuse(error, "bodyType must be text");
    std::string bodyType = trimmedText(*bodyTypeText);
    if (bodyType.empty()) bodyType = "json";
    // Unlike the method, the body type is compared as written, so "JSON" is refused.
    if (bodyType != "json" && bodyType != "text") return refuse(error, "bodyType must be json or text");
    const bool jsonBody = bodyType == "json";

    const auto bodyText = readTextProperty(props, "body", "");
    if (!bodyText) return refuse(error, "body must be text");

    RequestBuilder builder{alarm, OutboundRequest{}};
    OutboundRequest& request = builder.request;
    request.method = method;
    request.url = notifications::renderTemplate(replaceSecretReferences(url), alarm, TemplateEncoding::UrlComponent);
    if (std::string refusal = builder.addHeaders(props); !refusal.empty()) return refuse(error, std::move(refusal));

    // Trimming only decides whether there is a body; the text that is rendered keeps its outer
    // whitespace.
    if (!trimmedText(*bodyText).empty()) {
        request.body = notifications::renderTemplate(replaceSecretReferences(*bodyText), alarm,
                                                    jsonBody ? TemplateEncoding::JsonString : TemplateEncoding::Plain);
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        // Without a body of its own, a node with one of these methods sends the whole alarm as
        // JSON, while GET and DELETE send none. The replace handler matters because dump would
        // otherwise throw on invalid UTF-8 in an alarm text.
        request.body = notifications::alarmToJson(alarm).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    request.bodyType = jsonBody ? OutboundBodyType::Json : OutboundBodyType::Raw;
    // Tests the rendered body, so a template that renders to nothing gets no default content type.
    // This has to come after addHeaders, which sets contentTypeGiven.
    if (!request.body.empty() && !builder.contentTypeGiven)
        request.headers.emplace_back("Content-Type", jsonBody ? "application/json" : "text/plain; charset=utf-8");

    request.caller = "pipeline '" + origin.pipeline + "' node '" + origin.node + "' (alarm '" + alarm.alarmId + "')";
    request.auditUser = "alarm-pipeline";
    request.auditRole = "Gateway";
    // request is a reference into builder, so without the move the body and headers would be
    // copied.
    return std::move(request);
}

bool WebhookRunner::enqueue(const json& props, const AlarmContext& alarm, const WebhookOrigin& origin) {
    std::string refusal;
    auto request = parseNode(props, alarm, origin, &refusal);
    if (!request) {
        spdlog::error("[AlarmNotification] Alarm '{}' webhook node '{}' in pipeline '{}' cannot run: {}.",
                      alarm.alarmId, origin.node, origin.pipeline, refusal);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that stop holds while it sets the flag and clears the queue, so
        // nothing can be added after the clearing.
        if (stopping_) {
            spdlog::warn("[AlarmNotification] Alarm '{}' webhook skipped: the gateway is stopping.", alarm.alarmId);
            return false;
        }
        // Counts waiting webhooks only. With a limit of 2 and one worker busy sending, three can
        // be pending in all.
        if (queue_.size() >= queueLimit_) {
            spdlog::error("[AlarmNotification] Alarm '{}' webhook DROPPED: {} webhooks are already waiting.",
                          alarm.alarmId, queue_.size());
            return false;
        }
        queue_.push_back(QueuedWebhook{std::move(*request), alarm.alarmId});
    }
    // Signalled after the lock is released, so the woken worker does not run straight into a held
    // mutex.
    workAvailable_.notify_one();
    return true;
}

void WebhookRunner::workerLoop() {
    while (true) {
        QueuedWebhook webhook;
        {
            std::unique_lock lock(mutex_);
            // The condition is also tested before sleeping, so a webhook queued while this worker
            // was sending is not missed.
            workAvailable_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            // An empty queue at this point means the runner is stopping, and the thread ends.
            if (queue_.empty()) return;
            webhook = std::move(queue_.front());
            queue_.pop_front();
        }
        // An exception leaving a thread's function would terminate the process, so it is logged
        // here and the worker goes on with the next webhook.
        try {
            sendOne(webhook);
        } catch (const std::exception& e) {
            spdlog::error("[AlarmNotification] Alarm '{}' webhook FAILED (INTERNAL): {}", webhook.alarmId, e.what());
        } catch (...) {
            spdlog::error("[AlarmNotification] Alarm '{}' webhook FAILED (INTERNAL): unknown error", webhook.alarmId);
        }
    }
}

void WebhookRunner::sendOne(const QueuedWebhook& webhook) const {
    const OutboundResult result = client_.send(webhook.request);
    // A redirect status counts as delivered: 302 passes silently, 404 is logged.
    if (result.ok && result.status <= 399) return;
    if (result.ok)
        spdlog::error("[AlarmNotification] Alarm '{}' webhook to {} was answered HTTP {}.", webhook.alarmId,
                      result.host, result.status);
    else
        spdlog::error("[AlarmNotification] Alarm '{}' webhook FAILED ({}): {}", webhook.alarmId, result.code,
                      result.message);
}

void WebhookRunner::stop() {
    std::vector<std::thread> joining;
    {
        std::lock_guard lock(mutex_);
        // A repeated call returns at once, even if the first one is still joining the workers.
        if (stopping_ && workers_.empty()) return;
        stopping_ = true;
        if (!queue_.empty()) {
            spdlog::warn("[AlarmNotification] {} queued webhook(s) not sent: the gateway is stopping.", queue_.size());
            queue_.clear();
        }
        // Takes the threads out under the lock but joins them after it is released, because a
        // waking worker needs mutex_ to see the flag; joining with the lock held would deadlock.
        joining.swap(workers_);
    }
    // Wakes all the idle workers, since each has to see stopping_ for itself.
    workAvailable_.notify_all();
    for (std::thread& worker : joining) {
        if (!worker.joinable()) continue;
        if (worker.get_id() == std::this_thread::get_id()) worker.detach();
        else worker.join();
    }
}

}  // namespace arvane::outbound
