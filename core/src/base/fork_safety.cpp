#include "base/fork_safety.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <cstddef>

extern "C" {
void kd_sqlite_fork_prepare(void);
void kd_sqlite_fork_parent(void);
void kd_sqlite_fork_child(void);
}

namespace keldarium::fork_safety {

namespace {

std::mutex g_registry_mu;
std::array<std::mutex*, 8> g_locks{};
std::size_t g_count = 0;

void unlock_registered() {
  for (std::size_t i = g_count; i-- > 0;) g_locks[i]->unlock();
  g_registry_mu.unlock();
}

void prepare() {
  g_registry_mu.lock();
  for (std::size_t i = 0; i < g_count; ++i) g_locks[i]->lock();
  kd_sqlite_fork_prepare();
}

void parent() {
  kd_sqlite_fork_parent();
  unlock_registered();
}

void child() {
  kd_sqlite_fork_child();
  unlock_registered();
}

}  // namespace

void install() {
  // SQLite's mutexes exist once it is initialized.
  static const bool installed = sqlite3_initialize() == SQLITE_OK && pthread_atfork(prepare, parent, child) == 0;
  (void)installed;
}

void hold_across_fork(std::mutex& mu) {
  install();
  std::lock_guard lock(g_registry_mu);
  // A handful of process-wide locks exist (a table sized for them all).
  if (g_count < g_locks.size()) g_locks[g_count++] = &mu;
}

}  // namespace keldarium::fork_safety
