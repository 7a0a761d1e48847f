// The engine's kept threads: every task runs once, at once, on another
// thread, whoever starts it and however many start at once; idle threads
// are reused; a forked child runs its tasks itself.
#include "engine/kept_threads.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace keldarium {
namespace kept_threads_tests {
namespace {

// Starts the task, or runs it on the caller when no thread can be had, as
// the engine's callers do. False when it ran on the caller.
bool start_or_run(KeptThreads& threads, KeptThreads::Task& task, const std::function<void()>& fn) {
  if (threads.start(task)) return true;
  fn();
  return false;
}

TEST(KeptThreadsTest, EveryTaskRunsOnceOnAnotherThread) {
  struct Case {
    const char* name;
    size_t callers;
    size_t tasks;   // per caller, all started before any is waited for
    size_t inner;   // tasks each task starts and waits for itself
    size_t rounds;  // the same callers again, on the threads the first kept
  };
  const Case cases[] = {
      {"one task", 1, 1, 0, 1},
      {"several at once", 1, 6, 0, 1},
      {"callers at once", 6, 4, 0, 3},
      {"tasks inside tasks", 3, 3, 3, 2},
      {"more than the threads kept", 2, KeptThreads::kMaxKeptThreads, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptThreads threads;
    for (size_t round = 0; round < c.rounds; ++round) {
      std::vector<std::vector<std::atomic<int>>> runs(c.callers);
      std::vector<std::vector<std::atomic<int>>> inner_runs(c.callers);
      for (auto& r : runs) r = std::vector<std::atomic<int>>(c.tasks);
      for (auto& r : inner_runs) r = std::vector<std::atomic<int>>(c.tasks * c.inner);
      std::vector<int> bad(c.callers, 0);
      std::vector<std::thread> callers;
      for (size_t k = 0; k < c.callers; ++k) {
        callers.emplace_back([&, k] {
          const std::thread::id caller = std::this_thread::get_id();
          std::deque<KeptThreads::Task> tasks;
          for (size_t t = 0; t < c.tasks; ++t) {
            auto fn = [&, k, t] {
              runs[k][t].fetch_add(1);
              std::deque<KeptThreads::Task> inner;
              for (size_t i = 0; i < c.inner; ++i) {
                auto inner_fn = [&, k, t, i] { inner_runs[k][t * c.inner + i].fetch_add(1); };
                inner.emplace_back(inner_fn);
                start_or_run(threads, inner.back(), inner_fn);
              }
              for (auto& task : inner) task.wait();
              if (std::this_thread::get_id() == caller) throw std::logic_error("ran on its caller");
            };
            tasks.emplace_back(fn);
            if (!threads.start(tasks.back())) ++bad[k];  // threads are to be had here
          }
          for (auto& task : tasks) {
            task.wait();
            if (task.error()) ++bad[k];
          }
        });
      }
      for (std::thread& t : callers) t.join();
      for (size_t k = 0; k < c.callers; ++k) {
        EXPECT_EQ(bad[k], 0) << "caller " << k << " round " << round;
        for (size_t t = 0; t < c.tasks; ++t) {
          EXPECT_EQ(runs[k][t].load(), 1) << "caller " << k << " task " << t << " round " << round;
          for (size_t i = 0; i < c.inner; ++i)
            EXPECT_EQ(inner_runs[k][t * c.inner + i].load(), 1) << "caller " << k << " task " << t << " inner " << i;
        }
      }
    }
  }
}

// Every task starts at once: none waits for another to end, also past the
// threads kept, where each gets a thread of its own. Each task waits at a
// latch until all have arrived, so one that queued behind another would
// never arrive; one that was not started arrives from the caller, so that
// the others do not wait for it forever.
TEST(KeptThreadsTest, TasksNeverQueueBehindEachOther) {
  for (size_t count : {size_t{2}, KeptThreads::kMaxKeptThreads, KeptThreads::kMaxKeptThreads + 5}) {
    SCOPED_TRACE(count);
    KeptThreads threads;
    std::latch all_running(static_cast<std::ptrdiff_t>(count));
    std::deque<KeptThreads::Task> tasks;
    size_t started = 0;
    for (size_t t = 0; t < count; ++t) {
      tasks.emplace_back([&] { all_running.arrive_and_wait(); });
      if (threads.start(tasks.back())) {
        ++started;
      } else {
        all_running.count_down();
      }
    }
    EXPECT_EQ(started, count);
    for (auto& task : tasks) task.wait();
  }
}

// A task handed to the thread that ran the last one, and the thread
// outliving what its task threw.
TEST(KeptThreadsTest, IdleThreadRunsTheNextTask) {
  KeptThreads threads;
  std::thread::id first, second;
  {
    KeptThreads::Task task([&] {
      first = std::this_thread::get_id();
      throw std::runtime_error("read failed");
    });
    ASSERT_TRUE(threads.start(task));
    task.wait();
    ASSERT_TRUE(task.error());
    EXPECT_THROW(std::rethrow_exception(task.error()), std::runtime_error);
  }
  KeptThreads::Task task([&] { second = std::this_thread::get_id(); });
  ASSERT_TRUE(threads.start(task));
  task.wait();
  EXPECT_FALSE(task.error());
  EXPECT_EQ(first, second);
  EXPECT_NE(second, std::this_thread::get_id());
}

// finished() tells, without blocking, whether wait() would return at once:
// not while the function is still running, on a kept thread or on one of
// its own past the threads kept; once a kept thread has run it, before any
// wait; for a task never started; after the wait.
TEST(KeptThreadsTest, FinishedOnlyWhenTheWaitWouldNotBlock) {
  struct Case {
    const char* name;
    bool started;
    size_t busy;  // kept threads held by other tasks while it runs
  };
  const Case cases[] = {
      {"kept thread", true, 0},
      {"thread of its own", true, KeptThreads::kMaxKeptThreads},
      {"never started", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptThreads threads;
    std::latch release_busy(1);
    std::deque<KeptThreads::Task> busy;
    for (size_t i = 0; i < c.busy; ++i) {
      busy.emplace_back([&] { release_busy.wait(); });
      ASSERT_TRUE(threads.start(busy.back()));
    }
    std::latch release(1);
    std::atomic<bool> ran{false};
    KeptThreads::Task task([&] {
      release.wait();
      ran = true;
    });
    if (c.started) {
      ASSERT_TRUE(threads.start(task));
      EXPECT_FALSE(task.finished());
      release.count_down();
      // A kept thread's task reads finished as soon as it has run.
      if (c.busy == 0)
        while (!task.finished()) std::this_thread::yield();
    } else {
      EXPECT_TRUE(task.finished());
      release.count_down();
    }
    task.wait();
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(ran.load(), c.started);
    release_busy.count_down();
    for (auto& t : busy) t.wait();
  }
}

// Closing joins the threads, idle or never started; a task never started
// or already waited for is destroyed without waiting again.
TEST(KeptThreadsTest, ClosesWhileIdle) {
  struct Case {
    const char* name;
    size_t tasks;
  };
  const Case cases[] = {{"never used", 0}, {"one idle thread", 1}, {"several idle threads", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    {
      auto threads = std::make_unique<KeptThreads>();
      std::latch all_running(static_cast<std::ptrdiff_t>(c.tasks));
      std::deque<KeptThreads::Task> tasks;
      for (size_t t = 0; t < c.tasks; ++t) {
        tasks.emplace_back([&] {
          all_running.arrive_and_wait();
          ran.fetch_add(1);
        });
        if (!threads->start(tasks.back())) {
          ADD_FAILURE() << "task " << t << " not started";
          all_running.count_down();
        }
      }
      for (auto& task : tasks) task.wait();
      KeptThreads::Task never([&] { ran.fetch_add(100); });
      threads.reset();
    }
    EXPECT_EQ(ran.load(), static_cast<int>(c.tasks));
  }
}

TEST(KeptThreadsTest, ForkedChildRunsTasksItself) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime does not survive a fork of a threaded process";
#endif
  auto threads = std::make_unique<KeptThreads>();
  std::atomic<int> before{0};
  {
    KeptThreads::Task task([&] { before.fetch_add(1); });
    ASSERT_TRUE(threads->start(task));
  }
  ASSERT_EQ(before.load(), 1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's threads do not exist here: no task may be handed to
    // them, and closing must not wait for them.
    int ran = 0;
    bool started = false;
    {
      auto fn = [&] { ++ran; };
      KeptThreads::Task task(fn);
      started = start_or_run(*threads, task, fn);
    }
    threads.reset();
    _exit(ran == 1 && !started ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::atomic<int> after{0};
  {
    KeptThreads::Task task([&] { after.fetch_add(1); });
    ASSERT_TRUE(threads->start(task));
  }
  EXPECT_EQ(after.load(), 1);
}

}  // namespace
}  // namespace kept_threads_tests
}  // namespace keldarium
