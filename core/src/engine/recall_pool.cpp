#include "engine/recall_pool.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace keldarium {

namespace {

// More scanning threads than this stop paying even on a large machine: the
// scans are bound by memory bandwidth long before.
constexpr size_t kMaxRecallThreads = 16;

}  // namespace

RecallPool::RecallPool() : s_(std::make_unique<Shared>()) {}

RecallPool::~RecallPool() {
  if (forked()) {
    (void)s_.release();  // nothing to join or destroy, and the mutex is the parent's
    return;
  }
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->work_cv.notify_all();
  for (std::thread& t : s_->threads) t.join();
}

size_t RecallPool::workers_locked() const { return s_->owner.load() == getpid() ? s_->threads.size() : 0; }

bool RecallPool::forked() const {
  pid_t owner = s_->owner.load(std::memory_order_acquire);
  return owner != 0 && owner != getpid();
}

size_t RecallPool::parallelism() {
  if (forked()) return 1;
  std::lock_guard lock(s_->mu);
  start_locked();
  return workers_locked() + 1;
}

void RecallPool::start_locked() {
  Shared& s = *s_;
  if (s.started) return;
  s.started = true;
  s.owner.store(getpid(), std::memory_order_release);
  size_t hw = std::max<unsigned>(1, std::thread::hardware_concurrency());
  size_t workers = std::min(hw, kMaxRecallThreads) - 1;
  // The workers block every signal, so that a host's handlers (Python's
  // among them) keep running on the host's own threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  for (size_t i = 0; i < workers; ++i) {
    try {
      s.threads.emplace_back([&s, i] {
        std::string name = "keldarium-r-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        worker_loop(s);
      });
    } catch (const std::system_error&) {
      break;  // fewer workers; callers work the shares left over
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool RecallPool::take_locked(Shared& s, Job*& job, size_t& share) {
  if (s.queue.empty()) return false;
  job = s.queue.front();
  share = job->next_++;
  if (job->next_ == job->shares_) s.queue.pop_front();
  return true;
}

void RecallPool::worker_loop(Shared& s) {
  std::unique_lock lock(s.mu);
  for (;;) {
    s.work_cv.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
    Job* job = nullptr;
    size_t share = 0;
    if (!take_locked(s, job, share)) return;  // stopping, nothing left
    lock.unlock();
    job->fn_(share);
    lock.lock();
    // The poster cannot return from wait() before this thread lets go of the
    // mutex, so the job is alive here and untouched afterwards. Every share
    // is announced: a poster may be waiting for a particular one.
    ++job->done_;
    s.done_cv.notify_all();
  }
}

void RecallPool::post(Job& job) {
  if (job.shares_ == 0 || forked()) return;
  {
    std::lock_guard lock(s_->mu);
    start_locked();
    // A job of one share is the poster's alone.
    if (job.shares_ < 2 || workers_locked() == 0) return;
    s_->queue.push_back(&job);
  }
  s_->work_cv.notify_all();
}

void RecallPool::wait(Job& job) {
  // In a forked child nothing was queued: every share is this thread's.
  while (help(job)) {
  }
  if (forked()) return;
  std::unique_lock lock(s_->mu);
  s_->done_cv.wait(lock, [&] { return job.done_ == job.shares_; });
}

bool RecallPool::help(Job& job) {
  if (forked()) {
    if (job.next_ >= job.shares_) return false;
    job.fn_(job.next_++);
    ++job.done_;
    return true;
  }
  Shared& s = *s_;
  std::unique_lock lock(s.mu);
  if (job.next_ >= job.shares_) return false;
  size_t share = job.next_++;
  if (job.next_ == job.shares_) std::erase(s.queue, &job);
  lock.unlock();
  job.fn_(share);
  lock.lock();
  ++job.done_;
  return true;
}

size_t RecallPool::finished(Job& job) {
  if (forked()) return job.done_;
  std::lock_guard lock(s_->mu);
  return job.done_;
}

void RecallPool::wait_finished(Job& job, size_t finished) {
  // In a forked child every share ran on this thread, in help().
  if (forked()) return;
  std::unique_lock lock(s_->mu);
  s_->done_cv.wait(lock, [&] { return job.done_ > finished || job.done_ == job.shares_; });
}

void RecallPool::run(size_t shares, std::function<void(size_t)> fn) {
  Job job(shares, std::move(fn));
  post(job);
  wait(job);
}

}  // namespace keldarium
