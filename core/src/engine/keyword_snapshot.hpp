// One read snapshot on several connections, for the keyword stage's
// independent reads: the OR text's full-text matches with their ranks, in
// rowid ranges, and what the statements test of every memory (importance,
// status, type, namespace) from the memory table's indexes. None needs
// another's rows until all are in, so they run side by side on free pooled
// read connections, at the snapshot the stage's own connection opened (WAL
// snapshots): all read the file as it was at one moment, as when they ran
// one after the other in one transaction.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/sqlite.hpp"
#include "engine/mod.hpp"

namespace keldarium {

// SQLite calls the progress handler every this many steps.
inline constexpr int kStepsPerProgressCall = 1000;

// A budget of steps for statements that may run on several connections at
// once, counted in progress calls: one read split over connections spends
// from one budget, as it did when it ran whole on one.
class SharedStepBudget {
 public:
  explicit SharedStepBudget(uint64_t max_steps) : calls_left_(max_steps / kStepsPerProgressCall) {}
  SharedStepBudget(const SharedStepBudget&) = delete;
  SharedStepBudget& operator=(const SharedStepBudget&) = delete;

  // False once the budget is spent.
  bool spend() {
    uint64_t left = calls_left_.load(std::memory_order_relaxed);
    while (left != 0) {
      if (calls_left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  // Spends what a read of `steps` steps would; false, the budget then
  // spent, when fewer are left.
  bool spend_steps(uint64_t steps) {
    const uint64_t calls = steps / kStepsPerProgressCall;
    uint64_t left = calls_left_.load(std::memory_order_relaxed);
    while (left >= calls) {
      if (calls_left_.compare_exchange_weak(left, left - calls, std::memory_order_relaxed)) return true;
    }
    calls_left_.store(0, std::memory_order_relaxed);
    return false;
  }

 private:
  std::atomic<uint64_t> calls_left_;
};

// Stops the statements of one connection once they have run a budget of
// steps, for as long as it lives: their own, or a share of one that
// statements on other connections spend too.
class StepBudget {
 public:
  StepBudget(sqlite3* db, uint64_t max_steps) : db_(db), own_(max_steps), budget_(&*own_) { install(); }
  StepBudget(sqlite3* db, SharedStepBudget& shared) : db_(db), budget_(&shared) { install(); }
  ~StepBudget() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  StepBudget(const StepBudget&) = delete;
  StepBudget& operator=(const StepBudget&) = delete;

 private:
  void install() { sqlite3_progress_handler(db_, kStepsPerProgressCall, &StepBudget::spend, this); }
  static int spend(void* self) { return static_cast<StepBudget*>(self)->budget_->spend() ? 0 : 1; }
  sqlite3* db_;
  std::optional<SharedStepBudget> own_;
  SharedStepBudget* budget_;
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
  // Begins a read transaction on `other` (its BEGIN run) at the file's
  // current state; true when that is the snapshot, the transaction then
  // left open.
  bool begins_at_snapshot(sql::Connection& other) const;

  sqlite3_snapshot* snapshot_ = nullptr;
};

// Reads run on the caller's connection and on free pooled connections
// joined at a snapshot, each on a thread of its own (one of the engine's
// kept threads, started at once): every connection takes
// the next read nobody has taken yet until none is left, so the reads end
// together however long each is. Any read may run on any connection; with no
// other connection (no snapshot to share, none free, no thread to be had, or
// a connection that cannot join) the caller's runs them all, in order.
class ReadTeam {
 public:
  using Read = std::function<void(sql::Connection&)>;

  // Takes up to `most_others` free pooled connections when the snapshot can
  // be shared.
  ReadTeam(Keldarium& engine, const SharedReadSnapshot& snapshot, size_t most_others);
  ReadTeam(const ReadTeam&) = delete;
  ReadTeam& operator=(const ReadTeam&) = delete;

  // Connections the reads may run on: the caller's and the others taken.
  size_t connections() const { return 1 + others_.size(); }

  // Runs every read once, on `own` (the connection holding the snapshot)
  // and the others; returns when all have run.
  void run(sql::Connection& own, std::vector<Read> reads);

 private:
  void take_reads(sql::Connection& conn);

  KeptThreads& threads_;
  const SharedReadSnapshot& snapshot_;
  std::vector<ConnGuard> others_;
  std::vector<Read> reads_;
  std::atomic<size_t> next_{0};
};

}  // namespace keldarium
