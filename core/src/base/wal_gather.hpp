// A file layer over SQLite's own that gathers the writes of a commit to the
// write-ahead log into one system call.
//
// SQLite writes each log frame with two calls (its 24-byte header, then the
// page), so a commit of a few dozen pages costs twice as many system calls,
// and the kernel's per-call work is most of what a small commit costs. This
// layer keeps a log's writes in memory while they follow one another in the
// file and writes them at once when the commit frame (the frame whose header
// carries the database size) is complete: still inside SQLite's write of that
// frame, so a failure is that write's failure, and before SQLite publishes
// the commit to readers, so no reader in this process or another ever sees a
// commit whose frames are not in the file. Everything else (reads, syncs,
// truncation, size, locks, close) first writes what is held. Other files,
// the database itself included, are SQLite's own, untouched.
//
// The log on disk is byte for byte what SQLite alone would have written;
// files stay readable by any SQLite.
#pragma once

namespace keldarium::sql {

// The name under which the layer is registered with SQLite (once, on first
// use), or nullptr when registering failed, in which case connections open
// with SQLite's default layer.
const char* wal_gather_vfs_name();

}  // namespace keldarium::sql
