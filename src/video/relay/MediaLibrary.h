#pragma once
// Whether the linked FFmpeg may be shipped: a demux-only LGPL build with no
// decoders, encoders, parsers or muxers. The checks take the library's facts
// as a record so that every refusal can be tested without a second FFmpeg.

#include <cstddef>
#include <string>

namespace arvane::video {

struct MediaLibraryFacts {
    std::string license;
    std::string formatConfiguration;
    std::string codecConfiguration;
    std::size_t decoders = 0;
    std::size_t encoders = 0;
    std::size_t parsers = 0;
    std::size_t muxers = 0;
    std::string version;
};

// The facts of the FFmpeg this process is linked against; without one, a licence
// text that says so, which fails the check.
MediaLibraryFacts linkedMediaLibrary();

std::string checkMediaLibraryBuild(const MediaLibraryFacts& facts);
std::string describeMediaLibrary(const MediaLibraryFacts& facts);
std::string mediaLibraryVersionText(const MediaLibraryFacts& facts);

inline std::string checkMediaLibraryBuild() { return checkMediaLibraryBuild(linkedMediaLibrary()); }
inline std::string describeMediaLibrary() { return describeMediaLibrary(linkedMediaLibrary()); }
inline std::string mediaLibraryVersionText() { return mediaLibraryVersionText(linkedMediaLibrary()); }

}  // namespace arvane::video
