/*
 * Runs SQL on a connection and hands results out as typed values or statuses. A cached statement
 * is marked busy, bound, stepped and, when its Stmt is released, reset and given back for the next
 * caller with the same text. Writes depend on shared state: the outermost Savepoint sets a flag
 * after BEGIN IMMEDIATE and clears it at the end, and Savepoint::begin and Stmt::step read that
 * flag to tell the engine's transaction from the host's. A Stmt keeps a bare pointer to its
 * Connection, so it must be released before the Connection is destroyed.
 */
#include "base/sqlite.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fork_safety.hpp"
#include "base/fts_rank.hpp"
#include "base/text_match.hpp"
#include "base/wal_gather.hpp"

namespace keldarium::sql {

namespace {

// SQLite's companion names: the log and its index, and the rollback journal.
constexpr std::string_view kLogCompanion = "-wal";
constexpr std::string_view kJournalCompanion = "-journal";
// The common limit, for a directory that names none.
constexpr long kDefaultNameMax = 255;

// Returns -1 for a character that is no hex digit; uri_file_path relies on the sign to spot a
// malformed escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file a "file:" URI names, read as SQLite reads it: an authority after
// "//" is skipped, the path ends at the query or fragment, and %HH escapes
// are decoded. Empty when the URI names no file on disk (an in-memory
// database, an anonymous temporary one, or a path SQLite will refuse).
std::string uri_file_path(std::string_view uri) {
  std::string_view rest = uri.substr(std::string_view("file:").size());
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash);
  }
  const size_t end = rest.find_first_of("?#");
  const std::string_view query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  rest = rest.substr(0, end);
  if (query.find("mode=memory") != std::string_view::npos || rest == ":memory:") return {};
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    // Both digits must lie inside the path: "%41" gives 4 and 1, so 4 * 16 + 1 = 65, the letter A.
    // In "%4g" the second digit fails, and the percent sign is kept as an ordinary character.
    const int hi = rest[i] == '%' && i + 2 < rest.size() ? hex_digit(rest[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(rest[i + 2]) : -1;
    if (lo >= 0) {
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

}  // namespace

// Splits the path at its last slash, because the limit applies to one name and not to the whole
// path: "data/app.db" gives directory "data" and a name of 11 - 4 - 1 = 6 bytes. A bare name is
// looked up in ".", and a file directly under the root in "/".
Status check_companion_room(const std::string& given) {
  const std::string path = given.starts_with("file:") ? uri_file_path(given) : given;
  if (path.empty() || path == ":memory:") return {};
  const size_t slash = path.rfind('/');
  std::string dir = ".";
  if (slash != std::string::npos) dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  const size_t name_len = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  // pathconf returns -1 both for an error and for "no limit", and only errno tells them apart, so
  // it must be cleared first.
  errno = 0;
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  // A directory that is not there is SQLite's to report; one with no
  // known limit has the common one.
  if (name_max < 0 && errno != 0) return {};
  if (name_max <= 0) name_max = kDefaultNameMax;
  struct stat st {};
  // A failed stat counts as new, which selects the longer companion and so the stricter test.
  const bool is_new = ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
  const std::string_view companion = is_new ? kJournalCompanion : kLogCompanion;
  // With a limit of 255, a 250-byte name needs 258 bytes while the file is new and is refused, but
  // 254 once it has content, and passes.
  const size_t needed = name_len + companion.size();
  if (needed <= static_cast<size_t>(name_max)) return {};
  return KeldariumError::invalid_input("database file name is " + std::to_string(name_len) +
                                       " bytes long; with its companion \"" + std::string(companion) + "\" it needs " +
                                       std::to_string(needed) + ", more than the " + std::to_string(name_max) +
                                       " bytes a file name may have there");
}

// The source is emptied so that its destructor does nothing; otherwise the same statement would be
// released twice.
Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), owned_(o.owned_) {
  o.conn_ = nullptr;
  o.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back to its cache or is finalised before its pointer is
    // overwritten. The self-assignment test above keeps this from releasing the very statement
    // being moved.
    release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    owned_ = o.owned_;
    o.conn_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// Bindings are cleared separately because a reset keeps them, and the next user of the cached
// statement would inherit them. The give-back comes last, once the statement is idle. Nulling the
// pointer makes a second call harmless.
void Stmt::release() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (conn_) conn_->give_back(stmt_);
  }
  stmt_ = nullptr;
  conn_ = nullptr;
}

Stmt& Stmt::bind(int i, Null) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(stmt_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer need not
  // outlive the bind.
  sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind(int i, ByteView v) {
  // A zero-length blob must still be a blob, not NULL.
  static const uint8_t kEmpty = 0;
  sqlite3_bind_blob64(stmt_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Stmt::step() {
  // Checked when a statement starts: a write inside the host's own open
  // transaction would look committed and be undone by its ROLLBACK.
  if (conn_ && !sqlite3_stmt_busy(stmt_) && conn_->in_foreign_transaction() && !sqlite3_stmt_readonly(stmt_)) {
    return KeldariumError::database(kForeignTransaction);
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, since later calls on the connection may replace
  // SQLite's text.
  std::string msg = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return KeldariumError::database(std::move(msg));
}

Result<int64_t> Stmt::run() {
  for (;;) {
    KD_TRY(bool row, step());
    if (!row) break;
  }
  // SQLite updates this count only for INSERT, UPDATE and DELETE; after another statement, such as
  // BEGIN, it still holds the figure of an earlier write.
  return static_cast<int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

void Stmt::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }
bool Stmt::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int64_t Stmt::get_int(int c) const { return sqlite3_column_int64(stmt_, c); }
double Stmt::get_double(int c) const { return sqlite3_column_double(stmt_, c); }
int Stmt::column_type(int c) const { return sqlite3_column_type(stmt_, c); }
const char* Stmt::column_name(int c) const { return sqlite3_column_name(stmt_, c); }

std::string Stmt::get_text(int c) const {
  // The text is fetched before its length: the fetch may convert the value, and the byte count
  // must describe the converted form. NULL comes back as an empty string; get_text_opt keeps the
  // two apart.
  const unsigned char* p = sqlite3_column_text(stmt_, c);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
}

std::optional<std::string> Stmt::get_text_opt(int c) const {
  if (is_null(c)) return std::nullopt;
  return get_text(c);
}

std::optional<int64_t> Stmt::get_int_opt(int c) const {
  if (is_null(c)) return std::nullopt;
  return get_int(c);
}

std::optional<double> Stmt::get_double_opt(int c) const {
  if (is_null(c)) return std::nullopt;
  return get_double(c);
}

Bytes Stmt::get_blob(int c) const {
  const void* p = sqlite3_column_blob(stmt_, c);
  int n = sqlite3_column_bytes(stmt_, c);
  if (!p || n <= 0) return {};
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

ByteView Stmt::get_blob_view(int c) const {
  const void* p = sqlite3_column_blob(stmt_, c);
  int n = sqlite3_column_bytes(stmt_, c);
  if (!p || n <= 0) return {};
  return ByteView(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
}

std::string_view Stmt::get_text_view(int c) const {
  const unsigned char* p = sqlite3_column_text(stmt_, c);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
}

std::optional<Bytes> Stmt::get_blob_opt(int c) const {
  if (is_null(c)) return std::nullopt;
  return get_blob(c);
}

int Stmt::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* cn = sqlite3_column_name(stmt_, i);
    // With duplicate column names the leftmost one wins.
    if (cn && name == cn) return i;
  }
  return -1;
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  fork_safety::install();
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, wal_gather_vfs_name());
  // SQLite may hand back a handle even when opening fails; it carries the message and still has to
  // be closed.
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return KeldariumError::database(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // No Connection owns the handle until the end of this function, so each failed registration must
  // close it by hand.
  if (Status ranked = register_fts_rank(db); !ranked.ok()) {
    sqlite3_close_v2(db);
    return ranked.error();
  }
  if (Status matched = register_text_match(db); !matched.ok()) {
    sqlite3_close_v2(db);
    return matched.error();
  }
  return std::unique_ptr<Connection>(new Connection(db, path));
}

Connection::~Connection() {
  flush_cache();
  if (db_) sqlite3_close_v2(db_);
}

Status Connection::exec_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return KeldariumError::database(std::move(msg));
  }
  return {};
}

// Marks the cache entry busy until Stmt::release gives it back, so two live Stmts never share one
// sqlite3_stmt. Only the first statement in the text is compiled; batches belong in exec_batch.
Result<Stmt> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.stmt, false);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return last_error();
  }
  // SQLite reports success with a null statement for text holding only blanks or comments.
  if (!s) return KeldariumError::database("empty statement");
  if (it != cache_.end()) return Stmt(this, s, true);  // the cached one is busy (nested use)
  cache_.emplace(std::string(sql), Cached{s, true});
  return Stmt(this, s, false);
}

