#pragma once

#include <cstdint>

struct sqlite3;

namespace arvane::maps {

// The name of an SQLite VFS for the tile readers' pack connections: the
// default one, except that a connection can ask for one read ahead. SQLite
// reads a tile's overflow pages one system call each (this build of it has no
// direct overflow reads), and a pack written in one go keeps each tile's
// pages side by side; told how many bytes the next value holds, the first page
// SQLite then asks for from the file comes with the pages after it, up to that
// many bytes, in one read, and the pages after it are served from that read.
// Bytes read ahead serve only the value they were read for. Registered on the
// first call; safe to call from any thread; null when it cannot be registered.
const char* packReadVfs();

// For a connection opened on packReadVfs(): the next read of the main file
// that SQLite makes brings up to `bytes` with it. Zero ends a read ahead and
// forgets what it brought. Does nothing on a connection of another VFS.
void readAhead(sqlite3* db, std::int64_t bytes);

}  // namespace arvane::maps
