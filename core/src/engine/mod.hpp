// The engine object. It owns one memory store: the writer connection and the
// read pool over its SQLite file, the scoring cache, the graph index, the
// active-session map, the clock, the optional encryption provider and the
// published search state. `open` builds it in a fixed order of steps; every
// other engine area is a group of methods in its own file that reaches the
// database through `conn()` or `read_conn()`.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/hlc.hpp"
#include "base/sqlite.hpp"
#include "engine/cache.hpp"
#include "engine/kept_threads.hpp"
#include "engine/materializer.hpp"
#include "engine/other_writers.hpp"
#include "engine/recall_pool.hpp"
#include "engine/record_group.hpp"
#include "engine/rescue_tier.hpp"

namespace keldarium {

namespace knowledge {
class GraphIndex;
struct GraphWatermark;
}
using knowledge::GraphIndex;
class Embedder;
struct SearchState;
struct FtsLengths;
struct FtsPhraseReads;
struct GraphNumbers;
struct Conflict;
struct ConflictResolutionResult;
struct ConflictBurndownReport;
struct ReclassifyResult;
struct SubstitutionCategory;
struct SubstitutionMember;
// WAL checkpoints off the write path (engine/checkpoint.hpp).
class WalCheckpointer;

// Counts synchronous writes in flight; nothing waits on it.
struct WriteRouter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t in_flight = 0;
};

struct EngineStats {
  int64_t active_memories = 0;
  int64_t consolidated_memories = 0;
  int64_t tombstoned_memories = 0;
  int64_t archived_memories = 0;
  int64_t edges = 0;
  int64_t entities = 0;
  int64_t operations = 0;
  int64_t open_conflicts = 0;
  int64_t resolved_conflicts = 0;
  int64_t pending_triggers = 0;
  int64_t active_patterns = 0;
  uint64_t scoring_cache_entries = 0;
  uint64_t vec_index_entries = 0;
  uint64_t graph_index_entities = 0;
  uint64_t graph_index_edges = 0;
};

// Exclusive use of one connection for as long as the guard lives.
class ConnGuard {
 public:
  ConnGuard(std::unique_lock<std::mutex> lock, sql::Connection& conn) : lock_(std::move(lock)), conn_(&conn) {}
  sql::Connection& operator*() const { return *conn_; }
  sql::Connection* operator->() const { return conn_; }
  sql::Connection& get() const { return *conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  sql::Connection* conn_;
};

// A path is in-memory when it is ":memory:" or begins with "file::memory:".
bool is_memory_path(const std::string& path);

inline constexpr int64_t kMaxPendingOps = 10000;
inline constexpr uint64_t kPendingRetryAfterMs = 50;

class Keldarium {
 public:
  ~Keldarium();
  Keldarium(const Keldarium&) = delete;
  Keldarium& operator=(const Keldarium&) = delete;

  // Opens or creates the store; starts no threads.
  static Result<std::unique_ptr<Keldarium>> open(const std::string& path, uint64_t embedding_dim,
                                                 const std::optional<Key>& master_key);
  // `open` plus the built-in embedder when the dimension is 64.
  static Result<std::unique_ptr<Keldarium>> open_plain(const std::string& path, uint64_t embedding_dim);
  static Result<std::unique_ptr<Keldarium>> new_encrypted(const std::string& path, uint64_t embedding_dim,
                                                          const Key& master_key);
  static Result<std::unique_ptr<Keldarium>> with_default(const std::string& path);
  // Flushes and closes the writer; consumes the engine.
  static Status close(std::unique_ptr<Keldarium> engine);

  ConnGuard conn();
  // The writer connection when nobody holds it; never waits.
  std::optional<ConnGuard> try_conn();
  ConnGuard read_conn();
  // A pooled read connection that nobody holds, none when the pool is empty
  // or every one is taken; never waits, so a holder of one connection may
  // ask for more without waiting on another holder.
  std::optional<ConnGuard> try_read_conn();
  size_t read_pool_size() const { return read_pool_.size(); }

  static Result<std::optional<std::string>> get_meta(sql::Connection& conn, const std::string& key);
  // A count kept in `meta` under `key` (0 while absent), and one more of it
  // written in the caller's unit.
  static Result<int64_t> meta_count(sql::Connection& conn, const char* key);
  static Status count_in_meta(sql::Connection& conn, const char* key);

