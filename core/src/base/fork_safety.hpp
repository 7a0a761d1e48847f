#pragma once

#include <mutex>

namespace keldarium::fork_safety {

// A child of fork() has one thread: a lock that another thread of its parent
// held at the fork stays locked in the child for ever. The process-wide locks
// registered here are taken before the fork and let go on both sides after
// it, so the child finds them free and what they guard whole. Each must be
// taken only for short moments and never while taking another one.
void hold_across_fork(std::mutex& mu);

// Installs the fork handlers once per process: the locks above, SQLite's own
// and its table of open files, which a child starts without (the parent's
// connections in the child must be neither used nor closed there; opening
// the file again is safe). Called before the first connection is opened.
void install();

}  // namespace keldarium::fork_safety
