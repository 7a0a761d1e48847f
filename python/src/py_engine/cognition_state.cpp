// What the cognition side of the engine keeps between think cycles, as the
// host reads and steers it: stored triggers moved through their lifecycle
// (delivered, acknowledged, acted on, dismissed) and listed, mined patterns,
// and the personality profile (read, re-derived, set trait by trait). A
// trigger id or a state a transition does not start from is no error: the
// transition returns False.
#include "cognition/patterns.hpp"
#include "cognition/personality.hpp"
#include "engine/triggers.hpp"
#include "py_engine/cognition.hpp"
#include "py_types.hpp"

namespace keldarium::python::cognition {

using group::clamp_count;
using group::engine_call;
using pylayer::ArgKind;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;

namespace {

// Used by both trigger listings, so pending and historical triggers look alike. The `trigger_id`
// entry is what the host passes back to the four lifecycle methods. `created_at` is a plain
// number, while the delivered, acknowledged, acted and expiry times go through `opt_f64` because a
// trigger may not have them.
PyObject* persisted_trigger_to_dict(const PersistedTrigger& t) {
  return DictBuilder()
      .str("trigger_id", t.trigger_id)
      .str("trigger_type", t.trigger_type)
      .f64("urgency", t.urgency)
      .str("status", t.status)
      .str("reason", t.reason)
      .str("suggested_action", t.suggested_action)
      .str_list("source_rids", t.source_rids)
      .steal("context", json_to_py(t.context))
      .f64("created_at", t.created_at)
      .opt_f64("delivered_at", t.delivered_at)
      .opt_f64("acknowledged_at", t.acknowledged_at)
      .opt_f64("acted_at", t.acted_at)
      .opt_f64("expires_at", t.expires_at)
      .release();
}

// `evidence_rids` and `entity_names` become lists of strings, and `context` is converted from JSON
// with its reference handed straight to the builder. `occurrence_count` goes through the signed
// `i64`, unlike the counts in the think result, so the builder call has to follow the field's type
// if that changes.
PyObject* pattern_to_dict(const Pattern& p) {
  return DictBuilder()
      .str("pattern_id", p.pattern_id)
      .str("pattern_type", p.pattern_type)
      .str("status", p.status)
      .f64("confidence", p.confidence)
      .str("description", p.description)
      .str_list("evidence_rids", p.evidence_rids)
      .str_list("entity_names", p.entity_names)
      .steal("context", json_to_py(p.context))
      .f64("first_seen", p.first_seen)
      .f64("last_confirmed", p.last_confirmed)
      .i64("occurrence_count", p.occurrence_count)
      .release();
}

// The converter for one entry of the profile's `traits` list; it is passed by name to
// `new_dict_list` below.
PyObject* personality_trait_to_dict(const PersonalityTrait& t) {
  return DictBuilder()
      .str("trait_name", t.trait_name)
      .f64("score", t.score)
      .f64("confidence", t.confidence)
      .i64("sample_count", t.sample_count)
      .f64("updated_at", t.updated_at)
      .release();
}

// Both reading and deriving the profile return this shape, so a host can use either result the
// same way. There are two kinds of `updated_at`: one on each trait and this one on the profile as
// a whole.
PyObject* personality_profile_to_dict(const PersonalityProfile& p) {
  return DictBuilder()
      .steal("traits", new_dict_list(p.traits, personality_trait_to_dict))
      .f64("updated_at", p.updated_at)
      .release();
}

// One table for all four lifecycle methods, which is what lets `transition` parse for each of them
// with a single local.
constexpr ParamSpec kTriggerIdParams[] = {param("trigger_id", ArgKind::Str)};
// The default is 10 here but 50 for the history and the patterns; each is repeated as the starting
// value of `limit` in its wrapper and has to be changed in both places.
constexpr ParamSpec kPendingParams[] = {param("limit", ArgKind::U64).defaults_to("10")};
constexpr ParamSpec kHistoryParams[] = {
    param("trigger_type", ArgKind::Str).optional(),
    param("limit", ArgKind::U64).defaults_to("50"),
};
// Type first, then status: `get_patterns` passes its two optional strings in this order, and a
// swap would compile while filtering each on the other's value.
constexpr ParamSpec kPatternsParams[] = {
    param("pattern_type", ArgKind::Str).optional(),
    param("status", ArgKind::Str).optional(),
    param("limit", ArgKind::U64).defaults_to("50"),
};
// Neither parameter is marked optional or given a default, so a call has to name both the trait
// and its score.
constexpr ParamSpec kSetTraitParams[] = {
    param("name", ArgKind::Str),
    param("score", ArgKind::F64),
};

using Transition = Result<bool> (*)(Keldarium&, const std::string&);

// The common body of the four lifecycle methods, which differ only in their spec and in the engine
// function `step`. As `step` is a plain function pointer, an engine function fits only if it takes
// the engine and an id and returns `Result<bool>`; one that needs more arguments needs a wrapper
// of its own. The bool reaches Python as True or False.
PyObject* transition(const MethodSpec& spec, Transition step, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  // Declared before the call because two parties share it: `engine_call` gets it as the target for
  // the parsed argument, and the lambda, which captures it by reference, reads it when it runs. A
  // capture by value would copy the still empty string.
  std::string trigger_id;
  return engine_call(
      self, spec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(step(engine, trigger_id)); }, trigger_id);
}

}  // namespace

// ---- trigger lifecycle ------------------------------------------------------------------------

constexpr MethodSpec kDeliverTriggerSpec{"deliver_trigger", Receiver::Self, kTriggerIdParams,
    "Mark a trigger as shown to the agent. Returns False when no pending\n"
    "trigger has the id."};

