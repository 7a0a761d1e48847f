// The engine's recall workers: a small pool of named threads that recall's
// whole-store scans are split across, so that a recall never pays for
// starting threads. The pool starts its threads on first use and joins them
// when it is destroyed (the engine's close); a process forked from the
// owner's has no workers, and its jobs run on their posting threads. A job
// is a number of shares; the thread that posts it works shares too, and
// whatever no worker has taken when it starts waiting it works itself, so a
// job completes even when every worker is busy with another recall's job.
// Workers never call into Python.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <atomic>

namespace keldarium {

class RecallPool {
 public:
  // A posted job. `fn(share)` is called once for every share in [0, shares);
  // it must not throw. The job must stay alive until wait() returns.
  class Job {
   public:
    Job(size_t shares, std::function<void(size_t)> fn) : fn_(std::move(fn)), shares_(shares) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

   private:
    friend class RecallPool;
    std::function<void(size_t)> fn_;
    size_t shares_;
    size_t next_ = 0;  // the next share nobody has taken
    size_t done_ = 0;  // shares finished
  };

  RecallPool();
  RecallPool(const RecallPool&) = delete;
  RecallPool& operator=(const RecallPool&) = delete;
  ~RecallPool();

  // Threads a job may usefully be split across: the workers and the caller.
  size_t parallelism();

  // Offers the job's shares to the workers and returns at once.
  void post(Job& job);
  // Works the shares nobody has taken, then waits until every share is done.
  void wait(Job& job);
  // For a poster that uses each share's result as soon as it is ready:
  // works one share nobody has taken (false when none is left), tells how
  // many shares are finished, and waits until more than `finished` are.
  // Shares finish in any order; the poster learns which from the shares'
  // own marks, read after finished() and before waiting.
  bool help(Job& job);
  size_t finished(Job& job);
  void wait_finished(Job& job, size_t finished);
  // post and wait.
  void run(size_t shares, std::function<void(size_t)> fn);

 private:
  // Everything the workers touch. Held by pointer: in a child forked from
  // the process the workers do not exist, yet the mutex and the condition
  // variables still count them, so the child lets go of the whole state
  // rather than joining or destroying any of it.
  struct Shared {
    std::mutex mu;
    std::condition_variable work_cv;
    std::condition_variable done_cv;
    std::deque<Job*> queue;  // jobs with shares nobody has taken yet
    std::vector<std::thread> threads;
    // The process that started the workers, 0 before. Atomic so that a
    // forked child can learn it is one without touching the mutex, which a
    // parent's thread may have held at the moment of the fork.
    std::atomic<pid_t> owner{0};
    bool started = false;
    bool stopping = false;
  };

  static void worker_loop(Shared& s);
  // Takes the next share of the front job; false when there is none. Called
  // with the mutex held.
  static bool take_locked(Shared& s, Job*& job, size_t& share);
  void start_locked();
  // The workers of this process: none in a forked child.
  size_t workers_locked() const;
  // True in a child forked after the workers started: the state belongs to
  // the parent, and every job runs on its posting thread, lock-free.
  bool forked() const;

  std::unique_ptr<Shared> s_;
};

}  // namespace keldarium
