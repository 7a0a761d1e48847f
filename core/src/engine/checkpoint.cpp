#include "engine/checkpoint.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "base/diag.hpp"
#include "engine/mod.hpp"

namespace keldarium {

namespace {

constexpr const char* kCheckpointTarget = "keldarium::engine::checkpoint";
// The thread's connection syncs like the writer: a log frame is only
// overwritten after the database file holding its page has been synced.
// Its busy wait is short: the pass that waits for readers holds the writer.
constexpr const char* kCheckpointerPragmas = "PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=20;";
// Also looks now and then, so a log left just under the soft size by a burst
// is copied back while the engine is idle.
constexpr auto kIdleLook = std::chrono::seconds(2);
// Passes without the writer before the one with it, and how many frames may
// be left to that one.
constexpr int kMaxUnheldPasses = 4;
constexpr int64_t kHeldPassFrames = 256;

}  // namespace

WalCheckpointer::WalCheckpointer(Keldarium& engine, sql::Connection& writer, std::unique_ptr<sql::Connection> own)
    : engine_(engine), writer_(writer), own_(std::move(own)) {}

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(Keldarium& engine, sql::Connection& writer) {
  KD_TRY(auto own, sql::Connection::open(writer.path()));
  KD_TRY_STATUS(own->exec_batch(kCheckpointerPragmas));
  std::unique_ptr<WalCheckpointer> c(new WalCheckpointer(engine, writer, std::move(own)));
  try {
    c->thread_ = std::thread([raw = c.get()] { raw->run(); });
  } catch (const std::system_error& ex) {
    return KeldariumError::sync(std::string("spawn checkpoint thread: ") + ex.what());
  }
  sqlite3_wal_hook(writer.raw(), &WalCheckpointer::on_commit, c.get());
  return c;
}

WalCheckpointer::~WalCheckpointer() {
  // The hook must not call into a dying object; the writer is idle here, as
  // the engine is being closed.
  sqlite3_wal_hook(writer_.raw(), nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  own_->flush_cache();
  (void)own_->close();
}

WalCounters WalCheckpointer::counters() const {
  WalCounters c;
  c.commits = commits_.load();
  c.frames_appended = frames_appended_.load();
  c.background_passes = background_passes_.load();
  c.writer_checkpoints = writer_checkpoints_.load();
  c.log_frames = log_frames_.load();
  c.frames_at_last_pass = frames_at_last_pass_.load();
  return c;
}

void WalCheckpointer::set_limits(int64_t soft, int64_t hard) {
  soft_.store(soft);
  hard_.store(std::max(soft, hard));
}

void WalCheckpointer::set_paused(bool paused) { paused_.store(paused); }

int WalCheckpointer::on_commit(void* arg, sqlite3* db, const char* schema, int frames) {
  auto* self = static_cast<WalCheckpointer*>(arg);
  const int64_t before = self->log_frames_.exchange(frames);
  // A log that shrank was started over by this commit.
  self->frames_appended_.fetch_add(static_cast<uint64_t>(frames >= before ? frames - before : frames));
  self->commits_.fetch_add(1);
  if (frames >= self->hard_.load()) {
    // The thread is behind (or paused). The writer holds its mutex, so no
    // frame is added while this runs and the log is copied through, and the
    // next write starts it over. A pass of the thread that is under way is
    // waited for: it would turn this one away.
    std::lock_guard<std::mutex> pass(self->pass_mu_);
    int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    self->writer_checkpoints_.fetch_add(1);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      KD_WARN(kCheckpointTarget, "writer checkpoint failed", diag::Field{"error", std::string(sqlite3_errstr(rc))});
    }
  } else if (frames >= self->soft_.load() && !self->paused_.load()) {
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->due_ = true;
    }
    self->wake_.notify_one();
  }
  return SQLITE_OK;
}

int64_t WalCheckpointer::checkpoint_once(int mode) {
  int log = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(own_->raw(), nullptr, mode, &log, &done);
  if (rc != SQLITE_OK) {
    if (rc != SQLITE_BUSY) {
      KD_WARN(kCheckpointTarget, "background checkpoint failed", diag::Field{"error", std::string(sqlite3_errstr(rc))});
    }
    return -1;
  }
  return done;
}

void WalCheckpointer::run() {
  pthread_setname_np(pthread_self(), "keldarium-ckpt");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait_for(lock, kIdleLook, [&] { return stop_ || due_; });
    if (stop_) return;
    const bool was_due = std::exchange(due_, false);
    const uint64_t since_last = frames_appended_.load() - frames_at_last_pass_.load();
    if (paused_.load() || (!was_due && since_last == 0)) continue;
    // A log that did not start over after the last pass (a reader held it)
    // is not worth another pass until a good part of the soft size has been
    // written since.
    if (was_due && since_last < static_cast<uint64_t>(soft_.load() / 4)) continue;
    lock.unlock();
    // The bulk of the log is copied while writes go on. A pass copies the
    // log as it stood when the pass began, so further passes copy what was
    // written meanwhile, until that is little. The last one runs with the
    // writer held, so that the log ends fully copied, which lets the next
    // write start it over from the top instead of growing it; what it syncs
    // and copies is then short.
    // Readers that began before it still see frames of the log; the last
    // pass waits a moment for them (a restarting checkpoint), as the log
    // can only start over once they are done.
    for (int pass = 0; pass < kMaxUnheldPasses; ++pass) {
      std::lock_guard<std::mutex> one(pass_mu_);
      const int64_t done = checkpoint_once(SQLITE_CHECKPOINT_PASSIVE);
      if (done < 0 || log_frames_.load() - done <= kHeldPassFrames) break;
    }
    {
      ConnGuard held = engine_.conn();
      std::lock_guard<std::mutex> one(pass_mu_);
      // No commit runs while the writer is held: this is what the pass
      // covers.
      const uint64_t covered = frames_appended_.load();
      // Turned away (a reader held on), the pass is tried again later.
      if (checkpoint_once(SQLITE_CHECKPOINT_RESTART) >= 0) frames_at_last_pass_.store(covered);
      background_passes_.fetch_add(1);
    }
    lock.lock();
    // Commits during the pass asked for another; the next commit asks again
    // if this one left the log long.
    due_ = false;
  }
}

}  // namespace keldarium
