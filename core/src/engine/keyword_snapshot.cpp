// One read snapshot on two connections; see the header.
#include "engine/keyword_snapshot.hpp"

#include <system_error>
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

ReadBeside::ReadBeside(Keldarium& engine, const SharedReadSnapshot& snapshot,
                       std::function<void(sql::Connection&)> read)
    : read_(std::move(read)) {
  if (!snapshot.shareable()) return;
  conn_ = engine.try_read_conn();
  if (!conn_) return;
  sql::Connection* conn = &conn_->get();
  const SharedReadSnapshot* shared = &snapshot;
  try {
    ran_ = std::async(std::launch::async, [this, conn, shared] {
      if (!shared->join(*conn)) return false;
      read_(*conn);
      // A pooled connection must not keep an old snapshot for its next user.
      if (!conn->exec_batch("COMMIT").ok()) (void)conn->exec_batch("ROLLBACK");
      return true;
    });
  } catch (const std::system_error&) {
    conn_.reset();  // no thread to be had
  }
}

ReadBeside::~ReadBeside() {
  if (ran_.valid()) ran_.wait();
}

bool ReadBeside::wait() { return ran_.valid() && ran_.get(); }

}  // namespace keldarium
