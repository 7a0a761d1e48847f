// Three small engine areas of the sync group: the per-namespace ring of raw
// conversation turns a host fills turn by turn and reads back as recent
// context, the per-namespace task list, and two read-only counters of the
// engine's own use (knowledge gaps: frequently asked queries that recall
// answers poorly; the number of recorded skill outcomes). Turns and tasks are
// stored verbatim, never embedded and never logged, so they do not replicate.
#include "engine/conversation.hpp"
#include "engine/demand.hpp"
#include "engine/skills.hpp"
#include "engine/tasks.hpp"
#include "py_engine/sync.hpp"

namespace keldarium::python::sync {

using group::clamp_count;
using group::engine_call;
using pylayer::ArgKind;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;

namespace {

// The turn's id is not among the keys, although `record_turn` returns one; a host that needs it
// has to keep it from that call.
PyObject* turn_to_dict(const Turn& t) {
  return DictBuilder().str("role", t.role).str("content", t.content).f64("created_at", t.created_at).release();
}

// The C++ field ends in an underscore because `namespace` is a keyword, but the Python key is the
// plain word. `parent_id` goes through `opt_str` since a task may have no parent. `task_get` and
// `task_list` both use this shape.
PyObject* task_to_dict(const Task& t) {
  return DictBuilder()
      .str("id", t.id)
      .str("namespace", t.namespace_)
      .str("title", t.title)
      .str("status", t.status)
      .str("priority", t.priority)
      .opt_str("parent_id", t.parent_id)
      .f64("created_at", t.created_at)
      .f64("updated_at", t.updated_at)
      .release();
}

// `count` is a whole number, while `avg_results` is an average and therefore a float, even though
// it describes a number of results.
PyObject* knowledge_gap_to_dict(const KnowledgeGap& g) {
  return DictBuilder()
      .str("query", g.query)
      .u64("count", g.count)
      .f64("avg_top_score", g.avg_top_score)
      .f64("avg_results", g.avg_results)
      .f64("last_seen", g.last_seen)
      .release();
}

// The first three are strings passed on in this order by `record_turn`, so exchanging two of them
// there would compile and store, say, the role as the content.
constexpr ParamSpec kRecordTurnParams[] = {
    param("namespace", ArgKind::Str),
    param("role", ArgKind::Str),
    param("content", ArgKind::Str),
    param("max_turns", ArgKind::U64).defaults_to("10"),
};
constexpr ParamSpec kRecentTurnsParams[] = {
    param("namespace", ArgKind::Str),
    param("limit", ArgKind::U64).defaults_to("10"),
};
constexpr ParamSpec kNamespaceParams[] = {param("namespace", ArgKind::Str)};
// The default is written with inner quotes, as a Python string literal, while the local in
// `task_add` holds the bare word `medium`. Changing the default means changing both, each in its
// own form.
constexpr ParamSpec kTaskAddParams[] = {
    param("namespace", ArgKind::Str),
    param("title", ArgKind::Str),
    param("priority", ArgKind::Str).defaults_to("\"medium\""),
    param("parent_id", ArgKind::Str).optional(),
};
// Shared by `task_get` and `task_delete`. Tasks are addressed by id alone, without their
// namespace.
constexpr ParamSpec kIdParams[] = {param("id", ArgKind::Str)};
constexpr ParamSpec kTaskListParams[] = {
    param("namespace", ArgKind::Str),
    param("status", ArgKind::Str).optional(),
};
// Only status and priority can be changed this way; there is no parameter for the title, the
// namespace or the parent.
constexpr ParamSpec kTaskUpdateParams[] = {
    param("id", ArgKind::Str),
    param("status", ArgKind::Str).optional(),
    param("priority", ArgKind::Str).optional(),
};
// All three have defaults, so a call without arguments is valid. The texts "3", "0.4" and "20"
// repeat the starting values of the locals in `knowledge_gaps`.
constexpr ParamSpec kKnowledgeGapsParams[] = {
    param("min_count", ArgKind::U64).defaults_to("3"),
    param("max_avg_top_score", ArgKind::F64).defaults_to("0.4"),
    param("limit", ArgKind::U64).defaults_to("20"),
};

}  // namespace

constexpr MethodSpec kSkillOutcomeCountSpec{"skill_outcome_count", Receiver::Self, {},
                                            "Total skill outcomes recorded in the durable timeline (task 28)."};

// Reads one number and takes no arguments, so there is nothing to list after the lambda.
PyObject* skill_outcome_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_call(self, kSkillOutcomeCountSpec, args, nargs, kwnames, [&](Keldarium& engine) {
    return group::result_to_py(::keldarium::skill_outcome_count(engine));
  });
}

// ---- conversation turns ------------------------------------------------------------------

constexpr MethodSpec kRecordTurnSpec{
    "record_turn", Receiver::Self, kRecordTurnParams,
    "Append a raw conversation turn to the namespace's working-memory ring\n"
    "buffer, pruned to the last `max_turns` (v0.9.0). Verbatim, not embedded.\n"
    "Returns the turn id."};

PyObject* record_turn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Named `ns` because `namespace` is reserved in C++; the name Python callers use comes from the
  // parameter table.
  std::string ns, role, content;
  uint64_t max_turns = 10;
  return engine_call(
      self, kRecordTurnSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // The ring size travels with each call and is not remembered on this side. A host that
        // records with 10 and then once with 3 asks for pruning to 3 on that call, so the same
        // value should be passed each time to keep a steady window.
        return group::result_to_py(::keldarium::record_turn(engine, ns, role, content, max_turns));
      },
      ns, role, content, max_turns);
}

