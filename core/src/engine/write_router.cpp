// The count of synchronous writes in flight and the token that raises it.
#include "engine/write_router.hpp"

#include <mutex>

#include "engine/mod.hpp"

namespace keldarium {

SyncWriteGuard::SyncWriteGuard(WriteRouter& router) : router_(&router) {
  std::lock_guard<std::mutex> lock(router.mu);
  ++router.in_flight;
}

SyncWriteGuard::~SyncWriteGuard() {
  if (!router_) return;
  std::lock_guard<std::mutex> lock(router_->mu);
  if (--router_->in_flight == 0) router_->cv.notify_all();
}

uint64_t writes_in_flight(WriteRouter& router) {
  std::lock_guard<std::mutex> lock(router.mu);
  return router.in_flight;
}

}  // namespace keldarium
