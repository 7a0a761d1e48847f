// The `Keldarium` class and its core members: construction (the constructor
// and `with_default`), `close`, `stats`, `_log_op`, the embedder members and
// the three read-only properties, plus the operations every method group
// shares (closed check, error mapping, text embedding, start of the
// background threads). The class is assembled here from the method tables
// that the group files register.
//
// Ownership: the object holds the engine through a shared_ptr whose deleter
// knows whether the last reference went away inside close(). Only then is
// the engine consumed by the explicit close, whose error close() reports;
// anywhere else (a proxy let go, the compactor finishing its tick) the engine
// is simply destroyed. Deciding inside the deleter, which runs exactly once
// on whichever thread drops the last reference, keeps close() race-free
// against a background thread that upgrades its weak reference meanwhile.
#include "py_engine/mod.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/received_embeddings.hpp"
#include "engine/search_state.hpp"
#include "py_module.hpp"
#include "py_proxy.hpp"
#include "py_types.hpp"
#include "vector/delta.hpp"

namespace keldarium::python {

using pylayer::ArgKind;
using pylayer::MethodEntry;
using pylayer::MethodSpec;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;
using pylayer::Ref;

namespace {

constexpr const char* kClosed = "Keldarium is closed";
constexpr const char* kOpenedElsewhere =
    "Keldarium was opened in the process this one was forked from and cannot be used here; open the database "
    "again in this process";
constexpr const char* kProbeText = "__keldarium_probe__";
constexpr const char* kSoleOwnership =
    "set_embedder_named requires exclusive access to the engine; drop any ConnectionProxy / cloned Keldarium "
    "references before calling";
constexpr const char* kNonNumericEmbedding =
    "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. Common cause: passing a str "
    "(str.encode is a charset codec, not an embedder).";
constexpr const char* kModelDirRefused =
    "model_dir needs the optional build feature for loading an embedder from a model folder, and this module was "
    "built without it; rebuild the module with that feature enabled: "
    "cmake -S . -B build -DKELDARIUM_MODEL_DIR=ON && cmake --build build";

// ---- ownership ---------------------------------------------------------------

// Every call compares the process with the engine's opener; kept up to date
// by a handler that runs in each child of fork(), so that the comparison
// costs no system call (getpid() is one, and as long as a small method).
std::atomic<pid_t> this_process{::getpid()};

void note_forked_child() { this_process.store(::getpid(), std::memory_order_relaxed); }

const bool kForkHandled = pthread_atfork(nullptr, nullptr, note_forked_child) == 0;

struct CloseSlot {
  // The thread inside close() that may be dropping the last reference.
  std::atomic<std::thread::id> closer{};
  std::optional<KeldariumError> error;
};

struct EngineDeleter {
  std::shared_ptr<CloseSlot> slot;

  void operator()(Keldarium* engine) const {
    if (slot->closer.load() == std::this_thread::get_id()) {
      Status status = Keldarium::close(std::unique_ptr<Keldarium>(engine));
      if (!status.ok()) slot->error = std::move(status).error();
    } else {
      delete engine;
    }
  }
};

// ---- the embedder object of the host --------------------------------------------

// Reads an `encode()` result as 32-bit floats: a sequence of numbers, or
// failing that whatever its `tolist()` returns. On failure of the second
// reading the exception is left as it is (the callers word their own).
std::optional<std::vector<float>> read_vector(PyObject* result, bool& tolist_raised) {
  tolist_raised = false;
  std::vector<float> vector;
  if (pylayer::convert(ArgKind::FloatSeq, result, vector)) return vector;
  PyErr_Clear();
  Ref listed = Ref::steal(PyObject_CallMethod(result, "tolist", nullptr));
  if (!listed) {
    tolist_raised = true;
    return std::nullopt;
  }
  if (pylayer::convert(ArgKind::FloatSeq, listed.get(), vector)) return vector;
  return std::nullopt;
}

Ref call_encode(PyObject* embedder, const std::string& text) {
  Ref argument = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!argument) return Ref();
  Ref name = Ref::steal(PyUnicode_InternFromString("encode"));
  if (!name) return Ref();
  return Ref::steal(PyObject_CallMethodObjArgs(embedder, name.get(), argument.get(), nullptr));
}

// "TypeName: message" of the pending exception, which is cleared; the
// exception itself is handed back so it can become the new error's cause.
std::string describe_pending(Ref& raised) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  raised = Ref::steal(value);
  if (!raised) return "Exception: ";
  std::string text = type_name_of(raised.get()) + ": ";
  Ref message = Ref::steal(PyObject_Str(raised.get()));
  std::optional<std::string> utf8;
  if (message) utf8 = str_to_utf8_lossy(message.get());
  if (utf8) text += *utf8;
  else PyErr_Clear();
  return text;
}

