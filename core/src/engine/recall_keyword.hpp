// The keyword stage's statements ahead of their turn. What they find depends
// only on the query text and the call's type and namespace, never on the
// working list, so a recall starts them on a thread of their own at its
// start and takes their ids when the keyword stage needs them: the full-text
// reads then overlap the vector search and the rescue scan. Internal to the
// recall files.
#pragma once

#include <future>
#include <string>
#include <vector>

namespace keldarium {

struct RecallContext;

class PendingKeywordHits {
 public:
  // Starts `keyword_hits` (ctx) on its own thread when it has statements to
  // run (a query text on an engine that does not encrypt); the thread takes
  // a read connection of its own. `ctx` must outlive this object.
  explicit PendingKeywordHits(const RecallContext& ctx);
  // Waits for the thread when its ids were never taken.
  ~PendingKeywordHits();
  PendingKeywordHits(const PendingKeywordHits&) = delete;
  PendingKeywordHits& operator=(const PendingKeywordHits&) = delete;

  // The ids, once; waits for the thread. What the statements threw is thrown
  // here, on the caller's thread, as a call on it would have thrown.
  std::vector<std::string> take();

 private:
  std::future<std::vector<std::string>> hits_;
};

}  // namespace keldarium
