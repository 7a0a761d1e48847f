// The consolidation functions of the module. Two work on an engine object:
// `consolidate` runs the whole pipeline (or previews it) and
// `find_consolidation_candidates` returns the clusters it would merge. Three
// work on plain memory dicts the host describes and need no engine: the
// cosine of two vectors, the extractive summary of a group of memories and
// the clustering itself. `_find_clusters` hands back the caller's own dict
// objects, not copies, grouped as the clustering found them.
//
// A memory dict carries ten keys and no namespace: reading one gives the
// namespace "default" whatever the dict holds, and every absent key takes
// the default of the memory record. Lookups read the dict's own entries, so
// a subclass's item methods and a default factory are never consulted.
#include <utility>

#include "cognition/clustering.hpp"
#include "cognition/consolidation.hpp"
#include "py_free_functions.hpp"
#include "py_module.hpp"
#include "py_records.hpp"
#include "py_types.hpp"

namespace keldarium::python {

using pylayer::ArgKind;
using pylayer::MethodEntry;
using pylayer::MethodSpec;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

namespace {

// The value under `key`, borrowed, or null: absent when no exception is set.
PyObject* own_entry(PyObject* dict, const char* key) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return nullptr;
  return PyDict_GetItemWithError(dict, name.get());
}

// Reads one key into `out` with the conversion of `kind`; an absent key
// leaves `out` at its default. False with the exception set.
template <class T>
bool read_key(PyObject* dict, const char* key, ArgKind kind, T& out) {
  PyObject* value = own_entry(dict, key);
  if (value == nullptr) return !PyErr_Occurred();
  // Held: a host __float__ run by the conversion may empty the dict.
  Ref hold = Ref::borrow(value);
  return pylayer::convert(kind, value, out);
}

std::optional<MemoryWithEmbedding> dict_to_mem_with_embedding(PyObject* dict) {
  MemoryWithEmbedding m;
  m.memory_type = "episodic";
  m.importance = 0.5;
  m.half_life = 604800.0;
  m.namespace_ = "default";
  if (!read_key(dict, "rid", ArgKind::Str, m.rid) || !read_key(dict, "text", ArgKind::Str, m.text) ||
      !read_key(dict, "type", ArgKind::Str, m.memory_type) ||
      !read_key(dict, "embedding", ArgKind::FloatSeq, m.embedding) ||
      !read_key(dict, "created_at", ArgKind::F64, m.created_at) ||
      !read_key(dict, "importance", ArgKind::F64, m.importance) ||
      !read_key(dict, "valence", ArgKind::F64, m.valence) ||
      !read_key(dict, "half_life", ArgKind::F64, m.half_life) ||
      !read_key(dict, "last_access", ArgKind::F64, m.last_access)) {
    return std::nullopt;
  }
  PyObject* metadata = own_entry(dict, "metadata");
  if (metadata == nullptr) {
    if (PyErr_Occurred()) return std::nullopt;
  } else {
    Ref hold = Ref::borrow(metadata);  // host code run by the conversion may empty the dict
    auto json = py_to_json(metadata);  // None becomes JSON null
    if (!json) return std::nullopt;
    m.metadata = std::move(*json);
  }
  return m;
}

PyObject* mem_with_emb_to_dict(const MemoryWithEmbedding& m) {
  return DictBuilder()
      .str("rid", m.rid)
      .str("type", m.memory_type)
      .str("text", m.text)
      .steal("embedding", new_float_list(m.embedding))
      .f64("created_at", m.created_at)
      .f64("importance", m.importance)
      .f64("valence", m.valence)
      .f64("half_life", m.half_life)
      .f64("last_access", m.last_access)
      .steal("metadata", json_to_py(m.metadata))
      .release();
}

PyObject* cluster_to_list(const std::vector<MemoryWithEmbedding>& cluster) {
  return new_dict_list(cluster, mem_with_emb_to_dict);
}

// Every dict of a DictSeq argument as a memory, in sequence order.
std::optional<std::vector<MemoryWithEmbedding>> read_memories(PyObject* sequence) {
  std::vector<MemoryWithEmbedding> memories;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  memories.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto memory = dict_to_mem_with_embedding(items[i]);
    if (!memory) return std::nullopt;
    memories.push_back(std::move(*memory));
  }
  return memories;
}

// ---- functions over an engine ------------------------------------------------------------

constexpr ParamSpec kConsolidateParams[] = {
    db_param(),
    param("sim_threshold", ArgKind::F64).defaults_to("0.6"),
    param("time_window_days", ArgKind::F64).defaults_to("7.0"),
    param("min_cluster_size", ArgKind::U64).defaults_to("2"),
    param("limit", ArgKind::U64).defaults_to("100"),
    param("dry_run", ArgKind::Bool).defaults_to("False"),
};
constexpr MethodSpec kConsolidateSpec{"consolidate", Receiver::Module, kConsolidateParams,
                                      "Run the full consolidation pipeline."};

PyObject* consolidate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* db = nullptr;
  double sim_threshold = 0.6, time_window_days = 7.0;
  uint64_t min_cluster_size = 2, limit = 100;
  bool dry_run = false;
  return free_engine_call(
      kConsolidateSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        auto outcomes = consolidate::consolidate(engine, sim_threshold, time_window_days, min_cluster_size, limit,
                                                 /*with_entities=*/true, dry_run);
        if (!outcomes.ok()) return raise_runtime_error(outcomes.error());
        return new_dict_list(outcomes.value(), [](const nlohmann::json& j) { return json_to_py(j); });
      },
      db, sim_threshold, time_window_days, min_cluster_size, limit, dry_run);
}