void raise_with_cause(PyObject* exception_type, const std::string& message, Ref cause) {
  PyErr_SetString(exception_type, message.c_str());
  if (!cause) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) PyException_SetCause(value, cause.release());
  PyErr_Restore(type, value, traceback);
}

// ---- methods -----------------------------------------------------------------------

constexpr ParamSpec kNewParams[] = {
    param("db_path", ArgKind::Path).defaults_to("\":memory:\""),
    param("embedding_dim", ArgKind::U64).defaults_to("384"),
    param("embedder", ArgKind::Object).optional(),
    param("encryption_key", ArgKind::Bytes).optional(),
    param("model_dir", ArgKind::Path).optional(),
};
constexpr MethodSpec kNewSpec{"Keldarium", Receiver::Type, kNewParams, "Python wrapper for the Keldarium engine."};

PyObject* keldarium_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::string db_path = ":memory:";
  uint64_t embedding_dim = 384;
  PyObject* embedder = nullptr;
  std::optional<std::vector<uint8_t>> encryption_key;
  std::optional<std::string> model_dir;
  if (!pylayer::parse_tuple_args(kNewSpec, args, kwargs, db_path, embedding_dim, embedder, encryption_key,
                                 model_dir)) {
    return nullptr;
  }
  std::optional<Key> key;
  if (!read_encryption_key(encryption_key, key)) return nullptr;
  Result<std::unique_ptr<Keldarium>> opened = open_engine(db_path, embedding_dim, key);
  if (!opened.ok()) return map_err(opened.error());
  if (model_dir) {
    // The database file exists by now; the engine goes without its explicit close.
    opened.value().reset();
    PyErr_SetString(PyExc_RuntimeError, kModelDirRefused);
    return nullptr;
  }
  auto fields = from_engine(std::move(opened).value(), Ref::borrow(embedder));
  if (!fields) return nullptr;
  return new_engine_object(type, std::move(*fields));
}

constexpr ParamSpec kWithDefaultParams[] = {param("db_path", ArgKind::Path)};
constexpr MethodSpec kWithDefaultSpec{
    "with_default", Receiver::Static, kWithDefaultParams,
    "Open an engine with the built-in 64-dimension embedder attached (no encryption)."};

// `type` is the class: static methods are bound to it (ClassMethods::add_statics).
PyObject* with_default(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string db_path;
  if (!pylayer::parse_args(kWithDefaultSpec, args, nargs, kwnames, db_path)) return nullptr;
  if (type == nullptr || !PyType_Check(type)) {
    PyErr_SetString(PyExc_SystemError, "with_default() called without its class");
    return nullptr;
  }
  Result<std::unique_ptr<Keldarium>> opened = Keldarium::with_default(db_path);
  if (!opened.ok()) return map_err(opened.error());
  auto fields = from_engine(std::move(opened).value(), Ref());
  if (!fields) return nullptr;
  return new_engine_object(reinterpret_cast<PyTypeObject*>(type), std::move(*fields));
}

