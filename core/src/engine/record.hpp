// The record road: how one memory enters the engine. `record` takes the
// caller's vector, `record_text` has the engine's embedder make it. Both clean
// the text, calibrate the importance and hand over to one writer that stores
// the memory as a single unit: the row, its session tag, its "record" and
// "materialize_record_post" operations and its vector in the delta index go
// in together or not at all (the calibration statistics aside, which are
// updated before any check). The call returns the new id only when all of
// them are in; on an error nothing of the memory remains.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/cache.hpp"
#include "engine/write_router.hpp"

namespace keldarium {

class Keldarium;
struct SearchState;

// One memory to write: the arguments of `record` in their order, and one item
// of a batch. `record_text` ignores `embedding`.
struct RecordInput {
  std::string text;
  std::string memory_type = "episodic";
  double importance = 0.5;
  double valence = 0.0;
  double half_life = 604800.0;
  nlohmann::json metadata = nlohmann::json::object();
  std::vector<float> embedding;
  std::string namespace_ = "default";
  double certainty = 0.8;
  std::string domain = "general";
  std::string source = "user";
  std::optional<std::string> emotional_state;
};

inline constexpr const char* kRecordOpType = "record";
inline constexpr const char* kRecordPostOpType = "materialize_record_post";

// How many times `record_text` embeds again after the search state changed
// under it before it gives up with StaleSearchGeneration.
inline constexpr int kRecordTextMaxRetries = 8;

// InvalidInput naming the first of importance, valence, half-life and
// certainty that is NaN or infinite: such a number would be stored as given
// and then win or break every score it enters. `what` prefixes the text
// (a batch names the item); every write road checks before it writes.
Status check_record_numbers(const RecordInput& input, std::string_view what = {});

// Stores one memory with the caller's vector. A blank namespace is stored as
// "default".
Result<std::string> record(Keldarium& engine, const RecordInput& input);

// Stores one memory embedded by the engine's own embedder; the namespace is
// stored exactly as given.
Result<std::string> record_text(Keldarium& engine, const RecordInput& input);

// Stores several memories embedded by the engine's own embedder as one unit:
// each as `record_text` stores it (the same rows, operations and statistics,
// in input order), and a refusal of any leaves none of them. Vectors beyond
// what the delta buffer holds are folded into the index before the call
// returns. Returns the ids in input order.
Result<std::vector<std::string>> record_texts_as_one(Keldarium& engine, const std::vector<RecordInput>& inputs);

// Work that joins a memory's unit. `prepare` runs before the writer mutex is
// taken (a refusal there leaves nothing written), and again on the held
// writer when the memory's id is replaced (`rid_after_stored`), so it must
// give the same result for a new id whatever ran before; `write` runs on the
// held writer after the memory's own rows, inside the same savepoint, so its
// failure undoes the memory as well.
class RecordUnitPart {
 public:
  virtual ~RecordUnitPart() = default;
  virtual Status prepare(Keldarium& engine, const std::string& rid) = 0;
  virtual Status write(Keldarium& engine, sql::Connection& held, const std::string& rid, uint64_t generation) = 0;
};

// The one synchronous writer behind `record` and `record_text`. `rid` is the
// id to store under; `text` is already cleaned, `importance` calibrated and
// `ns` the namespace to store. The guard and the state are released on every
// path out.
Result<std::string> record_under_guard_and_state(Keldarium& engine, std::shared_ptr<SearchState> state,
                                                 SyncWriteGuard guard, const std::string& rid,
                                                 const std::string& text, double importance,
                                                 const RecordInput& input, std::span<const float> embedding,
                                                 const std::string& ns, RecordUnitPart* part = nullptr);

// ---- Pieces shared with the batch road ----

// The id a memory made here is stored under, on the held writer in the unit
// that stores it (so under the file's write lock): `minted` when it sorts
// after every memory id stored, else a later one (`new_id_after` the
// greatest). `list_records` pages by id, and a walk that reached the end
// must find what commits after it there; an id is minted before the lock
// (the operations name it), and meanwhile another process, or one whose clock
// ran ahead, may have stored a greater one.
Result<std::string> rid_after_stored(sql::Connection& held, const std::string& minted);

// A memory's text, metadata and vector as the row stores them: sealed when
// encryption is on.
struct StoredMemoryForm {
  std::string text;
  std::string metadata;
  Bytes blob;
};

// Serialization for metadata that cannot be written as JSON, Encryption when
// sealing fails.
Result<StoredMemoryForm> encode_memory_for_storage(const Keldarium& engine, const std::string& text,
                                                   const nlohmann::json& metadata, std::span<const float> embedding);

// The columns a new memory row is written with, in the order their values
// are bound (`bind_memory_row`). The single insert and the batch's multi-row
// insert both use them, so that the two always store the same row.
inline constexpr const char* kMemoryInsertColumns =
    "rid, type, text, embedding, created_at, updated_at, importance, half_life, last_access, valence, metadata, "
    "namespace, certainty, domain, source, emotional_state, embedding_generation";
inline constexpr int kMemoryInsertColumnCount = 17;

// Binds one new memory row's values to the kMemoryInsertColumnCount
// parameters starting at `first`.
void bind_memory_row(sql::Stmt& st, int first, const std::string& rid, const RecordInput& input,
                     const StoredMemoryForm& form, double now, double importance, const std::string& ns,
                     uint64_t generation);

// The insert of a new memory row on a held connection.
Status insert_memory_row(sql::Connection& held, const std::string& rid, const RecordInput& input,
                         const StoredMemoryForm& form, double now, double importance, const std::string& ns,
                         uint64_t generation);

// The "record" operation's payload of a memory, before sealing and without
// its importance, which the writer adds once calibrated.
nlohmann::json record_op_payload(const std::string& rid, const RecordInput& in, const std::string& text, double now,
                                 const std::string& ns);

// Tags the memory with the session (active, read on the same held writer) and
// counts it there.
Status tag_memory_session(sql::Connection& held, const std::string& rid, const std::string& session_id);

// The scoring-cache row of a memory just written.
ScoringRow new_memory_scoring_row(const RecordInput& input, double now, double importance, const std::string& ns);

}  // namespace keldarium
