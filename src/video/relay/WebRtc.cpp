/*
 * Sends one H.264 stream to a browser over WebRTC through a GStreamer pipeline. PeerConnection and
 * its Track share one PeerEngine, whose mutex guards the element pointers, the callbacks and the
 * timing state. The track and its handler chain must be in place before setRemoteOffer, which
 * reads them, builds and starts the sending half of the pipeline and creates the answer that
 * localDescription returns. sendFrame then feeds access units into that pipeline. GStreamer's
 * signal handlers lock the same mutex, so state changes and signalling actions are run without
 * holding it.
 */
#include "video/relay/WebRtc.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace arvane::video::rtc {

// Walks to the end of the chain and appends there, so handlers keep the order in which they were
// added. setRemoteOffer later follows the same links.
void MediaHandler::addToChain(std::shared_ptr<MediaHandler> next) {
    if (next_)
        next_->addToChain(std::move(next));
    else
        next_ = std::move(next);
}

H264RtpPacketizer::H264RtpPacketizer(Separator, std::shared_ptr<RtpPacketizationConfig> config,
                                     std::size_t maxFragmentSize)
    : config_(std::move(config)), maxFragmentSize_(maxFragmentSize) {}

// One webrtcbin pipeline: appsrc (access units) ! rtph264pay ! webrtcbin.
struct PeerEngine {
    // Not recursive: code that holds it must not call back into Track or PeerConnection methods
    // that lock it too.
    std::mutex mutex;
    GstElement* pipeline = nullptr;
    // Owned by the pipeline's bin, as is appsrc. Both pointers are borrowed and are cleared
    // together with the pipeline in shutdown.
    GstElement* webrtc = nullptr;
    GstElement* appsrc = nullptr;
    std::optional<VideoDescription> video;
    std::shared_ptr<MediaHandler> handler;
    std::function<void(PeerState)> onState;
    std::function<void(GatheringState)> onGathering;
    std::function<void()> onOpen;
    std::atomic<PeerState> state{PeerState::New};
    std::atomic<bool> open{false};
    bool closed = false;
    // Presentation times map onto the pipeline's running time from the first frame on.
    bool haveBase = false;
    // A picture's time is baseRunning plus its distance from baseSeconds. If the first picture has
    // timestamp 100.0 and arrives at running time 2 s, one stamped 100.04 is presented at 2.04 s.
    GstClockTime baseRunning = 0;
    double baseSeconds = 0;
    GstClockTime lastPts = 0;
    // webrtcbin makes its retransmission sender when the answer is set; its
    // history is held to what the NACK responder asks for.
    std::size_t nackHistory = 0;
    // Holds a reference of its own, taken in onElementAdded and released in shutdown, so the
    // counters can be read whatever webrtcbin does with the element.
    GstElement* rtxSender = nullptr;
    // The number of unserved requests already reported, so that a warning tells only of the new
    // ones.
    guint unservedNacks = 0;
    std::uint64_t framesSinceNackCheck = 0;

    ~PeerEngine() { shutdown(); }

    // Runs from close() and from the destructor; the closed flag makes every call after the first
    // do nothing. The pointers are cleared under the lock, so Track methods that take the lock
    // afterwards find no element to use.
    void shutdown() {
        GstElement* p = nullptr;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            state = PeerState::Closed;
            p = pipeline;
            pipeline = nullptr;
            webrtc = nullptr;
            appsrc = nullptr;
            if (rtxSender != nullptr) gst_object_unref(rtxSender);
            rtxSender = nullptr;
        }
        if (p != nullptr) {
            // Done after the mutex is released. Going to NULL waits for the pipeline's streaming
            // threads, and a signal handler waiting for the mutex meanwhile would otherwise block
            // the stop forever.
            gst_element_set_state(p, GST_STATE_NULL);
            gst_object_unref(p);
        }
    }
};

namespace {

std::string iceUrlFor(const std::string& url, bool& turn) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || url.size() == colon + 1)
        throw std::invalid_argument("invalid ICE server URL");
    const std::string scheme = url.substr(0, colon);
    std::string rest = url.substr(colon + 1);
    if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
    if (scheme == "stun" || scheme == "stuns") {
        turn = false;
    } else if (scheme == "turn" || scheme == "turns") {
        turn = true;
    } else {
        throw std::invalid_argument("invalid ICE server URL");
    }
    if (rest.empty() || rest.find_first_of(" \t\r\n") != std::string::npos)
        throw std::invalid_argument("invalid ICE server URL");
    return scheme + "://" + rest;
}

