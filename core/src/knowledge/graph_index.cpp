// The in-memory entity graph: dense entity ids, adjacency lists, memory links
// in both directions, names filed by their leading words for matching texts,
// the breadth-first expansion and proximity score that recall's graph stage
// uses, and the build from the database.
//
// The two link directions are always changed together (link_memory appends
// to both, unlink_memory removes from both, the build appends each row to
// both), so "the entity lists the memory" holds exactly when "the memory
// lists the entity"; link_memory therefore checks only the memory's short
// list, never an entity's list that may hold every memory of the store.
#include "knowledge/graph_index.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/sqlite.hpp"
#include "knowledge/extract.hpp"

namespace keldarium::knowledge {

namespace {

// The key a name is filed under for text matching: its one token, or its
// first two tokens joined by a NUL, which no token holds. Two words narrow
// the candidates far more than one where many names share a first word.
void lead_key(std::string& out, std::string_view first, const std::string* second) {
  out.assign(first);
  if (second) {
    out += '\0';
    out += *second;
  }
}

uint32_t hash_of(std::string_view key) { return static_cast<uint32_t>(std::hash<std::string_view>{}(key)); }

// Whether the NUL-joined tokens of a name equal the tokens of a text from `at` on.
bool joined_tokens_match(std::string_view joined, const std::vector<std::string>& tokens, size_t at) {
  if (joined.empty()) return false;
  for (size_t k = at;; ++k) {
    const size_t end = joined.find('\0');
    const std::string_view token = joined.substr(0, end);
    if (k >= tokens.size() || tokens[k] != token) return false;
    if (end == std::string_view::npos) return true;
    joined.remove_prefix(end + 1);
  }
}

}  // namespace

ProximityMap proximity_map(std::span<const BfsHit> hits) {
  ProximityMap map;
  for (const BfsHit& hit : hits) map.try_emplace(hit.name, Reach{hit.hops, hit.score});
  return map;
}

void GraphIndex::IdTable::insert(uint32_t hash, uint32_t id) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].id != kEmpty) i = (i + 1) & mask;
  slots_[i] = {id, hash};
  ++size_;
}

void GraphIndex::IdTable::erase(uint32_t hash, uint32_t id) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    if (slots_[i].id == kEmpty) return;
    if (slots_[i].id == id && slots_[i].hash == hash) break;
  }
  // Shift back the entries after the hole that may no longer be reachable
  // from their home slot past it.
  for (size_t j = i;;) {
    j = (j + 1) & mask;
    if (slots_[j].id == kEmpty) break;
    const size_t home = slots_[j].hash & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
  --size_;
}

void GraphIndex::IdTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == kEmpty) continue;
    size_t i = s.hash & mask;
    while (slots_[i].id != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

uint32_t GraphIndex::intern_memory(std::string_view rid) {
  if (auto m = memory_of(rid)) return *m;
  uint32_t m;
  if (!free_memories_.empty()) {
    m = free_memories_.back();
    free_memories_.pop_back();
    rids_[m].assign(rid);
    rid_hashes_[m] = TextHash{}(rid);
    rid_tails_[m] = tail_word(rid);
  } else {
    m = static_cast<uint32_t>(rids_.size());
    rids_.emplace_back(rid);
    rid_hashes_.push_back(TextHash{}(rid));
    rid_tails_.push_back(tail_word(rid));
    memory_entities_.emplace_back();
  }
  rid_ids_.insert(hash_of(rid), m);
  return m;
}

std::optional<uint32_t> GraphIndex::memory_of(std::string_view rid) const {
  return rid_ids_.find_key(hash_of(rid), rids_, rid);
}

void GraphIndex::append_link(uint32_t memory, uint32_t id) {
  memory_entities_[memory].push_back(id);
  entity_memories_[id].push_back(memory);
}

std::span<const uint32_t> GraphIndex::memory_entity_ids(std::string_view rid) const {
  const auto m = memory_of(rid);
  if (!m) return {};
  return memory_entities_[*m];
}

std::vector<std::vector<std::string>> GraphIndex::name_tokens() const {
  std::vector<std::vector<std::string>> out(name_tokens_.size());
  for (size_t id = 0; id < name_tokens_.size(); ++id) {
    std::string_view joined = name_tokens_[id];
    if (joined.empty()) continue;
    for (;;) {
      const size_t end = joined.find('\0');
      out[id].emplace_back(joined.substr(0, end));
      if (end == std::string_view::npos) break;
      joined.remove_prefix(end + 1);
    }
  }
  return out;
}

uint64_t GraphIndex::Version::next() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// Stronger first; a weight that is not a number after every other.
bool stronger(float a, float b) {
  if (std::isnan(b)) return !std::isnan(a);
  return a > b;
}

}  // namespace

