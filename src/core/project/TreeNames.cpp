/*
 * Translates between item names and the paths that hold them on disk, and finds paths that would
 * clash where letter case is ignored. encodeName splits a name at "/" and escapes each segment
 * with %XX; checkCanonicalPath decodes a path and encodes it again, accepting only an exact match,
 * so name and path determine each other. Any change to the escaping rules therefore also changes
 * which existing files are accepted. checkCollisions works apart from this, comparing the
 * case-folded form of each folder and file prefix across a list of paths.
 */
#include <array>
#include <map>

#include <fmt/format.h>

#include "core/base/Ascii.h"
#include "core/base/Utf8.h"
#include "core/project/ProjectFileTree.h"

namespace arvane::core {
namespace {

constexpr std::size_t kSegmentLimit = 255;
// Counts the encoded name with its suffix and inner slashes, but not the collection folder that
// callers put in front.
constexpr std::size_t kPathLimit = 200;

std::string inQuotes(std::string_view text) { return fmt::format("'{}'", text); }

// Windows device names stay reserved whatever extension follows them.
bool hasReservedStem(std::string_view segment) {
    // Only the text before the first dot counts, less its trailing spaces: "nul .txt" is reserved,
    // "null.txt" is not.
    std::string_view stem = segment.substr(0, segment.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (equalsIgnoreCase(stem, name)) return true;
    if (stem.size() < 4) return false;
    const std::string_view head = stem.substr(0, 3);
    if (!equalsIgnoreCase(head, "COM") && !equalsIgnoreCase(head, "LPT")) return false;
    if (stem.size() == 4) return stem[3] >= '0' && stem[3] <= '9';
    if (stem.size() == 5) {
        const std::string_view tail = stem.substr(3);
        // The superscript digits one, two and three, which Windows also accepts as port numbers.
        // Each takes two bytes in UTF-8, hence the stem size of 5.
        return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
    }
    return false;
}

bool isEscapedPunctuation(unsigned char b) {
    switch (b) {
        // '%' must be in this list because it starts an escape: left alone, a name "%41" would be
        // read back as "A".
        case '"': case '%': case '*': case '/': case ':': case '<':
        case '>': case '?': case '\\': case '|': case '~':
            return true;
        default:
            return false;
    }
}

constexpr char kHex[] = "0123456789ABCDEF";

// Escapes are written with upper-case digits only, so that a name has one
// spelling on disk.
int upperHexValue(char c) { return c >= 'a' && c <= 'f' ? -1 : hexDigitValue(c); }

// Expects a valid code point and does no range check. For example, 0xE9 becomes C3 A9: 0xE9 >> 6
// is 3, and the low six bits are 0x29.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Maps one code point to exactly one lower-case code point, independent of locale. Code points
// outside the ranges below come back unchanged and so match only themselves.
char32_t foldCodePoint(char32_t cp) {
    if (cp >= 0x41 && cp <= 0x5A) return cp + 0x20;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
    // Upper and lower case alternate here with capitals on even values, so 0x100 folds to 0x101
    // and 0x101 stays.
    if (cp >= 0x100 && cp <= 0x12F) return (cp % 2 == 0) ? cp + 1 : cp;
    if (cp == 0x130) return 0x69;
    if (cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    if ((cp >= 0x132 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return (cp % 2 == 0) ? cp + 1 : cp;
    // In these two ranges the capitals sit on odd values instead: 0x139 folds to 0x13A.
    if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp % 2 == 1) ? cp + 1 : cp;
    if (cp == 0x178) return 0xFF;
    if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
    return cp;
}

}  // namespace

// Empty pieces are kept, so "a//b" gives "a", "", "b" and an empty text gives one empty piece;
// encodeName relies on this to reject stray slashes. The views point into the given text, which
// must outlive them.
std::vector<std::string_view> ProjectFileTree::splitSegments(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// Escapes a single segment, then appends the suffix unescaped. The size limit applies to the
// finished result, where each escaped byte counts as three.
TreeResult<std::string> ProjectFileTree::escapeNameSegment(std::string_view segment, std::string_view suffix) {
    using R = TreeResult<std::string>;
    if (segment.empty()) return R::failure("empty name segment");
    for (std::size_t pos = 0; pos < segment.size();)
        if (!decodeUtf8CodePoint(segment, pos).valid)
            return R::failure("name segment is not valid UTF-8");

    const bool reserved = hasReservedStem(segment);
    const std::size_t n = segment.size();
    std::string out;
    out.reserve(n + suffix.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(segment[i]);
        // Some bytes are escaped only by position. A leading dot, a trailing dot or a trailing
        // space is replaced, so ".." becomes "%2E%2E". For a reserved stem, escaping the first
        // byte is enough to break the match: "CON" becomes "%43ON". Bytes from 0x80 up pass
        // through, which keeps other scripts readable.
        const bool escape = b <= 0x1F || b == 0x7F || isEscapedPunctuation(b) ||
                            (i == 0 && (b == '.' || reserved)) || (i == n - 1 && (b == '.' || b == ' '));
        if (escape) {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    out.append(suffix);
    if (out.size() > kSegmentLimit)
        return R::failure(fmt::format("name segment {} is {} bytes on disk; the limit is {}", inQuotes(segment),
                                      out.size(), kSegmentLimit));
    return out;
}

TreeResult<std::string> ProjectFileTree::encodeName(std::string_view name, bool allowFolders,
                                                    std::string_view suffix) {
    using R = TreeResult<std::string>;
    if (name.empty()) return R::failure("empty name");
    const auto segments = splitSegments(name);
    if (!allowFolders && segments.size() > 1)
        return R::failure(fmt::format("name {} may not contain '/'", inQuotes(name)));
    std::string path;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].empty())
            return R::failure(fmt::format(
                "name {} has an empty folder segment (leading, trailing or doubled '/')", inQuotes(name)));
        // The suffix belongs to the file alone, so folder segments get none: "a/b" with ".json"
        // becomes "a/b.json".
        auto escaped = escapeNameSegment(segments[i], i + 1 == segments.size() ? suffix : std::string_view{});
        if (!escaped) return R::failure(fmt::format("name {}: {}", inQuotes(name), escaped.error()));
        if (i > 0) path.push_back('/');
        path += escaped.value();
    }
    if (path.size() > kPathLimit)
        return R::failure(
            fmt::format("name {} is {} bytes on disk; the limit is {}", inQuotes(name), path.size(), kPathLimit));
    return path;
}

// Returns the name a path stands for, or a failure if encodeName would not write exactly that
// path. The suffix must match byte for byte, including its case.
TreeResult<std::string> ProjectFileTree::checkCanonicalPath(std::string_view path, bool allowFolders,
                                                            std::string_view suffix) {
    using R = TreeResult<std::string>;
    if (path.size() < suffix.size() || path.substr(path.size() - suffix.size()) != suffix)
        return R::failure(fmt::format("path {} does not end in {}", inQuotes(path), inQuotes(suffix)));
    const std::string_view stem = path.substr(0, path.size() - suffix.size());
    if (path.find('\\') != std::string_view::npos)
        return R::failure(fmt::format("path {} uses '\\' separators", inQuotes(path)));

    std::string name;
    name.reserve(stem.size());
    for (std::size_t i = 0; i < stem.size(); ++i) {
        if (stem[i] != '%') {
            name.push_back(stem[i]);
            continue;
        }
        // Both digits must lie inside the stem, so that an escape cannot borrow characters from
        // the suffix: in "a%4.json" the stem ends after one digit.
        if (i + 2 >= stem.size()) return R::failure(fmt::format("path {} has a truncated escape", inQuotes(path)));
        const int hi = upperHexValue(stem[i + 1]);
        const int lo = upperHexValue(stem[i + 2]);
        if (hi < 0 || lo < 0) return R::failure(fmt::format("path {} has a malformed escape", inQuotes(path)));
        const char decoded = static_cast<char>(hi * 16 + lo);
        // A decoded slash would become a folder separator when the name is split again.
        if (decoded == '/') return R::failure(fmt::format("path {} escapes a '/'", inQuotes(path)));
        name.push_back(decoded);
        i += 2;
    }

    auto encoded = encodeName(name, allowFolders, suffix);
    if (!encoded) return R::failure(encoded.error());
    // Catches needless escapes: "a%41.json" decodes to "aA", which is written as "aA.json", so the
    // path is refused. "%43ON.json" passes, because "CON" does need its escape.
    if (encoded.value() != path)
        return R::failure(fmt::format("path {} is not in canonical form (expected {})", inQuotes(path),
                                      inQuotes(encoded.value())));
    return name;
}

// The result is meant as a comparison key, not for display. Its length can differ from the input,
// as 0x130 shrinks from two bytes to the single byte "i".
std::string ProjectFileTree::foldCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (const Utf8CodePoint cp = decodeUtf8CodePoint(text, pos); cp.valid) {
            appendUtf8(out, foldCodePoint(cp.codePoint));
        } else {
            // An invalid byte is copied as it is and decoding resumes at the very next byte, so
            // the loop moves on and distinct bad input stays distinct.
            out.push_back(text[start]);
            pos = start + 1;
        }
    }
    return out;
}

// Registers each path prefix by prefix, so folders are compared as well as files. After
// "A/x.json", the path "a/y.json" already collides at its first segment, since "A" and "a" both
// fold to "a". The earliest path to use a prefix is the one named as the source.
std::vector<PathCollision> ProjectFileTree::checkCollisions(const std::vector<std::string>& paths) {
    struct Entry {
        bool isFile;
        std::string written;
        std::string source;
    };
    std::map<std::string, Entry> table;
    std::vector<PathCollision> collisions;

    for (const std::string& path : paths) {
        const auto segments = splitSegments(path);
        std::string prefix;
        for (std::size_t k = 0; k < segments.size(); ++k) {
            if (k > 0) prefix.push_back('/');
            prefix.append(segments[k]);
            const bool isFile = k + 1 == segments.size();
            std::string folded = foldCase(prefix);
            auto it = table.find(folded);
            if (it == table.end()) {
                table.emplace(std::move(folded), Entry{isFile, prefix, path});
                continue;
            }
            const Entry& e = it->second;
            std::string message;
            // This test comes first because it holds whatever the spelling: "a" as a file rules
            // out "a/b", and the other way round.
            if (e.isFile != isFile) {
                message = fmt::format("{} would be both a file and a folder", inQuotes(prefix));
            } else if (isFile) {
                message = e.written == prefix
                              ? std::string("the same file is listed twice")
                              : fmt::format("files {} and {} are one file on a case-insensitive filesystem",
                                            inQuotes(e.written), inQuotes(prefix));
            } else if (e.written == prefix) {
                // The same folder with the same spelling is simply shared, so the walk goes on to
                // the next segment.
                continue;
            } else {
                message = fmt::format("folder {} and folder {} are one folder on a case-insensitive filesystem",
                                      inQuotes(prefix), inQuotes(e.written));
            }
            collisions.push_back({e.source, path, std::move(message)});
            // At most one collision is reported per path, and its deeper prefixes are not
            // registered. Prefixes entered before the clash remain in the table for later paths.
            break;
        }
    }
    return collisions;
}

}  // namespace arvane::core
