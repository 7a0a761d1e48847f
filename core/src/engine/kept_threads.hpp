// The engine's kept threads: long-lived threads for work that must start at
// once on a thread other than the caller's, such as the keyword stage's
// reads, which run beside the vector search and must never queue behind the
// recall workers' shares. Starting a thread for each such task costs little
// on a quiet machine but milliseconds on a loaded one; waking one that
// already exists costs microseconds. A task goes to an idle kept thread;
// when none is idle (several recalls at once) one more is started, up to a
// cap, and past the cap the task gets a thread of its own, as it would
// without this. When no thread can be had the caller is told, and runs the
// task itself. Idle threads wait for the next task until the engine closes,
// which joins them; a process forked from the owner's has none, and runs
// every task on its caller. The threads never call into Python.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace keldarium {

class KeptThreads {
  struct Shared;

 public:
  // One run of a function on another thread. It must stay where it is from
  // start() until it has been waited for; its destruction waits.
  class Task {
   public:
    explicit Task(std::function<void()> fn) : fn_(std::move(fn)) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { wait(); }

    // Returns once the function has run (at once when it was never
    // started); what it threw is then in error().
    void wait();
    // True when wait() would return at once: the function has run on a kept
    // thread, or the task was never started or has been waited for. Never
    // blocks: false while a thread of its own has not been joined.
    bool finished();
    std::exception_ptr error() const { return error_; }

   private:
    friend class KeptThreads;
    void run() noexcept;

    std::function<void()> fn_;
    std::exception_ptr error_;
    // Set when a kept thread runs it: the owner's state, whose mutex guards
    // `done_`.
    Shared* kept_ = nullptr;
    std::condition_variable done_cv_;
    bool done_ = false;
    // The thread of its own, past the cap.
    std::thread own_;
  };

  KeptThreads();
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;
  ~KeptThreads();

  // Starts the task's function on another thread and returns at once; false
  // when no thread can be had (or this is a forked child), the function not
  // run: the caller runs it.
  bool start(Task& task);

  // Kept threads at most; a task past them gets a thread of its own.
  static constexpr size_t kMaxKeptThreads = 32;

 private:
  struct Thread {
    std::condition_variable wake_cv;
    Task* task = nullptr;  // handed over, not yet finished
    std::thread thread;
  };
  // Everything the threads touch. Held by pointer: in a child forked from
  // the process the threads do not exist, yet the mutex and the condition
  // variables may count them, so the child lets go of the whole state
  // rather than joining or destroying any of it.
  struct Shared {
    std::mutex mu;
    std::vector<std::unique_ptr<Thread>> threads;
    std::vector<Thread*> idle;
    // The process that started the first thread, 0 before. Atomic so that a
    // forked child can learn it is one without touching the mutex, which a
    // parent's thread may have held at the moment of the fork.
    std::atomic<pid_t> owner{0};
    bool stopping = false;
  };

  static void thread_loop(Shared& s, Thread& t);
  // Starts one more kept thread with the task handed to it; false when the
  // cap is reached or no thread can be had.
  bool start_kept(Task& task);
  // True in a child forked after the first thread started.
  bool forked() const;

  std::unique_ptr<Shared> s_;
};

}  // namespace keldarium