void GraphIndex::insert_neighbour(uint32_t at, Neighbour n) {
  std::vector<Neighbour>& list = adjacency_[at];
  const auto pos = std::upper_bound(list.begin(), list.end(), n, [&](const Neighbour& x, const Neighbour& y) {
    if (x.id != y.id) return names_[x.id] < names_[y.id];
    return stronger(x.weight, y.weight);
  });
  list.insert(pos, n);
}

void GraphIndex::sort_adjacency() {
  // Ranks of the names, so the lists sort on numbers rather than on text.
  std::vector<uint32_t> by_name(names_.size());
  for (uint32_t id = 0; id < by_name.size(); ++id) by_name[id] = id;
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) { return names_[a] < names_[b]; });
  std::vector<uint32_t> rank(names_.size());
  for (uint32_t r = 0; r < by_name.size(); ++r) rank[by_name[r]] = r;
  for (std::vector<Neighbour>& list : adjacency_) {
    std::sort(list.begin(), list.end(), [&](const Neighbour& x, const Neighbour& y) {
      if (x.id != y.id) return rank[x.id] < rank[y.id];
      return stronger(x.weight, y.weight);
    });
  }
}

uint32_t GraphIndex::ensure_entity(std::string_view name, std::string_view entity_type, uint32_t mention_count) {
  touch();
  if (auto id = id_of(name)) return *id;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  entity_types_.emplace_back(entity_type);
  mention_counts_.push_back(mention_count);
  adjacency_.emplace_back();
  entity_memories_.emplace_back();
  const std::vector<std::string> tokens = tokenize(name);
  std::string& joined = name_tokens_.emplace_back();
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (k) joined += '\0';
    joined += tokens[k];
  }
  if (!tokens.empty()) {
    std::string key;
    lead_key(key, tokens[0], tokens.size() > 1 ? &tokens[1] : nullptr);
    ids_by_lead_.insert(hash_of(key), id);
  }
  name_ids_.insert(hash_of(name), id);
  return id;
}

void GraphIndex::add_entity(std::string_view name, std::string_view entity_type, bool mentioned) {
  touch();
  if (auto found = id_of(name)) {
    const uint32_t id = *found;
    if (mentioned) ++mention_counts_[id];
    if (entity_types_[id] == "unknown" && entity_type != "unknown") entity_types_[id] = entity_type;
    return;
  }
  ensure_entity(name, entity_type, 1);
}

void GraphIndex::set_entity_type(std::string_view name, std::string_view entity_type) {
  touch();
  if (auto found = id_of(name)) entity_types_[*found] = entity_type;
}

void GraphIndex::add_edge(std::string_view a, std::string_view b, float weight) {
  touch();
  const uint32_t ida = ensure_entity(a, "unknown", 0);
  const uint32_t idb = ensure_entity(b, "unknown", 0);
  std::erase_if(adjacency_[ida], [&](const Neighbour& n) { return n.id == idb; });
  std::erase_if(adjacency_[idb], [&](const Neighbour& n) { return n.id == ida; });
  insert_neighbour(ida, {idb, weight});
  insert_neighbour(idb, {ida, weight});
}

