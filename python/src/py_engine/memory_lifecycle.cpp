// Stored memories from Python without ranking by meaning: one by id, the
// keyset listing (`list_records`, a cursor over the time-ordered id), the
// offset listing with its total (`list_memories`), the newest memory of a
// namespace, and the provenance audit; and the changes to existing memories:
// forgetting, correcting in place with an audited revision, the revision
// history, and the decay report. None of the readers writes anything.
#include <utility>

#include "engine/audit.hpp"
#include "engine/lifecycle.hpp"
#include "py_engine/memory.hpp"
#include "py_records.hpp"
#include "py_types.hpp"

namespace keldarium::python::memory {

using pylayer::ArgKind;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

namespace {

PyObject* optional_memory(Result<std::optional<Memory>>& found) {
  if (!found.ok()) return map_err(found.error());
  if (!found.value()) Py_RETURN_NONE;
  return memory_to_dict(*found.value());
}

constexpr ParamSpec kRidParams[] = {param("rid", ArgKind::Str)};

constexpr ParamSpec kListRecordsParams[] = {
    param("namespace", ArgKind::Str).optional(),
    param("kind", ArgKind::Str).optional(),
    param("drive_id", ArgKind::Str).optional(),
    param("memory_type", ArgKind::Str).optional(),
    param("domain", ArgKind::Str).optional(),
    param("since_rid", ArgKind::Str).optional(),
    param("limit", ArgKind::U64).defaults_to("50"),
    param("order", ArgKind::Str).defaults_to("\"asc\""),
};

constexpr ParamSpec kListMemoriesParams[] = {
    param("limit", ArgKind::U64).defaults_to("50"),
    param("offset", ArgKind::U64).defaults_to("0"),
    param("domain", ArgKind::Str).optional(),
    param("memory_type", ArgKind::Str).optional(),
    param("namespace", ArgKind::Str).optional(),
    param("sort_by", ArgKind::Str).defaults_to("\"created_at\""),
};

constexpr ParamSpec kChainHeadParams[] = {param("namespace", ArgKind::Str)};
constexpr ParamSpec kAuditParams[] = {param("max_rids", ArgKind::U64).defaults_to("100")};
constexpr ParamSpec kDecayParams[] = {param("threshold", ArgKind::F64).defaults_to("0.01")};

constexpr ParamSpec kCorrectParams[] = {
    param("rid", ArgKind::Str),
    param("reason", ArgKind::Str),
    param("new_text", ArgKind::Str).optional(),
    param("metadata_merge", ArgKind::Dict).optional(),
    param("new_importance", ArgKind::F64).optional(),
    param("new_valence", ArgKind::F64).optional(),
};

}  // namespace

// ---- reading -------------------------------------------------------------------------------

constexpr MethodSpec kGetSpec{"get", Receiver::Self, kRidParams,
    "The memory dict of `rid` (any status, a forgotten one included), or None\n"
    "when there is none."};

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string rid;
  if (!pylayer::parse_args(kGetSpec, args, nargs, kwnames, rid)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  auto found = ::keldarium::get(*engine, rid);
  return optional_memory(found);
}

constexpr MethodSpec kListRecordsSpec{
    "list_records", Receiver::Self, kListRecordsParams,
    "Structural query path: list active memories by exact values of indexed fields, the relational "
    "counterpart of recall(). `kind` and `drive_id` match the top-level metadata keys of those names; all "
    "filters are optional and combine with AND. Pages follow a key cursor over the time-ordered rid: the "
    "result is a dict with \"records\", \"next_cursor\" and \"limit\", and \"next_cursor\" passed back as "
    "`since_rid` gives the next page. `order` is \"asc\" (oldest first, the default) or \"desc\" (newest "
    "first)."};

PyObject* list_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  ListRecordsOptions o;
  if (!pylayer::parse_args(kListRecordsSpec, args, nargs, kwnames, o.namespace_, o.kind, o.drive_id, o.memory_type,
                           o.domain, o.since_rid, o.limit, o.order)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  Result<MemoryPage> page = ::keldarium::list_records(*engine, o);
  if (!page.ok()) return map_err(page.error());
  return DictBuilder()
      .steal("records", new_dict_list(page->records, memory_to_dict))
      .opt_str("next_cursor", page->next_cursor)
      .u64("limit", o.limit)
      .release();
}

constexpr MethodSpec kListMemoriesSpec{"list_memories", Receiver::Self, kListMemoriesParams,
    "A page of active memories, `limit` from `offset`, filtered by domain,\n"
    "memory type and namespace and sorted by `sort_by`. Returns a dict with\n"
    "the memories, the total and the offset."};

PyObject* list_memories(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  ListMemoriesOptions o;
  if (!pylayer::parse_args(kListMemoriesSpec, args, nargs, kwnames, o.limit, o.offset, o.domain, o.memory_type,
                           o.namespace_, o.sort_by)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  Result<MemoryListing> listing = ::keldarium::list_memories(*engine, o);
  if (!listing.ok()) return map_err(listing.error());
  return DictBuilder()
      .steal("memories", new_dict_list(listing->memories, memory_to_dict))
      .u64("total", listing->total)
      .u64("offset", o.offset)
      .release();
}

constexpr MethodSpec kChainHeadSpec{
    "chain_head", Receiver::Self, kChainHeadParams,
    "The head (most recent entry) of a chain-shaped namespace, or None if the namespace is empty. The answer "
    "is exact, an index walk, for identity or narrative chains where recall() cannot guarantee the latest "
    "entry."};

PyObject* chain_head(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string ns;
  if (!pylayer::parse_args(kChainHeadSpec, args, nargs, kwnames, ns)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  auto head = ::keldarium::chain_head(*engine, ns);
  return optional_memory(head);
}

constexpr MethodSpec kAuditLeakCandidatesSpec{
    "audit_leak_candidates", Receiver::Self, kAuditParams,
    "Windowed leak-candidate audit. Returns a dict with window_floor, candidate_count and candidate_rids. Only "
    "memories created within the operation log's window that lack both operation-log and replication "
    "provenance are flagged."};

PyObject* audit_leak_candidates(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  uint64_t max_rids = 100;
  if (!pylayer::parse_args(kAuditLeakCandidatesSpec, args, nargs, kwnames, max_rids)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  Result<LeakAuditReport> report = ::keldarium::audit_leak_candidates(*engine, max_rids);
  if (!report.ok()) return map_err(report.error());
  return DictBuilder()
      .opt_f64("window_floor", report->window_floor)
      .i64("candidate_count", report->candidate_count)
      .str_list("candidate_rids", report->candidate_rids)
      .release();
}

// ---- changing ------------------------------------------------------------------------------

constexpr MethodSpec kForgetSpec{"forget", Receiver::Self, kRidParams,
                                 "Forget a memory (a tombstone, not a delete). True when it existed and was not "
                                 "yet forgotten."};

PyObject* forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string rid;
  if (!pylayer::parse_args(kForgetSpec, args, nargs, kwnames, rid)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  Result<bool> forgotten = ::keldarium::forget(*engine, rid);
  if (!forgotten.ok()) return map_err(forgotten.error());
  return PyBool_FromLong(forgotten.value() ? 1 : 0);
}

constexpr MethodSpec kCorrectSpec{
    "correct", Receiver::Self, kCorrectParams,
    "Correct a memory in place and keep its prior state as a revision. `reason` is required; at least one of "
    "new_text, metadata_merge, new_importance and new_valence must be given. The embedding is not recomputed. "
    "Returns a dict with original_rid, corrected_rid, original_tombstoned and revision_num."};

PyObject* correct(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  CorrectionInput in;
  PyObject* metadata_merge = nullptr;
  if (!pylayer::parse_args(kCorrectSpec, args, nargs, kwnames, in.rid, in.reason, in.new_text, metadata_merge,
                           in.new_importance, in.new_valence)) {
    return nullptr;
  }
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  if (metadata_merge != nullptr) {
    auto json = py_to_json(metadata_merge);
    if (!json) {
      pylayer::prefix_conversion_error("argument 'metadata_merge': ");
      return nullptr;
    }
    in.metadata_merge = std::move(*json);
  }
  Result<CorrectionResult> corrected = ::keldarium::correct(*engine, in);
  if (!corrected.ok()) return map_err(corrected.error());
  const CorrectionResult& c = corrected.value();
  return DictBuilder()
      .str("original_rid", c.original_rid)
      .str("corrected_rid", c.corrected_rid)
      .flag("original_tombstoned", c.original_tombstoned)
      .i64("revision_num", c.revision_num)
      .release();
}

constexpr MethodSpec kHistorySpec{"history", Receiver::Self, kRidParams,
                                  "The revisions of a memory, oldest first: its state before each correction, "
                                  "with the reason and time of the correction."};

PyObject* history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string rid;
  if (!pylayer::parse_args(kHistorySpec, args, nargs, kwnames, rid)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  auto revisions = ::keldarium::history(*engine, rid);
  if (!revisions.ok()) return map_err(revisions.error());
  return new_dict_list(revisions.value(), revision_to_dict);
}

constexpr MethodSpec kDecaySpec{"decay", Receiver::Self, kDecayParams,
                                "Active memories whose importance, halved for every half-life since their last "
                                "access, is below the threshold. Writes nothing."};

PyObject* decay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  double threshold = 0.01;
  if (!pylayer::parse_args(kDecaySpec, args, nargs, kwnames, threshold)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  auto decayed = ::keldarium::decay(*engine, threshold);
  if (!decayed.ok()) return map_err(decayed.error());
  return new_dict_list(decayed.value(), decayed_to_dict);
}

}  // namespace keldarium::python::memory
