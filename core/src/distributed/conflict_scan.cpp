// The memory and edge scan and the single-edge check.
//
// Objects of one subject and relation are read as a JSON array, never as a
// comma-joined list: an object such as "Portland, Oregon" is one object. The
// shared-entity detector compares vectors as stored after decoding (a cold
// memory's compressed blob is decompressed); a row whose text or vector does
// not open is left out rather than compared by its ciphertext, since a false
// conflict would block that pair for good.
#include "distributed/conflict_scan.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/scoring.hpp"
#include "distributed/substitution_classify.hpp"
#include "distributed/token_sets.hpp"
#include "engine/indices.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"

namespace keldarium::conflict {

namespace {

// The match is by exact text, so "Lives_in" is not single-valued. The size is written out: with a
// name removed and 13 kept, the last element would be an empty view and an empty relation type
// would match it.
constexpr std::array<std::string_view, 13> kSingleValued = {
    "age",      "email",    "phone",     "spouse", "birthday", "lives_in", "works_at",
    "hometown", "full_name", "likes",    "prefers", "favorite", "dislikes"};

// Bounds on the rows read for the shared-entity detector. A limit of 3 asks for 30 rows and gets
// 50, a limit of 12 gets 120, and a limit of 50 asks for 500 and gets 200.
constexpr uint64_t kMinEntityRows = 50;
constexpr uint64_t kMaxEntityRows = 200;
constexpr uint64_t kEntityRowsPerLimit = 10;
constexpr size_t kMaxGroupMembers = 20;
constexpr double kMinSimilarity = 0.5;
constexpr double kMaxSimilarity = 0.98;
constexpr double kMaxWordOverlap = 0.7;

// The newest stamp wins, so a relation stated again belongs to the memory that stated it last. The
// parameters go in the order subject, object, relation type.
constexpr const char* kMemoryOfRelationSql =
    "SELECT target_rid FROM oplog\n"
    "WHERE op_type = 'relate'\n"
    "AND json_extract(payload, '$.src') = ?1\n"
    "AND json_extract(payload, '$.dst') = ?2\n"
    "AND json_extract(payload, '$.rel_type') = ?3\n"
    "ORDER BY hlc DESC LIMIT 1";

// Beyond this many objects to look up, the relation detector reads every
// "relate" operation once instead: each single look-up may walk most of the
// log, and all of it happens under the writer mutex.
constexpr size_t kSingleLookupObjects = 16;

// One pair of objects of the same subject and relation type. A memory stays empty when no "relate"
// operation gives one, and the scan then passes the pair over.
struct RelationCandidate {
  std::string src, rel_type, object_a, object_b;
  std::optional<std::string> memory_a, memory_b;
};

// Text and vector are held in their opened form, ready to compare after the writer mutex is
// released.
struct GroupMember {
  std::string rid;
  std::string text;
  std::vector<float> vec;
};

// Members stand newest first, because the rows arrive in that order and are appended; the cap on
// pairwise comparison relies on it.
struct EntityGroup {
  std::string entity;
  std::vector<GroupMember> members;
};

// The join puts the smaller id in consolidation_a. Two consolidations that share several sources
// appear once per source.
struct SharedSource {
  std::string consolidation_a, consolidation_b, source;
};

using PairKey = std::pair<std::string, std::string>;
// Gives one key for both orders: ("m2", "m1") and ("m1", "m2") both become ("m1", "m2").
PairKey pair_key(const std::string& a, const std::string& b) { return a < b ? PairKey(a, b) : PairKey(b, a); }

// A failed look-up is "no memory".
std::optional<std::string> memory_or_none(sql::Connection& conn, const std::string& src, const std::string& dst,
                                          const std::string& rel_type) {
  auto m = find_memory_for_edge(conn, src, dst, rel_type);
  return m.ok() ? std::move(*m) : std::nullopt;
}

std::string relation_reason(const std::string& src, const std::string& rel_type, const std::string& a,
                            const std::string& b) {
  return "Entity '" + src + "' has conflicting " + rel_type + " values: '" + a + "' vs '" + b + "'";
}

// Jaccard index of the two word sets (case kept); 1.0 when both are empty.
double word_overlap(const TokenSet& a, const TokenSet& b) {
  // Without this the division below would be 0/0.
  if (a.empty() && b.empty()) return 1.0;
  // The views point into the strings of b, which must outlive this set.
  const std::unordered_set<std::string_view> in_b(b.begin(), b.end());
  size_t shared = 0;
  for (const std::string& w : a) shared += in_b.contains(w) ? 1 : 0;
  // The union is both sizes less the shared words, counted twice otherwise. For {red, old, car}
  // and {old, car, park} that is 2 / (3 + 3 - 2) = 0.5.
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

// A share as a whole percentage, ties to the even neighbour.
std::string percent(double share) { return scoring::format_fixed(share * 100.0, 0); }

using RelationKey = std::array<std::string, 3>;  // src, dst, rel_type

// The memory of each wanted relation from one pass over the "relate"
// operations, keeping the newest (greatest stamp) per relation. Gives what
// the single look-up gives; a failure leaves every relation without memory.
std::map<RelationKey, std::optional<std::string>> memories_of_relations(sql::Connection& conn,
                                                                        const std::set<RelationKey>& wanted) {
  struct Newest {
    std::optional<Bytes> hlc;
    std::optional<std::string> target;
  };
  std::map<RelationKey, Newest> newest;
  auto st = conn.prepare("SELECT json_extract(payload, '$.src'), json_extract(payload, '$.dst'), "
                         "json_extract(payload, '$.rel_type'), target_rid, hlc FROM oplog WHERE op_type = 'relate'");
  if (!st.ok()) return {};
  for (;;) {
    auto has = st->step();
    // What was gathered so far is dropped too: after a partial pass, the newest row seen need not
    // be the newest in the log.
    if (!has.ok()) return {};
    if (!*has) break;
    // The single look-up compares these fields with bound text, which a number or a missing field
    // never equals, so skipping such rows keeps the two ways in agreement.
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT || st->column_type(2) != SQLITE_TEXT) {
      continue;
    }
    RelationKey key = {st->get_text(0), st->get_text(1), st->get_text(2)};
    if (!wanted.contains(key)) continue;
    auto target = row_read::text_opt(*st, 3);
    if (!target.ok()) return {};  // as the single look-up, a target that is not text fails
    std::optional<Bytes> hlc = st->get_blob_opt(4);
    auto it = newest.find(key);
    // SQLite orders a missing stamp first and blobs byte-wise; a tie keeps
    // the row found first, as LIMIT 1 may.
    if (it == newest.end()) {
      newest.emplace(std::move(key), Newest{std::move(hlc), std::move(target).value()});
    } else if (hlc && (!it->second.hlc || *hlc > *it->second.hlc)) {
      // The newer row replaces the older one whole, even when its target is empty; the relation
      // then has no memory, and an older target does not come back.
      it->second = Newest{std::move(hlc), std::move(target).value()};
    }
  }
  std::map<RelationKey, std::optional<std::string>> out;
  for (auto& [key, n] : newest) out.emplace(key, std::move(n.target));
  return out;
}

// Reads all groups first and only then looks up memories, because the total number of objects
// decides between single look-ups and one pass over the log.
Result<std::vector<RelationCandidate>> gather_relations(sql::Connection& conn) {
  std::vector<RelationCandidate> out;
  // Tombstoned edges are left out before counting, so a subject whose old object was withdrawn has
  // a single live object and forms no group.
  KD_TRY(sql::Stmt st, conn.prepare("SELECT src, rel_type, json_group_array(DISTINCT dst) AS dsts, "
                                    "COUNT(DISTINCT dst) AS cnt FROM edges WHERE tombstoned = 0 "
                                    "GROUP BY src, rel_type HAVING cnt > 1"));
  struct Row {
    std::string src, rel_type;
    std::vector<std::string> objects;
  };
  std::vector<Row> rows;
  size_t lookups = 0;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    Row r;
    KD_TRY(r.src, row_read::text(st, 0));
    KD_TRY(r.rel_type, row_read::text(st, 1));
    KD_TRY(std::string dsts, row_read::text(st, 2));
    // The query returns groups of every relation type; the list of single-valued ones exists only
    // in this code, so the filter is applied here.
    if (!is_single_valued_relation(r.rel_type)) continue;
    // Parsing without exceptions yields a discarded value for bad text. That is not an array, so
    // the row ends up with no objects and is skipped.
    const auto parsed = nlohmann::json::parse(dsts, nullptr, false);
    if (parsed.is_array()) {
      for (const auto& v : parsed)
        if (v.is_string()) r.objects.push_back(v.get<std::string>());
    }
    // The SQL count included objects that are not strings, so fewer than two may remain here.
    if (r.objects.size() < 2) continue;
    // Look-ups grow with objects, not with pairs: a group of four objects needs four look-ups but
    // yields six pairs.
    lookups += r.objects.size();
    rows.push_back(std::move(r));
  }
  // Unset means single look-ups. Set but empty means the bulk pass found nothing or failed, and
  // every relation then has no memory.
  std::optional<std::map<RelationKey, std::optional<std::string>>> bulk;
  // Eight groups of two objects make 16 and stay with single look-ups; nine make 18 and take the
  // bulk pass.
  if (lookups > kSingleLookupObjects) {
    std::set<RelationKey> wanted;
    // The key order is subject, object, relation type, as the bulk pass builds it; another order
    // would match nothing.
    for (const Row& r : rows)
      for (const std::string& o : r.objects) wanted.insert({r.src, o, r.rel_type});
    bulk = memories_of_relations(conn, wanted);
  }
  for (const Row& r : rows) {
    // Runs parallel to r.objects, so index i names the same object in both.
    std::vector<std::optional<std::string>> memories;
    memories.reserve(r.objects.size());
    for (const std::string& o : r.objects) {
      if (bulk) {
        auto it = bulk->find({r.src, o, r.rel_type});
        memories.push_back(it == bulk->end() ? std::nullopt : it->second);
      } else {
        memories.push_back(memory_or_none(conn, r.src, o, r.rel_type));
      }
    }
    // Each unordered pair comes out once: three objects give (0,1), (0,2) and (1,2).
    for (size_t i = 0; i < r.objects.size(); ++i) {
      for (size_t j = i + 1; j < r.objects.size(); ++j) {
        out.push_back({r.src, r.rel_type, r.objects[i], r.objects[j], memories[i], memories[j]});
      }
    }
  }
  return out;
}

// Reads the newest memory and entity links, opens text and vector, and groups the memories by
// namespace and entity. A memory linked to three entities takes up to three of the rows allowed
// and joins three groups.
Result<std::vector<EntityGroup>> gather_entity_groups(Keldarium& engine, sql::Connection& conn, uint64_t limit) {
  // Saturates instead of wrapping, since a huge limit could otherwise wrap to a small product; the
  // cap below then brings it to 200.
  const uint64_t per_limit = limit > UINT64_MAX / kEntityRowsPerLimit ? UINT64_MAX : limit * kEntityRowsPerLimit;
  const uint64_t n = std::min(std::max(per_limit, kMinEntityRows), kMaxEntityRows);
  // The unary plus keeps the planner off the status index, which would sort
  // every active memory (vectors and texts included) to keep the newest few;
  // walking the creation-time index stops after the limit.
  KD_TRY(sql::Stmt st, conn.prepare("SELECT me.entity_name, m.rid, m.text, m.embedding, m.storage_tier = 'cold', "
                                    "m.namespace\n"
                                    "FROM memory_entities me\n"
                                    "JOIN memories m ON m.rid = me.memory_rid\n"
                                    "WHERE +m.consolidation_status = 'active'\n"
                                    "AND m.embedding IS NOT NULL\n"
                                    "ORDER BY m.created_at DESC\n"
                                    "LIMIT " +
                                    std::to_string(n)));
  // One group per entity name within one namespace: the same name in two
  // namespaces is two agents' (or two users') own business, and a conflict
  // between them would let one namespace's resolution forget the other's
  // memory.
  std::vector<EntityGroup> groups;
  // Holds positions in groups, not pointers, because the vector moves its elements as it grows.
  std::map<std::pair<std::string, std::string>, size_t> index;
  const auto& provider = engine.provider();
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string entity, row_read::text(st, 0));
    GroupMember m;
    KD_TRY(m.rid, row_read::text(st, 1));
    KD_TRY(m.text, row_read::text(st, 2));
    // A wrong column type fails the whole scan, unlike content that does not open, which only
    // loses its row.
    if (st.column_type(3) != SQLITE_BLOB) return row_read::wrong_type(st, 3);
    const bool cold = st.get_int(4) != 0;
    KD_TRY(std::string ns, row_read::text(st, 5));
    if (provider) {
      auto opened = provider->decrypt_string(m.text);
      if (!opened.ok()) continue;
      m.text = std::move(opened).value();
    }
    auto vec = decode_stored_vector(provider, st.get_blob(3), cold);
    // The SQL limit was applied before this point, so a skipped row still uses up one of the
    // places and no older row replaces it.
    if (!vec.ok()) continue;
    m.vec = std::move(vec).value();
    // The size taken here is the position the push_back below fills when the key is new. The
    // entity is copied into the key because that push_back still needs it.
    auto [it, fresh] = index.try_emplace(std::pair(std::move(ns), entity), groups.size());
    if (fresh) groups.push_back({std::move(entity), {}});
    groups[it->second].members.push_back(std::move(m));
  }
  return groups;
}

