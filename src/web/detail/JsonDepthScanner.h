#pragma once
// Follows the nesting depth of a JSON text as its bytes arrive, without
// parsing it, so that a body nested past the limit is refused while it is
// still being received. Text that does not begin like a JSON container is
// left alone (form data, plain text); a leading UTF-8 byte-order mark is
// skipped, as the JSON parser skips it.

#include <cstddef>
#include <string_view>

namespace arvane::web::detail {

class JsonDepthScanner final {
public:
    explicit JsonDepthScanner(std::size_t maxDepth) : maxDepth_(maxDepth) {}

    /// Feeds the next bytes; false once the nesting has gone past the limit.
    bool feed(std::string_view bytes);
    bool exceeded() const { return exceeded_; }
    std::size_t deepest() const { return deepest_; }

private:
    enum class State { Start, Json, NotJson };
    std::size_t maxDepth_;
    State state_ = State::Start;
    std::size_t depth_ = 0;
    std::size_t deepest_ = 0;
    std::size_t markBytes_ = 0;  // of a leading byte-order mark
    bool inString_ = false;
    bool escaped_ = false;
    bool exceeded_ = false;
};

}  // namespace arvane::web::detail
