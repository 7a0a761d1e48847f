// The class `Trigger` and the three trigger functions of the module:
// `check_decay_triggers`, `check_consolidation_triggers` and
// `check_all_triggers` run the engine's trigger checks on demand, outside the
// think cycle, and return what they found as `Trigger` objects. A `Trigger`
// is an immutable copy of one engine trigger with six read-only attributes;
// it has no constructor, holds no reference to its engine and stays readable
// after the engine is closed. Every read of `source_rids` or `context` builds
// a new object, so changing what a read returned never changes the trigger.
//
// Like every free function of the module, these raise RuntimeError with the
// display text for every engine error instead of going through `map_err`.
#include <utility>

#include "cognition/triggers.hpp"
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

struct PyTrigger {
  PyObject_HEAD
  Trigger trigger;
};

const Trigger& stored(PyObject* self) { return reinterpret_cast<PyTrigger*>(self)->trigger; }

PyObject* get_trigger_type(PyObject* self, void*) { return new_str(stored(self).trigger_type); }
PyObject* get_reason(PyObject* self, void*) { return new_str(stored(self).reason); }
PyObject* get_urgency(PyObject* self, void*) { return PyFloat_FromDouble(stored(self).urgency); }
PyObject* get_source_rids(PyObject* self, void*) { return new_str_list(stored(self).source_rids); }
PyObject* get_suggested_action(PyObject* self, void*) { return new_str(stored(self).suggested_action); }
// The check's figures as a new dict; their key order means nothing.
PyObject* get_context(PyObject* self, void*) { return json_to_py(stored(self).context); }

PyGetSetDef kTriggerProperties[] = {
    {"trigger_type", get_trigger_type, nullptr, "The kind of trigger.", nullptr},
    {"reason", get_reason, nullptr, "Why the check raised it.", nullptr},
    {"urgency", get_urgency, nullptr, "How urgent it is, higher first.", nullptr},
    {"source_rids", get_source_rids, nullptr, "The ids of the memories it is about.", nullptr},
    {"suggested_action", get_suggested_action, nullptr, "What the host might do about it.", nullptr},
    {"context", get_context, nullptr, "The check's figures, as a dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void trigger_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyTrigger*>(self)->trigger.~Trigger();
  type->tp_free(self);
  Py_DECREF(type);
}

// A new list of `Trigger` objects, each taking over one engine trigger.
PyObject* new_trigger_list(PyObject* module, std::vector<Trigger> triggers) {
  Ref type_ref = module_class(module, "Trigger", trigger_dealloc);
  if (!type_ref) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(type_ref.get());
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(triggers.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    new (&reinterpret_cast<PyTrigger*>(object)->trigger) Trigger(std::move(triggers[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), object);
  }
  return list.release();
}

PyObject* trigger_list_result(PyObject* module, Result<std::vector<Trigger>> found) {
  if (!found.ok()) return raise_runtime_error(found.error());
  return new_trigger_list(module, std::move(found).value());
}

// ---- the functions -----------------------------------------------------------------------

constexpr ParamSpec kThresholdParams[] = {
    db_param(),
    param("importance_threshold", ArgKind::F64).defaults_to("0.5"),
    param("decay_threshold", ArgKind::F64).defaults_to("0.1"),
    param("max_triggers", ArgKind::U64).defaults_to("5"),
};
constexpr ParamSpec kConsolidationParams[] = {
    db_param(),
    param("min_active_memories", ArgKind::I64).defaults_to("10"),
};

using ThresholdCheck = Result<std::vector<Trigger>> (*)(Keldarium&, double, double, uint64_t);

// The two checks that take the thresholds and a maximum count.
PyObject* threshold_check(const MethodSpec& spec, ThresholdCheck check, PyObject* module, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* db = nullptr;
  double importance_threshold = 0.5, decay_threshold = 0.1;
  uint64_t max_triggers = 5;
  return free_engine_call(
      spec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return trigger_list_result(module, check(engine, importance_threshold, decay_threshold, max_triggers));
      },
      db, importance_threshold, decay_threshold, max_triggers);
}

constexpr MethodSpec kCheckDecaySpec{"check_decay_triggers", Receiver::Module, kThresholdParams,
    "Run the decay check on an engine: important memories whose decayed\n"
    "importance fell below `decay_threshold`. Returns a list of Trigger\n"
    "objects (nothing is stored)."};

PyObject* check_decay_triggers(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return threshold_check(kCheckDecaySpec, triggers::check_decay_triggers, module, args, nargs, kwnames);
}

constexpr MethodSpec kCheckConsolidationSpec{"check_consolidation_triggers", Receiver::Module, kConsolidationParams,
    "Run the consolidation-ready check on an engine: a trigger when it holds\n"
    "at least `min_active_memories` active memories. Returns a list of\n"
    "Trigger objects (nothing is stored)."};

PyObject* check_consolidation_triggers(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  PyObject* db = nullptr;
  int64_t min_active_memories = 10;
  return free_engine_call(
      kCheckConsolidationSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return trigger_list_result(module, triggers::check_consolidation_triggers(engine, min_active_memories));
      },
      db, min_active_memories);
}

constexpr MethodSpec kCheckAllSpec{"check_all_triggers", Receiver::Module, kThresholdParams,
    "Run every trigger check on an engine and return the most urgent\n"
    "triggers, at most `max_triggers`, as Trigger objects (nothing is\n"
    "stored)."};

PyObject* check_all_triggers(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return threshold_check(kCheckAllSpec, triggers::check_all_triggers, module, args, nargs, kwnames);
}

}  // namespace

int add_trigger_class(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(trigger_dealloc)},
      {Py_tp_getset, kTriggerProperties},
      {Py_tp_doc, const_cast<char*>("Python-visible Trigger class.")},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "_keldarium_native.Trigger",
      static_cast<int>(sizeof(PyTrigger)),
      0,
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
#else
      Py_TPFLAGS_DEFAULT,
#endif
      slots,
  };
  Ref type = Ref::steal(reinterpret_cast<PyObject*>(new_heap_type(module, &spec)));
  if (!type) return -1;
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
  // Instances come only from the trigger functions.
  reinterpret_cast<PyTypeObject*>(type.get())->tp_new = nullptr;
#endif
  return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get()));
}

int add_trigger_functions(PyObject* module) {
  static pylayer::MethodTable functions{
      MethodEntry{&kCheckDecaySpec, check_decay_triggers},
      MethodEntry{&kCheckConsolidationSpec, check_consolidation_triggers},
      MethodEntry{&kCheckAllSpec, check_all_triggers},
  };
  return add_functions(module, functions);
}

}  // namespace keldarium::python
