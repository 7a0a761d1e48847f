// The keyword stage's statements ahead of their turn. What they find depends
// only on the query text and the call's type and namespace, never on the
// working list, so a recall starts them on one of the engine's kept threads
// at its start and takes their ids when the keyword stage needs them: the
// full-text reads then overlap the vector search and the rescue scan.
// Internal to the recall files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/kept_threads.hpp"

namespace keldarium {

struct RecallContext;

class PendingKeywordHits {
 public:
  // Starts `keyword_hits` (ctx) on another thread when it has statements to
  // run (a query text on an engine that does not encrypt); the thread takes
  // a read connection of its own. With no thread to be had the statements
  // run on the caller's thread when their ids are taken. `ctx` must outlive
  // this object.
  explicit PendingKeywordHits(const RecallContext& ctx);
  // Waits for the thread when its ids were never taken; statements left for
  // the caller's thread are not run.
  ~PendingKeywordHits();
  PendingKeywordHits(const PendingKeywordHits&) = delete;
  PendingKeywordHits& operator=(const PendingKeywordHits&) = delete;

  // The ids, once; waits for the thread. What the statements threw is thrown
  // here, on the caller's thread, as a call on it would have thrown.
  std::vector<std::string> take();
  // True when the ids are in, or take() has no thread to wait for; false
  // while the thread may still be reading. Never blocks.
  bool ready();

 private:
  std::vector<std::string> hits_;
  // The statements on another thread, until their ids are taken. Declared
  // after the ids it writes, so that it is waited for before they go.
  std::optional<KeptThreads::Task> task_;
  // The statements to run on the caller's thread, when none could be had.
  const RecallContext* on_caller_ = nullptr;
};

}  // namespace keldarium
