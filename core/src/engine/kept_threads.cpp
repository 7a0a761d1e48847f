// The engine's kept threads; see the header.
#include "engine/kept_threads.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace keldarium {

namespace {

// Starts a thread that blocks every signal, so that a host's handlers
// (Python's among them) keep running on the host's own threads. Throws
// std::system_error when no thread can be had.
template <class Fn>
std::thread start_thread(Fn&& fn) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread t(std::forward<Fn>(fn));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return t;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

}  // namespace

void KeptThreads::Task::run() noexcept {
  try {
    fn_();
  } catch (...) {
    error_ = std::current_exception();
  }
}

void KeptThreads::Task::wait() {
  if (kept_ != nullptr) {
    std::unique_lock lock(kept_->mu);
    done_cv_.wait(lock, [&] { return done_; });
    lock.unlock();
    kept_ = nullptr;
  } else if (own_.joinable()) {
    own_.join();
  }
}

bool KeptThreads::Task::finished() {
  if (kept_ == nullptr) return !own_.joinable();
  std::lock_guard lock(kept_->mu);
  return done_;
}

KeptThreads::KeptThreads() : s_(std::make_unique<Shared>()) {}

KeptThreads::~KeptThreads() {
  if (forked()) {
    (void)s_.release();  // nothing to join or destroy, and the mutex is the parent's
    return;
  }
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    for (auto& t : s_->threads) t->wake_cv.notify_all();
  }
  for (auto& t : s_->threads)
    if (t->thread.joinable()) t->thread.join();
}

bool KeptThreads::forked() const {
  pid_t owner = s_->owner.load(std::memory_order_acquire);
  return owner != 0 && owner != getpid();
}

void KeptThreads::thread_loop(Shared& s, Thread& t) {
  std::unique_lock lock(s.mu);
  for (;;) {
    t.wake_cv.wait(lock, [&] { return t.task != nullptr || s.stopping; });
    Task* task = t.task;
    if (task == nullptr) return;  // stopping
    lock.unlock();
    task->run();
    lock.lock();
    // The task's waiter cannot return before this thread lets go of the
    // mutex, so the task is alive here and untouched afterwards.
    task->done_ = true;
    task->done_cv_.notify_all();
    t.task = nullptr;
    s.idle.push_back(&t);
  }
}

bool KeptThreads::start(Task& task) {
  if (forked()) return false;
  Shared& s = *s_;
  Thread* idle = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (!s.idle.empty()) {
      // The one that ran last: its stack is the likeliest to be in cache.
      idle = s.idle.back();
      s.idle.pop_back();
      idle->task = &task;
      task.kept_ = &s;
    }
  }
  if (idle != nullptr) {
    idle->wake_cv.notify_one();
    return true;
  }
  if (start_kept(task)) return true;
  try {
    task.own_ = start_thread([&task] { task.run(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool KeptThreads::start_kept(Task& task) {
  Shared& s = *s_;
  Thread* t = nullptr;
  size_t number = 0;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping || s.threads.size() >= kMaxKeptThreads) return false;
    if (s.owner.load(std::memory_order_relaxed) == 0) s.owner.store(getpid(), std::memory_order_release);
    // The slot counts toward the cap while its thread starts, outside the
    // mutex: a start can take milliseconds on a loaded machine, and the
    // other threads hand their tasks back under it.
    number = s.threads.size();
    s.threads.push_back(std::make_unique<Thread>());
    t = s.threads.back().get();
    t->task = &task;
    task.kept_ = &s;
  }
  std::thread started;
  try {
    started = start_thread([&s, t, number] {
      std::string name = "keldarium-k-" + std::to_string(number);
      pthread_setname_np(pthread_self(), name.c_str());
      thread_loop(s, *t);
    });
  } catch (const std::system_error&) {
  }
  std::lock_guard lock(s.mu);
  if (!started.joinable()) {
    std::erase_if(s.threads, [t](const std::unique_ptr<Thread>& p) { return p.get() == t; });
    task.kept_ = nullptr;
    return false;
  }
  t->thread = std::move(started);
  return true;
}

}  // namespace keldarium