void GraphIndex::set_pair_edges(std::string_view a, std::string_view b, std::span<const double> weights) {
  touch();
  const uint32_t ida = ensure_entity(a, "unknown", 0);
  const uint32_t idb = ensure_entity(b, "unknown", 0);
  std::erase_if(adjacency_[ida], [&](const Neighbour& n) { return n.id == idb; });
  std::erase_if(adjacency_[idb], [&](const Neighbour& n) { return n.id == ida; });
  for (double weight : weights) {
    const auto w = static_cast<float>(weight);
    insert_neighbour(ida, {idb, w});
    insert_neighbour(idb, {ida, w});
  }
}

bool GraphIndex::link_memory(std::string_view rid, std::string_view entity_name) {
  touch();
  const uint32_t id = ensure_entity(entity_name, "unknown", 0);
  const uint32_t m = intern_memory(rid);
  const IdList& ids = memory_entities_[m];
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
  append_link(m, id);
  return true;
}

void GraphIndex::unlink_memory(std::string_view rid) {
  touch();
  const auto found = memory_of(rid);
  if (!found) return;
  const uint32_t m = *found;
  for (uint32_t id : memory_entities_[m]) entity_memories_[id].erase_value(m);
  rid_ids_.erase(hash_of(rid), m);
  memory_entities_[m] = IdList();
  std::string().swap(rids_[m]);
  free_memories_.push_back(m);
}

void GraphIndex::drop_mention(std::string_view name) {
  touch();
  if (auto id = id_of(name); id && mention_counts_[*id] > 0) --mention_counts_[*id];
}

void GraphIndex::unlink_memory_entity(std::string_view rid, std::string_view entity_name) {
  touch();
  const auto m = memory_of(rid);
  const auto id = id_of(entity_name);
  if (!m || !id) return;
  memory_entities_[*m].erase_value(*id);
  entity_memories_[*id].erase_value(*m);
  // A memory left with no link is let go as unlink_memory lets it go.
  if (memory_entities_[*m].empty()) unlink_memory(rid);
}

std::vector<BfsHit> GraphIndex::expand_bfs(std::span<const std::string_view> seeds, uint8_t max_hops,
                                           size_t max_nodes) const {
  std::vector<BfsHit> result;
  if (seeds.empty() || names_.empty()) return result;

  std::unordered_set<uint32_t> visited;
  std::deque<std::pair<uint32_t, size_t>> queue;  // an entity and its hit
  for (std::string_view seed : seeds) {
    const auto id = id_of(seed);
    if (!id || !visited.insert(*id).second) continue;
    result.push_back({std::string(seed), 0, 1.0});
    queue.emplace_back(*id, result.size() - 1);
  }

  // Two names joined by several claims have an entry for each: a neighbour
  // is reached through the strongest of its parent's entries.
  std::unordered_map<uint32_t, size_t> reached_here;
  while (!queue.empty()) {
    const auto [id, at] = queue.front();
    queue.pop_front();
    const uint8_t hops = result[at].hops;
    const double score = result[at].score;
    if (hops >= max_hops || result.size() >= max_nodes) break;
    const auto child_hops = static_cast<uint8_t>(hops + 1);
    reached_here.clear();
    for (const Neighbour& n : adjacency_[id]) {
      const double child = score * static_cast<double>(n.weight);
      if (auto again = reached_here.find(n.id); again != reached_here.end()) {
        result[again->second].score = std::fmax(result[again->second].score, child);
        continue;
      }
      if (visited.contains(n.id)) continue;
      if (result.size() >= max_nodes) {
        if (reached_here.empty()) break;
        continue;
      }
      visited.insert(n.id);
      result.push_back({names_[n.id], child_hops, child});
      reached_here.emplace(n.id, result.size() - 1);
      if (child_hops < max_hops) queue.emplace_back(n.id, result.size() - 1);
    }
  }
  return result;
}

