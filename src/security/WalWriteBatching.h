#pragma once

namespace arvane::security {

// The name of an SQLite VFS that is the default one, except that a
// write-ahead log's frames reach the kernel in one write per commit rather
// than two per page (a frame's header, then its page). A commit of a few
// pages spends about as long in those writes as in the sync it waits for.
// The frames are written out before the log is synced, read, sized or
// truncated, and right after a commit's last frame, so the log on disk never
// lacks a frame that a commit has published, in any synchronous mode, and a
// process that dies loses no committed row. Registered on the first call;
// safe to call from any thread.
const char* walWriteBatchingVfs();

}  // namespace arvane::security
