#pragma once
// The request head most clients send (a request line and plain fields, no
// body and no field that frames the message or the connection) read in one
// pass over bytes that hold all of it. Anything else, and any head still
// arriving, is left to the general parser, which answers it as before:
// what this reads is a subset of what that parser takes, read the same way.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace arvane::web::detail {

struct CommonRequestHead {
    static constexpr std::size_t kMaxFields = 32;

    std::string_view method;
    std::string_view target;
    int version = 11;  // 10 or 11
    std::array<std::pair<std::string_view, std::string_view>, kMaxFields> fields{};
    std::size_t fieldCount = 0;
    std::size_t size = 0;  // of the head, its blank line included
};

/// Reads the head at the start of `bytes` when the whole of it, no longer than
/// `limit`, is there and in the common form; the views point into `bytes`.
/// False leaves the request to the general parser.
bool readCommonRequestHead(std::string_view bytes, std::size_t limit, CommonRequestHead& head);

}  // namespace arvane::web::detail
