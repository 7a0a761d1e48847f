// Graph operations: the entity graph as the database stores it. This area
// owns the write and read paths of `entities`, `memory_entities` and the
// relations in `claims` that carry no proposition (read back through the
// `edges` view): relating two entities, reading an entity's relations,
// searching entities, linking memories to entities, the entity backfills and
// co-occurrence relations.
//
// Every operation keeps the in-memory graph index in step with what it wrote.
// None of them holds the writer mutex and the exclusive graph lock at once:
// the SQL runs first, the writer mutex is released, and only then is the
// graph lock taken. Callers must hold neither.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace keldarium {

class Keldarium;
namespace sql {
class Connection;
}

// One live relation as the `edges` view shows it.
struct Edge {
  std::string edge_id;
  std::string src;
  std::string dst;
  std::string rel_type;
  double weight = 0.0;
};

struct Entity {
  std::string name;
  std::string entity_type;
  double first_seen = 0.0;
  double last_seen = 0.0;
  int64_t mention_count = 0;
};

// A link found by a backfill and not yet written.
struct LinkCandidate {
  std::string memory_rid;
  std::string entity_name;
};

struct AutoRelateReport {
  uint64_t pairs_considered = 0;
  uint64_t edges_upserted = 0;
  bool dry_run = false;
};

// The one entity write of relations and claims: a new entity starts at one
// mention, a known one gains one and moves last_seen, and only a stored
// "unknown" type is ever replaced. Runs on a connection the caller holds.
Status upsert_entity(sql::Connection& conn, std::string_view name, std::string_view entity_type, double now);

// Records the relation src -rel_type-> dst (a repeat replaces the stored
// row's weight and time), upserts both entities, updates the graph index,
// links memories that mention either name and logs a "relate" operation.
// Returns the id of the stored row, which is the first call's id on a repeat.
// A blank name (empty or white space only) is refused.
Result<std::string> relate(Keldarium& engine, const std::string& src, const std::string& dst,
                           const std::string& rel_type, double weight);

// The same without the refusal of blank names, for a pass that copies
// relations already stored (a file written before the refusal may hold one).
Result<std::string> restate_relation(Keldarium& engine, const std::string& src, const std::string& dst,
                                     const std::string& rel_type, double weight);

// The name an entity is held under for `name` as a caller typed it: `name`
// itself when an entity bears it, otherwise its composed form (NFC) when an
// entity bears that (the graph holds the names it extracts composed, so
// "Mu" + U+0308 + "ller" is "Müller"), otherwise `name` unchanged. Runs on a
// connection the caller holds.
Result<std::string> held_entity_name(sql::Connection& conn, const std::string& name);
// The name a new relation stores an entity under: `held_entity_name`, but a
// name held in neither spelling is stored composed, as text extraction names
// entities.
Result<std::string> entity_name_to_store(sql::Connection& conn, const std::string& name);

// The live relations with `entity` as either end, exact name match (the name
// as held_entity_name finds it).
Result<std::vector<Edge>> get_edges(Keldarium& engine, const std::string& entity);

// Entities whose name contains `pattern` (SQLite LIKE) and whose type is
// `entity_type`, either filter optional; most recently seen first.
Result<std::vector<Entity>> search_entities(Keldarium& engine, const std::optional<std::string>& pattern,
                                            const std::optional<std::string>& entity_type, uint64_t limit);

// Links one memory to one entity name; neither needs to exist, but a blank
// name is refused.
Status link_memory_entity(Keldarium& engine, const std::string& memory_rid, const std::string& entity_name);

// Matches every entity name against every active memory and links the
// matches. Returns the number of matches found, links already present
// included, so a second run over unchanged data returns the same number (and
// writes nothing). A text that does not
// decrypt ends the call before anything is written.
Result<uint64_t> backfill_memory_entities(Keldarium& engine);

// The same for two names (a relation's ends), over the active memories not
// yet linked to them. A memory whose text does not decrypt is skipped with a
// warning. Returns the number of links actually added.
Result<uint64_t> backfill_memory_entities_for(Keldarium& engine, const std::array<std::string, 2>& names);

// The same for names new to this engine, over every active memory, the
// memory texts read and tokenized once for all the names. A memory whose text
// does not decrypt is skipped with a warning. Returns the number of links
// actually added.
Result<uint64_t> backfill_memory_entities_for_names(Keldarium& engine, const std::vector<std::string>& names);

// New names wait in the file for that scan: the unit that makes their
// entities notes them, and the scan strikes them once their links are
// written. A process that dies between the two (the scan runs after the
// unit, off the caller's thread) leaves them noted, and the next open links
// them; held only in memory they would be lost, and the memories recorded
// before them would stay unlinked here while every replica links them.
// `held` is a connection inside the unit that made the names' entities.
Status note_names_to_link(sql::Connection& held, const std::vector<std::string>& names);

// backfill_memory_entities_for_names of the distinct names, then the names
// struck from the file's list of those waiting.
Result<uint64_t> link_noted_names(Keldarium& engine, std::vector<std::string> names);

// Links the names a process noted in the file and did not live to link.
Result<uint64_t> link_names_left_noted(Keldarium& engine);

// The same for the memories `rids` (those of them active), over every name
// this engine holds (or only `names`, when given): for a text that changed
// since its entities were derived, or for names new to this engine that a
// memory mentions before it stops being active. Returns the number of links
// actually added.
Result<uint64_t> backfill_memory_entities_of(Keldarium& engine, const std::vector<std::string>& rids,
                                             const std::vector<std::string>* names = nullptr);

// Turns the strongest `max_edges` entity co-occurrences into "co_occurs_with"
// relations (weight: shared memories / 10, clamped to [0.1, 1]) and rebuilds
// the graph index. With `dry_run` only counts the pairs.
Result<AutoRelateReport> auto_relate(Keldarium& engine, bool dry_run, uint64_t max_edges);

}  // namespace keldarium
