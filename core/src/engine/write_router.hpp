// The write router counts the synchronous writes in flight. A write holds a
// `SyncWriteGuard` from before its row is inserted until its operations are
// logged; nothing in the engine waits on the count, which exists so that a
// future reader can tell when no single write is under way.
#pragma once

#include <cstdint>

namespace keldarium {

struct WriteRouter;

class SyncWriteGuard {
 public:
  explicit SyncWriteGuard(WriteRouter& router);
  SyncWriteGuard(SyncWriteGuard&& other) noexcept : router_(other.router_) { other.router_ = nullptr; }
  SyncWriteGuard& operator=(SyncWriteGuard&&) = delete;
  SyncWriteGuard(const SyncWriteGuard&) = delete;
  ~SyncWriteGuard();

 private:
  WriteRouter* router_;
};

uint64_t writes_in_flight(WriteRouter& router);

}  // namespace keldarium