Result<Stmt> Connection::prepare_once(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return last_error();
  }
  if (!s) return KeldariumError::database("empty statement");
  return Stmt(this, s, true);
}

void Connection::give_back(sqlite3_stmt* s) {
  for (auto& [sql, c] : cache_) {
    // Matched by pointer, as a Stmt does not keep its SQL text; the cost grows with the size of
    // the cache.
    if (c.stmt == s) {
      c.in_use = false;
      return;
    }
  }
  // Not cached any more (the cache was flushed while it was in use).
  sqlite3_finalize(s);
}

// Entries in use stay in the map, become available again through give_back, and are finalised by a
// later flush.
void Connection::flush_cache() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.in_use) {
      ++it;  // finalised by its holder's release
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = cache_.erase(it);
  }
}

Status Connection::close() {
  flush_cache();
  if (!db_) return {};
  // sqlite3_close refuses while a statement is still unfinalised. The failure is reported, and
  // sqlite3_close_v2 then lets SQLite free the connection once the last statement is gone.
  // Clearing db_ keeps the destructor from closing it again.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return KeldariumError::database(std::move(msg));
  }
  db_ = nullptr;
  return {};
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string Connection::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "connection closed"; }

Result<Savepoint> Savepoint::begin(Connection& conn, std::string name) {
  // Checked here because SAVEPOINT runs through exec_batch, which does not pass the test in
  // Stmt::step.
  if (conn.in_foreign_transaction()) return KeldariumError::database(kForeignTransaction);
  const bool own = !conn.in_transaction();
  if (own) {
    KD_TRY(int64_t n, conn.execute("BEGIN IMMEDIATE"));
    (void)n;
    // Set only after BEGIN succeeded; from here on in_foreign_transaction is false and writes
    // through step are accepted.
    conn.owns_transaction_ = true;
  } else {
    KD_TRY_STATUS(conn.exec_batch("SAVEPOINT " + name));
  }
  return Savepoint(&conn, std::move(name), own);
}