PeerState stateOf(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
        // Covers NEW itself and any value the switch does not list.
        default: return PeerState::New;
    }
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* engine = static_cast<PeerEngine*>(data);
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc, "connection-state", &s, nullptr);
    const PeerState state = stateOf(s);
    PeerState expected = engine->state.load();
    // Closed is final. The loop stores the new state only over one that is not Closed, so a
    // notification arriving during shutdown cannot bring the connection back to life. A failed
    // exchange reloads expected, and the test is made again.
    while (expected != PeerState::Closed && !engine->state.compare_exchange_weak(expected, state)) {
    }
    // After a successful exchange expected holds the previous state, so Closed here means that
    // nothing was stored and nothing is reported.
    if (expected == PeerState::Closed) return;
    std::function<void(PeerState)> onState;
    std::function<void()> onOpen;
    {
        std::lock_guard lock(engine->mutex);
        onState = engine->onState;
        // The exchange lets onOpen be picked up only on the first Connected; a connection that
        // drops and recovers reports its states again but does not open twice.
        if (state == PeerState::Connected && !engine->open.exchange(true)) onOpen = engine->onOpen;
    }
    // The callbacks are copies called without the mutex, so they may use methods that lock it.
    if (onState) onState(state);
    if (onOpen) onOpen();
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* engine = static_cast<PeerEngine*>(data);
    GstWebRTCICEGatheringState s{};
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    std::function<void(GatheringState)> callback;
    {
        std::lock_guard lock(engine->mutex);
        callback = engine->onGathering;
    }
    // The callback was copied under the lock and runs outside it, as in onConnectionState.
    if (!callback) return;
    callback(s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE      ? GatheringState::Complete
             : s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? GatheringState::InProgress
                                                             : GatheringState::New);
}

bool isFactory(GstElement* element, const char* name) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory != nullptr && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), name) == 0;
}

// RTCP reports carry the cname the answer announces.
void setRtcpCname(GstElement* webrtc, const std::string& cname) {
    // The rtpbin sits inside webrtcbin, so the search has to go through nested bins as well.
    GstIterator* children = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (isFactory(element, "rtpbin")) {
            GstStructure* sdes =
                gst_structure_new("application/x-rtp-source-sdes", "cname", G_TYPE_STRING, cname.c_str(), nullptr);
            g_object_set(element, "sdes", sdes, nullptr);
            // g_object_set works on a copy of the structure, so this one is still ours to free.
            gst_structure_free(sdes);
        }
        // Drops the reference the iterator put in the value before the next element is stored
        // there.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
}

// Connected to the pipeline's deep-element-added, so it also hears of elements that webrtcbin
// creates inside itself. It may run while setRemoteOffer waits for a signalling action, which is
// why that wait must not hold the mutex.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto* engine = static_cast<PeerEngine*>(data);
    if (!isFactory(element, "rtprtxsend")) return;
    std::lock_guard lock(engine->mutex);
    // Only the first sender is followed, and none when no NACK responder asked for a history.
    if (engine->closed || engine->rtxSender != nullptr || engine->nackHistory == 0) return;
    engine->rtxSender = GST_ELEMENT(gst_object_ref(element));
    // A time limit of 0 means no limit, which leaves the packet count as the only bound on the
    // history.
    g_object_set(element, "max-size-packets", static_cast<guint>(engine->nackHistory), "max-size-time", 0u, nullptr);
}

// Called with the engine's mutex held. A retransmission request that found
// nothing to send asked for a packet older than the history keeps.
void checkNackHistory(PeerEngine& engine) {
    if (engine.rtxSender == nullptr) return;
    guint kept = 0, requests = 0, sent = 0;
    g_object_get(engine.rtxSender, "max-size-packets", &kept, "num-rtx-requests", &requests, "num-rtx-packets", &sent,
                 nullptr);
    // Some webrtcbin versions set their own history after adding the element.
    if (kept != engine.nackHistory)
        g_object_set(engine.rtxSender, "max-size-packets", static_cast<guint>(engine.nackHistory), nullptr);
    // Both counters are unsigned, so the comparison keeps a sent count that runs ahead from
    // wrapping round to a huge number. With 12 requests and 9 packets sent, 3 are unserved; if 1
    // was reported before, the warning names 2.
    const guint unserved = requests > sent ? requests - sent : 0;
    if (unserved > engine.unservedNacks) {
        spdlog::warn("[CameraRelay] {}: {} retransmission request(s) asked for packets older than the {} kept",
                     engine.video ? engine.video->trackId : std::string("track"), unserved - engine.unservedNacks,
                     engine.nackHistory);
        engine.unservedNacks = unserved;
    }
}