  // Operation log and clock.
  HLC merge_hlc(const HLC& remote) { return clock_.merge(remote); }
  HlcClock& clock() { return clock_; }
  // The next stamp for a write, drawn inside the unit the caller holds on the
  // writer (after it took the file's write lock). The clock is first raised
  // to the highest stamp in the file's log when another connection committed
  // since it last looked, so that a write stamps above every operation
  // already committed to the file, by any process: commit order and clock
  // order agree, and a replica that orders operations by their stamps ends
  // where the file ends.
  Result<HLC> tick_hlc_held(sql::Connection& held);
  // The first half of `tick_hlc_held`: raises the clock to the file's log.
  // A caller that draws several stamps in one unit then ticks `clock()`.
  Status catch_up_clock_held(sql::Connection& held);
  Result<std::string> log_op(const std::string& op_type, const std::optional<std::string>& target_rid,
                             const nlohmann::json& payload, const std::optional<Bytes>& embedding_hash);
  Result<std::string> log_op_pending(const std::string& op_type, const std::optional<std::string>& target_rid,
                                     const nlohmann::json& payload, const std::optional<Bytes>& embedding_hash,
                                     const std::optional<Bytes>& embedding);
  Result<bool> mark_op_applied(const std::string& op_id);
  int64_t pending_ops() const { return pending_ops_.load(); }
  std::atomic<int64_t>& pending_ops_counter() { return pending_ops_; }

  // Encryption at rest.
  bool is_encrypted() const { return provider_.has_value(); }
  const std::optional<EncryptionProvider>& provider() const { return provider_; }
  Result<std::string> encrypt_text(const std::string& text) const;
  Result<std::string> decrypt_text(const std::string& stored) const;
  Result<Bytes> encrypt_embedding(const Bytes& blob) const;
  Result<Bytes> decrypt_embedding(const Bytes& stored) const;
  // An engine opened without a key on a file that another engine has since
  // opened with one: every sealed value it read would be ciphertext shown
  // as the text. Fails, as an open without the key of an encrypted file
  // does, once the file is marked encrypted; the mark is looked up until it
  // is first seen (it is never taken back), so a call costs one read of
  // `meta` while the file stays plain and none after. It is looked up as a
  // call starts: a call already under way when the mark is committed ends
  // as it began.
  Status refuse_once_sealed_elsewhere();

  // Statistics.
  Result<EngineStats> stats(const std::optional<std::string>& ns);

  const std::string& actor_id() const { return actor_id_; }
  const std::string& path() const { return path_; }
  uint64_t embedding_dim() const { return embedding_dim_; }
  uint64_t active_generation_at_open() const { return active_generation_; }

  ScoringCache& scoring_cache() { return scoring_cache_; }
  // Recall: the rescue scan's projected tier, which the tier builder keeps
  // in line with the cold index.
  RescueTier& rescue_tier() { return rescue_tier_; }
  std::shared_mutex& graph_lock() { return graph_mu_; }
  GraphIndex* graph_index() { return graph_index_.get(); }
  std::shared_mutex& sessions_lock() { return sessions_mu_; }
  std::unordered_map<std::string, std::string>& active_sessions() { return active_sessions_; }
  WriteRouter& write_router() { return write_router_; }
  std::atomic<uint64_t>& write_seq() { return write_seq_; }

  // Read-your-writes: per namespace, the highest write sequence number whose
  // effect is visible to readers. Raising it never lowers it; every waiter on
  // `visibility_cv` is woken so that it can look again.
  void bump_visible_seq(const std::string& ns, uint64_t seq);
  uint64_t visible_seq(const std::string& ns) const;
  std::mutex& visibility_mutex() { return visibility_mu_; }
  std::condition_variable& visibility_cv() { return visibility_cv_; }

  // Published search state.
  std::shared_ptr<SearchState> search_state() const { return search_state_.load(); }
  void store_search_state(std::shared_ptr<SearchState> s) { search_state_.store(std::move(s)); }
  std::mutex& publish_lock() { return publish_mu_; }
  uint64_t current_generation() const;

  Status try_publish_search_state(std::shared_ptr<SearchState> next);

