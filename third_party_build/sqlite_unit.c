/* SQLite compiled as one unit with the few lines of ours that need its
** internal state: what a child of fork() must not inherit from its parent. */
#include "sqlite3.c"

/* The process-wide locks that the code opening a file takes: the VFS's own
** (which also guards its table of open files), the random generator's and
** the main one, in the order SQLite nests them (a temporary file's name is
** drawn holding the first, the generator's first seeding finds the default
** VFS holding the second). */
static const int kd_fork_mutexes[] = {SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN};
#define KD_FORK_MUTEX_COUNT ((int)(sizeof(kd_fork_mutexes) / sizeof(kd_fork_mutexes[0])))

void kd_sqlite_fork_prepare(void) {
  for (int i = 0; i < KD_FORK_MUTEX_COUNT; i++) sqlite3_mutex_enter(sqlite3MutexAlloc(kd_fork_mutexes[i]));
}

void kd_sqlite_fork_parent(void) {
  for (int i = KD_FORK_MUTEX_COUNT - 1; i >= 0; i--) sqlite3_mutex_leave(sqlite3MutexAlloc(kd_fork_mutexes[i]));
}

/* The child has copies of its parent's connections but none of their
** threads, and none of the parent's POSIX locks: the table of open files
** would have a connection the child opens share the parent's record of the
** file (its lock counts, its shared-memory index and their mutexes, maybe
** locked by a thread the child does not have), so that it would wait for
** ever or take no lock at all. The child starts with an empty table; the
** inherited connections must not be used or closed in the child. */
void kd_sqlite_fork_child(void) {
  inodeList = 0;
  kd_sqlite_fork_parent();
}