constexpr MethodSpec kCloseSpec{"close", Receiver::Self, {},
                                "Close the engine: stops its background threads and, unless a connection proxy "
                                "still holds it, closes the database so the file is complete when this returns. "
                                "A second call does nothing."};

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  if (opened_elsewhere(obj->fields.opener)) {
    // The parent's engine goes on there; this copy of it is only let go.
    // The access state is a copy too, counting calls that were running in
    // the parent at the fork and never end here, so it is not consulted.
    if (!pylayer::parse_args(kCloseSpec, args, nargs, kwnames)) return nullptr;
    abandon_inherited(std::move(obj->fields.engine), std::move(obj->fields.workers));
    Py_RETURN_NONE;
  }
  Access access = Access::exclusive(obj->access);
  if (!access) return nullptr;
  if (!pylayer::parse_args(kCloseSpec, args, nargs, kwnames)) return nullptr;
  std::shared_ptr<Keldarium> engine = std::move(obj->fields.engine);
  obj->fields.engine.reset();
  if (!engine) Py_RETURN_NONE;
  // A background thread upgrades its weak reference for each unit of work
  // (the compactor's unit includes its wait), so with the threads running the
  // reference is often shared for a moment, and the engine would be closed
  // later on that thread: a host copying the file after close() returned
  // would miss rows. Stopping and joining the threads first leaves only real
  // holders (connection proxies) in the count.
  obj->fields.workers.reset();
  if (engine.use_count() != 1) {
    // A proxy keeps the engine alive and usable: it keeps its threads too.
    Result<std::unique_ptr<AllWorkerGuards>> restarted = spawn_all_workers(engine, recommended_worker_count());
    if (restarted.ok()) obj->fields.workers = std::move(restarted).value();
    engine.reset();
    Py_RETURN_NONE;
  }
  std::shared_ptr<CloseSlot> slot = std::get_deleter<EngineDeleter>(engine)->slot;
  slot->closer.store(std::this_thread::get_id());
  engine.reset();
  slot->closer.store(std::thread::id());
  if (slot->error) return map_err(*slot->error);
  Py_RETURN_NONE;
}

constexpr ParamSpec kStatsParams[] = {param("namespace", ArgKind::Str).optional()};
constexpr MethodSpec kStatsSpec{"stats", Receiver::Self, kStatsParams,
                                "Counts of memories, edges, entities, operations, conflicts, triggers, patterns and "
                                "index entries. A namespace restricts the four memory counts."};

PyObject* stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::optional<std::string> ns;
  if (!pylayer::parse_args(kStatsSpec, args, nargs, kwnames, ns)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  Result<EngineStats> result = engine->stats(ns);
  if (!result.ok()) return map_err(result.error());
  return stats_to_dict(result.value());
}

constexpr ParamSpec kLogOpParams[] = {
    param("op_type", ArgKind::Str),
    param("target_rid", ArgKind::Str).or_none(),
    param("payload", ArgKind::Dict),
};
constexpr MethodSpec kLogOpSpec{"_log_op", Receiver::Self, kLogOpParams,
                                "Exposed for Python consolidate.py compatibility."};

