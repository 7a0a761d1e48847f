// The Python class `Keldarium`: one engine shared by reference count, the
// host's optional embedder object and the guards of the engine's background
// threads. This header is what every method group of the class builds on:
// the object layout, the per-object access state, the closed check, the
// error mapping, text embedding, construction from an opened engine, and
// the registration through which each group file adds its methods to the
// class without the class knowing the group.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/mod.hpp"
#include "engine/workers.hpp"
#include "pylayer/args.hpp"
#include "pylayer/ref.hpp"
#include "pylayer/registry.hpp"

namespace keldarium::python {

// Free, shared by a count of running calls, or exclusive. Re-entrance (a
// host `encode()` calling back into the object) and a second host thread
// that got in while `encode()` let the interpreter lock go are what make a
// clash possible; a clash fails at once instead of waiting.
class AccessState {
 public:
  // false with RuntimeError "Already mutably borrowed" set.
  bool acquire_shared();
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  // false with RuntimeError "Already borrowed" set.
  bool acquire_exclusive();
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr int64_t kExclusive = -1;
  std::atomic<int64_t> state_{0};
};

// Holds shared or exclusive access for the duration of a call.
class Access {
 public:
  static Access shared(AccessState& state) { return Access(state, state.acquire_shared() ? Held::Shared : Held::None); }
  static Access exclusive(AccessState& state) {
    return Access(state, state.acquire_exclusive() ? Held::Exclusive : Held::None);
  }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  Access(Access&& other) noexcept : state_(other.state_), held_(other.held_) { other.held_ = Held::None; }
  ~Access() {
    if (held_ == Held::Shared) state_.release_shared();
    else if (held_ == Held::Exclusive) state_.release_exclusive();
  }
  // False when the access was refused; the exception is set.
  explicit operator bool() const { return held_ != Held::None; }

