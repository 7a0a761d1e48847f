// The writer process of the tests that run several processes on one store
// file: store_writer (tools/store_writer.cpp), spawned with its arguments.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace writer_process {

// store_writer <args...>; the process id, or -1 when it could not start.
inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<std::string> all = {KELDARIUM_STORE_WRITER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Whether any of `pids` still runs; those that ended are reaped and set to
// -1, and each must have exited with status 0.
inline bool any_running(std::vector<pid_t>& pids) {
  bool running = false;
  for (pid_t& pid : pids) {
    if (pid <= 0) continue;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid << " status " << status;
      pid = -1;
    } else {
      running = true;
    }
  }
  return running;
}

// Waits for every one of `pids` to end.
inline void wait_all(std::vector<pid_t>& pids) {
  for (pid_t& pid : pids) {
    if (pid <= 0) continue;
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid << " status " << status;
    pid = -1;
  }
}

}  // namespace writer_process