Status Savepoint::commit() {
  if (!conn_) return {};
  Status st;
  if (own_) {
    // On failure the ownership flag stays set until rollback below clears it, so the transaction
    // is not mistaken for the host's in between.
    auto done = conn_->execute("COMMIT");
    if (!done.ok()) st = std::move(done).error();
    else conn_->owns_transaction_ = false;
  } else {
    st = conn_->exec_batch("RELEASE " + name_);
  }
  if (!st.ok()) {
    rollback();
    return st;
  }
  conn_ = nullptr;
  return {};
}

// Does nothing after a successful commit or an earlier rollback, so the destructor can call it
// unconditionally. For a nested unit, ROLLBACK TO undoes the work but leaves the savepoint on
// SQLite's stack, and RELEASE then removes it.
void Savepoint::rollback() {
  if (!conn_) return;
  if (own_) {
    // Also after a failed COMMIT, unless SQLite has ended the transaction.
    if (conn_->in_transaction()) (void)conn_->exec_batch("ROLLBACK");
    conn_->owns_transaction_ = false;
  } else {
    (void)conn_->exec_batch("ROLLBACK TO " + name_);
    (void)conn_->exec_batch("RELEASE " + name_);
  }
  conn_ = nullptr;
}

Savepoint::~Savepoint() { rollback(); }

ReadTransaction::ReadTransaction(Connection& conn) : conn_(conn) {
  if (conn.in_transaction()) return;
  // A plain BEGIN is deferred: the snapshot is fixed by the first read that follows, not here.
  begun_ = conn.exec_batch("BEGIN");
  own_ = begun_.ok();
}

ReadTransaction::~ReadTransaction() {
  if (own_ && !conn_.exec_batch("COMMIT").ok()) (void)conn_.exec_batch("ROLLBACK");
}

// Numbered from `first`, so n = 3 and first = 2 give "?2, ?3, ?4", leaving ?1 for a fixed
// parameter. Zero gives an empty string.
std::string placeholders(size_t n, int first) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += '?';
    out += std::to_string(first + static_cast<int>(i));
  }
  return out;
}

std::string quote_literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // The text it's becomes 'it''s', so a quote inside the value cannot end the literal.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace keldarium::sql