// The "less than" in the join keeps a consolidation from pairing with itself and gives each pair
// in one order only. A source consumed by three consolidations yields three rows.
Result<std::vector<SharedSource>> gather_shared_sources(sql::Connection& conn) {
  KD_TRY(sql::Stmt st, conn.prepare("SELECT cm1.consolidation_rid, cm2.consolidation_rid, cm1.source_rid\n"
                                    "FROM consolidation_members cm1\n"
                                    "JOIN consolidation_members cm2\n"
                                    "ON cm1.source_rid = cm2.source_rid\n"
                                    "AND cm1.consolidation_rid < cm2.consolidation_rid"));
  return row_read::all<SharedSource>(st, [](const sql::Stmt& row) -> Result<SharedSource> {
    SharedSource s;
    KD_TRY(s.consolidation_a, row_read::text(row, 0));
    KD_TRY(s.consolidation_b, row_read::text(row, 1));
    KD_TRY(s.source, row_read::text(row, 2));
    return s;
  });
}

// Compares the members pairwise, cheapest tests first, and records the pairs that pass. The caller
// must not hold the writer mutex, which is taken here for each pair that gets that far.
Status record_entity_group(Keldarium& engine, const EntityGroup& group, std::set<PairKey>& seen,
                           std::vector<Conflict>& out) {
  // Twenty members make at most 190 pairs. The older members beyond them are not compared under
  // this entity.
  const size_t n = std::min(group.members.size(), kMaxGroupMembers);
  // Split once per member, since each text takes part in up to 19 comparisons.
  std::vector<TokenSet> words;
  words.reserve(n);
  for (size_t i = 0; i < n; ++i) words.push_back(word_set(group.members[i].text));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const GroupMember& a = group.members[i];
      const GroupMember& b = group.members[j];
      PairKey key = pair_key(a.rid, b.rid);
      // The set is shared by all groups of a scan, so two memories with two entities in common are
      // recorded under the first group where they pass.
      if (seen.contains(key)) continue;
      const double sim = scoring::cosine_similarity(a.vec, b.vec);
      // Both bounds are exclusive, and the negated form also skips a similarity that is not a
      // number, as every comparison with it is false.
      if (!(sim > kMinSimilarity && sim < kMaxSimilarity)) continue;
      const double overlap = word_overlap(words[i], words[j]);
      // Seven shared words out of ten distinct ones give 0.7 and are already too alike to count as
      // worded differently.
      if (!(overlap < kMaxWordOverlap)) continue;
      // Marked before the existence test, so a pair with a conflict on record is not looked up
      // again in a later group.
      seen.insert(std::move(key));
      KD_TRY(bool known, conflict_exists(engine, a.rid, b.rid));
      if (known) continue;
      std::pair<ConflictType, std::optional<std::string>> kind;
      {
        // The inner scope releases the mutex before create_conflict, which takes it itself.
        ConnGuard conn = engine.conn();
        kind = classify_entity_substitution(*conn, a.text, b.text);
      }
      const std::string tail = ": similarity=" + percent(sim) + "%, word_overlap=" + percent(overlap) + "%";
      // With a similarity of 0.85 and an overlap of 0.3 the text ends in ": similarity=85%,
      // word_overlap=30%".
      const std::string reason = kind.second
                                     ? "Memories sharing entity '" + group.entity + "' contradict via " +
                                           *kind.second + tail
                                     : "Memories sharing entity '" + group.entity + "' may contradict" + tail;
      KD_TRY(Conflict c, create_conflict(engine, kind.first, a.rid, b.rid, group.entity, std::nullopt, reason));
      out.push_back(std::move(c));
    }
  }
  return {};
}

}  // namespace

