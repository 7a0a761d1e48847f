// The substitution categories of the session and temporal group, and the
// reclassification of a conflict: the vocabulary the engine uses to tell a
// contradiction ("lives in Paris" / "lives in Rome") from two compatible
// facts. A host lists categories and their members, teaches a category new
// members, resets one to its seed members, and reclassifies a conflict, which
// may teach the engine the pair of words the two memories differ by.
#include <utility>

#include "engine/conflict_reclassify.hpp"
#include "engine/substitution.hpp"
#include "py_engine/group.hpp"
#include "py_engine/session_temporal.hpp"

namespace keldarium::python::session_temporal {

using group::engine_call;
using pylayer::ArgKind;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;

namespace {

// Converts one entry of `learned_members`. It is not declared in the header because
// reclassify_result_to_dict below is its one user.
PyObject* learned_member_to_dict(const LearnedMember& m) {
  return DictBuilder()
      .str("token", m.token)
      .str("category_name", m.category_name)
      .flag("is_new", m.is_new)
      .release();
}

using Members = std::vector<std::pair<std::string, double>>;

// A sequence (not a str) of (token, confidence) tuples, exactly two items
// each. A tuple of another length is a ValueError without the argument's
// name; every other refusal is a TypeError the parser names `members` in.
bool convert_members(PyObject* value, void* out) {
  // A str also passes PySequence_Check, so it is turned away first. Otherwise "ab" would be walked
  // by character and refused for its item 0 rather than for being a str.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of (str, float) tuples, got '%.200s'",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  // PySequence_Fast gives a new reference, to the list or tuple itself or to a list built from
  // another iterable. The Ref owns it, so each early return in the loop below releases it.
  pylayer::Ref items = pylayer::Ref::steal(PySequence_Fast(value, "expected a sequence of (str, float) tuples"));
  if (!items) return false;
  // Pairs are gathered in a local vector and moved to `out` after the loop. A refusal at item 3
  // therefore leaves the caller's vector as it was, not holding items 0 to 2.
  Members members;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** item = PySequence_Fast_ITEMS(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Only a real tuple will do: the list ["rome", 0.9] is refused, with its index in the message.
    if (!PyTuple_Check(item[i])) {
      PyErr_Format(PyExc_TypeError, "item %zd: expected a (str, float) tuple, got '%.200s'", i,
                   Py_TYPE(item[i])->tp_name);
      return false;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(item[i]);
    // The length must be settled before the items are read, as PyTuple_GET_ITEM checks no bounds.
    // ("rome",) stops here with "tuple of length 1".
    if (size != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
      return false;
    }
    std::string token;
    double confidence = 0.0;
    // The || stops at the first refusal, so with a bad token the confidence is not converted at
    // all.
    if (!pylayer::convert(ArgKind::Str, PyTuple_GET_ITEM(item[i], 0), token) ||
        !pylayer::convert(ArgKind::F64, PyTuple_GET_ITEM(item[i], 1), confidence)) {
      return false;
    }
    // Order and repeats are kept: ("rome", 0.9) followed by ("rome", 0.4) reaches the engine as
    // two entries.
    members.emplace_back(std::move(token), confidence);
  }
  *static_cast<Members*>(out) = std::move(members);
  // An empty sequence also ends here, as a success with no members. The cast above is unchecked,
  // so the variable bound to `members` must be exactly a Members.
  return true;
}

// Same order as the output variables at the end of reclassify_conflict's engine_call. Both are
// strings, so the compiler would not notice a swap.
constexpr ParamSpec kReclassifyParams[] = {
    param("conflict_id", ArgKind::Str),
    param("new_type", ArgKind::Str),
};
// Shared by substitution_members and reset_category_to_seed; renaming the keyword changes both
// Python signatures.
constexpr ParamSpec kCategoryParams[] = {param("category_name", ArgKind::Str)};
// The default here is text, its inner quotes included. The value used when `source` is omitted is
// the one learn_category_members puts in its variable beforehand, so the two must agree.
constexpr ParamSpec kLearnParams[] = {
    param("category_name", ArgKind::Str),
    pylayer::custom_param("members", convert_members),
    param("source", ArgKind::Str).defaults_to("\"llm_suggested\""),
};

}  // namespace

// The nested list is built first and its reference handed over through steal. `category_created`
// may be absent, hence opt_str where the other strings use str.
PyObject* reclassify_result_to_dict(const ReclassifyResult& r) {
  return DictBuilder()
      .str("conflict_id", r.conflict_id)
      .str("old_type", r.old_type)
      .str("new_type", r.new_type)
      .steal("learned_members", new_dict_list(r.learned_members, learned_member_to_dict))
      .opt_str("category_created", r.category_created)
      .release();
}

PyObject* substitution_category_to_dict(const SubstitutionCategory& c) {
  return DictBuilder()
      .str("id", c.id)
      .str("name", c.name)
      .str("conflict_mode", c.conflict_mode)
      .str("status", c.status)
      .i64("member_count", c.member_count)
      .release();
}

PyObject* substitution_member_to_dict(const SubstitutionMember& m) {
  return DictBuilder()
      .str("id", m.id)
      .str("category_name", m.category_name)
      .str("token_normalized", m.token_normalized)
      .str("token_display", m.token_display)
      .f64("confidence", m.confidence)
      .str("source", m.source)
      .str("status", m.status)
      .release();
}

// This constexpr would have internal linkage by itself. The extern declaration in
// session_temporal.hpp makes it visible to the method table in session_temporal.cpp, and the same
// holds for the other specs below.
constexpr MethodSpec kReclassifyConflictSpec{"reclassify_conflict", Receiver::Self, kReclassifyParams,
    "Change the type of a conflict (as a host or operator judged it). Returns\n"
    "the updated conflict dict."};

PyObject* reclassify_conflict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string conflict_id, new_type;
  return engine_call(
      self, kReclassifyConflictSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // The leading :: names the engine's function rather than this wrapper of the same name.
        // The strings are captured by reference since they are still empty when the lambda is
        // created.
        return group::record_result(::keldarium::reclassify_conflict(engine, conflict_id, new_type),
                                    reclassify_result_to_dict);
      },
      conflict_id, new_type);
}

