// The graph group of `Keldarium`: direct access to the entity graph. A host
// relates two entities, reads the live relations of one, searches entities
// by name fragment and type, ties a memory to an entity by hand and links
// every active memory to the known entities its text names. Each method is
// a thin wrapper around one graph operation of the engine, which keeps the
// in-memory graph index in step with what it writes.
#include "engine/graph_ops.hpp"
#include "py_engine/group.hpp"

namespace keldarium::python::graph {

using group::engine_call;
using pylayer::ArgKind;
using pylayer::MethodEntry;
using pylayer::MethodSpec;
using pylayer::param;
using pylayer::ParamSpec;
using pylayer::Receiver;

namespace {

PyObject* edge_to_dict(const Edge& e) {
  return DictBuilder()
      .str("edge_id", e.edge_id)
      .str("src", e.src)
      .str("dst", e.dst)
      .str("rel_type", e.rel_type)
      .f64("weight", e.weight)
      .release();
}

PyObject* entity_to_dict(const Entity& e) {
  return DictBuilder()
      .str("name", e.name)
      .str("entity_type", e.entity_type)
      .f64("first_seen", e.first_seen)
      .f64("last_seen", e.last_seen)
      .i64("mention_count", e.mention_count)
      .release();
}

constexpr ParamSpec kRelateParams[] = {
    param("src", ArgKind::Str),
    param("dst", ArgKind::Str),
    param("rel_type", ArgKind::Str).defaults_to("\"related_to\""),
    param("weight", ArgKind::F64).defaults_to("1.0"),
};
constexpr ParamSpec kGetEdgesParams[] = {param("entity", ArgKind::Str)};
constexpr ParamSpec kSearchEntitiesParams[] = {
    param("pattern", ArgKind::Str).optional(),
    param("entity_type", ArgKind::Str).optional(),
    param("limit", ArgKind::U64).defaults_to("20"),
};
constexpr ParamSpec kLinkMemoryEntityParams[] = {
    param("memory_rid", ArgKind::Str),
    param("entity_name", ArgKind::Str),
};

constexpr MethodSpec kRelateSpec{"relate", Receiver::Self, kRelateParams,
    "Relate two entities with a relation type and a finite weight (an\n"
    "upsert). Returns the relation's id."};

PyObject* relate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string src, dst, rel_type = "related_to";
  double weight = 1.0;
  return engine_call(
      self, kRelateSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::result_to_py(::keldarium::relate(engine, src, dst, rel_type, weight)); },
      src, dst, rel_type, weight);
}

constexpr MethodSpec kGetEdgesSpec{"get_edges", Receiver::Self, kGetEdgesParams, "The live relations of an entity, as dicts."};

PyObject* get_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string entity;
  return engine_call(
      self, kGetEdgesSpec, args, nargs, kwnames,
      [&](Keldarium& engine) { return group::list_result(::keldarium::get_edges(engine, entity), edge_to_dict); },
      entity);
}

constexpr MethodSpec kSearchEntitiesSpec{"search_entities", Receiver::Self, kSearchEntitiesParams,
    "Entities whose name contains `pattern`, optionally of one type, at most\n"
    "`limit`, as dicts."};

PyObject* search_entities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<std::string> pattern, entity_type;
  uint64_t limit = 20;
  return engine_call(
      self, kSearchEntitiesSpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::list_result(::keldarium::search_entities(engine, pattern, entity_type, limit), entity_to_dict);
      },
      pattern, entity_type, limit);
}

constexpr MethodSpec kLinkMemoryEntitySpec{"link_memory_entity", Receiver::Self, kLinkMemoryEntityParams,
    "Link a memory to an entity by name (the entity is created in the graph\n"
    "when unknown). Returns None."};

PyObject* link_memory_entity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string memory_rid, entity_name;
  return engine_call(
      self, kLinkMemoryEntitySpec, args, nargs, kwnames,
      [&](Keldarium& engine) {
        return group::none_result(::keldarium::link_memory_entity(engine, memory_rid, entity_name));
      },
      memory_rid, entity_name);
}

constexpr MethodSpec kBackfillMemoryEntitiesSpec{"backfill_memory_entities", Receiver::Self, {},
    "Link every active memory to the known entities its text mentions.\n"
    "Returns the number of links added."};

PyObject* backfill_memory_entities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_call(self, kBackfillMemoryEntitiesSpec, args, nargs, kwnames, [&](Keldarium& engine) {
    return group::result_to_py(::keldarium::backfill_memory_entities(engine));
  });
}

const MethodEntry kGraphMethods[] = {
    {&kRelateSpec, relate},
    {&kGetEdgesSpec, get_edges},
    {&kSearchEntitiesSpec, search_entities},
    {&kLinkMemoryEntitySpec, link_memory_entity},
    {&kBackfillMemoryEntitiesSpec, backfill_memory_entities},
};
const MethodGroupRegistration kRegistered(MethodGroup::Graph, kGraphMethods);

}  // namespace

}  // namespace keldarium::python::graph