constexpr MethodSpec kRecentTurnsSpec{"recent_turns", Receiver::Self, kRecentTurnsParams,
                                      "The last `limit` turns for a namespace, oldest-first (ready to prepend\n"
                                      "to a prompt as recent context)."};

// The order matters to the caller: if turns A, B, C and D are stored and `limit` is 2, the result
// is C then D, the latest two in the order they were spoken.
PyObject* recent_turns(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string ns;
  uint64_t limit = 10;
  return engine_call(
      self, kRecentTurnsSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::list_result(::keldarium::recent_turns(engine, ns, limit), turn_to_dict); },
      ns, limit);
}

constexpr MethodSpec kClearTurnsSpec{"clear_turns", Receiver::Self, kNamespaceParams,
                                     "Clear a namespace's conversation buffer. Returns rows removed."};

PyObject* clear_turns(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string ns;
  // Gives back the number of rows removed, so a namespace without turns yields 0 rather than an
  // error.
  return engine_call(
      self, kClearTurnsSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(::keldarium::clear_turns(engine, ns)); }, ns);
}

// ---- knowledge gaps ------------------------------------------------------------------------

constexpr MethodSpec kKnowledgeGapsSpec{
    "knowledge_gaps", Receiver::Self, kKnowledgeGapsParams,
    "Surface knowledge gaps \u2014 frequently-asked, poorly-answered queries the\n"
    "substrate should satisfy but can't (v0.9.0). Returns a list of\n"
    "{query, count, avg_top_score, avg_results, last_seen} dicts."};

PyObject* knowledge_gaps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `min_count` is a floor and `limit` a ceiling, which is why an oversized value has opposite
  // effects: a huge floor leaves no matches, a huge limit leaves the list practically unbounded.
  uint64_t min_count = 3, limit = 20;
  // An upper bound on the average top score: with 0.4, a query averaging 0.2 can count as a gap
  // and one averaging 0.8 cannot, however often it was asked.
  double max_avg_top_score = 0.4;
  return engine_call(
      self, kKnowledgeGapsSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // Clamped, never cast: a floor of 2**63 must match nothing rather
        // than wrap to a negative floor that matches every gap.
        return group::list_result(
            ::keldarium::knowledge_gaps(engine, clamp_count(min_count), max_avg_top_score, clamp_count(limit)),
            knowledge_gap_to_dict);
      },
      min_count, max_avg_top_score, limit);
}

// ---- tasks -----------------------------------------------------------------------------------

constexpr MethodSpec kTaskAddSpec{"task_add", Receiver::Self, kTaskAddParams,
                                  "Create a task/chore in a namespace. Returns the new task id. (v0.9.0)"};

PyObject* task_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `priority` is a plain string with a starting value, so the engine is given "medium" when the
  // caller says nothing. `parent_id` is an optional instead, because having no parent must stay
  // distinct from any id.
  std::string ns, title, priority = "medium";
  std::optional<std::string> parent_id;
  return engine_call(
      self, kTaskAddSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::result_to_py(::keldarium::task_add(engine, ns, title, priority, parent_id));
      },
      ns, title, priority, parent_id);
}

constexpr MethodSpec kTaskGetSpec{"task_get", Receiver::Self, kIdParams, "Get one task by id, or None."};

PyObject* task_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id;
  // `optional_result` separates a missing task, which becomes None, from an engine failure, which
  // becomes an exception.
  return engine_call(
      self, kTaskGetSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::optional_result(::keldarium::task_get(engine, id), task_to_dict); }, id);
}

constexpr MethodSpec kTaskListSpec{"task_list", Receiver::Self, kTaskListParams,
                                   "List tasks in a namespace, optionally filtered by status, priority-ordered."};

// An omitted status lists tasks in every status. There is no limit parameter, so the list grows
// with the namespace.
PyObject* task_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string ns;
  std::optional<std::string> status;
  return engine_call(
      self, kTaskListSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::list_result(::keldarium::task_list(engine, ns, status), task_to_dict); },
      ns, status);
}

constexpr MethodSpec kTaskUpdateSpec{"task_update", Receiver::Self, kTaskUpdateParams,
                                     "Update a task's status and/or priority. Returns whether it existed."};

PyObject* task_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id;
  // Both are optionals so that the engine can tell a field left out from one given a value; a call
  // with only a status leaves the priority empty here.
  std::optional<std::string> status, priority;
  // The trailing order is id, status, priority, as in `kTaskUpdateParams`. The last two have the
  // same type, so the compiler would not notice a swap. An unknown id gives False, not an
  // exception.
  return engine_call(
      self, kTaskUpdateSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(::keldarium::task_update(engine, id, status, priority)); },
      id, status, priority);
}

constexpr MethodSpec kTaskDeleteSpec{"task_delete", Receiver::Self, kIdParams,
                                     "Delete a task. Returns whether a row was removed."};

// The result tells whether a row went away, so deleting the same id twice gives True and then
// False.
PyObject* task_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string id;
  return engine_call(
      self, kTaskDeleteSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(::keldarium::task_delete(engine, id)); }, id);
}

}  // namespace keldarium::python::sync
