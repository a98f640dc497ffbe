/*
 * Turns the facts record into three texts: a reason to refuse shipping, a note on the components
 * found and a version line. For the first two an empty string means there is nothing to report.
 */
#include "video/relay/MediaLibrary.h"

#include <fmt/format.h>

namespace arvane::video {

std::string checkMediaLibraryBuild(const MediaLibraryFacts& facts) {
    // Matching only at position 0 accepts "LGPL version 2.1 or later" and refuses "GPL version 2
    // or later".
    if (facts.license.rfind("LGPL", 0) != 0)
        return "FFmpeg reports license '" + facts.license +
               "': it was built with GPL or nonfree components and must not be shipped";
    const std::string configuration = facts.formatConfiguration + " " + facts.codecConfiguration;
    // With --enable-version3 the licence text still begins with LGPL, so the prefix test alone
    // would let it through.
    for (const char* option :
         {"--enable-gpl", "--enable-nonfree", "--enable-version3", "--enable-libx264", "--enable-libx265"})
        if (configuration.find(option) != std::string::npos)
            return std::string("FFmpeg was configured with ") + option + " and must not be shipped";
    return {};
}

std::string describeMediaLibrary(const MediaLibraryFacts& facts) {
    if (facts.decoders == 0 && facts.encoders == 0 && facts.parsers == 0 && facts.muxers == 0) return {};
    return fmt::format("FFmpeg contains {} decoders, {} encoders, {} parsers and {} muxers; Arvane ships a "
                       "demux-only build",
                       facts.decoders, facts.encoders, facts.parsers, facts.muxers);
}

std::string mediaLibraryVersionText(const MediaLibraryFacts& facts) {
    return "FFmpeg avformat " + facts.version + " (" + facts.license + ")";
}

}  // namespace arvane::video