std::vector<BfsHit> GraphIndex::expand_bfs(std::span<const std::string> seeds, uint8_t max_hops,
                                           size_t max_nodes) const {
  const std::vector<std::string_view> views(seeds.begin(), seeds.end());
  return expand_bfs(std::span<const std::string_view>(views), max_hops, max_nodes);
}

double GraphIndex::graph_proximity(std::string_view rid, const ProximityMap& reached) const {
  if (!has_memory_links() || reached.empty()) return 0.0;
  double best = 0.0;
  for (uint32_t id : memory_entity_ids(rid)) {
    const auto hit = reached.find(names_[id]);
    if (hit == reached.end()) continue;
    // Each hop costs a factor of four: a memory two hops out counts 1/16.
    const double value = hit->second.score / std::ldexp(1.0, 2 * static_cast<int>(hit->second.hops));
    if (value > best) best = value;
  }
  return best;
}

std::optional<uint32_t> GraphIndex::id_of(std::string_view name) const {
  return name_ids_.find_key(hash_of(name), names_, name);
}

std::optional<std::string> GraphIndex::entity_type(std::string_view name) const {
  const auto id = id_of(name);
  if (!id) return std::nullopt;
  return entity_types_[*id];
}

std::vector<std::string> GraphIndex::entities_by_type(std::string_view entity_type) const {
  std::vector<std::string> out;
  for (size_t id = 0; id < names_.size(); ++id) {
    if (entity_types_[id] == entity_type) out.push_back(names_[id]);
  }
  return out;
}

std::vector<std::string> GraphIndex::entities_for_memory(std::string_view rid) const {
  std::vector<std::string> out;
  for (uint32_t id : memory_entity_ids(rid)) out.push_back(names_[id]);
  return out;
}

std::vector<std::string> GraphIndex::entities_for_memories(std::span<const std::string_view> rids) const {
  std::vector<std::string> out;
  std::unordered_set<uint32_t> seen;
  for (std::string_view rid : rids) {
    for (uint32_t id : memory_entity_ids(rid)) {
      if (seen.insert(id).second) out.push_back(names_[id]);
    }
  }
  return out;
}

std::vector<std::string> GraphIndex::entities_for_memories(std::span<const std::string> rids) const {
  const std::vector<std::string_view> views(rids.begin(), rids.end());
  return entities_for_memories(std::span<const std::string_view>(views));
}

TextSet GraphIndex::memories_for_entities(std::span<const std::string_view> names) const {
  TextSet out;
  if (names.empty() || names_.empty()) return out;
  for (std::string_view name : names) {
    const auto id = id_of(name);
    if (!id) continue;
    for (uint32_t m : entity_memories_[*id]) out.insert(rids_[m]);
  }
  return out;
}

TextSet GraphIndex::memories_for_entities(std::span<const std::string> names) const {
  const std::vector<std::string_view> views(names.begin(), names.end());
  return memories_for_entities(std::span<const std::string_view>(views));
}

