// Batch record: validation, calibration and entity matching before the
// writer is taken; one savepoint for the rows, session tags, entities, the
// "record_batch" operation and the vectors; the graph index, the audit events
// and the scoring cache once the savepoint is released (and, for a batch
// larger than the delta buffer, the compaction that folds its vectors in).
#include "engine/batch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "engine/embedding_hash.hpp"
#include "engine/graph_ops.hpp"
#include "engine/importance.hpp"
#include "engine/indices.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/record.hpp"
#include "engine/sanitize.hpp"
#include "engine/session.hpp"
#include "engine/search_state.hpp"
#include "id.hpp"
#include "knowledge/claims.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {

constexpr const char* kBatchSavepoint = "batch_record";
constexpr const char* kBatchStatsSavepoint = "batch_calibration";

struct PreparedItem {
  std::string rid;
  std::string text;  // cleaned
  std::string ns;    // a blank one is "default", as `record` stores it
  double importance = 0.0;
  double now = 0.0;
  StoredMemoryForm form;
};

// Memory rows per insert statement. The keyword index writes the rows of one
// statement as one segment: a statement per row would make a segment per row,
// and merging those costs more than the rows themselves. 32 rows bind 544
// parameters.
constexpr size_t kRowsPerInsert = 32;

// The insert of `rows` new memory rows (1 to kRowsPerInsert), each text made
// once; the connection caches the statement of each.
const std::string& memory_rows_insert(size_t rows) {
  static const std::array<std::string, kRowsPerInsert + 1> texts = [] {
    std::array<std::string, kRowsPerInsert + 1> out;
    for (size_t n = 1; n <= kRowsPerInsert; ++n) {
      std::string text = "INSERT INTO memories (";
      text += kMemoryInsertColumns;
      text += ") VALUES ";
      for (size_t r = 0; r < n; ++r) {
        if (r) text += ", ";
        text += '(';
        text += sql::placeholders(kMemoryInsertColumnCount, 1 + static_cast<int>(r) * kMemoryInsertColumnCount);
        text += ')';
      }
      out[n] = std::move(text);
    }
    return out;
  }();
  return texts[rows];
}

// The batch's memory rows, in input order (their rowids, and so the text
// index, follow it).
Status insert_batch_rows(sql::Connection& held, const std::vector<RecordInput>& items,
                         const std::vector<PreparedItem>& prepared, uint64_t generation) {
  for (size_t at = 0; at < items.size(); at += kRowsPerInsert) {
    const size_t n = std::min(kRowsPerInsert, items.size() - at);
    KD_TRY(sql::Stmt st, held.prepare(memory_rows_insert(n)));
    for (size_t r = 0; r < n; ++r) {
      const PreparedItem& p = prepared[at + r];
      bind_memory_row(st, 1 + static_cast<int>(r) * kMemoryInsertColumnCount, p.rid, items[at + r], p.form, p.now,
                      p.importance, p.ns, generation);
    }
    KD_TRY(auto rows, st.run());
    (void)rows;
  }
  return {};
}

// Whether a withdrawn relation starts at one of the names, or at the name
// one of them is an alias of.
Result<bool> withdrawn_relation_from(sql::Connection& held, const std::vector<std::string>& names) {
  for (size_t at = 0; at < names.size(); at += sql::kMaxIdsPerStatement) {
    const size_t n = std::min(sql::kMaxIdsPerStatement, names.size() - at);
    // Padded to a power of two with the last name, as id lists are.
    size_t slots = 1;
    while (slots < n) slots <<= 1;
    slots = std::min(slots, sql::kMaxIdsPerStatement);
    const std::string list = sql::placeholders(slots);
    KD_TRY(sql::Stmt st, held.prepare("SELECT EXISTS(SELECT 1 FROM claims WHERE tombstoned = 1 AND (src IN (" + list +
                                      ") OR src IN (SELECT canonical_name FROM entity_aliases WHERE alias IN (" +
                                      list + "))))"));
    for (size_t i = 0; i < slots; ++i) st.bind(static_cast<int>(i + 1), names[at + std::min(i, n - 1)]);
    KD_TRY(bool has, st.step());
    if (has && st.get_int(0) != 0) return true;
  }
  return false;
}

}  // namespace