// Success covers both outcomes, recorded and already known; only the growth of out tells them
// apart.
Status record_unless_known(Keldarium& engine, std::vector<Conflict>& out, ConflictType type, const std::string& a,
                           const std::string& b, const std::optional<std::string>& entity,
                           const std::optional<std::string>& rel_type, const std::string& reason,
                           const std::optional<std::string>& priority) {
  KD_TRY(bool known, conflict_exists(engine, a, b));
  if (known) return {};
  KD_TRY(Conflict c, create_conflict(engine, type, a, b, entity, rel_type, reason, priority));
  out.push_back(std::move(c));
  return {};
}

bool is_single_valued_relation(std::string_view rel_type) {
  return std::find(kSingleValued.begin(), kSingleValued.end(), rel_type) != kSingleValued.end();
}

// An error means the statement failed or the target is not text; an empty value means no such
// operation is logged, or its target is missing.
Result<std::optional<std::string>> find_memory_for_edge(sql::Connection& conn, const std::string& src,
                                                        const std::string& dst, const std::string& rel_type) {
  KD_TRY(sql::Stmt st, conn.prepare(kMemoryOfRelationSql));
  st.bind(1, src).bind(2, dst).bind(3, rel_type);
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<std::string>{};
  return row_read::text_opt(st, 0);
}

