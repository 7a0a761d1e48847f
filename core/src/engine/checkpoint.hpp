// WAL checkpoints kept off the write path. The writer connection does not
// checkpoint on its own after a commit; a hook on it counts the frames each
// commit appends and wakes an engine-owned thread once the log passes a soft
// size. That thread copies the log back into the database on a connection of
// its own while writes go on, then, holding the writer mutex for a moment,
// copies the few frames written meanwhile, so that the next write can start
// the log over from its beginning. Should the thread fall behind, the writer
// itself checkpoints once the log passes a hard size, so the log stays
// bounded whatever the thread does. Only file databases in WAL mode have one.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

// Log sizes in frames (one page each): the thread starts at the soft size,
// the writer steps in at the hard one.
inline constexpr int64_t kWalSoftFrames = 8000;
inline constexpr int64_t kWalHardFrames = 64000;

// What the write path has cost the log since open.
struct WalCounters {
  uint64_t commits = 0;             // commits on the writer connection
  uint64_t frames_appended = 0;     // frames those commits wrote to the log
  uint64_t background_passes = 0;   // checkpoints run by the thread
  uint64_t writer_checkpoints = 0;  // checkpoints the writer ran past the hard size
  int64_t log_frames = 0;           // frames in the log after the last commit
  // `frames_appended` as it stood when the thread's last pass copied the
  // log through; equal to it when nothing was written since.
  uint64_t frames_at_last_pass = 0;
};

class WalCheckpointer {
 public:
  // Installs the commit hook on `writer` (which replaces SQLite's own
  // automatic checkpoint) and starts the thread. `engine` must outlive the
  // checkpointer; the engine destroys it before closing its writer.
  static Result<std::unique_ptr<WalCheckpointer>> start(Keldarium& engine, sql::Connection& writer);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  WalCounters counters() const;

  // Sizes in frames; `hard` is raised to at least `soft`.
  void set_limits(int64_t soft, int64_t hard);
  // A paused thread checkpoints nothing: the hard size alone bounds the log.
  void set_paused(bool paused);

 private:
  WalCheckpointer(Keldarium& engine, sql::Connection& writer, std::unique_ptr<sql::Connection> own);
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void run();
  // One checkpoint in SQLite's `mode` on the thread's connection: the frames
  // of the log copied so far, or -1 when it failed or was turned away.
  int64_t checkpoint_once(int mode);

  Keldarium& engine_;
  sql::Connection& writer_;
  std::unique_ptr<sql::Connection> own_;

  std::atomic<int64_t> soft_{kWalSoftFrames};
  std::atomic<int64_t> hard_{kWalHardFrames};
  std::atomic<bool> paused_{false};

  // Written by the hook, which runs under the writer mutex.
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> frames_appended_{0};
  std::atomic<int64_t> log_frames_{0};
  std::atomic<uint64_t> background_passes_{0};
  std::atomic<uint64_t> writer_checkpoints_{0};
  std::atomic<uint64_t> frames_at_last_pass_{0};

  // Held by whoever is copying the log: the thread for each pass, the
  // writer for its own checkpoint. Taken after the writer mutex, never
  // before it.
  std::mutex pass_mu_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;

  std::thread thread_;
};

}  // namespace keldarium