// The answer names the video stream as the relay does (SSRC, cname, msid
// and track id), in place of what webrtcbin fills in before the first
// picture has told it the SSRC. The retransmission stream keeps its own SSRC
// under the same names, listed after the video's: browsers take the first
// SSRC of a section for the media itself.
void nameVideoStream(GstSDPMessage* sdp, const VideoDescription& video) {
    // Rewrites the first video section in place and leaves the other sections alone. Its
    // attributes are sorted into those before the SSRC lines, the other streams' SSRC lines and
    // those after, then the list is emptied and refilled in the wanted order.
    const std::string ours = std::to_string(video.ssrc);
    const std::string names = video.msid + " " + video.trackId;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
        std::vector<std::pair<std::string, std::string>> before, streams, after;
        std::string retransmission;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            const std::string key = attribute->key != nullptr ? attribute->key : "";
            const std::string value = attribute->value != nullptr ? attribute->value : "";
            const auto space = value.find(' ');
            const std::string first = value.substr(0, space);
            const std::string rest = space == std::string::npos ? "" : value.substr(space + 1);
            if (key == "ssrc-group" && first == "FID") {
                // For "FID 111 222" rest is "111 222", and the part after the space, 222, is the
                // retransmission SSRC. The group is written again below with our SSRC in the place
                // of 111.
                retransmission = rest.substr(rest.find(' ') + 1);
            } else if (key == "ssrc") {
                // Lines for our own SSRC, or for the placeholder 0, are dropped here because fresh
                // ones are added below; keeping them would list the stream twice.
                if (first == ours || first == "0") continue;
                // Another stream's cname and msid lines are kept under our names; its other ssrc
                // attributes are left out.
                if (rest.rfind("cname:", 0) == 0) streams.emplace_back("ssrc", first + " cname:" + video.cname);
                if (rest.rfind("msid:", 0) == 0) streams.emplace_back("ssrc", first + " msid:" + names);
            } else if (key != "msid") {
                (streams.empty() && retransmission.empty() ? before : after).emplace_back(key, value);
            }
        }
        std::vector<std::pair<std::string, std::string>> ordered = before;
        // Without a retransmission stream there is nothing to pair, so no group line is written.
        if (!retransmission.empty()) ordered.emplace_back("ssrc-group", "FID " + ours + " " + retransmission);
        ordered.emplace_back("ssrc", ours + " cname:" + video.cname);
        ordered.emplace_back("ssrc", ours + " msid:" + names);
        ordered.insert(ordered.end(), streams.begin(), streams.end());
        ordered.emplace_back("msid", names);
        ordered.insert(ordered.end(), after.begin(), after.end());
        while (gst_sdp_media_attributes_len(media) > 0) gst_sdp_media_remove_attribute(media, 0);
        for (const auto& [key, value] : ordered)
            gst_sdp_media_add_attribute(media, key.c_str(), value.c_str());
        return;
    }
}

// Installed as the sync handler, so it runs on whichever thread posts the message. It drops every
// message, so none piles up on the bus; errors are logged only and do not change the peer's state.
GstBusSyncReply logBusMessage(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        spdlog::debug("[CameraRelay] WebRTC pipeline error: {}", error != nullptr ? error->message : "unknown");
        if (error != nullptr) g_error_free(error);
    }
    // A dropped message belongs to the handler; each one holds its source
    // element, so one kept would keep the whole pipeline, sockets included.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Runs one webrtcbin action that answers through a promise, and returns its reply (owned by the promise).
GstPromise* runPromised(GstElement* webrtc, const char* signal, gpointer argument) {
    GstPromise* promise = gst_promise_new();
    if (argument != nullptr)
        g_signal_emit_by_name(webrtc, signal, argument, promise);
    else
        g_signal_emit_by_name(webrtc, signal, nullptr, promise);
    // Blocks until webrtcbin replies. The caller must not hold the engine's mutex, because
    // webrtcbin's work can raise signals whose handlers lock it.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        gst_promise_unref(promise);
        throw std::runtime_error(std::string("WebRTC ") + signal + " was not answered");
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    // A promise can count as replied and still carry a failure, so the reply is searched for an
    // error as well.
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        // The text is copied before the error and the promise that deliver it are released.
        const std::string text = error != nullptr ? error->message : "failed";
        if (error != nullptr) g_error_free(error);
        gst_promise_unref(promise);
        throw std::runtime_error(std::string("WebRTC ") + signal + ": " + text);
    }
    // The caller unrefs the promise, and must first take out what it needs from the reply.
    return promise;
}

}  // namespace

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard lock(engine_->mutex);
    engine_->handler = std::move(handler);
}