 private:
  enum class Held : uint8_t { None, Shared, Exclusive };
  Access(AccessState& state, Held held) : state_(state), held_(held) {}
  AccessState& state_;
  Held held_;
};

// What a `Keldarium` object owns besides its access state.
struct EngineFields {
  // Present from construction until close(). Its strong holders are this
  // field, every ConnectionProxy, and a background thread during one unit of
  // work; between units the threads hold weak references only.
  std::shared_ptr<Keldarium> engine;
  // The host's embedder object (anything with `encode(text)`), or empty.
  pylayer::Ref embedder;
  // Dropping the guards stops and joins every background thread.
  std::unique_ptr<AllWorkerGuards> workers;
  // The process that opened the engine and started its threads. A child
  // forked from it inherits the object but neither the threads nor a safe
  // view of the connections and locks (see `opened_elsewhere`).
  pid_t opener = 0;
  // Whether received memories may still wait for the host embedder: true
  // from the start (a previous run may have left some), after every page
  // that applied operations, after an encode() that failed and after a new
  // host embedder; false once a pass found nothing left to embed.
  bool received_embedding_due = true;
};

struct PyKeldarium {
  PyObject_HEAD
  EngineFields fields;
  AccessState access;
};

// True when `object` is a `Keldarium` instance of any load of the module.
bool is_engine_object(PyObject* object);

inline PyKeldarium* engine_object(PyObject* self) { return reinterpret_cast<PyKeldarium*>(self); }

// True in a process forked from `opener` after it opened an engine. The
// child has a copy of the engine's memory but none of its threads: a lock
// that one of them held at the moment of the fork stays locked for ever, and
// the SQLite connections must not be carried across a fork at all. So the
// child may neither use such an engine nor destroy it.
bool opened_elsewhere(pid_t opener);

// The id of this process, as `opener` records it; no system call.
pid_t current_process();

// Raises RuntimeError saying that the engine belongs to the process this one
// was forked from; returns null.
PyObject* raise_opened_elsewhere();

// Lets go of an engine inherited through a fork without running anything of
// it: neither the engine's destruction (which would take its locks and close
// the parent's connections) nor the join of threads that do not exist here.
// Both are kept untouched until the process ends.
void abandon_inherited(std::shared_ptr<Keldarium> engine, std::unique_ptr<AllWorkerGuards> workers);

// The engine of an open object, or null with RuntimeError "Keldarium is
// closed" set (in a forked child: the error of `raise_opened_elsewhere`; for
// an engine without a key whose file another engine has since encrypted, the
// refusal an open without the key meets).
// Engine-backed methods call it after converting their arguments, so a
// wrongly typed argument is still reported first. The access held by the
// calling method keeps the engine in place for the whole call.
Keldarium* require_engine(PyKeldarium* self);

// Raises the Python exception for an engine error, whose message is the
// error's display text: ValueError for the missing-query variant,
// RuntimeError for every other. Always returns null, so a method can
// `return map_err(result.error());`.
PyObject* map_err(const KeldariumError& error);

// The embedding of `text`: from the engine's own embedder when it has one,
// else from the host embedder's `encode(text)` (a result that is not a
// sequence of numbers gets one more chance through its `tolist()`). nullopt
// with an exception set on failure; no dimension check is made here.
std::optional<std::vector<float>> embed_text(Keldarium* engine, PyObject* embedder, const std::string& text);

// Memories received from a peer come without a vector. An engine with its
// own embedder embeds them on its compactor thread; the host's embedder
// object can only run on a thread that holds the interpreter, so with one
// (and no embedder of the engine's own) they are embedded here, on the
// calling thread, in batches until none is left. Never raises: a failing
// encode() leaves the rest found by their words until the next call that
// embeds (`received_embedding_due` stays set for it).
void embed_received_with_host(PyKeldarium* obj, Keldarium& engine);
// The same, run when an embedder object comes to an engine (at open, or by
// `set_embedder`) that has received memories waiting for one: a host whose
// peers have nothing new may not call apply_ops again for a long time.
void embed_received_now(PyKeldarium* obj);
// For a recall, whose caller holds the access already: received memories
// that an encode() failed on (the host's model was unreachable while they
// came) are tried again before the engine searches, so that they are found
// by meaning once the model is back, whether or not a peer sends more.
inline void embed_received_if_due(PyKeldarium* obj, Keldarium& engine) {
  if (obj->fields.received_embedding_due && obj->fields.embedder) embed_received_with_host(obj, engine);
}

// The `encryption_key` argument as a key: None stays None, and anything but
// exactly 32 bytes fails with ValueError "encryption_key must be exactly 32
// bytes". False with the exception set.
bool read_encryption_key(const std::optional<std::vector<uint8_t>>& bytes, std::optional<Key>& key);

// The database at `path`, opened encrypted with `key` when there is one and
// plain otherwise.
Result<std::unique_ptr<Keldarium>> open_engine(const std::string& path, uint64_t embedding_dim,
                                               const std::optional<Key>& key);

// The fields of a new object around an opened engine, with its background
// threads already running. nullopt with an exception set only when a thread
// cannot be started.
std::optional<EngineFields> from_engine(std::unique_ptr<Keldarium> engine, pylayer::Ref embedder);

// The `Keldarium` class of the module load `module`, looked up by its
// attribute name (a new reference); empty with TypeError set when that attribute is not this
// class (a host replaced it).
pylayer::Ref engine_class_of(PyObject* module);

// A new instance of `type` (the `Keldarium` class) owning `fields`.
PyObject* new_engine_object(PyTypeObject* type, EngineFields fields);

// Method groups of the class, in the order their methods are listed on it.
enum class MethodGroup : uint8_t { Core, Memory, SessionTemporal, Sync, Cognition, Graph };

// A group file adds its methods to the class by defining one of these at
// namespace scope:
//   const MethodGroupRegistration kRegistered(MethodGroup::Graph, kGraphMethods);
// Registrations run while the module's shared object is loaded, before the
// class is created; the class lists the groups in MethodGroup order and each
// group's methods in the order of its table.
struct MethodGroupRegistration {
  MethodGroupRegistration(MethodGroup group, std::span<const pylayer::MethodEntry> entries) noexcept;
};

}  // namespace keldarium::python