PyObject* log_op(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  std::string op_type;
  std::optional<std::string> target_rid;
  PyObject* payload = nullptr;
  if (!pylayer::parse_args(kLogOpSpec, args, nargs, kwnames, op_type, target_rid, payload)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  std::optional<nlohmann::json> json = py_to_json(payload);
  if (!json) return nullptr;
  Result<std::string> op_id = engine->log_op(op_type, target_rid, *json, std::nullopt);
  if (!op_id.ok()) return map_err(op_id.error());
  return PyUnicode_FromStringAndSize(op_id->data(), static_cast<Py_ssize_t>(op_id->size()));
}

constexpr MethodSpec kHasEmbedderSpec{"has_embedder", Receiver::Self, {},
                                      "Whether texts can be embedded: a host embedder is set or the engine has "
                                      "its own."};

PyObject* has_embedder(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  if (!pylayer::parse_args(kHasEmbedderSpec, args, nargs, kwnames)) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  return PyBool_FromLong(obj->fields.embedder || engine->has_embedder() ? 1 : 0);
}

constexpr ParamSpec kSetEmbedderParams[] = {param("embedder", ArgKind::Object)};
constexpr MethodSpec kSetEmbedderSpec{
    "set_embedder", Receiver::Self, kSetEmbedderParams,
    "Use a host object with encode(text) -> list[float] to embed texts. The object is probed once with a test "
    "text; the engine's own embedder, when it has one, still takes precedence."};

PyObject* set_embedder(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  {
    Access access = Access::exclusive(obj->access);
    if (!access) return nullptr;
    PyObject* embedder = nullptr;
    if (!pylayer::parse_args(kSetEmbedderSpec, args, nargs, kwnames, embedder)) return nullptr;

    Ref probe = call_encode(embedder, kProbeText);
    if (!probe) {
      Ref raised;
      std::string described = describe_pending(raised);
      raise_with_cause(PyExc_TypeError,
                       "embedder must implement encode(text: str) -> list[float] (calling .encode('" +
                           std::string(kProbeText) + "') raised: " + described +
                           "). Hint: pass a sentence-transformers SentenceTransformer or any object with a compatible "
                           "encode() method, OR use Keldarium.with_default(path) for the bundled embedder.",
                       std::move(raised));
      return nullptr;
    }
    bool tolist_raised = false;
    if (!read_vector(probe.get(), tolist_raised)) {
      Ref raised;
      describe_pending(raised);
      raise_with_cause(PyExc_TypeError, kNonNumericEmbedding, std::move(raised));
      return nullptr;
    }
    // The previous object is let go last: its release may run host code.
    obj->fields.received_embedding_due = true;
    Ref previous = std::exchange(obj->fields.embedder, Ref::borrow(embedder));
    previous.reset();
  }
  // Memories received while there was no embedder to embed them become
  // findable by meaning now, not at the next page a peer happens to send.
  embed_received_now(obj);
  Py_RETURN_NONE;
}

constexpr ParamSpec kSetEmbedderNamedParams[] = {param("name", ArgKind::Str)};
constexpr MethodSpec kSetEmbedderNamedSpec{
    "set_embedder_named", Receiver::Self, kSetEmbedderNamedParams,
    "Attach one of the downloadable named embedders to the engine, fetching it into the user cache on first use. "
    "Needs sole ownership of the engine; the background threads are stopped and started again."};

PyObject* set_embedder_named(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::exclusive(obj->access);
  if (!access) return nullptr;
  std::string name;
  if (!pylayer::parse_args(kSetEmbedderNamedSpec, args, nargs, kwnames, name)) return nullptr;
  if (require_engine(obj) == nullptr) return nullptr;
  std::shared_ptr<Keldarium>& engine = obj->fields.engine;

  // With every thread joined no weak reference is left, so the strong count
  // alone tells whether anything else (a proxy) still holds the engine.
  obj->fields.workers.reset();
  bool refused = false;
  std::optional<KeldariumError> failed;
  if (engine.use_count() != 1) {
    refused = true;
  } else {
    Status status = engine->set_embedder_named(name);
    if (!status.ok()) failed = std::move(status).error();
  }

  Result<std::unique_ptr<AllWorkerGuards>> restarted = spawn_all_workers(engine, recommended_worker_count());
  if (restarted.ok()) obj->fields.workers = std::move(restarted).value();

  if (refused) {
    PyErr_SetString(PyExc_RuntimeError, kSoleOwnership);
    return nullptr;
  }
  if (failed) return map_err(*failed);
  if (!restarted.ok()) return map_err(restarted.error());
  Py_RETURN_NONE;
}

// ---- properties -------------------------------------------------------------------

PyObject* get_is_encrypted(PyObject* self, void*) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  return PyBool_FromLong(engine->is_encrypted() ? 1 : 0);
}

PyObject* get_actor_id(PyObject* self, void*) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  Keldarium* engine = require_engine(obj);
  if (engine == nullptr) return nullptr;
  const std::string& actor = engine->actor_id();
  return PyUnicode_FromStringAndSize(actor.data(), static_cast<Py_ssize_t>(actor.size()));
}

PyObject* get_conn(PyObject* self, void*) {
  PyKeldarium* obj = engine_object(self);
  Access access = Access::shared(obj->access);
  if (!access) return nullptr;
  if (require_engine(obj) == nullptr) return nullptr;
  return new_connection_proxy(obj->fields.engine);
}