constexpr ParamSpec kCandidatesParams[] = {
    db_param(),
    param("sim_threshold", ArgKind::F64).defaults_to("0.6"),
    param("time_window_days", ArgKind::F64).defaults_to("7.0"),
    param("min_cluster_size", ArgKind::U64).defaults_to("2"),
    param("limit", ArgKind::U64).defaults_to("100"),
};
constexpr MethodSpec kCandidatesSpec{"find_consolidation_candidates", Receiver::Module, kCandidatesParams,
                                     "Find consolidation candidates."};

PyObject* find_consolidation_candidates(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* db = nullptr;
  double sim_threshold = 0.6, time_window_days = 7.0;
  uint64_t min_cluster_size = 2, limit = 100;
  return free_engine_call(
      kCandidatesSpec, args, nargs, kwnames,
      [&](Keldarium& engine) -> PyObject* {
        auto clusters = consolidate::find_consolidation_candidates(engine, sim_threshold, time_window_days,
                                                                   min_cluster_size, limit, /*with_entities=*/true);
        if (!clusters.ok()) return raise_runtime_error(clusters.error());
        return new_dict_list(clusters.value(), cluster_to_list);
      },
      db, sim_threshold, time_window_days, min_cluster_size, limit);
}

// ---- functions over memory dicts --------------------------------------------------------

// The vectors are the host's own numbers, not stored embeddings: read in
// double precision, so that components beyond single precision's range keep
// their values instead of turning infinite.
bool convert_doubles(PyObject* value, void* out) {
  return pylayer::read_doubles(value, *static_cast<std::vector<double>*>(out));
}

constexpr ParamSpec kCosineParams[] = {pylayer::custom_param("a", convert_doubles),
                                       pylayer::custom_param("b", convert_doubles)};
constexpr MethodSpec kCosineSpec{"_cosine_similarity", Receiver::Module, kCosineParams,
                                 "Compute cosine similarity between two vectors."};

PyObject* cosine_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<double> a, b;
  if (!pylayer::parse_args(kCosineSpec, args, nargs, kwnames, a, b)) return nullptr;
  return PyFloat_FromDouble(consolidate::cosine_similarity(a, b));
}

constexpr ParamSpec kSummaryParams[] = {param("memories", ArgKind::DictSeq)};
constexpr MethodSpec kSummarySpec{"_extractive_summary", Receiver::Module, kSummaryParams,
                                  "Generate an extractive summary from a list of memory dicts."};

PyObject* extractive_summary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref memories;
  if (!pylayer::parse_args(kSummarySpec, args, nargs, kwnames, memories)) return nullptr;
  auto read = read_memories(memories.get());
  if (!read) return nullptr;
  // No memories give "".
  return new_str(consolidate::extractive_summary(*read));
}

constexpr ParamSpec kClustersParams[] = {
    param("memories", ArgKind::DictSeq),
    param("sim_threshold", ArgKind::F64).defaults_to("0.6"),
    param("time_window_days", ArgKind::F64).defaults_to("7.0"),
    param("min_cluster_size", ArgKind::U64).defaults_to("2"),
    param("max_cluster_size", ArgKind::U64).defaults_to("10"),
};
constexpr MethodSpec kClustersSpec{"_find_clusters", Receiver::Module, kClustersParams,
                                   "Find clusters of related memories."};

PyObject* find_clusters(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref memories;
  double sim_threshold = 0.6, time_window_days = 7.0;
  uint64_t min_cluster_size = 2, max_cluster_size = 10;
  if (!pylayer::parse_args(kClustersSpec, args, nargs, kwnames, memories, sim_threshold, time_window_days,
                           min_cluster_size, max_cluster_size)) {
    return nullptr;
  }
  auto read = read_memories(memories.get());
  if (!read) return nullptr;
  const auto clusters = consolidate::find_clusters(*read, nullptr, min_cluster_size, max_cluster_size,
                                                   sim_threshold, time_window_days);
  PyObject** given = PySequence_Fast_ITEMS(memories.get());
  return new_dict_list(clusters, [given](const std::vector<size_t>& positions) -> PyObject* {
    Ref cluster = Ref::steal(PyList_New(static_cast<Py_ssize_t>(positions.size())));
    if (!cluster) return nullptr;
    for (size_t i = 0; i < positions.size(); ++i) {
      PyObject* own = given[positions[i]];
      Py_INCREF(own);
      PyList_SET_ITEM(cluster.get(), static_cast<Py_ssize_t>(i), own);
    }
    return cluster.release();
  });
}

}  // namespace

int add_consolidation_functions(PyObject* module) {
  static pylayer::MethodTable functions{
      MethodEntry{&kConsolidateSpec, consolidate},
      MethodEntry{&kCandidatesSpec, find_consolidation_candidates},
      MethodEntry{&kCosineSpec, cosine_similarity},
      MethodEntry{&kSummarySpec, extractive_summary},
      MethodEntry{&kClustersSpec, find_clusters},
  };
  return add_functions(module, functions);
}

}  // namespace keldarium::python
