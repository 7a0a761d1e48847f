// One read snapshot on two connections, for the keyword stage's two
// independent reads: the OR text's full-text matches with their ranks, and
// what the statements test of every memory (importance, status, type,
// namespace) from the memory table's indexes. Neither needs the other's rows
// until both are in, so the second runs on a free pooled read connection
// beside the first, at the snapshot the stage's own connection opened (WAL
// snapshots): both read the file as it was at one moment, as when they ran
// one after the other in one transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>

#include "base/sqlite.hpp"
#include "engine/mod.hpp"

namespace keldarium {

// SQLite calls the progress handler every this many steps.
inline constexpr int kStepsPerProgressCall = 1000;

// Stops the statements of one connection once they have run a budget of
// steps, for as long as it lives.
class StepBudget {
 public:
  StepBudget(sqlite3* db, uint64_t max_steps) : db_(db), calls_left_(max_steps / kStepsPerProgressCall) {
    sqlite3_progress_handler(db_, kStepsPerProgressCall, &StepBudget::spend, this);
  }
  ~StepBudget() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  StepBudget(const StepBudget&) = delete;
  StepBudget& operator=(const StepBudget&) = delete;

 private:
  static int spend(void* self) {
    auto* b = static_cast<StepBudget*>(self);
    if (b->calls_left_ == 0) return 1;
    --b->calls_left_;
    return 0;
  }
  sqlite3* db_;
  uint64_t calls_left_;
};

// The snapshot of a read transaction, for other connections to read too.
// Made on a connection right after its BEGIN, before it reads anything: the
// read transaction it then opens keeps the snapshot from being checkpointed
// away while it lasts. A file not in WAL mode, or whose log has no frame
// since it was made, gives no snapshot.
class SharedReadSnapshot {
 public:
  explicit SharedReadSnapshot(sql::Connection& conn);
  ~SharedReadSnapshot();
  SharedReadSnapshot(const SharedReadSnapshot&) = delete;
  SharedReadSnapshot& operator=(const SharedReadSnapshot&) = delete;

  bool shareable() const { return snapshot_ != nullptr; }
  // Begins a read transaction on `other` at the snapshot; false, with no
  // transaction left open, when it cannot.
  bool join(sql::Connection& other) const;

 private:
  sqlite3_snapshot* snapshot_ = nullptr;
};

// A read run on its own thread and a free pooled connection at a snapshot.
// When the snapshot cannot be shared, no connection is free, no thread can
// be had or the connection cannot join the snapshot, the read is not run
// there and `wait()` says so: the caller then runs it on its own connection,
// which holds the snapshot.
class ReadBeside {
 public:
  ReadBeside(Keldarium& engine, const SharedReadSnapshot& snapshot, std::function<void(sql::Connection&)> read);
  // Waits for a started read.
  ~ReadBeside();
  ReadBeside(const ReadBeside&) = delete;
  ReadBeside& operator=(const ReadBeside&) = delete;

  // Waits for the read; true when it ran to its end on the other connection.
  bool wait();

 private:
  std::optional<ConnGuard> conn_;
  std::function<void(sql::Connection&)> read_;
  std::future<bool> ran_;
};

}  // namespace keldarium
