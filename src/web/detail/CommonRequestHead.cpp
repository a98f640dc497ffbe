#include "web/detail/CommonRequestHead.h"

#include "web/HttpTypes.h"
#include "web/detail/TokenCharacters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace arvane::web::detail {

namespace {

inline unsigned char byteAt(const char* p) { return static_cast<unsigned char>(*p); }

// Visible ASCII, space and tab: no control byte and no byte above 0x7e,
// which the general parser would have to judge.
inline bool plainValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }

// Where the plain run of a field value that starts at `c` ends: the first
// byte that is not visible ASCII, space or tab (the CR of the line's end in a
// head of the common form), or `end`. Sixteen bytes a step where the machine
// has SSE2, else eight: a bearer token is most of a head, and this one pass
// both checks it and finds where its line ends. A block with a byte under
// 0x20 or over 0x7e is looked at byte by byte, where a tab passes.
const char* plainRunEnd(const char* c, const char* end) {
#if defined(__SSE2__)
    // Taken as signed, the visible bytes and space are those above 0x1f, but
    // for 0x7f; every byte from 0x80 up is negative.
    const __m128i lowest = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (; end - c >= 16; c += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
        const __m128i plain = _mm_andnot_si128(_mm_cmpeq_epi8(block, del), _mm_cmpgt_epi8(block, lowest));
        if (_mm_movemask_epi8(plain) == 0xffff) continue;
        for (int i = 0; i < 16; ++i)
            if (!plainValueByte(byteAt(c + i))) return c + i;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    for (; end - c >= 8; c += 8) {
        std::uint64_t w;
        std::memcpy(&w, c, sizeof w);
        const std::uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
        const std::uint64_t above = ((w + kOnes) | w) & kHighs;
        if ((below | above) == 0) continue;
        for (int i = 0; i < 8; ++i)
            if (!plainValueByte(byteAt(c + i))) return c + i;
    }
    for (; c < end; ++c)
        if (!plainValueByte(byteAt(c))) return c;
    return end;
}

// Whether a line ends at `at`, its CR LF before `end`.
inline bool lineEndsAt(const char* at, const char* end) { return end - at >= 2 && at[0] == '\r' && at[1] == '\n'; }

// Fields that decide how long the message is or what becomes of the
// connection: a head with any of them goes to the general parser, which
// already judges them.
bool framesTheMessage(std::string_view name) {
    switch (name.size()) {
        case 7: return equalsIgnoreCase(name, "upgrade");
        case 10: return equalsIgnoreCase(name, "connection");
        case 14: return equalsIgnoreCase(name, "content-length");
        case 16: return equalsIgnoreCase(name, "proxy-connection");
        case 17: return equalsIgnoreCase(name, "transfer-encoding");
        default: return false;
    }
}

}  // namespace

bool readCommonRequestHead(std::string_view bytes, std::size_t limit, CommonRequestHead& head) {
    // Line by line up to the blank one, which must end within the limit: the
    // head is then no longer than it. Every line ends in CR LF, and a CR
    // anywhere else sends the head to the general parser.
    const char* const start = bytes.data();
    const char* const end = start + std::min(bytes.size(), limit);
    const char* q = start;
    while (q < end && *q >= 'A' && *q <= 'Z') ++q;
    if (q == start || q == end || *q != ' ') return false;
    head.method = std::string_view(start, static_cast<std::size_t>(q - start));
    const char* const target = ++q;
    while (q < end && byteAt(q) > 0x20 && byteAt(q) < 0x7f) ++q;
    if (q == target || q == end || *q != ' ') return false;
    head.target = std::string_view(target, static_cast<std::size_t>(q - target));
    ++q;
    if (end - q < 8 || std::memcmp(q, "HTTP/1.", 7) != 0 || (q[7] != '0' && q[7] != '1')) return false;
    head.version = q[7] == '1' ? 11 : 10;
    if (!lineEndsAt(q + 8, end)) return false;

    head.fieldCount = 0;
    for (const char* p = q + 10;; ) {
        const char* n = p;
        while (n < end && kTokenCharacters[byteAt(n)]) ++n;
        if (n == p) {
            // The blank line; an empty name is also where a folded line (one
            // that starts with white space) ends up.
            if (!lineEndsAt(p, end)) return false;
            head.size = static_cast<std::size_t>(p + 2 - start);
            return true;
        }
        if (n == end || *n != ':') return false;
        const std::string_view name(p, static_cast<std::size_t>(n - p));
        if (framesTheMessage(name)) return false;
        const char* const lineEnd = plainRunEnd(n + 1, end);
        if (!lineEndsAt(lineEnd, end)) return false;
        const char* v = n + 1;
        while (v < lineEnd && (*v == ' ' || *v == '\t')) ++v;
        const char* e = lineEnd;
        while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
        if (head.fieldCount == CommonRequestHead::kMaxFields) return false;
        head.fields[head.fieldCount++] = {name, std::string_view(v, static_cast<std::size_t>(e - v))};
        p = lineEnd + 2;
    }
}

}  // namespace arvane::web::detail