std::vector<EntityMatch> GraphIndex::entity_matches_query(const std::vector<std::string>& tokens) const {
  // A name matches where its tokens start at some word of the text, so only
  // the names filed under the lead found at each word need the full test.
  std::vector<uint32_t> ids;
  std::string key;
  // Names of another lead with the same hash fail the full test.
  auto try_lead = [&](size_t at) {
    ids_by_lead_.find(hash_of(key), [&](uint32_t id) {
      if (joined_tokens_match(name_tokens_[id], tokens, at)) ids.push_back(id);
      return false;
    });
  };
  for (size_t at = 0; at < tokens.size(); ++at) {
    lead_key(key, tokens[at], nullptr);
    try_lead(at);
    if (at + 1 < tokens.size()) {
      lead_key(key, tokens[at], &tokens[at + 1]);
      try_lead(at);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<EntityMatch> out;
  out.reserve(ids.size());
  for (uint32_t id : ids) out.push_back({names_[id], entity_types_[id], mention_counts_[id]});
  return out;
}

size_t GraphIndex::edge_count() const {
  size_t entries = 0;
  for (const auto& list : adjacency_) entries += list.size();
  return entries / 2;
}

namespace {

bool is_text(const sql::Stmt& st, int c) { return st.column_type(c) == SQLITE_TEXT; }
bool is_number(const sql::Stmt& st, int c) {
  const int t = st.column_type(c);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

KeldariumError bad_column(const sql::Stmt& st, int c) {
  return KeldariumError::database("Invalid column type at index: " + std::to_string(c) +
                                  ", name: " + st.column_name(c));
}

// Steps through every row, reading each with `read` (which refuses a row it
// cannot read). All rows are read before any is applied, so a bad row leaves
// nothing half built.
template <typename Row, typename Read>
Result<std::vector<Row>> read_all(sql::Connection& conn, std::string_view sql_text, Read&& read) {
  KD_TRY(sql::Stmt st, conn.prepare(sql_text));
  std::vector<Row> rows;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return rows;
    KD_TRY(Row row, read(static_cast<const sql::Stmt&>(st)));
    rows.push_back(std::move(row));
  }
}

using EntityRow = GraphRows::Entity;
using EdgeRow = GraphRows::Edge;
using LinkRow = GraphRows::Link;

Result<EntityRow> read_entity(const sql::Stmt& st) {
  if (!is_text(st, 0)) return bad_column(st, 0);
  if (!is_text(st, 1)) return bad_column(st, 1);
  if (st.column_type(2) != SQLITE_INTEGER) return bad_column(st, 2);
  return EntityRow{st.get_text(0), st.get_text(1), st.get_int(2)};
}

Result<EdgeRow> read_edge(const sql::Stmt& st) {
  if (!is_text(st, 0)) return bad_column(st, 0);
  if (!is_text(st, 1)) return bad_column(st, 1);
  if (!is_number(st, 2)) return bad_column(st, 2);
  return EdgeRow{st.get_text(0), st.get_text(1), st.get_double(2)};
}

Result<LinkRow> read_link(const sql::Stmt& st) {
  if (!is_text(st, 0)) return bad_column(st, 0);
  if (!is_text(st, 1)) return bad_column(st, 1);
  return LinkRow{st.get_text(0), st.get_text(1)};
}

}  // namespace

Result<GraphIndex> GraphIndex::build_from_db(sql::Connection& conn) {
  GraphIndex g;
  // Read first: a row written while the build reads is taken in again by the
  // next catch-up, which adds nothing twice.
  KD_TRY(g.watermark_, read_watermark(conn));

  KD_TRY(auto entities,
         read_all<EntityRow>(conn, "SELECT name, entity_type, mention_count FROM entities", read_entity));
  for (const EntityRow& r : entities) {
    // The stored count is 64-bit; the index keeps its low 32 bits.
    g.ensure_entity(r.name, r.entity_type, static_cast<uint32_t>(static_cast<uint64_t>(r.mention_count)));
  }

  KD_TRY(auto edges, read_all<EdgeRow>(conn, "SELECT src, dst, weight FROM edges WHERE tombstoned = 0", read_edge));
  for (const EdgeRow& r : edges) {
    // Every live claim between two names adds its own pair of entries,
    // whatever its relation: unlike add_edge, nothing earlier is replaced.
    const uint32_t src = g.ensure_entity(r.src, "unknown", 0);
    const uint32_t dst = g.ensure_entity(r.dst, "unknown", 0);
    const auto w = static_cast<float>(r.weight);
    g.adjacency_[src].push_back({dst, w});
    g.adjacency_[dst].push_back({src, w});
  }
  g.sort_adjacency();

  // A forgotten memory keeps its rows in memory_entities, but its links left
  // the graph when it was forgotten and do not come back with a build.
  KD_TRY(auto links, read_all<LinkRow>(conn,
                                       "SELECT memory_rid, entity_name FROM memory_entities me WHERE NOT EXISTS "
                                       "(SELECT 1 FROM memories m WHERE m.rid = me.memory_rid AND "
                                       "m.consolidation_status = 'tombstoned')",
                                       read_link));
  for (LinkRow& r : links) {
    // A link to a name the graph does not hold creates no entity.
    const auto id = g.id_of(r.entity_name);
    if (!id) continue;
    g.append_link(g.intern_memory(r.memory_rid), *id);
  }
  // The lists grew by doubling; an index of a large store is held long.
  g.names_.shrink_to_fit();
  g.entity_types_.shrink_to_fit();
  g.mention_counts_.shrink_to_fit();
  g.adjacency_.shrink_to_fit();
  g.entity_memories_.shrink_to_fit();
  g.name_tokens_.shrink_to_fit();
  g.rids_.shrink_to_fit();
  g.rid_hashes_.shrink_to_fit();
  g.rid_tails_.shrink_to_fit();
  g.memory_entities_.shrink_to_fit();
  return g;
}

Result<GraphWatermark> GraphIndex::read_watermark(sql::Connection& conn) {
  KD_TRY(auto mark, conn.query_row("SELECT (SELECT max(rowid) FROM entities), (SELECT max(rowid) FROM claims), "
                                   "(SELECT max(rowid) FROM memory_entities)",
                                   [](const sql::Stmt& st) -> Result<GraphWatermark> {
                                     // NULL (an empty table) reads as 0.
                                     return GraphWatermark{st.get_int(0), st.get_int(1), st.get_int(2)};
                                   }));
  return mark;
}

Result<GraphRows> GraphIndex::read_rows_since(sql::Connection& conn, const GraphWatermark& from,
                                              const GraphWatermark& to) {
  GraphRows rows;
  rows.upto = to;
  auto read_range = [&]<typename Row, typename Read>(std::vector<Row>& out, std::string_view sql_text, int64_t after,
                                                     int64_t upto, Read&& read) -> Status {
    if (upto <= after) return {};
    KD_TRY(sql::Stmt st, conn.prepare(sql_text));
    st.bind_all(after, upto);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) return {};
      KD_TRY(Row row, read(static_cast<const sql::Stmt&>(st)));
      out.push_back(std::move(row));
    }
  };
  KD_TRY_STATUS(read_range(rows.entities,
                           "SELECT name, entity_type, mention_count FROM entities WHERE rowid > ?1 AND rowid <= ?2 "
                           "ORDER BY rowid",
                           from.entities, to.entities, read_entity));
  KD_TRY_STATUS(read_range(rows.edges,
                           "SELECT src, dst, weight FROM claims WHERE rowid > ?1 AND rowid <= ?2 AND tombstoned = 0 "
                           "ORDER BY rowid",
                           from.claims, to.claims, read_edge));
  KD_TRY_STATUS(read_range(rows.links,
                           "SELECT memory_rid, entity_name FROM memory_entities me WHERE rowid > ?1 AND rowid <= ?2 "
                           "AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = me.memory_rid AND "
                           "m.consolidation_status = 'tombstoned') ORDER BY rowid",
                           from.links, to.links, read_link));
  return rows;
}