  // The engine's own embedder.
  bool has_embedder() const;
  Status set_embedder(std::shared_ptr<Embedder> embedder);
  Status set_embedder_named(const std::string& name);
  void auto_attach_bundled_embedder();
  Result<int64_t> count_indexed_memories_for_set_embedder();
  Result<std::vector<float>> embed(const std::string& text);

  // Whether memories without a vector (received from a peer) may be waiting
  // for the engine's embedder: set at open and by every apply of received
  // operations, taken by the compactor before it looks. Noting it wakes a
  // waiting compactor, which embeds them.
  void note_unembedded();
  bool take_unembedded() { return unembedded_.exchange(false, std::memory_order_acq_rel); }

  // Index rebuilds from the database.
  Result<size_t> rebuild_vec_index();
  Result<size_t> rebuild_graph_index();
  // Takes into the graph index the entities, relations and memory links that
  // other connections to the file wrote since it last looked (another
  // engine's workers may apply this engine's pending rows). Nearly free when
  // nothing changed; callers hold no lock. `file`, when given, is the
  // file's watermark as a read begun just before found it.
  Status catch_up_graph_index(const knowledge::GraphWatermark* file = nullptr);
  // Sets the named entities of the graph index to what the file holds now:
  // their kinds and the live relations that touch them. For changes made in
  // place (a kind settled, a relation withdrawn), which the catch-up's
  // rowids do not show. Takes the writer mutex, then the graph lock; callers
  // hold neither.
  Status refresh_graph_entities(std::vector<std::string> names);
  // Takes into the scoring cache and the vector index the memories that
  // other connections to the file added or changed since the engine last
  // looked (engine/other_writers.cpp), before a read that takes its
  // candidates from them. A few index look-ups when nobody else committed;
  // takes the writer, so callers hold no lock.
  Status catch_up_other_writers();
  // The same, and `in_snapshot` reads on the writer in the look's own read
  // transaction (so the caller's reads cost no transaction of their own),
  // with whether that transaction is the look's own rather than one the
  // host left open. Not called when the transaction could not begin.
  Status catch_up_other_writers(const std::function<void(sql::Connection&, bool own)>& in_snapshot);
  // On the writer, held: whether another connection has committed since the
  // last look at other writers, as the writer's next read finds the file.
  Result<bool> others_committed_since_look_held(sql::Connection& held);

  std::unique_ptr<Embedder>& legacy_embedder() { return legacy_embedder_; }
  PendingClaims& pending_claims() { return pending_claims_; }

  // Recall: the worker threads its whole-store scans are split across.
  RecallPool& recall_pool() { return recall_pool_; }
  // Recall: the threads its keyword reads start on at once, beside the
  // recall workers.
  KeptThreads& kept_threads() { return kept_threads_; }
  // Recall: the full-text table's row lengths as the keyword stage last read
  // them (engine/keyword.hpp), none until it has.
  std::shared_ptr<const FtsLengths> fts_lengths() const { return fts_lengths_.load(); }
  void store_fts_lengths(std::shared_ptr<const FtsLengths> lengths) { fts_lengths_.store(std::move(lengths)); }
  // Phrases' reads of the full-text index held between recalls.
  std::shared_ptr<const FtsPhraseReads> fts_phrase_reads() const { return fts_phrase_reads_.load(); }
  void store_fts_phrase_reads(std::shared_ptr<const FtsPhraseReads> reads) {
    fts_phrase_reads_.store(std::move(reads));
  }
  // Recall: the graph index's memory numbers of the scoring cache's
  // positions as the early drop last made them (engine/recall_graph.hpp),
  // none until it has.
  std::shared_ptr<const GraphNumbers> graph_numbers() const { return graph_numbers_.load(); }
  void store_graph_numbers(std::shared_ptr<const GraphNumbers> numbers) { graph_numbers_.store(std::move(numbers)); }

  // WAL checkpoints: the engine's checkpoint thread, absent for in-memory
  // databases.
  WalCheckpointer* wal_checkpointer() { return checkpointer_.get(); }

  // Record: calls waiting to share a commit (engine/record_group.hpp).
  RecordGroup& record_group() { return record_group_; }

