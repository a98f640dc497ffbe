#pragma once
// A VFS that wraps SQLite's default one: the wrapper opens the files it
// cares about itself and leaves every other file, and every call on the VFS
// as a whole, to the default VFS.

struct sqlite3_vfs;
struct sqlite3_file;

namespace arvane::core {

using VfsOpen = int (*)(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags);

// Registers, under `name` and never as the default, a wrapper whose files
// hold `ownBytes` of the wrapper's state ahead of the default VFS's file and
// open through `open`. Null when SQLite has no default VFS or refuses the
// name. Called once per name; the VFS lives as long as the process.
sqlite3_vfs* registerWrappingVfs(const char* name, int ownBytes, VfsOpen open);

// The default VFS a wrapper made by registerWrappingVfs passes on to.
sqlite3_vfs* wrappedVfsOf(sqlite3_vfs* wrapper);

}  // namespace arvane::core