PyGetSetDef kProperties[] = {
    {"is_encrypted", get_is_encrypted, nullptr, "Whether this instance has encryption enabled.", nullptr},
    {"actor_id", get_actor_id, nullptr, "The actor_id of this Keldarium instance (read-only).", nullptr},
    {"_conn", get_conn, nullptr, "The _conn property \u2014 returns a ConnectionProxy for test compatibility.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const MethodEntry kCoreMethods[] = {
    {&kWithDefaultSpec, with_default}, {&kCloseSpec, close},
    {&kStatsSpec, stats},              {&kLogOpSpec, log_op},
    {&kHasEmbedderSpec, has_embedder}, {&kSetEmbedderSpec, set_embedder},
    {&kSetEmbedderNamedSpec, set_embedder_named},
};
const MethodGroupRegistration kRegistered(MethodGroup::Core, kCoreMethods);

// ---- the class ------------------------------------------------------------------

struct GroupEntries {
  MethodGroup group;
  std::span<const MethodEntry> entries;
};

std::vector<GroupEntries>& registered_groups() {
  static std::vector<GroupEntries> groups;
  return groups;
}

// The PyMethodDef array of the class, built once from the registered groups.
// CPython keeps pointers into it for as long as the process runs.
class ClassMethods {
 public:
  ClassMethods() {
    std::vector<GroupEntries> groups = registered_groups();
    std::stable_sort(groups.begin(), groups.end(),
                     [](const GroupEntries& a, const GroupEntries& b) { return a.group < b.group; });
    std::vector<const MethodEntry*> entries;
    for (const GroupEntries& g : groups) {
      for (const MethodEntry& e : g.entries) entries.push_back(&e);
    }
    docs_.reserve(entries.size());
    for (const MethodEntry* e : entries) {
      if (error_.empty()) error_ = pylayer::check_spec(*e->spec);
      for (const MethodEntry* other : entries) {
        if (other != e && std::strcmp(other->spec->name, e->spec->name) == 0 && error_.empty()) {
          error_ = std::string(e->spec->name) + "(): registered twice";
        }
      }
      docs_.push_back(pylayer::method_doc(*e->spec));
    }
    defs_.reserve(entries.size() + 1);
    statics_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const PyMethodDef def{entries[i]->spec->name,
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries[i]->function)),
                            METH_FASTCALL | METH_KEYWORDS, docs_[i].c_str()};
      if (entries[i]->spec->receiver == Receiver::Static) statics_.push_back(def);
      else defs_.push_back(def);
    }
    defs_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  }

  PyMethodDef* defs() {
    if (!error_.empty()) {
      PyErr_Format(PyExc_SystemError, "malformed Keldarium method table: %s", error_.c_str());
      return nullptr;
    }
    return defs_.data();
  }

  // A METH_STATIC method gets no `self`, and the static methods need their
  // class (to make instances of this load of the module), so each becomes a
  // staticmethod around a function bound to the class instead.
  int add_statics(PyTypeObject* type) {
    for (PyMethodDef& def : statics_) {
      Ref function = Ref::steal(PyCFunction_NewEx(&def, reinterpret_cast<PyObject*>(type), nullptr));
      if (!function) return -1;
      Ref method = Ref::steal(PyStaticMethod_New(function.get()));
      if (!method) return -1;
      if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), def.ml_name, method.get()) < 0) return -1;
    }
    return 0;
  }

 private:
  std::vector<std::string> docs_;
  std::vector<PyMethodDef> defs_;
  std::vector<PyMethodDef> statics_;
  std::string error_;
};

int keldarium_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(engine_object(self)->fields.embedder.get());
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int keldarium_clear(PyObject* self) {
  engine_object(self)->fields.embedder.reset();
  return 0;
}

// Release takes no access: nothing else can be using an object whose last
// reference is gone.
void keldarium_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  PyKeldarium* obj = engine_object(self);
  if (opened_elsewhere(obj->fields.opener)) {
    abandon_inherited(std::move(obj->fields.engine), std::move(obj->fields.workers));
  }
  obj->fields.engine.reset();
  obj->fields.embedder.reset();
  // Stops and joins every thread. They never need the interpreter lock, so
  // joining while holding it cannot deadlock.
  obj->fields.workers.reset();
  obj->fields.~EngineFields();
  obj->access.~AccessState();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