Result<EntityRefresh> GraphIndex::read_entities(sql::Connection& conn, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EntityRefresh out;
  KD_TRY_STATUS(sql::each_id_row(conn, "SELECT name, entity_type, mention_count FROM entities WHERE name IN (", names,
                                 [&](sql::Stmt& st) -> Status {
                                   KD_TRY(EntityRow row, read_entity(st));
                                   out.entities.push_back(std::move(row));
                                   return {};
                                 }));
  // Both ends are looked up by their own index; a claim between two of the
  // names comes twice and is taken once. Rowid order is the order a build
  // meets the claims in.
  std::vector<std::pair<int64_t, EdgeRow>> edges;
  auto read_edges = [&](sql::Stmt& st) -> Status {
    KD_TRY(EdgeRow row, read_edge(st));
    edges.emplace_back(st.get_int(3), std::move(row));
    return {};
  };
  KD_TRY_STATUS(sql::each_id_row(conn, "SELECT src, dst, weight, rowid FROM claims WHERE tombstoned = 0 AND src IN (",
                                 names, read_edges));
  KD_TRY_STATUS(sql::each_id_row(conn, "SELECT src, dst, weight, rowid FROM claims WHERE tombstoned = 0 AND dst IN (",
                                 names, read_edges));
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  edges.erase(std::unique(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              edges.end());
  for (auto& [rowid, row] : edges) out.edges.push_back(std::move(row));
  out.names = std::move(names);
  return out;
}

Result<std::vector<double>> GraphIndex::read_pair_weights(sql::Connection& conn, const std::string& a,
                                                         const std::string& b) {
  std::vector<double> weights;
  KD_TRY_STATUS(conn.query_each("SELECT weight FROM claims WHERE tombstoned = 0 AND ((src = ?1 AND dst = ?2) OR "
                                "(src = ?2 AND dst = ?1)) ORDER BY rowid",
                                [&](const sql::Stmt& st) { weights.push_back(st.get_double(0)); }, a, b));
  return weights;
}

void GraphIndex::refresh_entities(const EntityRefresh& rows) {
  touch();
  for (const EntityRow& r : rows.entities) {
    const auto count = static_cast<uint32_t>(static_cast<uint64_t>(r.mention_count));
    const uint32_t id = ensure_entity(r.name, r.entity_type, count);
    entity_types_[id] = r.entity_type;
  }
  std::unordered_set<uint32_t> refreshed;
  for (const std::string& name : rows.names) {
    if (auto id = id_of(name)) refreshed.insert(*id);
  }
  for (uint32_t id : refreshed) {
    for (const Neighbour& n : adjacency_[id]) {
      if (n.id != id) std::erase_if(adjacency_[n.id], [&](const Neighbour& back) { return back.id == id; });
    }
    adjacency_[id].clear();
  }
  // Every row touches a refreshed entity, whose entries are gone; as in the
  // build, each live claim between two names adds its own pair of entries.
  for (const EdgeRow& r : rows.edges) {
    const uint32_t src = ensure_entity(r.src, "unknown", 0);
    const uint32_t dst = ensure_entity(r.dst, "unknown", 0);
    const auto w = static_cast<float>(r.weight);
    insert_neighbour(src, {dst, w});
    insert_neighbour(dst, {src, w});
  }
}

void GraphIndex::absorb(const GraphRows& rows) {
  touch();
  for (const EntityRow& r : rows.entities) {
    const auto count = static_cast<uint32_t>(static_cast<uint64_t>(r.mention_count));
    const uint32_t id = ensure_entity(r.name, r.entity_type, count);
    if (entity_types_[id] == "unknown" && r.entity_type != "unknown") entity_types_[id] = r.entity_type;
  }
  for (const EdgeRow& r : rows.edges) {
    const uint32_t src = ensure_entity(r.src, "unknown", 0);
    const uint32_t dst = ensure_entity(r.dst, "unknown", 0);
    const auto& listed = adjacency_[src];
    if (std::any_of(listed.begin(), listed.end(), [&](const Neighbour& n) { return n.id == dst; })) continue;
    const auto w = static_cast<float>(r.weight);
    insert_neighbour(src, {dst, w});
    insert_neighbour(dst, {src, w});
  }
  for (const LinkRow& r : rows.links) {
    // As in the build, a link to a name the graph does not hold is skipped.
    if (id_of(r.entity_name)) link_memory(r.memory_rid, r.entity_name);
  }
  // Each table's mark follows the file also downwards: when its last rows
  // were deleted, a rowid handed out again is then still taken in.
  watermark_ = rows.upto;
}

}  // namespace keldarium::knowledge
