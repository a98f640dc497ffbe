#pragma once

// Where a blob's bytes lie in an SQLite file, read from the file format
// itself, so that a value SQLite has read once can be read again straight
// from the file: one positioned read of each run of pages, into the caller's
// buffer. The tile readers use it for the tiles they have already served; a
// location is only as good as the file it was read from, so the caller keeps
// it no longer than the file stays the same, and takes it only when it holds
// the bytes SQLite gave.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace arvane::maps {

// A database file's pages, from its 100-byte header and its size.
struct PackPages {
    std::uint32_t pageSize = 0;
    std::uint32_t usable = 0;  // the page less the bytes reserved at its end
    std::uint64_t count = 0;   // whole pages in the file
};

// A stretch of a value's bytes: `bytes` of them from `offset` on; where it
// reaches the usable end of a page it goes on at the fifth byte of the next
// page, as a value's overflow pages do when they lie one after another.
struct PackSpan {
    std::uint64_t offset = 0;
    std::uint32_t bytes = 0;
};

// Nothing when the file's header is not an SQLite one. `fileSize` is the
// size of the open file `fd`.
std::optional<PackPages> readPackPages(int fd, std::uint64_t fileSize);

// The spans that hold the blob in stored column `column` of row `rowid` of
// the rowid table whose b-tree begins at page `rootPage`, checked to hold
// exactly `expected` (the blob as SQLite read it): nothing when the pages do
// not read as such a table, the row is not there, or the value there is not
// that blob. Every page number, cell and length read is checked against the
// file; the walk reads the table's levels (at most 20) and the overflow pages
// that hold the row up to the blob's end, a run of them in one read where
// they lie in order.
std::optional<std::vector<PackSpan>> locateBlob(int fd, const PackPages& pages, std::uint32_t rootPage,
                                                std::int64_t rowid, int column, std::span<const char> expected);

// Reads the spans' bytes, `out.size()` of them in all, into `out` with one
// positioned read per span (more for a span of over 500 pages); false when
// the file holds fewer bytes than the spans name.
bool readSpans(int fd, const PackPages& pages, std::span<const PackSpan> spans, std::span<char> out);

}  // namespace arvane::maps