// ---- shared operations -------------------------------------------------------------

bool AccessState::acquire_shared() {
  int64_t current = state_.load(std::memory_order_acquire);
  do {
    if (current == kExclusive) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
  } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
  return true;
}

bool AccessState::acquire_exclusive() {
  int64_t expected = 0;
  if (!state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acq_rel)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  return true;
}

bool is_engine_object(PyObject* object) { return Py_TYPE(object)->tp_dealloc == keldarium_dealloc; }

pid_t current_process() {
  // Without the handler (it could not be registered) only the system call
  // is sure to be right.
  return kForkHandled ? this_process.load(std::memory_order_relaxed) : ::getpid();
}

bool opened_elsewhere(pid_t opener) { return opener != 0 && opener != current_process(); }

PyObject* raise_opened_elsewhere() {
  PyErr_SetString(PyExc_RuntimeError, kOpenedElsewhere);
  return nullptr;
}

void abandon_inherited(std::shared_ptr<Keldarium> engine, std::unique_ptr<AllWorkerGuards> workers) {
  // Deliberately never freed: a reference that is never given up keeps the
  // engine's destruction from running in this process, and guards that are
  // never destroyed never join.
  if (engine) new std::shared_ptr<Keldarium>(std::move(engine));
  (void)workers.release();
}

Keldarium* require_engine(PyKeldarium* self) {
  Keldarium* engine = self->fields.engine.get();
  if (engine == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, kClosed);
  } else if (opened_elsewhere(self->fields.opener)) {
    raise_opened_elsewhere();
    return nullptr;
  } else if (Status usable = engine->refuse_once_sealed_elsewhere(); !usable.ok()) {
    map_err(usable.error());
    return nullptr;
  }
  return engine;
}

PyObject* map_err(const KeldariumError& error) {
  PyObject* type = error.kind() == ErrorKind::MissingQuery ? PyExc_ValueError : PyExc_RuntimeError;
  const std::string text = error.display();
  // The whole text: a caller's id or name quoted in it may hold a NUL (where
  // a C string would end it, so that "a\0b" read as "a") or, cut short by
  // the engine, end inside a character.
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

std::optional<std::vector<float>> embed_text(Keldarium* engine, PyObject* embedder, const std::string& text) {
  if (engine != nullptr && engine->has_embedder()) {
    Result<std::vector<float>> vector = engine->embed(text);
    if (!vector.ok()) {
      map_err(vector.error());
      return std::nullopt;
    }
    return std::move(vector).value();
  }
  if (embedder == nullptr) {
    map_err(KeldariumError::no_embedder());
    return std::nullopt;
  }
  // Held across the call: host code in encode() may let the object go.
  Ref held = Ref::borrow(embedder);
  Ref result = call_encode(held.get(), text);
  if (!result) return std::nullopt;
  bool tolist_raised = false;
  auto vector = read_vector(result.get(), tolist_raised);
  if (vector || tolist_raised) return vector;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
    Ref raised;
    std::string described = describe_pending(raised);
    raise_with_cause(PyExc_TypeError, "embedder.encode(text) result is not a sequence of numbers: " + described,
                     std::move(raised));
  }
  return std::nullopt;
}