void Track::onOpen(std::function<void()> callback) {
    std::lock_guard lock(engine_->mutex);
    engine_->onOpen = std::move(callback);
}

bool Track::isOpen() const { return engine_->open.load(); }

std::size_t Track::bufferedAmount() const {
    std::lock_guard lock(engine_->mutex);
    // There is no appsrc before setRemoteOffer has linked one, nor after shutdown; both count as
    // nothing queued.
    if (engine_->appsrc == nullptr) return 0;
    return static_cast<std::size_t>(gst_app_src_get_current_level_bytes(GST_APP_SRC(engine_->appsrc)));
}

// Queues one access unit with a time derived from the camera's timestamp in seconds. It throws
// before the pipeline is set up, after close, and when appsrc refuses the buffer, so callers have
// to expect exceptions on a closing connection.
void Track::sendFrame(const std::uint8_t* data, std::size_t size, double seconds) {
    std::lock_guard lock(engine_->mutex);
    if (engine_->appsrc == nullptr || engine_->closed) throw std::runtime_error("track is closed");
    GstClock* clock = gst_element_get_clock(engine_->pipeline);
    // A pipeline has a clock only once it has been started, and without one the running time
    // cannot be told.
    if (clock == nullptr) throw std::runtime_error("track is not running");
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(engine_->pipeline);
    gst_object_unref(clock);
    if (!engine_->haveBase) {
        engine_->haveBase = true;
        engine_->baseRunning = now;
        engine_->baseSeconds = seconds;
    }
    // A timestamp earlier than the first picture's counts as offset 0 instead of giving a negative
    // time.
    const double offset = std::max(0.0, seconds - engine_->baseSeconds);
    GstClockTime pts = engine_->baseRunning + static_cast<GstClockTime>(offset * GST_SECOND);
    // Keeps the times strictly rising: a repeated or backward timestamp is placed one nanosecond
    // after the previous picture. The test for 0 lets a first picture at time 0 keep its time.
    if (pts <= engine_->lastPts && engine_->lastPts != 0) pts = engine_->lastPts + 1;
    engine_->lastPts = pts;
    // The bytes are copied, so the caller's data need not outlive the call. The push below takes
    // over the buffer, even when it fails.
    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    if (gst_app_src_push_buffer(GST_APP_SRC(engine_->appsrc), buffer) != GST_FLOW_OK)
        throw std::runtime_error("the video pipeline refused the picture");
    // Looking at the counters on every 25th picture keeps the property reads rare; the mutex that
    // checkNackHistory needs is already held.
    if (++engine_->framesSinceNackCheck >= 25) {
        engine_->framesSinceNackCheck = 0;
        checkNackHistory(*engine_);
    }
}

// Reads the value in force in the element itself, not the one asked for; 0 means that no
// retransmission sender exists.
std::size_t Track::retransmissionHistory() const {
    std::lock_guard lock(engine_->mutex);
    if (engine_->rtxSender == nullptr) return 0;
    guint kept = 0;
    g_object_get(engine_->rtxSender, "max-size-packets", &kept, nullptr);
    return kept;
}

void Track::resetCallbacks() {
    std::lock_guard lock(engine_->mutex);
    engine_->onOpen = nullptr;
}

