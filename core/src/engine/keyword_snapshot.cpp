// One read snapshot on several connections; see the header.
#include "engine/keyword_snapshot.hpp"

#include <algorithm>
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
  if (sqlite3_snapshot_open(other.raw(), "main", snapshot_) == SQLITE_OK) return true;
  (void)other.exec_batch("ROLLBACK");
  return false;
}

ReadTeam::ReadTeam(Keldarium& engine, const SharedReadSnapshot& snapshot, size_t most_others)
    : snapshot_(snapshot), pool_(engine.recall_pool()) {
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
  // Share 0 is the stage's connection, each other share one joined to its
  // snapshot. The recall workers take shares as they come free; the caller
  // works whatever share none has taken, so a busy pool leaves the reads to
  // the stage's connection, as when it had no other.
  std::vector<sql::Connection*> conns{&own};
  for (ConnGuard& other : others_) conns.push_back(&other.get());
  if (conns.size() > reads_.size()) conns.resize(std::max<size_t>(reads_.size(), 1));
  pool_.run(conns.size(), [&](size_t share) {
    sql::Connection& conn = *conns[share];
    if (share == 0) {
      take_reads(conn);
      return;
    }
    if (next_.load() >= reads_.size()) return;  // nothing left to take
    if (!snapshot_.join(conn)) return;
    take_reads(conn);
    // A pooled connection must not keep an old snapshot for its next user.
    if (!conn.exec_batch("COMMIT").ok()) (void)conn.exec_batch("ROLLBACK");
  });
}

}  // namespace keldarium
