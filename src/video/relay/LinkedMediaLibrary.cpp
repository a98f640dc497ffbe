/*
 * Fills the facts record by asking the linked FFmpeg libraries for their licence, configuration
 * and registered components, or, when FFmpeg is compiled out, with a licence text alone.
 */
#include "video/relay/MediaLibrary.h"

#if KORDO_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}
#endif

namespace arvane::video {

#if KORDO_HAVE_FFMPEG

MediaLibraryFacts linkedMediaLibrary() {
    MediaLibraryFacts facts;
    facts.license = avutil_license();
    facts.formatConfiguration = avformat_configuration();
    facts.codecConfiguration = avcodec_configuration();
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
        if (av_codec_is_decoder(codec) != 0) ++facts.decoders;
        if (av_codec_is_encoder(codec) != 0) ++facts.encoders;
    }
    // Each iterator keeps its position in state and starts from null, so the pointer is reset
    // before the next walk.
    state = nullptr;
    while (av_parser_iterate(&state) != nullptr) ++facts.parsers;
    state = nullptr;
    while (av_muxer_iterate(&state) != nullptr) ++facts.muxers;
    facts.version = av_version_info();
    return facts;
}

#else

MediaLibraryFacts linkedMediaLibrary() {
    MediaLibraryFacts facts;
    // This text does not begin with LGPL, which is what checkMediaLibraryBuild tests first; the
    // counts stay zero.
    facts.license = "none (the demux-only FFmpeg was not built; run scripts/setup)";
    return facts;
}

#endif

}  // namespace arvane::video
