/*
 * Walks the text one byte at a time and keeps its whole position in members, so a chunk may end
 * anywhere, even inside the mark or between a backslash and the byte it escapes. Both outcomes
 * stick: past the limit each later call returns false, and for text judged not JSON it returns
 * true.
 */
#include "web/detail/JsonDepthScanner.h"

namespace arvane::web::detail {

bool JsonDepthScanner::feed(std::string_view bytes) {
    if (exceeded_) return false;
    for (const char c : bytes) {
        if (state_ == State::NotJson) return true;
        if (state_ == State::Start) {
            static constexpr char kMark[] = "\xEF\xBB\xBF";
            if (markBytes_ < 3 && c == kMark[markBytes_]) {
                ++markBytes_;
                continue;
            }
            // A partial mark makes the text unreadable as JSON: nothing to follow.
            if (markBytes_ > 0 && markBytes_ < 3) {
                state_ = State::NotJson;
                return true;
            }
            markBytes_ = 3;  // no mark after the first other byte
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            if (c != '[' && c != '{') {
                state_ = State::NotJson;
                return true;
            }
            // No continue here: the opening bracket falls through to the switch and counts as
            // depth 1.
            state_ = State::Json;
        }
        if (inString_) {
            // An escaped quote must not end the string, or brackets in the rest of it would count
            // as nesting.
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString_ = true;
                break;
            case '[':
            case '{':
                // With a limit of 2, "[[[" takes depth_ to 3 and fails at the third bracket,
                // leaving deepest_ at 3.
                if (++depth_ > deepest_) deepest_ = depth_;
                if (depth_ > maxDepth_) {
                    exceeded_ = true;
                    return false;
                }
                break;
            case ']':
            case '}':
                // The depth is unsigned, so a surplus closer at 0 must not wrap it round.
                if (depth_ > 0) --depth_;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace arvane::web::detail
