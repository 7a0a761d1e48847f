// The life of a memory after it is written: reading one memory by id, the two
// listings of active memories (keyset pages over the time-ordered id, and
// offset pages under a sort with the total), the newest memory of a namespace,
// forgetting (a tombstone, never a delete), the decay report, and correction
// in place with its append-only revision history.
//
// Readers here never write, reinforce or touch the in-memory indexes; they
// read on the writer connection and hold it for the whole call, so a listing
// never interleaves with a write. Forgetting and correcting each commit their
// rows and their operation in one unit on the writer, and change the
// in-memory structures (vector index, scoring cache, graph links) only after
// that commit, so a failure leaves neither half a change nor a change that
// peers will never hear of.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/cache.hpp"
#include "engine/memory_row.hpp"
#include "engine/oplog.hpp"

namespace keldarium {

class Keldarium;

// ---- Reading and listing ----

// Filters of `list_records`; every present filter must match exactly.
struct ListRecordsOptions {
  std::optional<std::string> namespace_{};
  std::optional<std::string> kind{};      // top-level metadata key "kind"
  std::optional<std::string> drive_id{};  // top-level metadata key "drive_id"
  std::optional<std::string> memory_type{};
  std::optional<std::string> domain{};
  // Keyset cursor: only ids beyond this one in the listing's direction. Any
  // text works as a bound; ids compare byte-wise.
  std::optional<std::string> since_rid{};
  uint64_t limit = 50;
  // "desc" in any ASCII case lists newest first; every other text oldest first.
  std::string order = "asc";
};

// One page of `list_records`. A full page always carries a cursor, even when
// nothing follows it; a shorter page never does.
struct MemoryPage {
  std::vector<Memory> records{};
  std::optional<std::string> next_cursor{};
};

struct ListMemoriesOptions {
  uint64_t limit = 50;
  uint64_t offset = 0;
  std::optional<std::string> domain{};
  std::optional<std::string> memory_type{};
  std::optional<std::string> namespace_{};
  // "importance" or "last_access" (exact case) sort by that column, newest or
  // largest first; anything else by creation time.
  std::string sort_by = "created_at";
};

struct MemoryListing {
  std::vector<Memory> memories{};
  uint64_t total = 0;  // every match, whatever the page
};

// One memory by id, whatever its status; nothing when no row has the id.
Result<std::optional<Memory>> get(Keldarium& engine, const std::string& rid);
// `get` on the writer connection the caller holds.
Result<std::optional<Memory>> get_held(Keldarium& engine, sql::Connection& held, const std::string& rid);

Result<MemoryPage> list_records(Keldarium& engine, const ListRecordsOptions& options);

Result<MemoryListing> list_memories(Keldarium& engine, const ListMemoriesOptions& options);

// The newest active memory of the namespace (greatest id), if it has one.
Result<std::optional<Memory>> chain_head(Keldarium& engine, const std::string& ns);

// ---- Forgetting ----

inline constexpr const char* kForgetOpType = "forget";

// Tombstones the memory: true when this call did it, false when there was
// nothing to do (no such row, or already tombstoned). Logs one "forget"
// operation per tombstone.
Result<bool> forget(Keldarium& engine, const std::string& rid);

// The tombstone behind `forget`, for callers that bring a reason, a time or a
// sequence number of their own. `at_unix_micros` goes into the row (as
// seconds) and into the operation unchanged. Without `seq` a new write
// sequence number labels the vector removal; with one, the counter is raised
// to at least it. The same number raises the visible sequence of the
// memory's namespace (`ns`, else the row's own; none when neither is known).
Result<bool> tombstone_inner(Keldarium& engine, const std::string& rid, const std::optional<std::string>& reason,
                             int64_t at_unix_micros, std::optional<uint64_t> seq,
                             const std::optional<std::string>& ns = std::nullopt);

// A tombstone as a larger unit makes it: `plan_tombstone` before the writer
// is taken, `tombstone_held` on the held writer inside the caller's unit
// (true when it made the tombstone, in which case it broke the memory's links
// and logged the operation, stamped there), and `after_tombstone` once that unit has committed (the vector,
// the graph index, the scoring cache and the namespace's visible sequence).
struct TombstonePlan {
  std::string rid;
  std::optional<std::string> reason;
  int64_t at_unix_micros = 0;
};
TombstonePlan plan_tombstone(const std::string& rid, const std::optional<std::string>& reason,
                             int64_t at_unix_micros);
// The scoring rows of the members a forgotten summary handed back, read on
// the held writer for the cache (none: the member left the cache).
using ReleasedRows = std::vector<std::pair<std::string, std::optional<ScoringRow>>>;
// `released` (when given) gathers the rows of the members the tombstone of a
// summary handed back (`consolidate::release_member`). The claims drawn from
// the memory alone are withdrawn with it; `regraphed` (when given) gathers
// the entities whose relations that changed, for `refresh_graph_entities`.
//
// A forgotten memory's text does not live on in a summary that quotes it:
// with `summaries` given, the tombstone of a consolidated memory also
// tombstones the summary it was consolidated into (its own "forget", stamped
// after the memory's), which hands the other members back, and so on up a
// summary of summaries; never `summaries->keep`. The summaries forgotten so
// are gathered, with their namespaces, for `after_tombstone`.
struct ForgottenSummaries {
  std::optional<std::string> keep;
  std::vector<std::pair<std::string, std::optional<std::string>>> forgotten;
};
Result<bool> tombstone_held(Keldarium& engine, sql::Connection& held, const TombstonePlan& plan,
                            uint64_t generation, ReleasedRows* released = nullptr,
                            std::vector<std::string>* regraphed = nullptr, ForgottenSummaries* summaries = nullptr);
// `after_tombstone` for each summary `tombstone_held` forgot with a memory.
void after_summaries_tombstone(Keldarium& engine, const ForgottenSummaries& summaries);
void after_tombstone(Keldarium& engine, const std::string& rid, bool tombstoned, std::optional<uint64_t> seq,
                     const std::optional<std::string>& ns);
// Puts the rows `tombstone_held` gathered into the scoring cache.
void put_released_rows(Keldarium& engine, ReleasedRows& released);
// The members `released` hands back active, taken before `put_released_rows`
// empties it, linked (with the writer free) by `link_released_members` to the
// entity names they mention: names made known while they were consolidated
// were linked to the active memories only.
std::vector<std::string> released_members(const ReleasedRows& released);
void link_released_members(Keldarium& engine, const std::vector<std::string>& members);
// The memory's namespace, read on the held writer; none when it cannot be read.
std::optional<std::string> namespace_of_held(sql::Connection& held, const std::string& rid);

// Seconds to whole microseconds, truncated toward zero and saturated at the
// limits of the type; NaN gives 0.
int64_t unix_micros_from_secs(double secs);

// ---- Decay report ----

struct DecayedMemory {
  std::string rid{};
  std::string text{};
  std::string memory_type{};
  double original_importance = 0.0;
  double current_score = 0.0;
  double days_since_access = 0.0;  // negative when the last access lies ahead
};

// Importance halved for every half-life since the last access; 0 when the
// half-life is not positive.
double decayed_score(double importance, double half_life, double elapsed_secs);

// Active memories whose decayed score is strictly below the threshold, in the
// order the database returns them. Writes nothing.
Result<std::vector<DecayedMemory>> decay(Keldarium& engine, double threshold);

// ---- Correction and history ----

inline constexpr const char* kCorrectOpType = "correct";

// The fields of a "correct" operation that encryption seals: they carry the
// memory's new content and the caller's account of the change (the reason,
// kept sealed in the revision row as well).
inline constexpr std::array<std::string_view, 3> kCorrectSealedFields = {"metadata_merge", "new_text", "reason"};

struct CorrectionInput {
  std::string rid{};
  std::optional<std::string> new_text{};
  std::optional<nlohmann::json> metadata_merge{};
  std::optional<double> new_importance{};
  std::optional<double> new_valence{};
  std::string reason{};
};

struct CorrectionResult {
  std::string original_rid{};
  std::string corrected_rid{};  // the same id: a correction never makes a new memory
  bool original_tombstoned = false;
  int64_t revision_num = 0;