PeerConnection::PeerConnection(const Configuration& configuration) : engine_(std::make_shared<PeerEngine>()) {
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline == nullptr || webrtc == nullptr) {
        if (pipeline != nullptr) gst_object_unref(pipeline);
        if (webrtc != nullptr) gst_object_unref(webrtc);
        throw std::runtime_error("GStreamer's webrtcbin is not installed");
    }
    // Stored before anything below can throw: if the constructor fails, engine_ is still destroyed
    // and its shutdown releases the pipeline. The bin takes over webrtc, so only the pipeline
    // needs releasing.
    engine_->pipeline = pipeline;
    engine_->webrtc = webrtc;
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, &logBusMessage, nullptr, nullptr);
    gst_object_unref(bus);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    bool haveStun = false;
    for (const auto& server : configuration.iceServers) {
        bool turn = false;
        const std::string url = iceUrlFor(server, turn);
        if (turn) {
            gboolean added = FALSE;
            g_signal_emit_by_name(webrtc, "add-turn-server", url.c_str(), &added);
            if (!added) throw std::invalid_argument("invalid ICE server URL");
        } else if (!haveStun) {
            g_object_set(webrtc, "stun-server", url.c_str(), nullptr);
            haveStun = true;
        }
    }
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
        // The port properties are looked up first, because setting one the agent lacks would only
        // give a GLib warning; the range then has no effect.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "min-rtp-port") != nullptr)
            g_object_set(ice, "min-rtp-port", static_cast<guint>(configuration.portRangeBegin), "max-rtp-port",
                         static_cast<guint>(configuration.portRangeEnd), nullptr);
        g_object_unref(ice);
    }
    // The handlers get a bare engine pointer, so the engine has to outlive the running pipeline;
    // its destructor stops the pipeline first. This signal must be connected before
    // setRemoteOffer, during which the retransmission sender appears.
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(&onElementAdded), engine_.get());
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(&onConnectionState), engine_.get());
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(&onGatheringState), engine_.get());
}

PeerConnection::~PeerConnection() { close(); }

std::shared_ptr<Track> PeerConnection::addTrack(const VideoDescription& description) {
    std::lock_guard lock(engine_->mutex);
    // One connection carries one video, so a second call throws. The Track shares ownership of the
    // engine and can outlive the PeerConnection, whose destructor closes the engine all the same.
    if (engine_->video) throw std::runtime_error("the peer connection already has a track");
    engine_->video = description;
    return std::make_shared<Track>(engine_);
}

void PeerConnection::onStateChange(std::function<void(PeerState)> callback) {
    std::lock_guard lock(engine_->mutex);
    engine_->onState = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    std::lock_guard lock(engine_->mutex);
    engine_->onGathering = std::move(callback);
}

