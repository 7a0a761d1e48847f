#include "engine/workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/diag.hpp"
#include "engine/materializer.hpp"
#include "engine/mod.hpp"
#include "engine/received_embeddings.hpp"
#include "engine/search_state.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {

constexpr const char* kWorkersTarget = "keldarium::engine::materializer";
constexpr auto kIdleSleep = std::chrono::milliseconds(100);
constexpr auto kCompactorWait = std::chrono::milliseconds(250);
// Received memories embedded per compactor tick, at most.
constexpr std::size_t kReceivedEmbedBatch = 64;
constexpr auto kStopCheckSlice = std::chrono::milliseconds(20);
constexpr auto kGatherPause = std::chrono::milliseconds(20);
// Slots of the cold index the repair scan searches per step, at most; a
// step also ends as soon as a compaction is due.
constexpr std::size_t kRepairSlotsPerStep = 256;

// Linux limits a thread name to 15 characters; diagnostics use the full names.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// Sleeps in short steps so a stop request is noticed promptly.
void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
  auto until = std::chrono::steady_clock::now() + total;
  while (!stop.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether the engine, if still there, has fewer pending operations than
// `limit`.
bool engine_pending_below(const std::weak_ptr<Keldarium>& weak, int64_t limit) {
  std::shared_ptr<Keldarium> engine = weak.lock();
  return engine && engine->pending_ops() < limit;
}

void worker_loop(std::weak_ptr<Keldarium> weak, std::shared_ptr<std::atomic<bool>> stop, size_t index) {
  name_thread("keldarium-m-" + std::to_string(index));
  const uint64_t id = index;
  KD_DEBUG(kWorkersTarget, "materializer worker started", diag::Field{"worker_id", id});
  while (!stop->load()) {
    std::shared_ptr<Keldarium> engine = weak.lock();
    if (!engine) {
      KD_DEBUG(kWorkersTarget, "engine dropped — materializer exiting", diag::Field{"worker_id", id});
      break;
    }
    auto result = apply_pending_ops_once(*engine, kMaterializerBatch);
    engine.reset();
    if (result.ok() && *result > 0) {
      KD_TRACE(kWorkersTarget, "drained batch", diag::Field{"worker_id", id},
               diag::Field{"applied", static_cast<uint64_t>(*result)});
      // Under a steady trickle of writes a pass finds a row or two; while
      // the backlog is that short, a short pause lets the next pass mark
      // many in one commit instead of taking the writer once per row. A
      // longer backlog is drained without pause.
      const bool short_backlog = engine_pending_below(weak, static_cast<int64_t>(kMaterializerBatch));
      if (short_backlog) sleep_unless_stopped(*stop, kGatherPause);
      continue;
    }
    if (!result.ok()) {
      KD_WARN(kWorkersTarget, "drain failed; backing off", diag::Field{"worker_id", id},
              diag::Field{"error", result.error().display()});
    }
    sleep_unless_stopped(*stop, kIdleSleep);
  }
  KD_DEBUG(kWorkersTarget, "materializer worker exited", diag::Field{"worker_id", id});
}

void compactor_loop(std::weak_ptr<Keldarium> weak, std::shared_ptr<std::atomic<bool>> stop) {
  name_thread("keldarium-comp");
  KD_DEBUG(kWorkersTarget, "compactor started");
  // Where the walk over received memories without a vector stands: a memory
  // that waits (a summary whose members have not all arrived) is passed
  // over, not read again ahead of those behind it.
  int64_t received_cursor = 0;
  bool walking = false;
  while (!stop->load()) {
    std::shared_ptr<Keldarium> engine = weak.lock();
    if (!engine) {
      KD_DEBUG(kWorkersTarget, "engine dropped — compactor exiting");
      break;
    }
    std::shared_ptr<DeltaIndex> delta;
    if (auto state = engine->search_state()) delta = state->delta;
    if (delta) {
      if (delta->should_compact()) {
        auto n = delta->compact();
        if (!n.ok()) {
          KD_WARN(kWorkersTarget, "compaction failed; retrying next tick", diag::Field{"error", n.error().display()});
        } else if (*n > 0) {
          KD_DEBUG(kWorkersTarget, "compaction drained delta into cold", diag::Field{"applied", static_cast<uint64_t>(*n)});
          engine->rescue_tier().published(delta->cold());
        }
      }
      // Memories received from a peer come without a vector; an engine
      // with its own embedder gives them one here, a batch a tick, within
      // the room the delta index has left.
      // A note that memories came (or that a vector made here went stale)
      // starts a walk over those without a vector from the first one; a
      // walk that read a full batch goes on from where it stopped.
      bool more = false;
      if (engine->has_embedder()) {
        if (engine->take_unembedded()) {
          received_cursor = 0;
          walking = true;
        }
        if (walking) {
          const std::size_t room =
              delta->max_delta() / 2 > delta->delta_len() ? delta->max_delta() / 2 - delta->delta_len() : 0;
          const std::size_t limit = std::min(kReceivedEmbedBatch, room);
          auto n = limit == 0 ? Result<std::size_t>(std::size_t{0})
                              : embed_received_memories(*engine, limit, &received_cursor);
          if (!n.ok()) {
            KD_WARN(kWorkersTarget, "embedding received memories failed; retrying next tick",
                    diag::Field{"error", n.error().display()});
            received_cursor = 0;
          }
          more = limit == 0 || !n.ok() || *n == limit;
          walking = more;
        }
      }
      // While the buffer is empty and nothing else is due, the cold index is
      // scanned for nodes that no search for their own vector finds, a step
      // at a time; a step ends as soon as a write is buffered or a
      // compaction is due, so that it never takes time from writers.
      // Otherwise wait in short slices so that stopping the compactor does
      // not have to sit out the whole wait. A wake sent during this tick ends
      // the wait at once; a buffer that is already due skips it.
      auto until = std::chrono::steady_clock::now() + kCompactorWait;
      bool repairing = true;
      auto busy = [&] { return stop->load() || delta->delta_len() > 0 || delta->should_compact(); };
      while (!stop->load() && !delta->should_compact() && !(more && delta->delta_len() < delta->max_delta() / 2)) {
        if (repairing && !busy()) {
          const DeltaIndex::RepairProgress step = delta->repair_step(kRepairSlotsPerStep, busy);
          if (step.published) engine->rescue_tier().published(delta->cold());
          repairing = step.more;
          if (repairing && !busy()) {
            if (std::chrono::steady_clock::now() >= until) break;
            continue;
          }
        }
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        if (delta->wait_for_compaction_signal(std::min<std::chrono::nanoseconds>(left, kStopCheckSlice))) break;
      }
    } else {
      sleep_unless_stopped(*stop, kCompactorWait);
    }
    delta.reset();
    engine.reset();
  }
  KD_DEBUG(kWorkersTarget, "compactor exited");
}

// Brings the rescue tier up to each new cold index: woken by the compactor
// and by recalls that found no codes for theirs, and looking anyway every
// kCompactorWait (a search state published by other means). It waits
// without holding the engine: with the compactor holding it through its own
// wait, the two would otherwise keep an engine nobody else holds alive.
void tier_builder_loop(std::weak_ptr<Keldarium> weak, std::shared_ptr<std::atomic<bool>> stop) {
  name_thread("keldarium-tier");
  while (!stop->load()) {
    std::shared_ptr<RescueTier::Wake> wake;
    {
      std::shared_ptr<Keldarium> engine = weak.lock();
      if (!engine) break;
      wake = engine->rescue_tier().wake();
      std::shared_ptr<const HnswIndex> cold;
      if (auto state = engine->search_state(); state && state->delta) cold = state->delta->cold();
      engine->rescue_tier().bring_up_to(cold, *stop);
    }
    auto until = std::chrono::steady_clock::now() + kCompactorWait;
    while (!stop->load() && std::chrono::steady_clock::now() < until) {
      if (wake->wait(kStopCheckSlice)) break;
    }
  }
}

}  // namespace

