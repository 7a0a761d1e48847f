/*
 * Publishes the first vector-search state, replaces it when an embedder is attached, and turns
 * text into vectors through whichever embedder is current. The named and the bundled attachment
 * both end in set_embedder, which builds a new state around the existing delta index and passes it
 * to try_publish_search_state for an atomic swap. Readers load the pointer once and keep that
 * state for as long as they hold it. The first state must be published before set_embedder runs,
 * because that reads the current provenance without testing for null.
 */
#include "engine/search_state.hpp"

#include "engine/mod.hpp"
#include "vector/delta.hpp"
#include "vector/hnsw.hpp"

namespace keldarium {

// Takes over `cold` by move and reads the dimension and generation from the engine, so both must
// be settled before the call. The result is only built here; publishing it is left to the caller.
std::shared_ptr<SearchState> first_search_state(Keldarium& engine, HnswIndex cold, uint64_t delta_max,
                                                uint64_t max_dirty_age_secs) {
  auto s = std::make_shared<SearchState>();
  // Anonymous provenance has no digest to compare, so set_embedder later accepts an embedder of
  // this dimension whatever its fingerprint.
  s->provenance = EmbeddingProvenance::anonymous(engine.embedding_dim());
  s->delta = DeltaIndex::from_cold_with_age(std::move(cold), static_cast<size_t>(delta_max), max_dirty_age_secs, 0);
  // This becomes the floor for later publishes: try_publish_search_state refuses a state of a
  // lower generation.
  s->generation = engine.active_generation_at_open();
  return s;
}

}  // namespace keldarium

// ---- embedder attachment ----

#include "base/diag.hpp"
#include "embedder/bundled.hpp"
#include "embedder/downloaded.hpp"

