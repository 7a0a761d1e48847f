// Background threads of an engine: the materializer workers, which drain
// pending operations, the compactor, which folds the delta index into the
// HNSW index, and the tier builder, which keeps the rescue scan's projected
// tier in line with each new cold index (engine/rescue_tier.hpp). Threads hold weak references and give up once the engine is
// gone; guards own them, and destroying a guard stops and joins its thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;

class WorkerGuard {
 public:
  WorkerGuard(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  WorkerGuard(WorkerGuard&&) = default;
  WorkerGuard& operator=(WorkerGuard&&) = delete;
  ~WorkerGuard();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

using MaterializerGuard = WorkerGuard;
using CompactorGuard = WorkerGuard;
using TierBuilderGuard = WorkerGuard;

// Destruction stops and joins the workers one by one in index order, then the
// compactor, then the tier builder.
class AllWorkerGuards {
 public:
  AllWorkerGuards(std::vector<MaterializerGuard> workers, std::unique_ptr<CompactorGuard> compactor,
                  std::unique_ptr<TierBuilderGuard> tier_builder)
      : workers_(std::move(workers)), compactor_(std::move(compactor)), tier_builder_(std::move(tier_builder)) {}
  ~AllWorkerGuards();
  size_t worker_count() const { return workers_.size(); }

 private:
  std::vector<MaterializerGuard> workers_;
  std::unique_ptr<CompactorGuard> compactor_;
  std::unique_ptr<TierBuilderGuard> tier_builder_;
};

// Half the available parallelism, clamped to [2, 16]; 2 when unknown.
size_t recommended_worker_count();
size_t worker_count_for(size_t parallelism);

Result<std::vector<MaterializerGuard>> spawn_materializers(const std::shared_ptr<Keldarium>& engine, size_t n);
Result<std::unique_ptr<CompactorGuard>> spawn_compactor(const std::shared_ptr<Keldarium>& engine);
Result<std::unique_ptr<TierBuilderGuard>> spawn_tier_builder(const std::shared_ptr<Keldarium>& engine);
Result<std::unique_ptr<AllWorkerGuards>> spawn_all_workers(const std::shared_ptr<Keldarium>& engine, size_t n);

}  // namespace keldarium
