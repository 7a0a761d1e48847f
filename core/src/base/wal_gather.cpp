#include "base/wal_gather.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace keldarium::sql {

namespace {

constexpr const char* kVfsName = "keldarium-wal-gather";

// The log's layout: a 32-byte header, then frames of a 24-byte header and a
// page. Bytes 4..7 of a frame header hold the database size in pages after
// the commit, non-zero only in a commit frame.
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
constexpr int kFrameCommitSizeAt = 4;
// Held bytes beyond this are written at once: a large transaction spills
// pages to the log before its commit, and they need not wait in memory.
constexpr size_t kMaxHeldBytes = size_t(4) << 20;
// SQLite's own file takes at most 17 bits' worth of bytes per write.
constexpr size_t kMaxWriteBytes = 0x1f000;

struct LogState {
  std::vector<unsigned char> held;
  sqlite3_int64 held_at = 0;
  // The last held write was the header of a commit frame: its page, next,
  // completes the commit.
  bool commit_header_held = false;
  // Between a commit frame and the next new frame: SQLite may rewrite the
  // headers of this transaction's earlier frames (fresh checksums) before it
  // publishes the commit, so writes below `committed_end` go to the file at
  // once.
  bool after_commit = false;
  sqlite3_int64 committed_end = 0;
};

// The layer's file: SQLite's own file object lives right behind it.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  LogState* state;
};

sqlite3_vfs* base_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
LogFile* log_file(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return log_file(f)->real; }

uint32_t get_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Writes what is held, in one call; the held bytes are dropped either way
// (after a failed write SQLite abandons the transaction they belong to).
int flush(sqlite3_file* f) {
  LogState& s = *log_file(f)->state;
  s.commit_header_held = false;
  if (s.held.empty()) return SQLITE_OK;
  sqlite3_file* real = real_of(f);
  int rc = SQLITE_OK;
  for (size_t at = 0; at < s.held.size() && rc == SQLITE_OK; at += kMaxWriteBytes) {
    const size_t n = std::min(kMaxWriteBytes, s.held.size() - at);
    rc = real->pMethods->xWrite(real, s.held.data() + at, static_cast<int>(n),
                                s.held_at + static_cast<sqlite3_int64>(at));
  }
  s.held.clear();
  return rc;
}

int log_close(sqlite3_file* f) {
  LogFile* lf = log_file(f);
  int rc = flush(f);
  int rc2 = lf->real->pMethods->xClose(lf->real);
  delete lf->state;
  lf->state = nullptr;
  return rc != SQLITE_OK ? rc : rc2;
}

int log_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}

int log_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  LogState& s = *log_file(f)->state;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (s.after_commit) {
    const bool new_log = offset == 0 && amount == kLogHeaderBytes;
    if (!new_log && offset < s.committed_end) {
      return real_of(f)->pMethods->xWrite(real_of(f), buf, amount, offset);
    }
    s.after_commit = false;
  }
  if (!s.held.empty() && offset != s.held_at + static_cast<sqlite3_int64>(s.held.size())) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (s.held.empty()) s.held_at = offset;
  const bool completes_commit = s.commit_header_held && amount != kFrameHeaderBytes;
  try {
    s.held.insert(s.held.end(), bytes, bytes + amount);
  } catch (const std::bad_alloc&) {
    s.held.clear();
    s.commit_header_held = false;
    return SQLITE_NOMEM;
  }
  if (amount == kFrameHeaderBytes) {
    s.commit_header_held = get_be32(bytes + kFrameCommitSizeAt) != 0;
    return SQLITE_OK;
  }
  if (completes_commit) {
    int rc = flush(f);
    if (rc == SQLITE_OK) {
      s.after_commit = true;
      s.committed_end = offset + amount;
    }
    return rc;
  }
  if (s.held.size() >= kMaxHeldBytes) return flush(f);
  return SQLITE_OK;
}

int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int log_sync(sqlite3_file* f, int flags) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}

int log_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int log_lock(sqlite3_file* f, int level) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xLock(real_of(f), level);
}

int log_unlock(sqlite3_file* f, int level) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}

int log_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}

int log_file_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int log_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }

int log_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

// The log has no shared memory or mapping of its own (both belong to the
// database file); these only pass on what SQLite's own file would answer.
int log_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  if (m->iVersion < 2 || !m->xShmMap) return SQLITE_IOERR_SHMMAP;
  return m->xShmMap(real_of(f), page, page_size, extend, out);
}

int log_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  if (m->iVersion < 2 || !m->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return m->xShmLock(real_of(f), offset, n, flags);
}

void log_shm_barrier(sqlite3_file* f) {
  (void)flush(f);
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  if (m->iVersion >= 2 && m->xShmBarrier) m->xShmBarrier(real_of(f));
}

