// Replication: moving operation-log rows between engines. The engine never
// talks to a peer itself. A host reads the shippable operations of one engine
// after a watermark (`extract_ops_since`), hands them to another engine
// (`apply_ops`), and keeps its position per peer (`set_peer_watermark`,
// `get_peer_watermark`). The receiver skips operations it already holds,
// folds each clock stamp into its own clock, materialises the kinds it knows
// into its tables (`materialize_op`, replication_materialize.cpp) and stores
// every operation as applied.
//
// Each received operation is one unit: its known-id check, the statements it
// materialises into and its own log row commit together or not at all, so an
// operation that fails leaves nothing behind and can simply be sent again.
// The scoring cache, the delta index and the graph index follow once the unit
// has committed. Vectors never travel: a received memory has no embedding
// here and vector search never returns it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/hlc.hpp"
#include "base/sqlite.hpp"
#include "engine/cache.hpp"

namespace keldarium {
class Keldarium;
}

namespace keldarium::replication {

// How far a received stamp's wall clock may run ahead of ours. A peer's clock
// that is further ahead would drag every later local stamp with it (and one
// near the top of the range would wrap the clock), so such an operation is
// refused before it touches anything.
inline constexpr uint64_t kMaxHlcSkewMs = 60ull * 60ull * 1000ull;

// One operation as exchanged between engines.
struct OplogEntry {
  std::string op_id;
  std::string op_type;
  double timestamp = 0.0;
  std::optional<std::string> target_rid;
  nlohmann::json payload = nlohmann::json::object();
  std::string actor_id;
  Bytes hlc;
  std::optional<Bytes> embedding_hash;
  std::string origin_actor;
};

struct ApplyOpsResult {
  uint64_t ops_applied = 0;
  uint64_t ops_skipped = 0;
};

// The shippable operations after the watermark, at most `limit`, in the
// order they committed to this engine's log, so that a host that keeps
// walking from the last operation it received gets every operation at least
// once: those written here by any thread or process, and those received from
// peers, whatever their stamps. The watermark stands at the row of its op id;
// a stamp given alone stands at the last row with that stamp; a watermark
// this engine holds no row of is read by (hlc, op_id) (stamp alone: hlc). The
// rows of a file from before
// commit order was kept come first, in (hlc, op_id) order as they were
// handed out then (engine/oplog.hpp, `kCommitOrderMetaKey`). Sealed payloads
// are opened, so peers always get the plain form; a sealed payload that does
// not open fails the call. An `since_op_id` given alone that this engine does
// not hold is a Sync error (an empty answer would read as "caught up"). Runs
// on the given connection, which the caller holds.
Result<std::vector<OplogEntry>> extract_ops_since(sql::Connection& conn,
                                                  const std::optional<EncryptionProvider>& provider,
                                                  const std::optional<Bytes>& since_hlc,
                                                  const std::optional<std::string>& since_op_id,
                                                  const std::optional<std::string>& exclude_actor, uint64_t limit);

// The payload fields an encrypting engine seals in its log, by kind of
// operation (none for a kind that carries no memory content): what the
// sender's log keeps sealed, and what a plain log holds in the clear.
std::span<const std::string_view> sealed_fields_of(const std::string& op_type);

// Applies received operations in the order given. A page with an operation
// whose timestamp is not a finite number, or whose payload holds the sealed
// marker key (engine/payload.hpp), is refused before anything is applied. Otherwise stops at the first error, whose text begins
// "operation <op_id> (<op_type>): "; the operations before it stay applied
// and stored, and nothing of the failed one is left. An operation not yet
// held whose stamp is not 16 bytes, or runs more than kMaxHlcSkewMs ahead,
// is such an error.
Result<ApplyOpsResult> apply_ops(Keldarium& engine, std::span<const OplogEntry> ops);

// The summaries still standing whose members include a forgotten one are
// forgotten as `apply_ops` forgets them after a page. A process that ended
// between a page's commit and that step (killed, or the step failed) left
// them standing, quoting what was forgotten; no later page names them again,
// so the engine looks once more when it opens the file.
Status forget_summaries_of_members_forgotten_before(Keldarium& engine);

// Whether a received stamp's wall clock is within kMaxHlcSkewMs of `now_ms`.
bool within_skew(const HLC& stamp, uint64_t now_ms);

// Whether this engine's log holds the operation.
Result<bool> op_known(sql::Connection& conn, const std::string& op_id);

// The stored watermark of a peer: its clock stamp and op id.
Result<std::optional<std::pair<Bytes, std::string>>> get_peer_watermark(sql::Connection& conn,
                                                                        const std::string& peer_actor);
// Replaces the peer's watermark with the one given (it may move backwards).
Status set_peer_watermark(sql::Connection& conn, const std::string& peer_actor, ByteView hlc,
                          const std::string& op_id);

// ---- Materialisation (replication_materialize.cpp) ----

// What a materialised operation leaves for after its unit has committed.
struct AfterCommit {
  // Memories whose cache row is to be set from the table (or dropped, when
  // the table no longer holds them live).
  std::vector<std::string> cache_rows;
  // Memories to drop from the cache whatever the table says.
  std::vector<std::string> cache_drops;
  // Memories to drop from the delta index.
  std::vector<std::string> delta_tombstones;
  // Memories whose vector goes back into the delta index (hydrated here, or
  // back from a forget that no longer counts).
  std::vector<std::pair<std::string, std::vector<float>>> delta_appends;
  // Memories whose graph links go.
  std::vector<std::string> graph_unlinks;
  // A received relation for the graph index and the edge-conflict check.
  struct Relation {
    std::string src, dst, rel_type;
    double weight = 1.0;
    std::optional<std::string> target_rid;
    // Whether the relation is the one its claim now holds. One stated
    // earlier than the claim's arrives too late to change it, and its weight
    // must not replace the claim's in the graph either.
    bool stands = true;
    // The weights of every live claim between the two names, which the
    // index holds for the pair.
    std::vector<double> pair_weights;
  };
  std::vector<Relation> relations;
  // A received memory and the entity names it was linked to, for the graph
  // index (before `graph_unlinks`, which may take the links away again).
  std::vector<std::pair<std::string, std::vector<std::string>>> entity_links;
  // The names whose mention counts the unit raised, one entry a mention, for
  // the graph index's counts (before `entity_links`).
  std::vector<std::string> entity_mentions;
  // Entities whose kind the unit settled to another than they held, for
  // the graph index (after the links and relations, which only fill an
  // unknown kind).
  std::vector<std::pair<std::string, std::string>> entity_kinds;
  // Entities whose relations the unit withdrew or restored (claims drawn
  // from a memory forgotten, or stated again), for the graph index, last.
  std::vector<std::string> graph_refresh;
  // Memories whose text a received correction changed, or that a forgotten
  // summary handed back: their text is linked to the names held here once
  // the page is applied.
  std::vector<std::string> retexted;
  // Entity names this operation made known here: the memories held before
  // it may mention them.
  std::vector<std::string> new_names;
  // The rows of `cache_rows` as the unit leaves them (none: not live).
  std::vector<std::pair<std::string, std::optional<ScoringRow>>> rows;
};

// Runs the operation's statements on the held writer, inside the caller's
// unit, and notes what is to follow the commit in `after`. Unknown kinds
// change nothing.
Status materialize_held(Keldarium& engine, sql::Connection& held, const OplogEntry& op, AfterCommit& after);

// The statements of a received "forget" on the held writer. Links stamped
// after `hlc` stay (an empty stamp breaks them all).
Status materialize_forget(sql::Connection& held, const nlohmann::json& payload, double op_timestamp, ByteView hlc);

// Reads the rows of `after.cache_rows` into `after.rows` on the held writer,
// inside the unit, just before it commits.
Status read_cache_rows(sql::Connection& held, AfterCommit& after);

// Applies one operation on its own: its statements in one unit, then the
// cache and index work. The operation itself is not stored.
Status materialize_op(Keldarium& engine, const OplogEntry& op);

// The cache, delta and graph work of `after` (the edge-conflict checks of
// received relations run inside their unit). Never fails.
void finish_after_commit(Keldarium& engine, AfterCommit& after);

}  // namespace keldarium::replication