std::vector<BatchEntityMatch> match_batch_entities(const std::vector<std::string>& texts,
                                                   const std::vector<std::string>& known_names,
                                                   const std::vector<std::vector<std::string>>& known_tokens) {
  // Names by their first word, so that each text is compared only with the
  // names that can start at one of its words.
  std::unordered_map<std::string_view, std::vector<size_t>> by_first_word;
  for (size_t id = 0; id < known_names.size() && id < known_tokens.size(); ++id) {
    if (!known_tokens[id].empty()) by_first_word[known_tokens[id].front()].push_back(id);
  }
  std::vector<BatchEntityMatch> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    BatchEntityMatch m;
    m.heuristic = knowledge::extract_heuristic_entities(text);
    std::unordered_set<std::string_view> seen(m.heuristic.begin(), m.heuristic.end());
    m.linked = m.heuristic;
    std::vector<std::string> words = knowledge::tokenize(text);
    std::vector<size_t> found;
    for (size_t at = 0; at < words.size(); ++at) {
      auto it = by_first_word.find(words[at]);
      if (it == by_first_word.end()) continue;
      for (size_t id : it->second) {
        const auto& name_words = known_tokens[id];
        if (at + name_words.size() > words.size()) continue;
        if (std::equal(name_words.begin(), name_words.end(), words.begin() + static_cast<ptrdiff_t>(at))) {
          found.push_back(id);
        }
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (size_t id : found) {
      if (seen.insert(known_names[id]).second) m.linked.push_back(known_names[id]);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<BatchEntityMatch> match_batch_heuristics(const std::vector<std::string>& texts,
                                                     std::vector<std::vector<std::string>>& words) {
  std::vector<BatchEntityMatch> out(texts.size());
  words.assign(texts.size(), {});
  for (size_t i = 0; i < texts.size(); ++i) {
    out[i].heuristic = knowledge::extract_heuristic_entities(texts[i]);
    out[i].linked = out[i].heuristic;
    words[i] = knowledge::tokenize(texts[i]);
  }
  return out;
}

void add_known_entities(std::vector<BatchEntityMatch>& matches, const std::vector<std::vector<std::string>>& words,
                        const knowledge::GraphIndex& graph) {
  for (size_t i = 0; i < matches.size() && i < words.size(); ++i) {
    BatchEntityMatch& m = matches[i];
    // In id order, each name once, as the names() list holds them.
    for (knowledge::EntityMatch& found : graph.entity_matches_query(words[i])) {
      if (std::find(m.linked.begin(), m.linked.end(), found.name) == m.linked.end())
        m.linked.push_back(std::move(found.name));
    }
  }
}

Result<std::vector<std::string>> record_batch(Keldarium& engine, const std::vector<RecordInput>& items) {
  diag::Span span(kRecordTarget, "record_batch");
  if (items.empty()) return std::vector<std::string>{};

  std::shared_ptr<SearchState> state = engine.search_state();
  for (size_t i = 0; i < items.size(); ++i) {
    KD_TRY_STATUS(check_record_numbers(items[i], "inputs[" + std::to_string(i) + "]"));
    KD_TRY_STATUS(check_vector(items[i].embedding, state->delta->dim(), "embedding"));
  }
  // A batch that fits the whole buffer but not the room left in it is
  // refused here, as its appends would refuse it: the refusal then costs no
  // statement and leaves no calibration statistics or tombstoned vectors
  // behind, and the compactor starts making room at once.
  if (items.size() <= state->delta->max_delta()) KD_TRY_STATUS(state->delta->check_room(items.size()));

  std::vector<PreparedItem> prepared(items.size());
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    prepared[i].text = sanitize_tool_call_artifacts(items[i].text);
    prepared[i].ns = effective_namespace(items[i].namespace_);
    texts.push_back(prepared[i].text);
  }
  {
    // One commit for the batch's statistics; those of the items before a
    // failing one stay, as they would one by one.
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint stats, sql::Savepoint::begin(*c, kBatchStatsSavepoint));
    Status calibrated;
    for (size_t i = 0; i < items.size() && calibrated.ok(); ++i) {
      auto importance = calibrate_importance_held(*c, prepared[i].ns, items[i].importance);
      if (importance.ok()) {
        prepared[i].importance = *importance;
      } else {
        calibrated = std::move(importance).error();
      }
    }
    KD_TRY_STATUS(stats.commit());
    KD_TRY_STATUS(std::move(calibrated));
  }

  // The known names are looked up in the graph index's own lead table: a
  // copy of every name (a store of 100,000 entities) for each batch cost
  // more than the batch's rows.
  std::vector<std::vector<std::string>> words;
  std::vector<BatchEntityMatch> matches = match_batch_heuristics(texts, words);
  {
    std::shared_lock lock(engine.graph_lock());
    if (const auto* g = engine.graph_index()) add_known_entities(matches, words, *g);
  }

  std::vector<std::string> rids;
  rids.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    PreparedItem& p = prepared[i];
    p.rid = new_id();
    p.now = now_secs();
    KD_TRY(p.form, encode_memory_for_storage(engine, p.text, items[i].metadata, items[i].embedding));
    rids.push_back(p.rid);
  }
  // Each item is also a "record" operation of its own, so that peers receive
  // the memories; stamped (in the unit) before the batch's operation.
  std::vector<nlohmann::json> record_payloads(items.size());
  std::vector<std::string> record_bodies(items.size());
  std::vector<Bytes> hashes(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const PreparedItem& p = prepared[i];
    nlohmann::json payload = record_op_payload(p.rid, items[i], p.text, p.now, p.ns);
    payload["importance"] = p.importance;
    KD_TRY(record_payloads[i], seal_payload(engine.provider(), std::move(payload), kRecordSealedFields));
    KD_TRY(record_bodies[i], payload_text(record_payloads[i]));
    // The stored blob is the plain one unless the file is encrypted: its
    // hash is then taken from it rather than from a second serialisation.
    hashes[i] = engine.provider() ? embedding_hash(items[i].embedding) : embedding_hash_of_blob(p.form.blob);
  }
  auto batch_body = [&] {
    return payload_text(nlohmann::json{{"count", static_cast<uint64_t>(rids.size())}, {"rids", rids}});
  };
  KD_TRY(std::string op_body, batch_body());
  // Puts the items under later ids, in order, from `first` on: everything
  // prepared that names them.
  auto rename_items = [&](std::string first) -> Status {
    for (size_t i = 0; i < items.size(); ++i) {
      std::string rid = i == 0 ? std::move(first) : new_id_after(rids[i - 1]);
      prepared[i].rid = rid;
      record_payloads[i]["rid"] = rid;
      KD_TRY(record_bodies[i], payload_text(record_payloads[i]));
      rids[i] = std::move(rid);
    }
    KD_TRY(op_body, batch_body());
    return {};
  };
  const uint64_t generation = state->generation;
  // A batch larger than the whole delta buffer could never be appended, and
  // a retry could never make room for it: its vectors are sealed with the
  // buffer instead, and folded into the index by one compaction once the
  // writer is released (measured against compacting before each bufferful
  // in bench/record_bench.cpp).
  const bool oversized = items.size() > state->delta->max_delta();

  // Names at both ends of the relations the batch's memories state again.
  std::vector<std::string> regraphed;
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kBatchSavepoint));
    std::vector<std::string> appended;
    // Names the file did not hold before the batch: the memories recorded
    // before them are linked to them by the background work once the batch
    // is in (a scan of every memory), as a replica links them on receipt;
    // the batch's unit notes them in the file for that work.
    std::vector<std::string> new_names;
    // Leaves nothing: the savepoint rolls back every row, and the vectors
    // already buffered are tombstoned.
    auto undo = [&](KeldariumError err) -> KeldariumError {
      unit.rollback();
      for (const std::string& rid : appended) state->delta->tombstone(rid, engine.write_seq().fetch_add(1) + 1);
      return err;
    };
    auto write_rows = [&]() -> Status {
      // The items' ids were minted in increasing order: the first one sorting
      // after every stored id is enough.
      KD_TRY(std::string first, rid_after_stored(*c, rids.front()));
      if (first != rids.front()) KD_TRY_STATUS(rename_items(std::move(first)));
      KD_TRY_STATUS(insert_batch_rows(*c, items, prepared, generation));
      // Each namespace's session is read once, in the unit (see record).
      std::map<std::string, std::optional<std::string>> sessions;
      for (const PreparedItem& p : prepared) {
        auto it = sessions.find(p.ns);
        if (it == sessions.end()) {
          KD_TRY(std::optional<std::string> session_id, active_session_held(*c, p.ns));
          it = sessions.emplace(p.ns, std::move(session_id)).first;
        }
        if (it->second) KD_TRY_STATUS(tag_memory_session(*c, p.rid, *it->second));
      }
      // A withdrawn relation is restored only for a memory that has a
      // revision or names an entity, and only when a withdrawn relation
      // starts at that name or at the name it is an alias of. The items'
      // ids are new, so before their own entity rows go in, one look over
      // their range of ids settles whether any row of either kind names one
      // of them; when none does, the names an item will name are those it
      // links, and one look over all the batch's links settles whether any
      // withdrawn relation starts at one. An item that can restore nothing
      // skips its look-up (while no earlier item restored one: nothing the
      // looks read has been written since).
      const auto [low_rid, high_rid] =
          std::minmax_element(prepared.begin(), prepared.end(),
                              [](const PreparedItem& a, const PreparedItem& b) { return a.rid < b.rid; });
      KD_TRY(const bool rows_name_items,
             c->query_row("SELECT EXISTS(SELECT 1 FROM memory_entities WHERE memory_rid BETWEEN ?1 AND ?2) "
                          "OR EXISTS(SELECT 1 FROM record_revisions WHERE rid BETWEEN ?1 AND ?2)",
                          [](const sql::Stmt& s) { return s.get_int(0) != 0; }, low_rid->rid, high_rid->rid));
      bool withdrawn_from_links = false;
      if (!rows_name_items) {
        std::set<std::string> linked_names;
        for (const BatchEntityMatch& m : matches) linked_names.insert(m.linked.begin(), m.linked.end());
        KD_TRY(withdrawn_from_links, withdrawn_relation_from(*c, {linked_names.begin(), linked_names.end()}));
      }
      for (size_t i = 0; i < items.size(); ++i) {
        // Seen when the item was made, the time its "record" operation
        // carries, from which a replica derives the same sighting.
        const double entity_time = prepared[i].now;
        for (const std::string& name : matches[i].heuristic) {
          KD_TRY(bool held, c->query_row("SELECT EXISTS(SELECT 1 FROM entities WHERE name = ?1)",
                                         [](const sql::Stmt& s) { return s.get_int(0) != 0; }, name));
          if (!held) new_names.push_back(name);
          KD_TRY(auto n, c->execute("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                                    "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET first_seen = "
                                    "MIN(first_seen, ?3), last_seen = MAX(last_seen, ?3), "
                                    "mention_count = mention_count + 1, entity_type = CASE WHEN entity_type = "
                                    "'unknown' AND ?2 != 'unknown' THEN ?2 ELSE entity_type END",
                                    name, knowledge::classify_entity_type(name), entity_time));
          (void)n;
        }
        for (const std::string& name : matches[i].linked) {
          KD_TRY(auto n, c->execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)",
                                    prepared[i].rid, name));
          (void)n;
        }
        // A relation withdrawn with the memory it came from stands again when
        // an item states it, as a replica has it stand when the item's record
        // arrives there.
        if (!rows_name_items && regraphed.empty() && (matches[i].linked.empty() || !withdrawn_from_links)) continue;
        KD_TRY(std::vector<std::string> restored,
               knowledge::restore_claims_stated_by(*c, prepared[i].rid, prepared[i].text, prepared[i].ns));
        regraphed.insert(regraphed.end(), restored.begin(), restored.end());
      }
      // The items' operations, then the batch's.
      KD_TRY(std::vector<OpTicket> tickets, draw_op_tickets(engine, *c, items.size() + 1));
      for (size_t i = 0; i < items.size(); ++i) {
        KD_TRY_STATUS(insert_op_held(engine, *c, tickets[i], kRecordOpType, prepared[i].rid, record_bodies[i],
                                     hashes[i], generation));
      }
      return insert_op_held(engine, *c, tickets.back(), kRecordBatchOpType, std::nullopt, op_body, std::nullopt, generation);
    };
    if (auto st = write_rows(); !st.ok()) return undo(std::move(st).error());
    if (auto st = note_names_to_link(*c, new_names); !st.ok()) return undo(std::move(st).error());
    if (oversized) {
      std::vector<DeltaEntry> entries;
      entries.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        entries.push_back(DeltaEntry{prepared[i].rid, items[i].embedding, engine.write_seq().fetch_add(1) + 1, false});
      }
      if (auto st = state->delta->seal_batch(std::move(entries)); !st.ok()) return undo(std::move(st).error());
      for (const PreparedItem& p : prepared) appended.push_back(p.rid);
    } else {
      // All of the batch's vectors at once: a compaction woken part way
      // through a one-by-one append would seal only the first part, and the
      // rest would leave the next batch no room.
      std::vector<DeltaEntry> entries;
      entries.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        entries.push_back(DeltaEntry{prepared[i].rid, items[i].embedding, engine.write_seq().fetch_add(1) + 1, false});
      }
      if (auto st = state->delta->append_many(std::move(entries)); !st.ok()) return undo(std::move(st).error());
      for (const PreparedItem& p : prepared) appended.push_back(p.rid);
    }
    if (auto st = unit.commit(); !st.ok()) {
      for (const std::string& rid : appended) state->delta->tombstone(rid, engine.write_seq().fetch_add(1) + 1);
      return std::move(st).error();
    }
    engine.pending_claims().note_new_names(std::move(new_names));
  }
  // The batch stands; an index that could not be set is put right by the
  // next rebuild.
  if (auto refreshed = engine.refresh_graph_entities(std::move(regraphed)); !refreshed.ok()) {
    KD_WARN(kRecordTarget, "graph index not refreshed after a batch", diag::Field{"error", refreshed.error().display()});
  }

  {
    std::unique_lock lock(engine.graph_lock());
    if (auto* g = engine.graph_index()) {
      for (size_t i = 0; i < items.size(); ++i) {
        // Counted as the table counts them: a mention for each name the
        // text yields, a bare link for a held name it only matches.
        for (const std::string& name : matches[i].heuristic) g->add_entity(name, knowledge::classify_entity_type(name));
        for (const std::string& name : matches[i].linked) g->link_memory(prepared[i].rid, name);
      }
    }
  }
  if (diag::enabled(diag::Level::Info)) {
    for (size_t i = 0; i < items.size(); ++i) {
      knowledge::TextFeatures f = knowledge::analyze_text_features(prepared[i].text, matches[i].heuristic);
      uint64_t matched = matches[i].linked.size() - matches[i].heuristic.size();
      KD_INFO(kExtractionAuditTarget, "extraction audit", diag::Field{"namespace", prepared[i].ns},
              diag::Field{"memory_rid", prepared[i].rid}, diag::Field{"domain", items[i].domain},
              diag::Field{"source", items[i].source}, diag::Field{"extractor_version", std::string("heuristic_v1")},
              diag::Field{"batch", true}, diag::Field{"char_length", f.char_length},
              diag::Field{"sentence_count", f.sentence_count}, diag::Field{"entity_count", f.entity_count},
              diag::Field{"entities_matched_in_graph", matched},
              diag::Field{"negation_cue_count", f.negation_cue_count},
              diag::Field{"temporal_cue_count", f.temporal_cue_count},
              diag::Field{"modality_cue_count", f.modality_cue_count},
              diag::Field{"has_compound_markers", f.has_compound_markers},
              diag::Field{"likely_assertion", f.likely_assertion});
    }
  }
  std::vector<std::pair<std::string, ScoringRow>> cached;
  cached.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    cached.emplace_back(prepared[i].rid,
                        new_memory_scoring_row(items[i], prepared[i].now, prepared[i].importance, prepared[i].ns));
  }
  engine.scoring_cache().insert_many(std::move(cached));
  if (oversized) {
    // Until it is done the sealed vectors are found by the buffer's scan;
    // a failed compaction leaves them there for the compactor's next one.
    (void)state->delta->compact();
  }
  return rids;
}

}  // namespace keldarium