WorkerGuard::~WorkerGuard() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

AllWorkerGuards::~AllWorkerGuards() {
  // One after another in index order, then the compactor.
  for (auto& w : workers_) {
    WorkerGuard dying = std::move(w);
  }
  workers_.clear();
  compactor_.reset();
  tier_builder_.reset();
}

size_t worker_count_for(size_t parallelism) {
  if (parallelism == 0) return 2;
  return std::clamp<size_t>(parallelism / 2, 2, 16);
}

size_t recommended_worker_count() { return worker_count_for(std::thread::hardware_concurrency()); }

Result<std::vector<MaterializerGuard>> spawn_materializers(const std::shared_ptr<Keldarium>& engine, size_t n) {
  std::vector<MaterializerGuard> guards;
  guards.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t(worker_loop, std::weak_ptr<Keldarium>(engine), stop, i);
      guards.emplace_back(stop, std::move(t));
    } catch (const std::system_error& ex) {
      return KeldariumError::sync(std::string("spawn materializer thread: ") + ex.what());
    }
  }
  return guards;
}

Result<std::unique_ptr<CompactorGuard>> spawn_compactor(const std::shared_ptr<Keldarium>& engine) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t(compactor_loop, std::weak_ptr<Keldarium>(engine), stop);
    return std::make_unique<CompactorGuard>(stop, std::move(t));
  } catch (const std::system_error& ex) {
    return KeldariumError::sync(std::string("spawn compactor thread: ") + ex.what());
  }
}

Result<std::unique_ptr<TierBuilderGuard>> spawn_tier_builder(const std::shared_ptr<Keldarium>& engine) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t(tier_builder_loop, std::weak_ptr<Keldarium>(engine), stop);
    return std::make_unique<TierBuilderGuard>(stop, std::move(t));
  } catch (const std::system_error& ex) {
    return KeldariumError::sync(std::string("spawn tier builder thread: ") + ex.what());
  }
}

Result<std::unique_ptr<AllWorkerGuards>> spawn_all_workers(const std::shared_ptr<Keldarium>& engine, size_t n) {
  KD_TRY(auto workers, spawn_materializers(engine, n));
  KD_TRY(auto compactor, spawn_compactor(engine));  // on failure `workers` are stopped and joined
  KD_TRY(auto tier_builder, spawn_tier_builder(engine));
  return std::make_unique<AllWorkerGuards>(std::move(workers), std::move(compactor), std::move(tier_builder));
}

}  // namespace keldarium