  bool operator==(const CorrectionResult&) const = default;
};

struct RecordRevision {
  std::string revision_id{};
  std::string rid{};
  int64_t revision_num = 0;
  std::string prior_text{};
  nlohmann::json prior_metadata = nlohmann::json::object();
  double prior_importance = 0.0;
  double prior_valence = 0.0;
  std::string reason{};
  double applied_at = 0.0;
  std::string origin_actor{};

  bool operator==(const RecordRevision&) const = default;
};

// The metadata a correction stores: two objects merge key by key at the top
// level (a null value is kept as null, nested objects are replaced whole);
// otherwise the merge value replaces the metadata.
nlohmann::json merge_metadata(const nlohmann::json& current, const nlohmann::json& merge);

// Changes text, metadata, importance and valence of a memory in place, in any
// status, and appends its prior state to the revision history. The embedding
// stays as it was; a new text's entity links and relations replace what the
// old text alone said (`settle_corrected_text_held`), its new relations
// logged as claims after the correction.
Result<CorrectionResult> correct(Keldarium& engine, const CorrectionInput& input);

// What a memory's new text no longer says goes with the old one, on the held
// writer inside the caller's unit, alike for a correction made here and one
// received: the memory is linked to the names held here that its new text
// mentions and its links to names the text no longer mentions go;
// the relations drawn from it, or that it kept standing for a forgotten
// memory, are withdrawn where no other memory states them, and withdrawn
// ones it states stand again. Relations and links the host made stay. A
// forgotten memory is left alone. `regraphed` names the ends of the claims
// withdrawn or restored, `extracted` the names the text yields (for its
// relations).
struct CorrectedText {
  bool live = false;
  std::string ns;
  std::vector<std::string> extracted;
  std::unordered_set<std::string> linked;  // the names the text links, held here or not
  std::vector<std::string> regraphed;
};
Result<CorrectedText> settle_corrected_text_held(Keldarium& engine, sql::Connection& held, const std::string& rid,
                                                 const std::string& text);

// The graph index's links of the memories `rids` set from the table, once a
// corrected text has changed them. Takes the writer mutex itself.
Status relink_memory_graph(Keldarium& engine, const std::vector<std::string>& rids);

// The revisions of the memory, oldest first; empty for an unknown id.
Result<std::vector<RecordRevision>> history(Keldarium& engine, const std::string& rid);

}  // namespace keldarium