namespace keldarium {

namespace {
// The text a named model is tried on before it is attached.
constexpr const char* kNamedEmbedderProbe = "__keldarium_probe__";
}  // namespace

// Swaps in `next` unless its generation is behind the published one. Equal generations pass, which
// attaching an embedder relies on: with 5 published, a next of 5 goes in and a next of 4 returns
// the stale error with nothing changed.
Status Keldarium::try_publish_search_state(std::shared_ptr<SearchState> next) {
  auto current = search_state_.load();
  for (;;) {
    // With nothing published yet the generation counts as 0, so a first state is not refused.
    uint64_t cur_gen = current ? current->generation : 0;
    if (next->generation < cur_gen) return KeldariumError::stale_search_generation(cur_gen, next->generation);
    // A failed exchange reloads `current`, so the next pass checks the generation against what
    // another thread has just published. The weak form may also fail without cause, which costs
    // one more pass. `next` is passed as a copy and so survives the retry.
    if (search_state_.compare_exchange_weak(current, next)) return {};
  }
}

// The flag is set before the wake so that a thread roused by it finds the flag already up. With no
// state or no delta index yet the wake is skipped, but the flag stays set.
void Keldarium::note_unembedded() {
  unembedded_.store(true, std::memory_order_release);
  // Without the wake they would wait out the compactor's tick; on an engine
  // without a keyword stage (encrypted) recall finds them only once embedded.
  if (auto s = search_state_.load(); s && s->delta) s->delta->wake_compactor();
}

// False before the first publish as well as for a state without an embedder. The answer holds only
// for the moment of the load, so embed makes its own check.
bool Keldarium::has_embedder() const {
  auto s = search_state_.load();
  return s && s->embedder;
}

// Counts the active memories that hold a vector. set_embedder uses the number twice: to decide
// whether the vector space is still free to be redefined, and to tell the caller how many memories
// a refused change concerns.
Result<int64_t> Keldarium::count_indexed_memories_for_set_embedder() {
  ConnGuard c = read_conn();
  return c->query_row(
      "SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL AND consolidation_status = 'active'",
      [](const sql::Stmt& s) { return s.get_int(0); });
}

// Decides whether the candidate's vectors can share an index with the stored ones, then publishes
// a state that carries it. `candidate` must not be null. Each refusal returns before the publish,
// leaving the present state and embedder in place.
Status Keldarium::set_embedder(std::shared_ptr<Embedder> candidate) {
  uint64_t dim = candidate->dim();
  std::optional<std::string> fp = candidate->fingerprint();
  std::optional<std::string> model = candidate->model_name();
  // Held from reading the current state to publishing the next. Otherwise two attachments could
  // both pass the checks against the same state, and the later one would replace the provenance
  // the earlier had just set.
  std::lock_guard<std::mutex> lock(publish_mu_);
  auto current = search_state_.load();
  uint64_t active_dim = current->provenance.dim;
  // Refused even when no memory has a vector, because the next state reuses the present delta
  // index. An engine of 64 dimensions offered a 384-dimension embedder fails here with a count of
  // 0; the count only fills in the error.
  if (dim != active_dim) {
    KD_TRY(int64_t count, count_indexed_memories_for_set_embedder());
    return KeldariumError::embedder_dim_change(active_dim, dim, static_cast<uint64_t>(count));
  }
  KD_TRY(int64_t count, count_indexed_memories_for_set_embedder());
  EmbeddingProvenance prov;
  // With no stored vectors there is nothing to be compatible with, so the candidate defines the
  // space: named if it has a fingerprint, anonymous if not.
  if (count == 0) {
    prov = fp ? EmbeddingProvenance::named(*fp, model, dim) : EmbeddingProvenance::anonymous(dim);
  } else if (current->provenance.kind == EmbeddingProvenance::Kind::Anonymous) {
    // Vectors of unknown origin are matched on dimension alone. The provenance stays anonymous
    // even if the candidate has a fingerprint, since the older vectors cannot be credited to it;
    // the fingerprint is still kept in the state's own `digest`.
    prov = current->provenance;
  } else if (fp && *fp == current->provenance.digest) {
    prov = current->provenance;
  } else {
    // Reached when the stored vectors have a known digest and the candidate has another or none.
    // Distances between vectors of different models mean nothing, so equal dimensions are not
    // enough.
    return KeldariumError::embedder_model_change(active_dim, static_cast<uint64_t>(count),
                                                 current->provenance.digest, fp);
  }
  // A new object rather than an edit of `current`, which other threads may be reading without a
  // lock.
  auto next = std::make_shared<SearchState>();
  next->provenance = std::move(prov);
  next->model_name = model;
  next->digest = fp;
  // Shares the pointer, not a copy: the old and the new state have the same delta index behind
  // them, so readers still on the old state and those on the new one search the same data.
  next->delta = current->delta;
  next->embedder = std::move(candidate);
  // Attaching does not start a new generation. If a higher one is published in the meantime, the
  // publish below fails as stale instead of rolling it back.
  next->generation = current->generation;
  KD_TRY_STATUS(try_publish_search_state(std::move(next)));
  // Dropped only after the publish has succeeded; a failed attachment returns above and keeps it.
  legacy_embedder_.reset();
  return {};
}

// Fetches the model, tries it on a probe text, compares dimensions and only then attaches it, so a
// failure at any of these steps leaves the engine's state untouched.
Status Keldarium::set_embedder_named(const std::string& name) {
  KD_TRY(embedder::DownloadedEmbedder downloaded, embedder::DownloadedEmbedder::fetch(name));
  // A model folder placed in the cache by hand is loaded without any check
  // of what it holds; attached with vectors of another length than its name
  // promises, it would take every text the engine embeds and fail each write
  // after reporting success here, with no way to detach it.
  auto probe = downloaded.embed(kNamedEmbedderProbe);
  if (!probe.ok()) return KeldariumError::invalid_input("embedder " + debug_quote(name) + ": " + probe.error().display());
  // Compares the real output with the promised length: a name that promises 384 whose cached files
  // give 768 is refused here, even on an engine opened at 384.
  if (probe.value().size() != downloaded.dim()) {
    return KeldariumError::invalid_input("embedder " + debug_quote(name) + " should give vectors of " +
                                         std::to_string(downloaded.dim()) + " dimensions, but the model in the cache " +
                                         "gives " + std::to_string(probe.value().size()) +
                                         "; replace its files with that model's own");
  }
  // Checked ahead of set_embedder so that the caller gets a message with the model's name and the
  // way to reopen, rather than the general dimension-change error.
  if (downloaded.dim() != embedding_dim_) {
    std::string d = std::to_string(downloaded.dim());
    return KeldariumError::invalid_input("embedder " + debug_quote(name) + " dim=" + d +
                                         " but engine was opened with dim=" + std::to_string(embedding_dim_) +
                                         "; either reopen with `Keldarium::new(path, " + d +
                                         ")` or pick a differently-dimensioned named embedder");
  }
  return set_embedder(std::make_shared<embedder::DownloadedEmbedder>(std::move(downloaded)));
}

// Attaches the bundled embedder on engines of 64 dimensions and leaves others as they are. The
// status is dropped on purpose: where set_embedder refuses, for instance because the stored
// vectors carry another model's digest, the engine goes on with the state it had.
void Keldarium::auto_attach_bundled_embedder() {
  if (embedding_dim_ != 64) return;
  (void)set_embedder(std::make_shared<embedder::BundledEmbedder>());
}

// Runs on the one state loaded at the start. Holding `s` keeps that embedder alive through the
// inference even if another is attached meanwhile.
Result<std::vector<float>> Keldarium::embed(const std::string& text) {
  auto s = search_state_.load();
  if (!s || !s->embedder) return KeldariumError::no_embedder();
  auto v = s->embedder->embed(text);
  // Whatever kind of error the embedder returns, callers see an inference error carrying its text,
  // distinct from the no-embedder error above.
  if (!v.ok()) return KeldariumError::inference(v.error().display());
  return std::move(v).value();
}

}  // namespace keldarium