int log_shm_unmap(sqlite3_file* f, int delete_flag) {
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  if (m->iVersion < 2 || !m->xShmUnmap) return SQLITE_OK;
  return m->xShmUnmap(real_of(f), delete_flag);
}

int log_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  if (m->iVersion < 3 || !m->xFetch) return SQLITE_OK;
  return m->xFetch(real_of(f), offset, amount, out);
}

int log_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  if (m->iVersion < 3 || !m->xUnfetch) return SQLITE_OK;
  return m->xUnfetch(real_of(f), offset, p);
}

const sqlite3_io_methods kLogMethods = {
    3,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved_lock,
    log_file_control,
    log_sector_size,
    log_device_characteristics,
    log_shm_map,
    log_shm_lock,
    log_shm_barrier,
    log_shm_unmap,
    log_fetch,
    log_unfetch,
};

// Every file but a write-ahead log is opened by SQLite's own layer into the
// same memory, so it is exactly SQLite's file, methods and all.
int gather_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* base = base_vfs(vfs);
  if (!(flags & SQLITE_OPEN_WAL)) return base->xOpen(base, name, f, flags, out_flags);
  LogFile* lf = log_file(f);
  lf->base.pMethods = nullptr;
  lf->real = reinterpret_cast<sqlite3_file*>(lf + 1);
  lf->state = new (std::nothrow) LogState();
  if (!lf->state) return SQLITE_NOMEM;
  int rc = base->xOpen(base, name, lf->real, flags, out_flags);
  if (rc != SQLITE_OK || !lf->real->pMethods) {
    // SQLite closes a file whose open failed only if its methods are set.
    if (lf->real->pMethods) lf->real->pMethods->xClose(lf->real);
    delete lf->state;
    lf->state = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  lf->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

int gather_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return base_vfs(vfs)->xDelete(base_vfs(vfs), name, sync_dir);
}
int gather_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return base_vfs(vfs)->xAccess(base_vfs(vfs), name, flags, out);
}
int gather_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return base_vfs(vfs)->xFullPathname(base_vfs(vfs), name, n, out);
}
void* gather_dl_open(sqlite3_vfs* vfs, const char* name) { return base_vfs(vfs)->xDlOpen(base_vfs(vfs), name); }
void gather_dl_error(sqlite3_vfs* vfs, int n, char* out) { base_vfs(vfs)->xDlError(base_vfs(vfs), n, out); }
void (*gather_dl_sym(sqlite3_vfs* vfs, void* handle, const char* sym))(void) {
  return base_vfs(vfs)->xDlSym(base_vfs(vfs), handle, sym);
}
void gather_dl_close(sqlite3_vfs* vfs, void* handle) { base_vfs(vfs)->xDlClose(base_vfs(vfs), handle); }
int gather_randomness(sqlite3_vfs* vfs, int n, char* out) {
  return base_vfs(vfs)->xRandomness(base_vfs(vfs), n, out);
}
int gather_sleep(sqlite3_vfs* vfs, int micros) { return base_vfs(vfs)->xSleep(base_vfs(vfs), micros); }
int gather_current_time(sqlite3_vfs* vfs, double* out) {
  return base_vfs(vfs)->xCurrentTime(base_vfs(vfs), out);
}
int gather_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* b = base_vfs(vfs);
  return b->xGetLastError ? b->xGetLastError(b, n, out) : 0;
}
int gather_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* b = base_vfs(vfs);
  if (b->iVersion >= 2 && b->xCurrentTimeInt64) return b->xCurrentTimeInt64(b, out);
  double day = 0;
  int rc = b->xCurrentTime(b, &day);
  *out = static_cast<sqlite3_int64>(day * 86400000.0);
  return rc;
}

sqlite3_vfs make_vfs(sqlite3_vfs* base) {
  sqlite3_vfs v;
  std::memset(&v, 0, sizeof v);
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(sizeof(LogFile)) + base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = kVfsName;
  v.pAppData = base;
  v.xOpen = gather_open;
  v.xDelete = gather_delete;
  v.xAccess = gather_access;
  v.xFullPathname = gather_full_pathname;
  v.xDlOpen = gather_dl_open;
  v.xDlError = gather_dl_error;
  v.xDlSym = gather_dl_sym;
  v.xDlClose = gather_dl_close;
  v.xRandomness = gather_randomness;
  v.xSleep = gather_sleep;
  v.xCurrentTime = gather_current_time;
  v.xGetLastError = gather_get_last_error;
  v.xCurrentTimeInt64 = gather_current_time_int64;
  return v;
}

}  // namespace

const char* wal_gather_vfs_name() {
  static const char* registered = [] () -> const char* {
    if (sqlite3_initialize() != SQLITE_OK) return nullptr;
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) return nullptr;
    static sqlite3_vfs vfs = make_vfs(base);
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kVfsName : nullptr;
  }();
  return registered;
}

}  // namespace keldarium::sql