  // Conflicts: forwards to the functions of engine/conflict.hpp,
  // conflict_resolve.hpp and conflict_reclassify.hpp.
  Result<std::optional<Conflict>> get_conflict(const std::string& conflict_id);
  Result<std::vector<Conflict>> get_conflicts(const std::optional<std::string>& status,
                                              const std::optional<std::string>& conflict_type,
                                              const std::optional<std::string>& entity,
                                              const std::optional<std::string>& priority,
                                              const std::optional<std::string>& ns, uint64_t limit);
  Status dismiss_conflict(const std::string& conflict_id, const std::optional<std::string>& note);
  Result<ConflictResolutionResult> resolve_conflict(const std::string& conflict_id, const std::string& strategy,
                                                    const std::optional<std::string>& winner_rid,
                                                    const std::optional<std::string>& new_text,
                                                    const std::optional<std::string>& resolution_note);
  Result<ConflictBurndownReport> auto_resolve_conflicts(bool dry_run);
  Result<ReclassifyResult> reclassify_conflict(const std::string& conflict_id, const std::string& new_type);
  int64_t count_reclassify_pair_occurrences(const std::string& token_a, const std::string& token_b);

  // The substitution vocabulary: forwards to engine/substitution.hpp.
  Result<std::vector<SubstitutionCategory>> substitution_categories();
  Result<std::vector<SubstitutionMember>> substitution_members(const std::string& category_name);
  std::optional<std::pair<std::string, std::string>> find_member_category(const std::string& token);
  Result<bool> add_member_to_category(const std::string& category_id, const std::string& token_normalized,
                                      const std::string& token_display, double confidence, const std::string& source,
                                      double now, ByteView hlc, const std::string& origin_actor);
  Result<uint64_t> learn_category_members(const std::string& category_name,
                                          const std::vector<std::pair<std::string, double>>& members,
                                          const std::string& source);
  Result<uint64_t> reset_category_to_seed(const std::string& category_name);

 private:
  Keldarium();

  std::optional<EncryptionProvider> provider_;
  // Set once a keyless engine has seen the file marked encrypted.
  std::atomic<bool> sealed_elsewhere_{false};
  HlcClock clock_;
  std::shared_mutex graph_mu_;
  std::unique_ptr<GraphIndex> graph_index_;
  // One catch-up at a time; a caller that finds one running goes on without.
  std::mutex graph_catch_up_mu_;
  std::unique_ptr<Embedder> legacy_embedder_;
  struct PooledConn {
    std::mutex mu;
    std::unique_ptr<sql::Connection> conn;
  };
  std::vector<std::unique_ptr<PooledConn>> read_pool_;
  std::string actor_id_;
  WriteRouter write_router_;
  std::mutex writer_mu_;
  // Under the writer: the file's data version when the clock last took in
  // the log's highest stamp (engine/oplog.cpp).
  std::optional<int64_t> clock_file_version_;
  std::unique_ptr<sql::Connection> writer_;
  // How far the cache and the index have followed other writers; guarded by
  // the writer mutex.
  OtherWriterMarks other_writer_marks_;
  // WAL checkpoints; stopped before the writer closes.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  // Record: calls waiting to share a commit.
  RecordGroup record_group_;
  std::atomic<uint64_t> read_cursor_{0};
  uint64_t embedding_dim_ = 0;
  ScoringCache scoring_cache_;
  RescueTier rescue_tier_;
  std::atomic<uint64_t> write_seq_{0};
  std::atomic<bool> unembedded_{true};
  // Entries are inserted once and never removed, so a pointer to an atomic
  // stays valid after the map's lock is released.
  mutable std::shared_mutex visible_map_mu_;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<uint64_t>>> visible_seq_;
  std::mutex visibility_mu_;
  std::condition_variable visibility_cv_;
  std::atomic<int64_t> pending_ops_{0};
  std::shared_mutex sessions_mu_;
  std::unordered_map<std::string, std::string> active_sessions_;
  std::atomic<std::shared_ptr<SearchState>> search_state_;
  std::atomic<std::shared_ptr<const FtsLengths>> fts_lengths_;
  std::atomic<std::shared_ptr<const FtsPhraseReads>> fts_phrase_reads_;
  std::atomic<std::shared_ptr<const GraphNumbers>> graph_numbers_;
  std::mutex publish_mu_;
  std::string path_;
  uint64_t active_generation_ = 0;
  PendingClaims pending_claims_;
  // Recall workers and kept threads; declared last, so they are joined
  // before anything they could read is destroyed.
  RecallPool recall_pool_;
  KeptThreads kept_threads_;
};

}  // namespace keldarium