Result<std::vector<Conflict>> scan_conflicts(Keldarium& engine) {
  return scan_conflicts_limited(engine, kDefaultScanLimit);
}

// Gathers the candidates of all three detectors, then records them detector by detector. The order
// matters: conflicts from relations count against the limit before any entity group is tried.
Result<std::vector<Conflict>> scan_conflicts_limited(Keldarium& engine, uint64_t limit) {
  std::vector<RelationCandidate> relations;
  std::vector<EntityGroup> groups;
  std::vector<SharedSource> shared;
  {
    // One guard spans the three reads, so no other holder of the writer mutex changes the tables
    // between them.
    ConnGuard conn = engine.conn();
    KD_TRY(relations, gather_relations(*conn));
    KD_TRY(groups, gather_entity_groups(engine, *conn, limit));
    KD_TRY(shared, gather_shared_sources(*conn));
  }

  std::vector<Conflict> out;
  for (const RelationCandidate& r : relations) {
    // A memory that stated both objects is not in conflict with itself.
    if (!r.memory_a || !r.memory_b || *r.memory_a == *r.memory_b) continue;
    // Two memories may disagree on several relations. The first one recorded makes the pair known,
    // and the later ones add nothing.
    KD_TRY_STATUS(record_unless_known(engine, out, classify_conflict(r.rel_type), *r.memory_a, *r.memory_b, r.src,
                                      r.rel_type, relation_reason(r.src, r.rel_type, r.object_a, r.object_b)));
  }

  std::set<PairKey> seen;
  for (const EntityGroup& g : groups) {
    // The count includes relation conflicts: with a limit of 50 and 50 of those, no group is
    // compared. A limit of 0 skips every group too, although 50 rows are still asked for.
    if (out.size() >= limit) break;
    if (g.members.size() < 2) continue;
    KD_TRY_STATUS(record_entity_group(engine, g, seen, out));
  }

  // The set is reused for consolidation ids, so the memory pairs of the previous detector must go
  // first.
  seen.clear();
  for (const SharedSource& s : shared) {
    PairKey key = pair_key(s.consolidation_a, s.consolidation_b);
    // Two consolidations with three common sources arrive as three rows. Only the first is used,
    // and its source is the one the reason names.
    if (!seen.insert(std::move(key)).second) continue;
    KD_TRY_STATUS(record_unless_known(engine, out, ConflictType::Consolidation, s.consolidation_a,
                                      s.consolidation_b, std::nullopt, std::nullopt,
                                      "Concurrent consolidation: both '" + s.consolidation_a + "' and '" +
                                          s.consolidation_b + "' consumed source '" + s.source + "'"));
  }
  return out;
}

