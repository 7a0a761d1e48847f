// A child of fork() has only the thread that forked. A process-wide lock
// that another thread of the parent held at that moment would stay locked in
// the child for ever, and the child's first use of what it guards would hang
// (a host's worker process opening the file again while the parent's
// background threads take ids or load the cache). Each case here keeps one
// such lock busy on another thread while the parent forks, and the child
// must get through the same work.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "base/sqlite.hpp"
#include "engine/cache.hpp"
#include "id.hpp"

namespace fork_safety_tests {

namespace {

using keldarium::CachedText;
using keldarium::new_id;

struct Case {
  const char* name;
  std::function<void(int turn)> work;
};

// A child that has not finished by then is taken to be stuck on a lock.
constexpr unsigned kChildSeconds = 10;
constexpr int kForks = 24;

std::string temp_db(const char* name, long id) {
  return ::testing::TempDir() + "fork_safety_" + name + "_" + std::to_string(id) + ".db";
}

// The files the "connections opened" work makes in process `pid`.
void remove_busy_files(pid_t pid) {
  for (long id = pid * 100L; id < pid * 100L + 4; ++id) {
    for (const char* companion : {"", "-wal", "-shm"}) ::unlink((temp_db("busy", id) + companion).c_str());
  }
}

void open_and_write(const std::string& path) {
  auto conn = keldarium::sql::Connection::open(path);
  if (!conn.ok()) return;
  (void)(*conn)->exec_batch("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1);");
}

TEST(ForkSafetyTest, ChildGetsThroughWorkThatAParentThreadKeptBusy) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime does not survive a fork of a threaded process";
#elif defined(KELDARIUM_CHECKED_LIBRARY)
  // This compiler's AddressSanitizer runtime holds no lock of its own
  // allocator across fork(): a child forked while the other thread refills
  // one of the allocator's size classes waits for ever in its first malloc,
  // whatever the work. The plain build runs the test, and the Python tests
  // reopen a file in a child forked beside a writer.
  GTEST_SKIP() << "AddressSanitizer's allocator does not survive a fork beside an allocating thread";
#endif
  const Case cases[] = {
      {"new ids", [](int) { (void)new_id(); }},
      {"interned texts", [](int turn) { CachedText text(std::to_string(turn % 16)); }},
      {"connections opened", [](int turn) {
         const std::string path = temp_db("busy", ::getpid() * 100L + turn % 4);
         open_and_write(path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In use before the fork, as in a process whose engine is open: what
    // the work first sets up is set up.
    c.work(0);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
      for (int turn = 0; !stop.load(std::memory_order_relaxed); ++turn) c.work(turn);
    });
    int stuck = 0, failed = 0;
    for (int n = 0; n < kForks && stuck == 0; ++n) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::alarm(kChildSeconds);
        for (int turn = 0; turn < 3; ++turn) c.work(turn);
        remove_busy_files(::getpid());
        const std::string own = temp_db("child", ::getpid());
        open_and_write(own);
        ::unlink(own.c_str());
        ::unlink((own + "-wal").c_str());
        ::unlink((own + "-shm").c_str());
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++stuck;
      else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    stop.store(true);
    busy.join();
    remove_busy_files(::getpid());
    EXPECT_EQ(stuck, 0) << "a child stuck";
    EXPECT_EQ(failed, 0);
  }
}

}  // namespace

}  // namespace fork_safety_tests
