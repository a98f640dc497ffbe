/*
 * Forwards both calls unchanged to the server's support code, so replies prepared ahead share its
 * compression and matching.
 */
#include "web/Compression.h"

#include "web/detail/ServerSupport.h"

namespace arvane::web {

std::optional<std::string> gzipBody(std::string_view data) { return detail::gzipCompress(data); }

bool acceptsContentCoding(std::string_view acceptEncoding, std::string_view coding) {
    return detail::acceptsEncoding(acceptEncoding, coding);
}

}  // namespace arvane::web
