// Keyword retrieval for recall: the keyword stage, which boosts results that
// contain the query's words and adds new full-text hits, and the cold pass,
// which adds never-accessed matches when the best score is still weak. Both
// read the full-text index and need the query text, and neither runs on an
// engine that encrypts at rest (the index then holds ciphertext).
//
// Not built yet: both stages add nothing, so recall runs on its vector,
// rescue, mood and graph candidates.
#include "engine/recall_context.hpp"

namespace keldarium {

Status keyword_stage(const RecallContext& ctx, ResultList& list) {
  (void)ctx;
  (void)list;
  return {};
}

Status cold_pass(const RecallContext& ctx, ResultList& list) {
  (void)ctx;
  (void)list;
  return {};
}

}  // namespace keldarium