// Passes its own spec along with the engine function. The two must belong together: the spec
// decides the name the arguments are parsed under, the function decides what happens to the
// trigger.
PyObject* deliver_trigger(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transition(kDeliverTriggerSpec, ::keldarium::deliver_trigger, self, args, nargs, kwnames);
}

constexpr MethodSpec kAcknowledgeTriggerSpec{"acknowledge_trigger", Receiver::Self, kTriggerIdParams,
    "Mark a trigger as noted by the agent. Returns False when it was not\n"
    "found in a state that allows it."};

PyObject* acknowledge_trigger(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transition(kAcknowledgeTriggerSpec, ::keldarium::acknowledge_trigger, self, args, nargs, kwnames);
}

constexpr MethodSpec kActOnTriggerSpec{"act_on_trigger", Receiver::Self, kTriggerIdParams,
    "Mark a trigger as acted on. Returns False when it was not found in a\n"
    "state that allows it."};

// Uses the same shared path; which states allow the step is decided in the engine, and a refusal
// comes back as False rather than as an exception.
PyObject* act_on_trigger(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transition(kActOnTriggerSpec, ::keldarium::act_on_trigger, self, args, nargs, kwnames);
}

constexpr MethodSpec kDismissTriggerSpec{"dismiss_trigger", Receiver::Self, kTriggerIdParams,
    "Dismiss a trigger without acting on it. Returns False when it was not\n"
    "found in a state that allows it."};

// The engine function is written with its full name because the plain name here is this wrapper,
// whose signature does not fit `Transition`.
PyObject* dismiss_trigger(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return transition(kDismissTriggerSpec, ::keldarium::dismiss_trigger, self, args, nargs, kwnames);
}

// ---- trigger listings -------------------------------------------------------------------------

constexpr MethodSpec kGetPendingTriggersSpec{"get_pending_triggers", Receiver::Self, kPendingParams, "The pending triggers, most urgent first, at most `limit`, as dicts."};

PyObject* get_pending_triggers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  uint64_t limit = 10;
  return engine_call(
      self, kGetPendingTriggersSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // The clamp keeps huge limits from turning negative in a signed 64-bit number: 2**64 - 1
        // would otherwise read as -1. A limit such as 10 is unchanged.
        return group::list_result(::keldarium::get_pending_triggers(engine, clamp_count(limit)),
                                  persisted_trigger_to_dict);
      },
      limit);
}

constexpr MethodSpec kGetTriggerHistorySpec{"get_trigger_history", Receiver::Self, kHistoryParams,
    "Triggers in every state, newest first, optionally of one type, at most\n"
    "`limit`, as dicts."};

PyObject* get_trigger_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Stays empty when the caller gives no type, and the history then covers every type.
  std::optional<std::string> trigger_type;
  uint64_t limit = 50;
  return engine_call(
      self, kGetTriggerHistorySpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // `trigger_type` narrows the listing while the clamped limit bounds it. The result goes
        // through the same converter as the pending list, so entries differ only in their values,
        // such as `status`.
        return group::list_result(::keldarium::get_trigger_history(engine, trigger_type, clamp_count(limit)),
                                  persisted_trigger_to_dict);
      },
      trigger_type, limit);
}

// ---- patterns and personality -------------------------------------------------------------------

constexpr MethodSpec kGetPatternsSpec{"get_patterns", Receiver::Self, kPatternsParams,
    "Mined patterns, optionally of one type and status, at most `limit`, as\n"
    "dicts."};

PyObject* get_patterns(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Each filter stands alone: a caller may give a status without a type by using the keyword, and
  // the omitted one stays empty.
  std::optional<std::string> pattern_type, status;
  uint64_t limit = 50;
  return engine_call(
      self, kGetPatternsSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::list_result(patterns::get_patterns(engine, pattern_type, status, limit), pattern_to_dict);
      },
      pattern_type, status, limit);
}

constexpr MethodSpec kGetPersonalitySpec{"get_personality", Receiver::Self, {},
    "The stored personality profile: a dict with its traits (score,\n"
    "confidence, sample count) and when it was updated."};

PyObject* get_personality(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_call(self, kGetPersonalitySpec, args, nargs, kwnames, [&](Keldarium& engine) {
    // A profile is a single record, so this uses `record_result` with one converter, where the
    // listings use `list_result`. The traits are nested inside that converter.
    return group::record_result(personality::get_personality(engine), personality_profile_to_dict);
  });
}

constexpr MethodSpec kDerivePersonalitySpec{"derive_personality", Receiver::Self, {},
    "Derive the personality profile again from the memories and store it.\n"
    "Returns the profile dict."};

// Unlike `get_personality`, this writes: the profile is computed again and stored before it is
// returned. A host that only wants to look should call the reading method.
PyObject* derive_personality(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_call(self, kDerivePersonalitySpec, args, nargs, kwnames, [&](Keldarium& engine) {
    return group::record_result(personality::derive_personality(engine), personality_profile_to_dict);
  });
}

constexpr MethodSpec kSetPersonalityTraitSpec{"set_personality_trait", Receiver::Self, kSetTraitParams,
    "Set the score of one personality trait (\"warmth\", \"depth\", \"energy\",\n"
    "\"attentiveness\") by hand. Returns False when no trait has that name."};

PyObject* set_personality_trait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string name;
  // Only a starting value. The score is a required parameter, so 0.0 is not a default a caller can
  // rely on.
  double score = 0.0;
  // The trailing `name, score` follow the order of `kSetTraitParams`. An unknown trait name comes
  // back as False, in the same way as a refused trigger transition.
  return engine_call(
      self, kSetPersonalityTraitSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(personality::set_personality_trait(engine, name, score)); },
      name, score);
}

}  // namespace keldarium::python::cognition
