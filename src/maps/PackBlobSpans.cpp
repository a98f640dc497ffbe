#include "maps/PackBlobSpans.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace arvane::maps {
namespace {

// SQLite's own limit on a b-tree's depth.
constexpr int kMaxDepth = 20;
// Bytes of a row besides its blob that the walk follows overflow pages for.
constexpr std::uint64_t kMaxOtherRowBytes = 65536;
constexpr std::uint8_t kInteriorTable = 0x05;
constexpr std::uint8_t kLeafTable = 0x0d;

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// One of SQLite's variable-length integers at `p`: its length, 0 when it
// does not end before `end`.
int varint(const unsigned char* p, const unsigned char* end, std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 8; ++i) {
        if (p + i >= end) return 0;
        value = (value << 7) | (p[i] & 0x7f);
        if ((p[i] & 0x80) == 0) return i + 1;
    }
    if (p + 8 >= end) return 0;
    value = (value << 8) | p[8];
    return 9;
}

bool readFully(int fd, void* out, std::size_t length, std::uint64_t offset) {
    auto* at = static_cast<char*>(out);
    while (length > 0) {
        const ssize_t n = ::pread(fd, at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::uint64_t pageStart(const PackPages& pages, std::uint64_t number) { return (number - 1) * pages.pageSize; }

bool readPage(int fd, const PackPages& pages, std::uint64_t number, std::vector<unsigned char>& page) {
    if (number < 1 || number > pages.count) return false;
    page.resize(pages.pageSize);
    return readFully(fd, page.data(), pages.pageSize, pageStart(pages, number));
}

// The bytes a record's field of serial type `type` takes; false for the two
// types SQLite reserves.
bool fieldBytes(std::uint64_t type, std::uint64_t& bytes) {
    static constexpr std::uint8_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (type < std::size(kFixed)) {
        bytes = kFixed[type];
        return true;
    }
    if (type < 12) return false;
    bytes = (type - 12) / 2;
    return true;
}

// A row's payload as pieces of the file, in order: the part in its leaf
// cell, then one piece per overflow page.
class Payload {
public:
    Payload(int fd, const PackPages& pages) : fd_(fd), pages_(pages) {}

    void start(std::uint64_t offset, std::uint32_t local, std::uint64_t total, std::uint32_t firstOverflow) {
        pieces_.push_back({offset, local});
        covered_ = local;
        total_ = total;
        next_ = firstOverflow;
    }

    // The blob's place in the payload and the bytes it must hold there.
    void expect(std::uint64_t from, std::span<const char> bytes) {
        from_ = from;
        expected_ = bytes;
    }

    // Whether the payload's bytes [at, at + length), held in `data`, agree
    // with the expected blob where the two overlap.
    bool matches(std::uint64_t at, const unsigned char* data, std::uint64_t length) const {
        const std::uint64_t begin = std::max(at, from_);
        const std::uint64_t end = std::min(at + length, from_ + expected_.size());
        return begin >= end || std::memcmp(data + (begin - at), expected_.data() + (begin - from_), end - begin) == 0;
    }

    // Follows the overflow chain until the payload's first `end` bytes are
    // pieces, each checked against the expected blob; false when the chain
    // leaves the file, loops or ends early, or a byte differs. The pages
    // still needed are read in one go, as a chain written at once lies in
    // order; where it jumps, the next read starts there.
    bool cover(std::uint64_t end) {
        const std::uint32_t perPage = pages_.usable - 4;
        std::vector<unsigned char> run;
        while (covered_ < end) {
            if (next_ < 2 || next_ > pages_.count) return false;
            const std::uint64_t needed = (end - covered_ + perPage - 1) / perPage;
            const std::uint64_t count = std::min(needed, pages_.count - next_ + 1);
            run.resize(count * pages_.pageSize);
            if (!readFully(fd_, run.data(), run.size(), pageStart(pages_, next_))) return false;
            const std::uint64_t first = next_;
            for (std::uint64_t i = 0; i < count && covered_ < end && next_ == first + i; ++i) {
                if (++followed_ > pages_.count) return false;
                const unsigned char* page = run.data() + i * pages_.pageSize;
                const auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(perPage, total_ - covered_));
                if (!matches(covered_, page + 4, bytes)) return false;
                pieces_.push_back({pageStart(pages_, next_) + 4, bytes});
                covered_ += bytes;
                next_ = be32(page);
            }
        }
        return true;
    }

    // The payload's bytes [from, from + length) as spans, pieces that follow
    // each other across a page's end taken as one.
    std::vector<PackSpan> spans(std::uint64_t from, std::uint64_t length) const {
        std::vector<PackSpan> out;
        std::uint64_t at = 0;
        std::uint64_t lastEnd = 0;  // in the file, just after the last span's last byte
        for (const auto& piece : pieces_) {
            const std::uint64_t pieceAt = at;
            at += piece.bytes;
            const std::uint64_t begin = std::max(pieceAt, from);
            const std::uint64_t end = std::min(at, from + length);
            if (begin >= end) continue;
            const PackSpan part{piece.offset + (begin - pieceAt), static_cast<std::uint32_t>(end - begin)};
            if (!out.empty() && follows(lastEnd, part.offset)) {
                out.back().bytes += part.bytes;
            } else {
                out.push_back(part);
            }
            lastEnd = part.offset + part.bytes;
        }
        return out;
    }

private:
    // Whether bytes at `next` go on from bytes that end at `end`, read on
    // across the end of their page.
    bool follows(std::uint64_t end, std::uint64_t next) const {
        const std::uint64_t page = (end - 1) / pages_.pageSize * pages_.pageSize;
        return end == page + pages_.usable && next == page + pages_.pageSize + 4;
    }

    int fd_;
    const PackPages& pages_;
    std::vector<PackSpan> pieces_;
    std::uint64_t covered_ = 0;
    std::uint64_t total_ = 0;
    std::uint32_t next_ = 0;
    std::uint64_t followed_ = 0;
    std::uint64_t from_ = 0;
    std::span<const char> expected_;
};

}  // namespace

std::optional<PackPages> readPackPages(int fd, std::uint64_t fileSize) {
    unsigned char header[100];
    if (!readFully(fd, header, sizeof header, 0) || std::memcmp(header, "SQLite format 3", 16) != 0)
        return std::nullopt;
    PackPages pages;
    const std::uint32_t size = be16(header + 16);
    pages.pageSize = size == 1 ? 65536 : size;
    if (pages.pageSize < 512 || pages.pageSize > 65536 || (pages.pageSize & (pages.pageSize - 1)) != 0)
        return std::nullopt;
    pages.usable = pages.pageSize - header[20];
    // SQLite's own floor: the smallest usable page that holds four cells.
    if (pages.usable < 480) return std::nullopt;
    pages.count = fileSize / pages.pageSize;
    return pages;
}

std::optional<std::vector<PackSpan>> locateBlob(int fd, const PackPages& pages, std::uint32_t rootPage,
                                                std::int64_t rowid, int column, std::span<const char> expected) {
    const std::size_t size = expected.size();
    if (column < 0 || size == 0 || pages.usable < 480) return std::nullopt;
    std::vector<unsigned char> page;
    std::uint64_t number = rootPage;
    for (int depth = 0;; ++depth) {
        if (depth >= kMaxDepth || !readPage(fd, pages, number, page)) return std::nullopt;
        const unsigned char* base = page.data();
        const unsigned char* end = base + pages.usable;
        const std::size_t header = number == 1 ? 100 : 0;
        const std::uint8_t type = base[header];
        if (type != kInteriorTable && type != kLeafTable) return std::nullopt;
        const std::size_t headerBytes = type == kLeafTable ? 8 : 12;
        const std::uint32_t cells = be16(base + header + 3);
        const std::size_t pointersEnd = header + headerBytes + 2 * std::size_t{cells};
        if (pointersEnd > pages.usable) return std::nullopt;
        const auto cellAt = [&](std::uint32_t i) -> const unsigned char* {
            const std::uint32_t at = be16(base + header + headerBytes + 2 * std::size_t{i});
            // SQLite's smallest cell is four bytes.
            return at < pointersEnd || at + 4 > pages.usable ? nullptr : base + at;
        };
        // The key of cell i and where its key ends; false for a cell that
        // does not fit in the page.
        const auto keyOf = [&](std::uint32_t i, std::int64_t& key, const unsigned char*& after,
                               std::uint64_t& payload) {
            const unsigned char* cell = cellAt(i);
            if (cell == nullptr) return false;
            std::uint64_t value = 0;
            int n = 0;
            if (type == kLeafTable) {
                n = varint(cell, end, payload);
                if (n == 0) return false;
                cell += n;
            } else {
                if (cell + 4 >= end) return false;
                cell += 4;
            }
            n = varint(cell, end, value);
            if (n == 0) return false;
            key = static_cast<std::int64_t>(value);
            after = cell + n;
            return true;
        };
        // The first cell whose key is at least the rowid.
        std::uint32_t low = 0, high = cells;
        while (low < high) {
            const std::uint32_t mid = low + (high - low) / 2;
            std::int64_t key = 0;
            const unsigned char* after = nullptr;
            std::uint64_t payload = 0;
            if (!keyOf(mid, key, after, payload)) return std::nullopt;
            if (key < rowid) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        if (type == kInteriorTable) {
            const unsigned char* child = low < cells ? cellAt(low) : base + header + 8;
            if (child == nullptr) return std::nullopt;
            number = be32(child);
            continue;
        }
        std::int64_t key = 0;
        const unsigned char* payloadStart = nullptr;
        std::uint64_t total = 0;
        if (low >= cells || !keyOf(low, key, payloadStart, total) || key != rowid) return std::nullopt;
        if (total < size || total - size > kMaxOtherRowBytes) return std::nullopt;
        // How much of the payload its cell holds, as SQLite decides it.
        const std::uint64_t usable = pages.usable;
        const std::uint64_t maxLocal = usable - 35;
        std::uint64_t local = total;
        if (total > maxLocal) {
            const std::uint64_t minLocal = (usable - 12) * 32 / 255 - 23;
            const std::uint64_t spill = minLocal + (total - minLocal) % (usable - 4);
            local = spill <= maxLocal ? spill : minLocal;
        }
        const bool overflows = local < total;
        if (static_cast<std::uint64_t>(payloadStart - base) + local + (overflows ? 4 : 0) > pages.usable)
            return std::nullopt;
        Payload payload(fd, pages);
        payload.start(pageStart(pages, number) + static_cast<std::uint64_t>(payloadStart - base),
                      static_cast<std::uint32_t>(local), total, overflows ? be32(payloadStart + local) : 0);
        // The record's header lies in the cell: a tiles table has few columns.
        std::uint64_t headerSize = 0;
        const unsigned char* localEnd = payloadStart + local;
        int n = varint(payloadStart, localEnd, headerSize);
        if (n == 0 || headerSize > local || headerSize < static_cast<std::uint64_t>(n)) return std::nullopt;
        const unsigned char* types = payloadStart + n;
        const unsigned char* typesEnd = payloadStart + headerSize;
        std::uint64_t offset = headerSize;
        for (int i = 0;; ++i) {
            std::uint64_t serial = 0, bytes = 0;
            n = varint(types, typesEnd, serial);
            if (n == 0 || !fieldBytes(serial, bytes)) return std::nullopt;
            types += n;
            if (i == column) {
                if (serial < 12 || serial % 2 != 0 || bytes != size) return std::nullopt;
                break;
            }
            offset += bytes;
            if (offset > total) return std::nullopt;
        }
        if (offset + size > total) return std::nullopt;
        payload.expect(offset, expected);
        if (!payload.matches(0, payloadStart, local) || !payload.cover(offset + size)) return std::nullopt;
        return payload.spans(offset, size);
    }
}

bool readSpans(int fd, const PackPages& pages, std::span<const PackSpan> spans, std::span<char> out) {
    // What lies between two overflow pages' bytes: the reserved end of one
    // and the link at the start of the next.
    std::array<char, 256 + 4> gap;
    const std::size_t gapBytes = pages.pageSize - pages.usable + 4;
    if (gapBytes > gap.size()) return false;
    constexpr int kMaxPieces = std::min(IOV_MAX, 1024);
    std::array<iovec, kMaxPieces> pieces;
    std::size_t written = 0;
    for (const auto& span : spans) {
        std::uint64_t at = span.offset;
        std::uint64_t readFrom = at;
        std::size_t expected = 0;
        int count = 0;
        std::uint64_t left = span.bytes;
        const auto flush = [&] {
            ssize_t n = 0;
            do {
                n = ::preadv(fd, pieces.data(), count, static_cast<off_t>(readFrom));
            } while (n < 0 && errno == EINTR);
            // A regular file reads short only at its end.
            if (n < 0 || static_cast<std::size_t>(n) != expected) return false;
            count = 0;
            expected = 0;
            return true;
        };
        while (left > 0) {
            const std::uint64_t page = at / pages.pageSize * pages.pageSize;
            const std::uint64_t room = page + pages.usable > at ? page + pages.usable - at : 0;
            const std::uint64_t take = std::min(left, room);
            if (take == 0 || written + take > out.size()) return false;
            pieces[count++] = {out.data() + written, static_cast<std::size_t>(take)};
            expected += static_cast<std::size_t>(take);
            written += static_cast<std::size_t>(take);
            left -= take;
            at += take;
            if (left == 0) break;
            if (count + 2 > kMaxPieces) {
                if (!flush()) return false;
                at = page + pages.pageSize + 4;
                readFrom = at;
                continue;
            }
            pieces[count++] = {gap.data(), gapBytes};
            expected += gapBytes;
            at = page + pages.pageSize + 4;
        }
        if (count > 0 && !flush()) return false;
    }
    return written == out.size();
}

}  // namespace arvane::maps