void embed_received_with_host(PyKeldarium* obj, Keldarium& engine) {
  constexpr size_t kBatch = 64;
  // Passes in a row whose vectors a consolidation received meanwhile (by
  // another process on the file) made stale; past them the memories wait
  // for the next call.
  constexpr int kMaxStalePasses = 4;
  if (engine.has_embedder() || !obj->fields.embedder) return;
  for (int stale_passes = 0;;) {
    auto pending = memories_without_embedding(engine, kBatch);
    if (!pending.ok()) return;
    if (pending->empty()) {
      obj->fields.received_embedding_due = false;
      return;
    }
    size_t stored = 0;
    bool stale = false;
    // A Python error of the embedder ends the walk; the memory stays waiting.
    bool raised = false;
    const EmbedText embed = [&](const std::string& text) -> Result<std::vector<float>> {
      auto vector = embed_text(&engine, obj->fields.embedder.get(), text);
      if (!vector) {
        PyErr_Clear();
        raised = true;
        return KeldariumError::no_embedder();
      }
      return std::move(*vector);
    };
    for (const UnembeddedMemory& m : *pending) {
      auto vector = vector_from_recipe(m.recipe, embed);
      if (!vector.ok() || raised) return;
      auto done = store_received_embedding(engine, m, *vector);
      if (!done.ok() && done.error().kind() == ErrorKind::IngestQueueFull) {
        // The delta index is full: fold it into the index here and retry.
        (void)engine.search_state()->delta->compact();
        done = store_received_embedding(engine, m, *vector);
      }
      if (done.ok() && *done) ++stored;
      if (done.ok() && !*done) stale = true;
    }
    if (stale && ++stale_passes <= kMaxStalePasses) continue;
    // A batch of which nothing could be stored (vectors of another length)
    // would come back unchanged: only another embedder can change that.
    if (stored == 0 || pending->size() < kBatch) {
      obj->fields.received_embedding_due = stale;
      return;
    }
  }
}

void embed_received_now(PyKeldarium* obj) {
  // Shared access: other threads may recall meanwhile, and see each vector
  // as soon as it is stored.
  Access access = Access::shared(obj->access);
  if (!access) {
    PyErr_Clear();
    return;
  }
  std::shared_ptr<Keldarium> engine = obj->fields.engine;
  if (engine) embed_received_if_due(obj, *engine);
}

std::optional<EngineFields> from_engine(std::unique_ptr<Keldarium> engine, Ref embedder) {
  EngineFields fields;
  fields.engine = std::shared_ptr<Keldarium>(engine.release(), EngineDeleter{std::make_shared<CloseSlot>()});
  Result<std::unique_ptr<AllWorkerGuards>> workers = spawn_all_workers(fields.engine, recommended_worker_count());
  if (!workers.ok()) {
    map_err(workers.error());
    return std::nullopt;
  }
  fields.workers = std::move(workers).value();
  fields.embedder = std::move(embedder);
  fields.opener = current_process();
  return fields;
}

bool read_encryption_key(const std::optional<std::vector<uint8_t>>& bytes, std::optional<Key>& key) {
  key.reset();
  if (!bytes) return true;
  if (bytes->size() != kKeyBytes) {
    PyErr_SetString(PyExc_ValueError, "encryption_key must be exactly 32 bytes");
    return false;
  }
  key.emplace();
  std::copy(bytes->begin(), bytes->end(), key->begin());
  return true;
}

Result<std::unique_ptr<Keldarium>> open_engine(const std::string& path, uint64_t embedding_dim,
                                               const std::optional<Key>& key) {
  return key ? Keldarium::new_encrypted(path, embedding_dim, *key) : Keldarium::open_plain(path, embedding_dim);
}

Ref engine_class_of(PyObject* module) { return module_class(module, "Keldarium", keldarium_dealloc); }

PyObject* new_engine_object(PyTypeObject* type, EngineFields fields) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  PyKeldarium* obj = engine_object(self);
  new (&obj->fields) EngineFields(std::move(fields));
  new (&obj->access) AccessState();
  embed_received_now(obj);
  return self;
}

MethodGroupRegistration::MethodGroupRegistration(MethodGroup group, std::span<const MethodEntry> entries) noexcept {
  registered_groups().push_back(GroupEntries{group, entries});
}

int add_keldarium_class(PyObject* module) {
  static ClassMethods methods;
  PyMethodDef* defs = methods.defs();
  if (defs == nullptr) return -1;
  static const std::string doc = pylayer::method_doc(kNewSpec);
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(keldarium_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(keldarium_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(keldarium_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(keldarium_clear)},
      {Py_tp_methods, defs},
      {Py_tp_getset, kProperties},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "_keldarium_native.Keldarium",
      static_cast<int>(sizeof(PyKeldarium)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      slots,
  };
  Ref type = Ref::steal(reinterpret_cast<PyObject*>(new_heap_type(module, &spec)));
  if (!type) return -1;
  if (methods.add_statics(reinterpret_cast<PyTypeObject*>(type.get())) < 0) return -1;
  return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get()));
}

}  // namespace keldarium::python
