// The one wrapper through which the engine talks to SQLite: a connection with
// a per-connection cache of prepared statements keyed by their SQL text, typed
// binding by position, row reading, and a savepoint guard. Every failure comes
// back as KeldariumError::Database carrying SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace keldarium::sql {

// The text a single-row read reports when it finds no row.
inline constexpr const char* kNoRows = "Query returned no rows";

struct Null {};
inline constexpr Null null{};

class Connection;

// A prepared statement in use. Destruction resets it and clears its bindings
// so the cache can hand it out again.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding, parameters numbered from 1.
  Stmt& bind(int i, Null);
  Stmt& bind(int i, std::nullopt_t) { return bind(i, null); }
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, unsigned v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, long long v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, unsigned long v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, unsigned long long v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, double v);
  Stmt& bind(int i, float v) { return bind(i, static_cast<double>(v)); }
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, ByteView v);
  Stmt& bind(int i, const Bytes& v) { return bind(i, ByteView(v)); }
  template <typename T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, null);
  }
  template <typename... A>
  Stmt& bind_all(A&&... args) {
    int i = 0;
    (bind(++i, std::forward<A>(args)), ...);
    return *this;
  }

  // Advances: true when a row is ready, false when done.
  Result<bool> step();
  // Runs to completion; returns the number of rows changed.
  Result<int64_t> run();
  // Makes the statement ready to run again: a unit that runs one statement
  // for many rows prepares it once, binds each row over the last and resets
  // it after each run.
  void reset();

  // Columns, numbered from 0.
  int column_count() const;
  bool is_null(int c) const;
  int64_t get_int(int c) const;
  double get_double(int c) const;
  std::string get_text(int c) const;
  std::optional<std::string> get_text_opt(int c) const;
  std::optional<int64_t> get_int_opt(int c) const;
  std::optional<double> get_double_opt(int c) const;
  Bytes get_blob(int c) const;
  // The column's bytes in place, valid until the next step, reset or read of
  // the same column as another type.
  ByteView get_blob_view(int c) const;
  std::string_view get_text_view(int c) const;
  std::optional<Bytes> get_blob_opt(int c) const;
  int column_type(int c) const;
  const char* column_name(int c) const;
  // Index of a column by name, -1 when absent.
  int column_index(std::string_view name) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Stmt(Connection* conn, sqlite3_stmt* s, bool owned) : conn_(conn), stmt_(s), owned_(owned) {}
  void release();
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;  // not from the cache: finalise on release
};

// How long a statement waits for another connection's lock on the file (a
// writer in another process, a checkpoint, the recovery of the log when the
// file is first opened) before it fails with "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Refuses, before anything is created, a database file whose name leaves no
// room in its directory for the files SQLite makes beside it: the log and
// its index ("-wal", "-shm") always, and the rollback journal ("-journal")
// that the first write makes while the file is new (empty or not there).
// SQLite would create the main file and only then fail, with "unable to open
// database file", and leave the empty file behind. A "file:" URI is checked
// for the file it names; in-memory databases are left to SQLite.
Status check_companion_room(const std::string& path);

class Connection {
 public:
  // Opens (creating when needed) the database at `path` with SQLite's open
  // flags (read-write-create by default; URIs allowed). The busy timeout is
  // set before the connection runs its first statement, so that opening a
  // file that another process holds locked waits like any write does.
  static Result<std::unique_ptr<Connection>> open(const std::string& path,
                                                  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                              SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements with no parameters.
  Status exec_batch(std::string_view sql);
  // A cached prepared statement for `sql`.
  Result<Stmt> prepare(std::string_view sql);
  // A statement prepared for one use and finalised after it, for texts that
  // vary with a formatted count and would only crowd the cache.
  Result<Stmt> prepare_once(std::string_view sql);

  // Prepare, bind, run to completion; returns rows changed.
  template <typename... A>
  Result<int64_t> execute(std::string_view sql, A&&... args) {
    KD_TRY(Stmt st, prepare(sql));
    st.bind_all(std::forward<A>(args)...);
    return st.run();
  }

  // First row through `fn(const Stmt&)`; no row is KeldariumError::Database(kNoRows).
  template <typename Fn, typename... A>
  auto query_row(std::string_view sql, Fn&& fn, A&&... args) -> Result<decltype(fn(std::declval<const Stmt&>()))> {
    KD_TRY(Stmt st, prepare(sql));
    st.bind_all(std::forward<A>(args)...);
    KD_TRY(bool has, st.step());
    if (!has) return KeldariumError::database(kNoRows);
    return fn(static_cast<const Stmt&>(st));
  }

  // First row through `fn`, or nullopt when there is none.
  template <typename Fn, typename... A>
  auto query_opt(std::string_view sql, Fn&& fn, A&&... args)
      -> Result<std::optional<decltype(fn(std::declval<const Stmt&>()))>> {
    using T = decltype(fn(std::declval<const Stmt&>()));
    KD_TRY(Stmt st, prepare(sql));
    st.bind_all(std::forward<A>(args)...);
    KD_TRY(bool has, st.step());
    if (!has) return std::optional<T>{};
    return std::optional<T>{fn(static_cast<const Stmt&>(st))};
  }

  // Every row through `fn(const Stmt&)`.
  template <typename Fn, typename... A>
  Status query_each(std::string_view sql, Fn&& fn, A&&... args) {
    KD_TRY(Stmt st, prepare(sql));
    st.bind_all(std::forward<A>(args)...);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) return {};
      fn(static_cast<const Stmt&>(st));
    }
  }

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // A transaction is open that no unit of this wrapper began: the host began
  // one with its own SQL on the raw handle and has not ended it. Writes
  // through the wrapper are refused meanwhile (see Savepoint).
  bool in_foreign_transaction() const { return in_transaction() && !owns_transaction_; }
  std::string errmsg() const;
  KeldariumError last_error() const { return KeldariumError::database(errmsg()); }

  // Finalises every cached statement.
  void flush_cache();
  // Flushes the cache and closes, reporting a failure to close.
  Status close();

  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  friend class Stmt;
  friend class Savepoint;
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  void give_back(sqlite3_stmt* s);

  sqlite3* db_;
  std::string path_;
  // Set while a Savepoint of this wrapper holds the outermost transaction.
  bool owns_transaction_ = false;
  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  std::unordered_map<std::string, Cached> cache_;
};

