/*
 * Opens an RTSP stream with FFmpeg's demuxer and joins its packets into H.264 pictures with
 * timestamps in seconds. With FFmpeg built in, open() has to succeed before readPacket(), which
 * relies on the context and stream index it sets. Both arm a deadline that FFmpeg polls through
 * interruptCallback, and interrupt() can end a blocking call from another thread. Without FFmpeg
 * both methods return Unavailable.
 */
#include "video/relay/RtspSource.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

#if KORDO_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}
#endif

#include "video/relay/H264.h"

namespace arvane::video {

namespace {

// Steady rather than wall time, so that setting the system clock neither trips nor stretches a
// deadline.
std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string percentEncodeCredential(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Taking bytes as unsigned keeps c >> 4 within 0 to 15 for non-ASCII text too. '@' (0x40)
    // becomes %40, and a two-byte UTF-8 letter becomes two escapes.
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

std::string insertCredentials(const std::string& url, const CameraCredentials& credentials) {
    // A password without a username is ignored.
    if (credentials.username.empty()) return url;
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::string out = url.substr(0, scheme + 3) + percentEncodeCredential(credentials.username);
    if (!credentials.password.empty()) out += ":" + percentEncodeCredential(credentials.password);
    return out + "@" + url.substr(scheme + 3);
}

std::string streamHostPart(const std::string& url) {
    const auto scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    const auto slash = rest.find('/');
    const auto at = rest.find('@');
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) rest = rest.substr(at + 1);
    return rest.substr(0, rest.find_first_of("/?"));
}

std::string redactUrlCredentials(std::string text) {
    for (auto scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const auto start = scheme + 3;
        const auto end = text.find_first_of("/ \t\r\n'\"", start);
        const auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
        if (at == std::string::npos || at < start) continue;
        text.replace(start, at - start, "***");
    }
    return text;
}

#if KORDO_HAVE_FFMPEG
namespace {

void forwardMediaLibraryLog(void*, int level, const char* format, va_list args) {
    // FFmpeg's level numbers grow with verbosity, so this drops info and debug lines.
    if (level > AV_LOG_WARNING) return;
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text = redactUrlCredentials(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    if (level <= AV_LOG_ERROR)
        spdlog::warn("[StreamHub] FFmpeg: {}", text);
    else
        spdlog::info("[StreamHub] FFmpeg: {}", text);
}

}  // namespace

// The callback is global to the process, not tied to one source.
void routeMediaLibraryLog() { av_log_set_callback(&forwardMediaLibraryLog); }
#else
void routeMediaLibraryLog() {}
#endif

RtspSource::RtspSource(CameraConfig camera, CameraCredentials credentials, RtspSourceOptions options)
    : camera_(std::move(camera)), credentials_(std::move(credentials)), options_(std::move(options)) {}

// Nothing resets the flag, so later FFmpeg calls that poll it on this source are aborted as well.
void RtspSource::interrupt() { interrupted_.exchange(true); }

// FFmpeg polls this during blocking I/O, and a result of 1 aborts the call. The flag is atomic
// because interrupt() comes from a different thread than the one reading. A deadline of 0 means no
// limit.
int RtspSource::interruptCallback(void* opaque) {
    const auto* self = static_cast<const RtspSource*>(opaque);
    if (self->interrupted_.load()) return 1;
    const std::int64_t deadline = self->deadline_.load();
    return deadline != 0 && deadline < steadyNanos() ? 1 : 0;
}

// Converts to nanoseconds: 5000 ms puts the deadline 5,000,000,000 ns ahead.
void RtspSource::armDeadline(std::int64_t ms) { deadline_.exchange(steadyNanos() + ms * 1'000'000); }

#if KORDO_HAVE_FFMPEG

RtspSource::~RtspSource() {
    if (context_ != nullptr) avformat_close_input(&context_);
}

// Puts only the host part of the URL into the message, so the path and any user information stay
// out of it. HTTP-style 401 and 403 replies become Unauthorized, every other code Unavailable.
SourceError RtspSource::makeSourceError(int code, const std::string& word) const {
    const SourceErrorKind kind = code == AVERROR_HTTP_UNAUTHORIZED || code == AVERROR_HTTP_FORBIDDEN
                                     ? SourceErrorKind::Unauthorized
                                     : SourceErrorKind::Unavailable;
    char text[64] = {};
    av_strerror(code, text, sizeof text);
    return {kind, word + " " + streamHostPart(camera_.url) + ": " + text};
}

std::variant<SourceInfo, SourceError> RtspSource::open() {
    const std::string& url = camera_.url;
    if (!((url.size() >= 7 && url.rfind("rtsp://", 0) == 0) || (url.size() >= 8 && url.rfind("rtsps://", 0) == 0)))
        return SourceError{SourceErrorKind::Unavailable, "stream URL is not rtsp://"};
    // Allocated up front so that the interrupt callback is in place before avformat_open_input
    // starts to connect.
    context_ = avformat_alloc_context();
    if (context_ == nullptr) return SourceError{SourceErrorKind::Unavailable, "out of memory"};
    context_->interrupt_callback.callback = &RtspSource::interruptCallback;
    context_->interrupt_callback.opaque = this;
    context_->flags |= AVFMT_FLAG_NOBUFFER | AVFMT_FLAG_FLUSH_PACKETS;
    armDeadline(options_.openTimeoutMs);

    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "rtsp_transport", options_.transport.c_str(), 0);
    av_dict_set(&dict, "allowed_media_types", "video", 0);
    // This option is in microseconds: 5000 ms is passed as 5000000.
    av_dict_set(&dict, "timeout", std::to_string(options_.openTimeoutMs * 1000).c_str(), 0);
    av_dict_set(&dict, "analyzeduration", "0", 0);
    av_dict_set(&dict, "probesize", "32768", 0);
    av_dict_set(&dict, "fflags", "nobuffer", 0);
    av_dict_set(&dict, "max_delay", "200000", 0);
    // FFmpeg's RTSP demuxer opens its TLS connection without passing options
    // down, so no certificate check can be asked for: the link is encrypted,
    // not authenticated. Say so rather than let rtsps look verified.
    if (url.rfind("rtsps://", 0) == 0)
        spdlog::warn("[StreamHub] '{}' rtsps: the camera's certificate is not verified (FFmpeg's RTSP client "
                     "cannot check it)", camera_.id);
    const int rc = avformat_open_input(&context_, insertCredentials(url, credentials_).c_str(), nullptr, &dict);
    av_dict_free(&dict);
    if (rc < 0) {
        // avformat_open_input frees the caller's context on failure, so the destructor must not
        // find a pointer to close.
        context_ = nullptr;
        return makeSourceError(rc, "cannot open");
    }
    for (unsigned i = 0; i < context_->nb_streams; ++i) {
        if (context_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            videoStream_ = static_cast<int>(i);
            break;
        }
    }
    if (videoStream_ < 0) return SourceError{SourceErrorKind::Unsupported, "camera offers no video stream"};
    const AVCodecParameters* par = context_->streams[videoStream_]->codecpar;
    if (par->codec_id != AV_CODEC_ID_H264)
        return SourceError{SourceErrorKind::Unsupported,
                           std::string("camera sends ") + avcodec_get_name(par->codec_id) + ", not H.264"};
    if (par->extradata != nullptr && par->extradata_size >= 1) {
        const auto* extra = par->extradata;
        const auto size = static_cast<std::size_t>(par->extradata_size);
        // A first byte of 1 marks an avcC record, which is converted to start-code form. Other
        // extradata is taken to have start codes already and is copied.
        parameterSets_ = extra[0] == 1 ? parseAvcDecoderConfig(extra, size)
                                       : std::vector<std::uint8_t>(extra, extra + size);
    }
    deadline_.exchange(0);
    return SourceInfo{"h264", par->width, par->height};
}

// Gathers packets with equal stamps in pending_ and returns them once a packet with another stamp
// arrives, so output runs one picture behind: stamps 3000, 3000, 6000 return the first two at the
// third packet. A picture still being gathered when a read fails is not returned.
std::variant<VideoPacket, SourceError> RtspSource::readPacket() {
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return SourceError{SourceErrorKind::Unavailable, "out of memory"};
    struct Freer {
        AVPacket*& p;
        ~Freer() { av_packet_free(&p); }
    } freer{packet};
    for (;;) {
        // Armed anew before each av_read_frame, so the limit covers one read and not a whole
        // picture.
        armDeadline(options_.readTimeoutMs);
        const int rc = av_read_frame(context_, packet);
        if (rc < 0) {
            auto error = makeSourceError(rc, "lost");
            if (interrupted_.load()) error.message = "closed";
            return error;
        }
        if (packet->stream_index != videoStream_ || packet->size <= 0) {
            av_packet_unref(packet);
            continue;
        }
        const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const auto append = [this](const AVPacket* p) {
            // A packet that would cross the limit is left out whole, not cut.
            if (pending_.size() + static_cast<std::size_t>(p->size) > kMaxAccessUnitBytes) {
                // Once per connection: a camera that always sends such pictures
                // would otherwise log every one of them.
                if (!droppedOversize_)
                    spdlog::warn("[StreamHub] '{}' access unit passed {} bytes; the excess is dropped", camera_.id,
                                 kMaxAccessUnitBytes);
                droppedOversize_ = true;
                return;
            }
            pending_.insert(pending_.end(), p->data, p->data + p->size);
        };
        // pending_ is also empty after a first packet that was over the limit; the next one then
        // starts afresh with its own stamp.
        if (pending_.empty() || pendingTimestamp_ == stamp) {
            pendingTimestamp_ = stamp;
            append(packet);
            av_packet_unref(packet);
            continue;
        }
        VideoPacket out;
        out.keyFrame = containsIdr(pending_.data(), pending_.size());
        // A decoder cannot start at an IDR picture without parameter sets, and a camera may send
        // them only during session setup. Pictures that already carry an SPS stay as they are.
        if (out.keyFrame && !parameterSets_.empty() && !containsSps(pending_.data(), pending_.size())) {
            out.data.reserve(parameterSets_.size() + pending_.size());
            out.data = parameterSets_;
            out.data.insert(out.data.end(), pending_.begin(), pending_.end());
        } else {
            out.data = pending_;
        }
        double value = 0.0;
        // A picture without a stamp is placed 40 ms after the previous one.
        if (pendingTimestamp_ == AV_NOPTS_VALUE) {
            value = lastTime_ + 0.04;
        } else {
            // With a time base of 1/90000 a stamp of 180000 is 2.0 seconds. A negative timeOrigin_
            // means none is set yet; the first stamped picture sets it, so times count from there.
            const AVRational base = context_->streams[videoStream_]->time_base;
            const double seconds =
                static_cast<double>(base.num) / static_cast<double>(base.den) * static_cast<double>(pendingTimestamp_);
            if (timeOrigin_ < 0) timeOrigin_ = seconds;
            value = seconds - timeOrigin_;
        }
        // Presentation stamps can step back when pictures arrive in decoding order: values 0,
        // 0.12, 0.04 come out as 0, 0.12, 0.12.
        out.timestamp = std::max(lastTime_, value);
        lastTime_ = out.timestamp;
        // The packet that ended the old picture is the first of the next one; without this append
        // that picture would lose its beginning.
        pending_.clear();
        pendingTimestamp_ = stamp;
        append(packet);
        av_packet_unref(packet);
        return out;
    }
}

#else

RtspSource::~RtspSource() = default;

// The code goes unused, as there is no FFmpeg to turn it into text.
SourceError RtspSource::makeSourceError(int, const std::string& word) const {
    return {SourceErrorKind::Unavailable, word + " " + streamHostPart(camera_.url) + ": FFmpeg is not built in"};
}

std::variant<SourceInfo, SourceError> RtspSource::open() {
    return SourceError{SourceErrorKind::Unavailable, "FFmpeg is not built in"};
}

std::variant<VideoPacket, SourceError> RtspSource::readPacket() {
    return SourceError{SourceErrorKind::Unavailable, "FFmpeg is not built in"};
}

#endif

}  // namespace arvane::video