Result<std::vector<Conflict>> detect_edge_conflicts(Keldarium& engine, const std::string& src,
                                                    const std::string& dst, const std::string& rel_type,
                                                    const std::optional<std::string>& memory) {
  // Tested before the mutex is taken, so relation types of many objects cost no wait.
  if (!is_single_valued_relation(rel_type)) return std::vector<Conflict>{};
  ConnGuard conn = engine.conn();
  // The savepoint makes the conflicts of one check a single unit, kept only once the commit below
  // succeeds.
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*conn, "edge_conflicts"));
  KD_TRY(std::vector<Conflict> out, detect_edge_conflicts_held(engine, *conn, src, dst, rel_type, memory));
  KD_TRY_STATUS(unit.commit());
  return out;
}

// Compares the given object with each other live one, using only calls that work on the held
// connection; the variants that take the writer mutex themselves do not belong here.
Result<std::vector<Conflict>> detect_edge_conflicts_held(Keldarium& engine, sql::Connection& held,
                                                         const std::string& src, const std::string& dst,
                                                         const std::string& rel_type,
                                                         const std::optional<std::string>& memory) {
  std::vector<Conflict> out;
  if (!is_single_valued_relation(rel_type)) return out;
  std::vector<std::string> others;
  {
    // The object being checked is excluded by name, so the result is the same whether or not its
    // own edge is already stored.
    KD_TRY(sql::Stmt st, held.prepare("SELECT edge_id, dst FROM edges\n"
                                      "WHERE src = ?1 AND rel_type = ?2 AND dst != ?3 AND tombstoned = 0"));
    st.bind(1, src).bind(2, rel_type).bind(3, dst);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      KD_TRY(std::string other, row_read::text(st, 1));
      others.push_back(std::move(other));
    }
  }
  // The caller's memory takes precedence. The log is searched only when none was given and there
  // is another object to compare with.
  std::optional<std::string> stated = memory;
  if (!stated && !others.empty()) stated = memory_or_none(held, src, dst, rel_type);
  for (const std::string& other : others) {
    const std::optional<std::string> memory_a = memory_or_none(held, src, other, rel_type);
    // Both sides need a memory, and one memory that stated both objects is no conflict.
    if (!memory_a || !stated || *memory_a == *stated) continue;
    // Runs on the connection that also writes, so it sees a conflict created earlier in this loop
    // when two other objects came from the same memory.
    KD_TRY(bool known, conflict_exists_held(held, *memory_a, *stated));
    if (known) continue;
    // The object already stored goes first and the checked one second, in the memories and in the
    // reason alike: with "Boston" stored and "Portland" checked it reads 'Boston' vs 'Portland'.
    KD_TRY(Conflict c, create_conflict_held(engine, held, classify_conflict(rel_type), *memory_a, *stated, src,
                                            rel_type, relation_reason(src, rel_type, other, dst)));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace keldarium::conflict