// Builds the sending half of the pipeline and carries the signalling through to the local answer,
// blocking while webrtcbin replies. The steps depend on each other: link, start, set the offer,
// create the answer, rename its streams, set it. Each failure throws.
void PeerConnection::setRemoteOffer(const std::string& sdp) {
    GstElement* webrtc = nullptr;
    GstElement* pipeline = nullptr;
    std::uint8_t payloadType = 96;
    std::uint32_t ssrc = 0;
    // Used when the chain has no packetizer. The payloader's limit is then 1200 + 12 = 1212 bytes.
    std::size_t mtu = 1200;
    std::size_t nackHistory = 0;
    {
        std::lock_guard lock(engine_->mutex);
        if (engine_->closed || !engine_->video) throw std::runtime_error("the peer connection has no track");
        webrtc = engine_->webrtc;
        pipeline = engine_->pipeline;
        payloadType = static_cast<std::uint8_t>(engine_->video->payloadType);
        ssrc = engine_->video->ssrc;
        // A packetizer's payload type and SSRC take precedence over those of the description. If
        // several handlers of one kind are chained, the last one counts.
        for (auto h = engine_->handler; h; h = h->next()) {
            if (auto* p = dynamic_cast<H264RtpPacketizer*>(h.get())) {
                payloadType = p->config()->payloadType;
                ssrc = p->config()->ssrc;
                mtu = p->maxFragmentSize();
            } else if (auto* n = dynamic_cast<RtcpNackResponder*>(h.get())) {
                nackHistory = n->maxStoredPacketCount();
            }
        }
    }
    std::string cname;
    {
        std::lock_guard lock(engine_->mutex);
        cname = engine_->video->cname;
    }
    if (!cname.empty()) setRtcpCname(webrtc, cname);
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || message == nullptr)
        throw std::runtime_error("the offer is not SDP");
    // The description takes over the parsed message, so freeing the offer frees both.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);

    // The source, packetizer and webrtcbin's send pad, linked before the offer
    // is set so the offer's video section finds this transceiver.
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    // Its config-interval of -1 repeats SPS and PPS with every IDR picture, so a decoder can start
    // at any of them.
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (appsrc == nullptr || pay == nullptr || filter == nullptr) {
        gst_webrtc_session_description_free(offer);
        throw std::runtime_error("GStreamer's RTP H.264 payloader is not installed");
    }
    GstCaps* srcCaps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    // With block off a push returns at once even beyond max-bytes, which matters because sendFrame
    // pushes with the mutex held. Callers watch the queue through bufferedAmount.
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", srcCaps, "block", FALSE,
                 "max-bytes", static_cast<guint64>(8 * 1024 * 1024), nullptr);
    gst_caps_unref(srcCaps);
    // The payloader's MTU is the whole RTP packet: header plus fragment.
    g_object_set(pay, "config-interval", -1, "pt", static_cast<guint>(payloadType), "mtu",
                 static_cast<guint>(mtu + 12), nullptr);
    // With SSRC 0 the payloader picks its own, and the answer is then not renamed either.
    if (ssrc != 0) g_object_set(pay, "ssrc", static_cast<guint>(ssrc), nullptr);
    // Fixes the media type, encoding and payload type on webrtcbin's pad before any picture has
    // passed through.
    GstCaps* rtpCaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                           G_TYPE_STRING, "H264", "payload", G_TYPE_INT, static_cast<int>(payloadType),
                                           "clock-rate", G_TYPE_INT, 90000, nullptr);
    g_object_set(filter, "caps", rtpCaps, nullptr);
    gst_caps_unref(rtpCaps);
    gst_bin_add_many(GST_BIN(pipeline), appsrc, pay, filter, nullptr);
    if (!gst_element_link_many(appsrc, pay, filter, webrtc, nullptr)) {
        gst_webrtc_session_description_free(offer);
        throw std::runtime_error("cannot link the video pipeline");
    }
    {
        std::lock_guard lock(engine_->mutex);
        // Published only once linked, so sendFrame cannot reach a half-built pipeline. The history
        // has to be set before the signalling below, as onElementAdded reads it when the sender
        // appears.
        engine_->appsrc = appsrc;
        engine_->nackHistory = nackHistory;
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    // Linking to webrtcbin requested its first send pad, and that created the transceiver at index
    // 0.
    g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
    if (transceiver != nullptr) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack",
                     nackHistory > 0 ? TRUE : FALSE, nullptr);
        gst_object_unref(transceiver);
    }
    // webrtcbin handles signalling actions only after it has left the NULL state, so the pipeline
    // starts before the offer is set.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_webrtc_session_description_free(offer);
        throw std::runtime_error("the video pipeline does not start");
    }
    GstPromise* done = nullptr;
    try {
        done = runPromised(webrtc, "set-remote-description", offer);
    } catch (...) {
        gst_webrtc_session_description_free(offer);
        throw;
    }
    gst_webrtc_session_description_free(offer);
    gst_promise_unref(done);
    GstPromise* answered = runPromised(webrtc, "create-answer", nullptr);
    GstWebRTCSessionDescription* answer = nullptr;
    const GstStructure* reply = gst_promise_get_reply(answered);
    // The structure hands out a copy of the answer, which therefore outlives the promise released
    // next.
    if (reply != nullptr) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(answered);
    if (answer == nullptr) throw std::runtime_error("WebRTC create-answer gave no answer");
    std::optional<VideoDescription> video;
    {
        std::lock_guard lock(engine_->mutex);
        video = engine_->video;
    }
    // Renaming has to come before the answer is set, so that webrtcbin's local description, and
    // with it localDescription(), carries the new names.
    if (video && video->ssrc != 0) nameVideoStream(answer->sdp, *video);
    try {
        done = runPromised(webrtc, "set-local-description", answer);
    } catch (...) {
        gst_webrtc_session_description_free(answer);
        throw;
    }
    gst_webrtc_session_description_free(answer);
    gst_promise_unref(done);
}

std::optional<std::string> PeerConnection::localDescription() const {
    GstElement* webrtc = nullptr;
    {
        std::lock_guard lock(engine_->mutex);
        if (engine_->webrtc == nullptr) return std::nullopt;
        // The extra reference keeps the element alive if another thread closes the connection
        // while the property is read outside the lock.
        webrtc = GST_ELEMENT(gst_object_ref(engine_->webrtc));
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc, "local-description", &local, nullptr);
    gst_object_unref(webrtc);
    if (local == nullptr) return std::nullopt;
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string sdp = text != nullptr ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(local);
    if (sdp.empty()) return std::nullopt;
    return sdp;
}

PeerState PeerConnection::state() const { return engine_->state.load(); }

// Also clears onOpen, which belongs to the Track but is kept in the shared engine.
void PeerConnection::resetCallbacks() {
    std::lock_guard lock(engine_->mutex);
    engine_->onState = nullptr;
    engine_->onGathering = nullptr;
    engine_->onOpen = nullptr;
}

// May be called repeatedly. Afterwards sendFrame throws, bufferedAmount gives 0 and
// localDescription gives nothing.
void PeerConnection::close() {
    if (engine_) engine_->shutdown();
}

}  // namespace arvane::video::rtc
