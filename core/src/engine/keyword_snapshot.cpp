// One read snapshot on several connections; see the header.
#include "engine/keyword_snapshot.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace keldarium {

SharedReadSnapshot::SharedReadSnapshot(sql::Connection& conn) {
  if (sqlite3_get_autocommit(conn.raw()) != 0 || sqlite3_snapshot_get(conn.raw(), "main", &snapshot_) != SQLITE_OK)
    snapshot_ = nullptr;
}

SharedReadSnapshot::~SharedReadSnapshot() {
  if (snapshot_ != nullptr) sqlite3_snapshot_free(snapshot_);
}

bool SharedReadSnapshot::join(sql::Connection& other) const {
  if (snapshot_ == nullptr || !other.exec_batch("BEGIN").ok()) return false;
  // Mostly nothing has committed since the snapshot was made, and a plain
  // read transaction begun now reads it. Opening the snapshot itself first
  // waits out any checkpoint that is running (the busy handler sleeps a
  // millisecond or more at its first try), and every recall's write starts
  // one.
  if (begins_at_snapshot(other)) return true;
  (void)other.exec_batch("ROLLBACK");
  if (!other.exec_batch("BEGIN").ok()) return false;
  if (sqlite3_snapshot_open(other.raw(), "main", snapshot_) == SQLITE_OK) return true;
  (void)other.exec_batch("ROLLBACK");
  return false;
}

bool SharedReadSnapshot::begins_at_snapshot(sql::Connection& other) const {
  // Opens the read transaction at the file's current state. The same log
  // (its salt) and the same number of frames in it are the same state.
  sqlite3_snapshot* now = nullptr;
  if (sqlite3_snapshot_get(other.raw(), "main", &now) != SQLITE_OK) return false;
  const bool same = sqlite3_snapshot_cmp(now, snapshot_) == 0;
  sqlite3_snapshot_free(now);
  return same;
}

ReadTeam::ReadTeam(Keldarium& engine, const SharedReadSnapshot& snapshot, size_t most_others)
    : threads_(engine.kept_threads()), snapshot_(snapshot) {
  if (!snapshot.shareable()) return;
  while (others_.size() < most_others) {
    auto conn = engine.try_read_conn();
    if (!conn) break;
    others_.push_back(std::move(*conn));
  }
}

void ReadTeam::take_reads(sql::Connection& conn) {
  for (size_t at = next_.fetch_add(1); at < reads_.size(); at = next_.fetch_add(1)) reads_[at](conn);
}

void ReadTeam::run(sql::Connection& own, std::vector<Read> reads) {
  reads_ = std::move(reads);
  next_ = 0;
  // Each other connection on a thread of its own, started at once: the
  // recall workers are busy with the vector search meanwhile, which these
  // reads must not queue behind nor hold up. What a read throws there stays
  // there; the rows it was to give are missing from the stage's answer.
  std::deque<KeptThreads::Task> running;
  const size_t helpers = std::min(others_.size(), reads_.empty() ? 0 : reads_.size() - 1);
  for (size_t i = 0; i < helpers; ++i) {
    sql::Connection* conn = &others_[i].get();
    running.emplace_back([this, conn] {
      if (next_.load() >= reads_.size()) return;  // nothing left to take
      if (!snapshot_.join(*conn)) return;
      take_reads(*conn);
      // A pooled connection must not keep an old snapshot for its next user.
      if (!conn->exec_batch("COMMIT").ok()) (void)conn->exec_batch("ROLLBACK");
    });
    if (!threads_.start(running.back())) {
      running.pop_back();
      break;  // no thread to be had: the others take its share
    }
  }
  take_reads(own);
  for (KeptThreads::Task& r : running) r.wait();
}

}  // namespace keldarium
