// Paging of long tool results. The server keeps no cursor state: a cursor is
// only an offset into the list as it is rebuilt on the next call.

#include <cstdint>
#include <limits>

#include "ai/ToolRegistry.h"

namespace arvane::ai {

using nlohmann::json;

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
    // Reads bytes as unsigned, since a plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        // The lowest character that needs three bytes is U+0800, encoded E0 A0 80; a smaller
        // second byte would be an overlong form.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        // The same limits for four bytes: F0 90 starts at U+10000, and F4 8F ends at U+10FFFF, the
        // last code point.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end when the text stops
    // inside a character.
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto n = sequenceLength(text, i);
        if (n == 0) {
            // Each bad byte gets its own mark and the scan moves on by one. A cut-off "E2 82"
            // becomes two marks of 3 bytes each, so the result can be longer than the input.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

void makeValidUtf8(json& value) {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        s = validUtf8(s);
    } else if (value.is_array()) {
        for (auto& element : value) makeValidUtf8(element);
    } else if (value.is_object()) {
        // Keys cannot be changed in place, so the object is built anew. If two broken keys are
        // repaired to the same name, the later one replaces the earlier.
        json fixed = json::object();
        for (auto& [name, member] : value.items()) {
            makeValidUtf8(member);
            fixed[validUtf8(name)] = std::move(member);
        }
        value = std::move(fixed);
    }
}

// Adds no marker, so the result is at most `maxBytes` long: "aé" cut to 2 bytes gives "a".
std::string cutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t end = maxBytes;
    // Step back over continuation bytes so the cut lands before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string encodeCursor(std::uint64_t offset) { return "o" + std::to_string(offset); }

std::optional<std::uint64_t> decodeCursor(std::string_view text) {
    // 21 characters are the "o" and 20 digits, as many as the largest 64-bit number has.
    if (text.size() < 2 || text.size() > 21 || text[0] != 'o') return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently to a wrong
        // offset. After 1844674407370955161 a final 5 gives exactly the maximum and passes, while
        // a 6 is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The two arguments are treated differently: a limit out of range is moved into it, but a cursor
// that does not decode is an error, since starting again at 0 would repeat items unnoticed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ToolRegistry::pagingArgs(const json& arguments,
                                                                                std::uint64_t defaultLimit,
                                                                                std::uint64_t maxLimit,
                                                                                std::string* error) {
    std::uint64_t limit = defaultLimit == 0 ? 1 : defaultLimit;
    if (limit > maxLimit) limit = maxLimit;
    if (arguments.is_object()) {
        if (const auto it = arguments.find("limit"); it != arguments.end() && it->is_number()) {
            std::int64_t asked = 0;
            if (it->is_number_unsigned()) {
                const auto u = it->get<std::uint64_t>();
                // Capped before the cast, because a huge unsigned value could turn negative and
                // end up as a limit of 1. With a maximum of 200, asking for 500 gives 200 and
                // asking for -5 gives 1.
                asked = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(u);
            } else {
                asked = it->get<std::int64_t>();
            }
            limit = asked < 1 ? 1 : static_cast<std::uint64_t>(asked);
            if (limit > maxLimit) limit = maxLimit;
        }
    }
    std::uint64_t offset = 0;
    if (arguments.is_object()) {
        if (const auto it = arguments.find("cursor"); it != arguments.end()) {
            const auto decoded = it->is_string() ? decodeCursor(it->get_ref<const std::string&>()) : std::nullopt;
            if (!decoded) {
                if (error) *error = "'cursor' is not a cursor this server issued";
                return std::nullopt;
            }
            offset = *decoded;
        }
    }
    return std::make_pair(offset, limit);
}

ResultPage ToolRegistry::pageOf(const json& items, std::uint64_t offset, std::uint64_t limit,
                                std::uint64_t byteBudget) {
    ResultPage page;
    page.total = items.is_array() ? items.size() : 0;
    // Counts against the budget from the start: with a budget of 1000, items have 744 bytes, each
    // taking its own size plus one.
    std::uint64_t bytes = 256;
    // An offset past the end gives an empty page without a cursor, which can happen when the list
    // has shrunk between two calls.
    const std::uint64_t start = offset < page.total ? offset : page.total;
    std::uint64_t i = start;
    for (; i < page.total; ++i) {
        if (page.items.size() >= limit) break;
        json item = items[i];
        // Repaired before the dump below, which would throw on invalid UTF-8. The work is done on
        // a copy, so the caller's list stays as it was.
        makeValidUtf8(item);
        bytes += item.dump().size() + 1;
        if (bytes > byteBudget) {
            page.truncatedByBytes = true;
            break;
        }
        page.items.push_back(std::move(item));
    }
    // `i` is the first item not included, whichever limit stopped the loop. With 10 items, offset
    // 0 and limit 4 the cursor is "o4"; once `i` reaches 10 there is none.
    if (i < page.total) page.nextCursor = encodeCursor(i);
    return page;
}

// A missing "nextCursor" tells the client that this was the last page. `itemsKey` must differ from
// the other key names, since those are written later and would replace the items.
json ToolRegistry::pageJson(ResultPage&& page, const std::string& itemsKey) {
    json out = json::object();
    out[itemsKey] = std::move(page.items);
    out["total"] = page.total;
    out["truncatedByBytes"] = page.truncatedByBytes;
    if (page.nextCursor) out["nextCursor"] = *page.nextCursor;
    return out;
}

}  // namespace arvane::ai
