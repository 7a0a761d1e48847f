// The dicts that the memory methods hand to the host: one converter per
// engine record, each a new dict whose keys come in one fixed order. An
// absent optional field is present with None, never left out, so a host can
// index every key of a record without checking for it first. The converters
// of the other method groups (graph, sessions, cognition, conflicts) sit
// beside their groups and follow the same rules.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/lifecycle.hpp"
#include "engine/links.hpp"
#include "engine/memory_row.hpp"
#include "engine/recall_response.hpp"
#include "engine/recall_types.hpp"
#include "pylayer/ref.hpp"

namespace keldarium::python {

// Fills a new dict key by key, in call order. After the first failure every
// further call does nothing, and release() gives null with that failure's
// exception still set, so a converter reads as one chain of puts.
class DictBuilder {
 public:
  DictBuilder();

  DictBuilder& str(const char* key, const std::string& value);
  DictBuilder& opt_str(const char* key, const std::optional<std::string>& value);
  DictBuilder& f64(const char* key, double value);
  DictBuilder& opt_f64(const char* key, const std::optional<double>& value);
  DictBuilder& i64(const char* key, int64_t value);
  DictBuilder& u64(const char* key, uint64_t value);
  DictBuilder& flag(const char* key, bool value);
  DictBuilder& str_list(const char* key, const std::vector<std::string>& values);
  // Takes over a new reference (null means a failure is already set).
  DictBuilder& steal(const char* key, PyObject* value);

  PyObject* release();

 private:
  pylayer::Ref dict_;
};

// New Python values from engine texts and lists; null with an exception set
// on failure.
PyObject* new_none();
PyObject* new_str(const std::string& text);
PyObject* new_str_list(const std::vector<std::string>& values);
PyObject* new_float_list(const std::vector<float>& values);

// A list of `convert(item)` over `items`, in order; the first failure ends it.
template <class T, class F>
PyObject* new_dict_list(const std::vector<T>& items, F convert) {
  pylayer::Ref list = pylayer::Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = convert(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// 18 keys; the session tag, due time and temporal kind stay engine-side.
PyObject* memory_to_dict(const Memory& memory);
// The final score, the score's inputs with their weighted terms nested under
// "scores", and the why-texts.
PyObject* recall_result_to_dict(const RecallResult& result);
// The results as recall dicts, then the confidence, its reasons, the
// retrieval summary and the refinement hints (an empty list when confident).
PyObject* recall_response_to_dict(const RecallResponse& response);
PyObject* decayed_to_dict(const DecayedMemory& decayed);
PyObject* linked_record_to_dict(const LinkedRecord& linked);
// "result", "target_rid", "link_type", and "error" for a failed link only.
PyObject* link_result_to_dict(const LinkResult& outcome);
PyObject* revision_to_dict(const RecordRevision& revision);

}  // namespace keldarium::python