constexpr MethodSpec kSubstitutionCategoriesSpec{"substitution_categories", Receiver::Self, {},
    "The substitution categories (sets of values that replace one another,\n"
    "such as cities or weekdays) that conflict detection uses, as dicts."};

PyObject* substitution_categories(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_call(self, kSubstitutionCategoriesSpec, args, nargs, kwnames, [&](Keldarium& engine) {
    return group::list_result(::keldarium::substitution_categories(engine), substitution_category_to_dict);
  });
}

constexpr MethodSpec kSubstitutionMembersSpec{"substitution_members", Receiver::Self, kCategoryParams, "The members of one substitution category, as dicts."};

PyObject* substitution_members(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string category_name;
  return engine_call(
      self, kSubstitutionMembersSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::list_result(::keldarium::substitution_members(engine, category_name),
                                  substitution_member_to_dict);
      },
      category_name);
}

constexpr MethodSpec kLearnCategoryMembersSpec{"learn_category_members", Receiver::Self, kLearnParams,
    "Add members to a substitution category (created when absent), each a\n"
    "(token, confidence) pair. Returns the number newly added."};

PyObject* learn_category_members(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `source` starts out as its default and keeps it when the caller leaves the argument out.
  std::string category_name, source = kSuggestedMemberSource;
  Members members;
  return engine_call(
      self, kLearnCategoryMembersSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::result_to_py(::keldarium::learn_category_members(engine, category_name, members, source));
      },
      category_name, members, source);
}

constexpr MethodSpec kResetCategoryToSeedSpec{"reset_category_to_seed", Receiver::Self, kCategoryParams,
    "Remove every member of a category that was not part of its seed. Returns\n"
    "the number removed."};

PyObject* reset_category_to_seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string category_name;
  return engine_call(
      self, kResetCategoryToSeedSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        // The engine's count needs no record converter, so it goes through result_to_py, as in
        // learn_category_members.
        return group::result_to_py(::keldarium::reset_category_to_seed(engine, category_name));
      },
      category_name);
}

}  // namespace keldarium::python::session_temporal