// One unit of work on a connection. Outside a transaction it is
// BEGIN IMMEDIATE ... COMMIT: the write lock is taken first, waiting within
// the busy timeout, so another connection to the file never makes the unit
// fail half way (a deferred transaction that has read fails at once with
// "database is locked" when it has to wait for the lock or another writer
// committed since its read), and no page is copied to a statement journal as
// an outermost savepoint would. Inside an enclosing unit it is
// SAVEPOINT name ... RELEASE name, and undoing it undoes only its own work.
// Inside a transaction that the host began with its own SQL it is refused
// (kForeignTransaction): the unit would commit only when the host does, so a
// write reported done could still be rolled back or lost in a crash. Without
// commit(), destruction rolls it back, so no failure leaves a transaction
// open.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& conn, std::string name);
  Savepoint(Savepoint&& o) noexcept : conn_(o.conn_), name_(std::move(o.name_)), own_(o.own_) { o.conn_ = nullptr; }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();
  Status commit();
  void rollback();

 private:
  Savepoint(Connection* c, std::string n, bool own) : conn_(c), name_(std::move(n)), own_(own) {}
  Connection* conn_;
  std::string name_;
  bool own_;  // the transaction around the savepoint is this one's
};

// A read transaction: every statement until it ends reads one snapshot of
// the file. On a connection already in a transaction (the engine's own or the
// host's) that one serves and nothing is begun. What it began it ends with
// COMMIT, or ROLLBACK when COMMIT fails, so a pooled connection never keeps an
// old snapshot for its next user.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn);
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction();
  // The failure to begin one; the statements then each read on their own.
  const Status& begun() const { return begun_; }
  // Whether this one began the transaction, rather than finding one open.
  bool own() const { return own_; }

 private:
  Connection& conn_;
  Status begun_;
  bool own_ = false;
};

// The refusal of a write through the wrapper while the host holds a
// transaction of its own open on the connection.
inline constexpr const char* kForeignTransaction =
    "a transaction begun with raw SQL is open on the writer connection; the engine does not write inside it "
    "(end it with COMMIT or ROLLBACK first)";

// "?1, ?2, ..., ?n" starting at `first`, for IN lists sized to their ids.
std::string placeholders(size_t n, int first = 1);
// The largest number of host parameters one statement may carry, less room
// for a few fixed ones; id lists are chunked below it.
inline constexpr size_t kMaxIdsPerStatement = 900;

// Runs `head` followed by an IN list of `ids` and ")", in chunks below the
// parameter limit, handing each bound statement to `each`. A chunk is padded
// to a power of two by repeating its last id (which changes no answer of an
// IN test), so that a few cached statements serve every list length.
template <typename Each>
Status each_id_chunk(Connection& c, std::string_view head, std::span<const std::string> ids, Each&& each) {
  for (size_t at = 0; at < ids.size(); at += kMaxIdsPerStatement) {
    const size_t n = std::min(kMaxIdsPerStatement, ids.size() - at);
    size_t slots = 1;
    while (slots < n) slots <<= 1;
    slots = std::min(slots, kMaxIdsPerStatement);
    KD_TRY(Stmt st, c.prepare(std::string(head) + placeholders(slots) + ")"));
    for (size_t i = 0; i < slots; ++i) st.bind(static_cast<int>(i + 1), ids[at + std::min(i, n - 1)]);
    KD_TRY_STATUS(each(st));
  }
  return {};
}
// The same, handing `each` every row of every chunk in turn.
template <typename Each>
Status each_id_row(Connection& c, std::string_view head, std::span<const std::string> ids, Each&& each) {
  return each_id_chunk(c, head, ids, [&](Stmt& st) -> Status {
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) return {};
      KD_TRY_STATUS(each(st));
    }
  });
}
// An unsigned count as SQLite takes it (LIMIT, a bound parameter): values past
// the signed range are clamped to its top, which SQLite reads as "no limit"
// anyway, instead of wrapping to a negative number.
inline int64_t count(uint64_t n) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(n > kMax ? kMax : n);
}

// An SQL string literal: single quotes doubled.
std::string quote_literal(std::string_view s);

}  // namespace keldarium::sql
