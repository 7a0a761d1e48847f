// Reading, listing, forgetting, decay and correction of single memories.
//
// Every statement runs on the writer connection. The readers hold it from the
// first statement to the last decrypted row. The two writers prepare all they
// can first (payloads, the operation's clock stamp, which is never ticked
// while the writer is held), then write their rows and their operation inside
// one savepoint, and touch the in-memory structures only after it has
// committed. A correction reads the fields it keeps and seals the row's texts
// inside the savepoint, since they come from the row as it is then.
#include "engine/lifecycle.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/diag.hpp"
#include "base/unicode.hpp"
#include "cognition/consolidation.hpp"
#include "engine/graph_ops.hpp"
#include "engine/materializer.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "engine/search_state.hpp"
#include "id.hpp"
#include "knowledge/claims.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {

constexpr const char* kLifecycleTarget = "keldarium::engine::lifecycle";
constexpr const char* kForgetSavepoint = "forget_memory";
constexpr const char* kCorrectSavepoint = "correct_memory";
constexpr double kMicrosPerSecond = 1e6;
constexpr double kSecondsPerDay = 86400.0;
// Rows read at a time while a sealed store's listing tests metadata keys row by row.
constexpr uint64_t kSealedKeysBatch = 256;

bool is_descending(const std::string& order) {
  if (order.size() != 4) return false;
  static constexpr char kDesc[] = "desc";
  for (size_t i = 0; i < 4; ++i) {
    char c = order[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDesc[i]) return false;
  }
  return true;
}

// A filter on one column, bound to the next parameter number.
struct Condition {
  const char* column;
  const std::optional<std::string>* value;
};

// Appends "column = ?n" for every present filter and collects the texts to
// bind, numbered consecutively from 1.
void add_filters(std::initializer_list<Condition> filters, std::vector<std::string>& conditions,
                 std::vector<std::string>& params) {
  for (const Condition& f : filters) {
    if (!f.value->has_value()) continue;
    params.push_back(**f.value);
    conditions.push_back(std::string(f.column) + " = ?" + std::to_string(params.size()));
  }
}

std::string join_and(const std::vector<std::string>& conditions) {
  std::string out;
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i) out += " AND ";
    out += conditions[i];
  }
  return out;
}

// Every remaining row of the statement as a memory, decrypted when the engine
// encrypts; the first bad row ends the read.
Result<std::vector<Memory>> read_memories(const Keldarium& engine, sql::Stmt& st) {
  std::vector<Memory> out;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return out;
    KD_TRY(Memory m, row_to_memory_decrypted(engine, st));
    out.push_back(std::move(m));
  }
}

nlohmann::json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json optional_json(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// One code point of UTF-8 at byte `i` and its length. An ill-formed sequence
// reads as U+FFFD of one byte, which is not white space, so trimming stops
// there.
char32_t code_point_at(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xFFFD;
  }
  if (n == 1) {
    *len = 1;
    return b0;
  }
  if (!unicode::is_valid_utf8(s.substr(i, n))) {
    *len = 1;
    return 0xFFFD;
  }
  *len = n;
  return unicode::decode_utf8(s.substr(i, n)).front();
}

// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size()) {
    char32_t c = code_point_at(s, begin, &len);
    if (!unicode::is_white_space(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c = code_point_at(s, start, &len);
    if (start + len != end || !unicode::is_white_space(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

// ---- Reading and listing ----

Result<std::optional<Memory>> get_held(Keldarium& engine, sql::Connection& held, const std::string& rid) {
  static const std::string kSql = std::string("SELECT ") + kMemoryProjection + " FROM memories WHERE rid = ?1";
  KD_TRY(sql::Stmt st, held.prepare(kSql));
  st.bind(1, rid);
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<Memory>{};
  KD_TRY(Memory m, row_to_memory_decrypted(engine, st));
  return std::optional<Memory>{std::move(m)};
}

Result<std::optional<Memory>> get(Keldarium& engine, const std::string& rid) {
  diag::Span span(kLifecycleTarget, "get");
  ConnGuard c = engine.conn();
  return get_held(engine, *c, rid);
}

namespace {

// Whether an opened memory's metadata holds the wanted `kind` and `drive_id`,
// each read as the generated columns of a plain store read it (the top-level
// key's value as SQLite's JSON functions give it, stored as text), so that a
// sealed store lists exactly what a plain one would.
Result<bool> metadata_keys_match(sql::Connection& c, const Memory& m, const ListRecordsOptions& o) {
  KD_TRY(sql::Stmt st, c.prepare("SELECT (?2 IS NULL OR CAST(json_extract(?1, '$.kind') AS TEXT) IS ?2) "
                                 "AND (?3 IS NULL OR CAST(json_extract(?1, '$.drive_id') AS TEXT) IS ?3)"));
  st.bind_all(m.metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), o.kind, o.drive_id);
  KD_TRY(bool has, st.step());
  if (!has) return KeldariumError::database(sql::kNoRows);
  return row_read::boolean(st, 0);
}

}  // namespace

Result<MemoryPage> list_records(Keldarium& engine, const ListRecordsOptions& o) {
  diag::Span span(kLifecycleTarget, "list_records");
  const bool descending = is_descending(o.order);
  // A store that seals metadata at rest leaves its generated `kind` and
  // `drive_id` columns empty, so there the two filters are applied to each
  // row's opened metadata while the rows that pass the other conditions are
  // walked along the cursor, a batch at a time, until the page is full.
  const bool sealed_keys = engine.is_encrypted() && (o.kind || o.drive_id) && o.limit > 0;
  const std::optional<std::string> no_filter;
  std::vector<std::string> conditions = {"consolidation_status = 'active'"};
  std::vector<std::string> params;
  const std::optional<std::string> ns = namespace_filter(o.namespace_);
  add_filters({{"kind", sealed_keys ? &no_filter : &o.kind},
               {"drive_id", sealed_keys ? &no_filter : &o.drive_id},
               {"namespace", &ns},
               {"type", &o.memory_type},
               {"domain", &o.domain}},
              conditions, params);
  // The statement with the cursor bound and the one without it (the first
  // page, or the first batch of a walk that starts at the beginning).
  auto statement_text = [&](bool with_cursor) {
    std::vector<std::string> all = conditions;
    int n = static_cast<int>(params.size());
    if (with_cursor) all.push_back(std::string("rid ") + (descending ? "<" : ">") + " ?" + std::to_string(++n));
    return std::string("SELECT ") + kMemoryProjection + " FROM memories WHERE " + join_and(all) + " ORDER BY rid " +
           (descending ? "DESC" : "ASC") + " LIMIT ?" + std::to_string(n + 1);
  };

  MemoryPage page;
  {
    ConnGuard c = engine.conn();
    std::optional<std::string> cursor = o.since_rid;
    const uint64_t batch = sealed_keys ? kSealedKeysBatch : o.limit;
    for (;;) {
      std::vector<Memory> rows;
      {
        KD_TRY(sql::Stmt st, c->prepare(statement_text(cursor.has_value())));
        int n = 0;
        for (const std::string& p : params) st.bind(++n, p);
        if (cursor) st.bind(++n, *cursor);
        st.bind(++n, sql::count(batch));
        KD_TRY(rows, read_memories(engine, st));
      }
      if (!sealed_keys) {
        page.records = std::move(rows);
        break;
      }
      const bool last_batch = rows.size() < batch;
      if (!rows.empty()) cursor = rows.back().rid;
      for (Memory& m : rows) {
        if (page.records.size() >= o.limit) break;
        KD_TRY(bool match, metadata_keys_match(*c, m, o));
        if (match) page.records.push_back(std::move(m));
      }
      if (last_batch || page.records.size() >= o.limit) break;
    }
  }
  if (!page.records.empty() && page.records.size() == o.limit) page.next_cursor = page.records.back().rid;
  return page;
}

Result<MemoryListing> list_memories(Keldarium& engine, const ListMemoriesOptions& o) {
  // The id breaks ties: rows of equal value would otherwise come in the
  // order this file inserted them, which differs between replicas (and an
  // offset page could repeat or skip a row if that order changed).
  const char* sort = o.sort_by == "last_access"  ? "last_access DESC, rid DESC"
                     : o.sort_by == "importance" ? "importance DESC, rid DESC"
                                                 : "created_at DESC, rid DESC";
  std::vector<std::string> conditions = {"consolidation_status = 'active'"};
  std::vector<std::string> params;
  const std::optional<std::string> ns = namespace_filter(o.namespace_);
  add_filters({{"domain", &o.domain}, {"type", &o.memory_type}, {"namespace", &ns}}, conditions, params);
  const std::string where = join_and(conditions);
  const int limit_param = static_cast<int>(params.size()) + 1;
  const std::string count_sql = "SELECT COUNT(*) FROM memories WHERE " + where;
  const std::string page_sql = std::string("SELECT ") + kMemoryProjection + " FROM memories WHERE " + where +
                               " ORDER BY " + sort + " LIMIT ?" + std::to_string(limit_param) + " OFFSET ?" +
                               std::to_string(limit_param + 1);

  MemoryListing listing;
  // One hold of the writer for both statements, so the total and the page
  // describe the same state.
  ConnGuard c = engine.conn();
  {
    KD_TRY(sql::Stmt st, c->prepare(count_sql));
    for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
    KD_TRY(bool has, st.step());
    if (!has) return KeldariumError::database(sql::kNoRows);
    KD_TRY(int64_t total, row_read::i64(st, 0));
    listing.total = total < 0 ? 0 : static_cast<uint64_t>(total);
  }
  KD_TRY(sql::Stmt st, c->prepare(page_sql));
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
  st.bind(limit_param, sql::count(o.limit));
  st.bind(limit_param + 1, sql::count(o.offset));
  KD_TRY(listing.memories, read_memories(engine, st));
  return listing;
}

Result<std::optional<Memory>> chain_head(Keldarium& engine, const std::string& ns) {
  ListRecordsOptions o;
  o.namespace_ = ns;
  o.limit = 1;
  o.order = "desc";
  KD_TRY(MemoryPage page, list_records(engine, o));
  if (page.records.empty()) return std::optional<Memory>{};
  return std::optional<Memory>{std::move(page.records.front())};
}

// ---- Forgetting ----

int64_t unix_micros_from_secs(double secs) {
  const double micros = secs * kMicrosPerSecond;
  if (std::isnan(micros)) return 0;
  // 2^63 is exact as a double; everything below it converts.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (micros >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (micros <= -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(micros);
}

Result<bool> forget(Keldarium& engine, const std::string& rid) {
  diag::Span span(kLifecycleTarget, "forget");
  // One stamp for the row and the operation, so that they agree to the
  // microsecond.
  return tombstone_inner(engine, rid, std::nullopt, unix_micros_from_secs(now_secs()), std::nullopt);
}

TombstonePlan plan_tombstone(const std::string& rid, const std::optional<std::string>& reason,
                             int64_t at_unix_micros) {
  TombstonePlan plan;
  plan.rid = rid;
  plan.reason = reason;
  plan.at_unix_micros = at_unix_micros;
  return plan;
}

Result<bool> tombstone_held(Keldarium& engine, sql::Connection& held, const TombstonePlan& plan,
                            uint64_t generation, ReleasedRows* released, std::vector<std::string>* regraphed,
                            ForgottenSummaries* summaries) {
  const nlohmann::json payload = {{"reason", optional_json(plan.reason)},
                                  {"rid", plan.rid},
                                  {"updated_at_unix_micros", plan.at_unix_micros}};
  KD_TRY(std::string body, payload_text(payload));
  std::optional<std::string> summary;
  if (summaries) {
    KD_TRY(std::optional<std::optional<std::string>> into,
           held.query_opt("SELECT consolidated_into FROM memories WHERE rid = ?1 AND consolidation_status = "
                          "'consolidated'",
                          [](const sql::Stmt& st) { return st.get_text_opt(0); }, plan.rid));
    if (into && *into && **into != plan.rid && **into != summaries->keep) summary = **into;
  }
  KD_TRY(int64_t changed,
         held.execute("UPDATE memories SET consolidation_status = 'tombstoned', updated_at = ?1, tombstone_reason = ?2 "
                      "WHERE rid = ?3 AND consolidation_status != 'tombstoned'",
                      static_cast<double>(plan.at_unix_micros) / kMicrosPerSecond, plan.reason, plan.rid));
  // Only the call that made the tombstone breaks the links and logs it, so
  // peers hear of each tombstone exactly once.
  if (changed == 0) return false;
  KD_TRY(int64_t outbound, held.execute("UPDATE record_links SET status = 'broken_source_forgotten' "
                                        "WHERE source_rid = ?1 AND status = 'active'",
                                        plan.rid));
  KD_TRY(int64_t inbound, held.execute("UPDATE record_links SET status = 'broken_target_forgotten' "
                                       "WHERE target_rid = ?1 AND status = 'active'",
                                       plan.rid));
  (void)outbound, (void)inbound;
  // What only this memory said is no longer said. A receiver derives the
  // same from the operation.
  KD_TRY(std::vector<std::string> withdrawn, knowledge::withdraw_claims_of_forgotten(engine, held, plan.rid));
  if (regraphed) regraphed->insert(regraphed->end(), withdrawn.begin(), withdrawn.end());
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, held));
  KD_TRY_STATUS(insert_op_held(engine, held, ticket, kForgetOpType, plan.rid, body, std::nullopt, generation));
  // A summary's members come back with it gone; a receiver derives the same
  // from this operation.
  KD_TRY(std::vector<std::string> members, consolidate::members_of(held, plan.rid));
  for (const std::string& member : members) {
    KD_TRY(bool changed_member,
           consolidate::release_member(held, plan.rid, member, ByteView(ticket.stamp), ticket.op_id));
    if (!changed_member || released == nullptr) continue;
    KD_TRY(std::optional<ScoringRow> row, read_scoring_row(held, member));
    released->emplace_back(member, std::move(row));
  }
  if (summary) {
    std::optional<std::string> ns = namespace_of_held(held, *summary);
    KD_TRY(bool made, tombstone_held(engine, held, plan_tombstone(*summary, std::nullopt, plan.at_unix_micros),
                                     generation, released, regraphed, summaries));
    if (made) summaries->forgotten.emplace_back(*summary, std::move(ns));
  }
  return true;
}

void after_summaries_tombstone(Keldarium& engine, const ForgottenSummaries& summaries) {
  for (const auto& [rid, ns] : summaries.forgotten) after_tombstone(engine, rid, true, std::nullopt, ns);
}

void put_released_rows(Keldarium& engine, ReleasedRows& released) {
  for (auto& [rid, row] : released) {
    if (row) {
      engine.scoring_cache().insert(rid, std::move(*row));
    } else {
      engine.scoring_cache().remove(rid);
    }
  }
  released.clear();
}

std::vector<std::string> released_members(const ReleasedRows& released) {
  std::vector<std::string> rids;
  for (const auto& [rid, row] : released)
    if (row) rids.push_back(rid);
  return rids;
}

void link_released_members(Keldarium& engine, const std::vector<std::string>& members) {
  if (members.empty()) return;
  // The members stand as handed back; a link left out is made by the next
  // backfill.
  if (auto linked = backfill_memory_entities_of(engine, members); !linked.ok()) {
    KD_WARN(kLifecycleTarget, "entity links of handed-back members not made",
            diag::Field{"error", linked.error().display()});
  }
}

void after_tombstone(Keldarium& engine, const std::string& rid, bool tombstoned, std::optional<uint64_t> seq,
                     const std::optional<std::string>& ns) {
  // The vector is removed even when this call changed nothing: a row
  // tombstoned elsewhere (a received operation, a direct write) may still
  // have a vector buffered.
  uint64_t label;
  if (seq) {
    uint64_t seen = engine.write_seq().load();
    while (seen < *seq && !engine.write_seq().compare_exchange_weak(seen, *seq)) {
    }
    label = *seq;
  } else {
    label = engine.write_seq().fetch_add(1) + 1;
  }
  engine.search_state()->delta->tombstone(rid, label);
  if (ns) engine.bump_visible_seq(*ns, label);
  if (!tombstoned) return;
  {
    std::unique_lock lock(engine.graph_lock());
    if (GraphIndex* graph = engine.graph_index()) graph->unlink_memory(rid);
  }
  engine.scoring_cache().remove(rid);
}

std::optional<std::string> namespace_of_held(sql::Connection& held, const std::string& rid) {
  // A failed look-up only costs the visibility bump.
  auto found = held.query_row("SELECT namespace FROM memories WHERE rid = ?1",
                              [](const sql::Stmt& st) { return st.get_text(0); }, rid);
  if (!found.ok()) return std::nullopt;
  return std::move(*found);
}

Result<bool> tombstone_inner(Keldarium& engine, const std::string& rid, const std::optional<std::string>& reason,
                             int64_t at_unix_micros, std::optional<uint64_t> seq,
                             const std::optional<std::string>& ns) {
  const TombstonePlan plan = plan_tombstone(rid, reason, at_unix_micros);
  const uint64_t generation = engine.current_generation();

  bool tombstoned = false;
  std::vector<std::string> regraphed;
  ForgottenSummaries summaries;
  std::optional<std::string> visible_ns = ns;
  std::vector<std::string> members;
  {
    ConnGuard c = engine.conn();
    if (!visible_ns) visible_ns = namespace_of_held(*c, rid);
    ReleasedRows released;
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kForgetSavepoint));
    KD_TRY(tombstoned, tombstone_held(engine, *c, plan, generation, &released, &regraphed, &summaries));
    KD_TRY_STATUS(unit.commit());
    members = released_members(released);
    // Under the writer, as a correction updates the cache: rows leave the
    // cache in the order they left the table.
    put_released_rows(engine, released);
  }
  after_tombstone(engine, rid, tombstoned, seq, visible_ns);
  after_summaries_tombstone(engine, summaries);
  link_released_members(engine, members);
  // The forget stands; an index that could not be set is put right by the
  // next rebuild.
  if (auto refreshed = engine.refresh_graph_entities(std::move(regraphed)); !refreshed.ok()) {
    KD_WARN(kLifecycleTarget, "graph index not refreshed after a forget", diag::Field{"rid", rid},
            diag::Field{"error", refreshed.error().display()});
  }
  return tombstoned;
}

// ---- Decay report ----

double decayed_score(double importance, double half_life, double elapsed_secs) {
  if (!(half_life > 0.0)) return 0.0;
  return importance * std::pow(2.0, -elapsed_secs / half_life);
}

Result<std::vector<DecayedMemory>> decay(Keldarium& engine, double threshold) {
  diag::Span span(kLifecycleTarget, "decay");
  KD_TRY_STATUS(refuse_nan("decay: threshold", threshold));
  const double now = now_secs();
  std::vector<DecayedMemory> out;
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare("SELECT rid, text, importance, half_life, last_access, type FROM memories "
                                  "WHERE consolidation_status = 'active'"));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string rid, row_read::text(st, 0));
    KD_TRY(std::string stored_text, row_read::text(st, 1));
    KD_TRY(double importance, row_read::f64(st, 2));
    KD_TRY(double half_life, row_read::f64(st, 3));
    KD_TRY(double last_access, row_read::f64(st, 4));
    KD_TRY(std::string memory_type, row_read::text(st, 5));
    const double elapsed = now - last_access;
    const double score = decayed_score(importance, half_life, elapsed);
    // Written so that a NaN on either side reports nothing.
    if (!(threshold > score)) continue;
    // Only reported memories are decrypted, so an unreadable text elsewhere
    // cannot fail the report.
    KD_TRY(std::string text, engine.decrypt_text(stored_text));
    out.push_back(DecayedMemory{std::move(rid), std::move(text), std::move(memory_type), importance, score,
                                elapsed / kSecondsPerDay});
  }
  return out;
}

// ---- Correction and history ----

nlohmann::json merge_metadata(const nlohmann::json& current, const nlohmann::json& merge) {
  if (!current.is_object() || !merge.is_object()) return merge;
  nlohmann::json merged = current;
  for (const auto& [key, value] : merge.items()) merged[key] = value;
  return merged;
}

Result<CorrectedText> settle_corrected_text_held(Keldarium& engine, sql::Connection& held, const std::string& rid,
                                                 const std::string& text) {
  CorrectedText out;
  struct Row {
    std::string ns;
    bool forgotten;
    double created_at;
  };
  KD_TRY(std::optional<Row> row,
         held.query_opt("SELECT namespace, consolidation_status = 'tombstoned', created_at FROM memories WHERE rid = ?1",
                        [](const sql::Stmt& st) { return Row{st.get_text(0), st.get_int(1) != 0, st.get_double(2)}; },
                        rid));
  if (!row || row->forgotten) return out;
  out.live = true;
  out.ns = row->ns;
  MemoryEntities derived = derive_memory_entities(engine, text);
  out.extracted = derived.extracted;
  out.linked = derived.linked;
  // Only names held already are linked: names are made by the operations
  // that make them everywhere (a record, a claim), so that their mention
  // counts do not hang on the order operations arrive in.
  for (const std::string& name : derived.linked) {
    KD_TRY(int64_t n, held.execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) SELECT ?1, name "
                                   "FROM entities WHERE name = ?2",
                                   rid, name));
    (void)n;
  }
  // While the old links still name what the old text said: what it kept
  // standing for a forgotten memory, then what was drawn from it.
  KD_TRY(std::vector<std::string> withdrawn, knowledge::withdraw_claims_of_forgotten(engine, held, rid));
  out.regraphed.insert(out.regraphed.end(), withdrawn.begin(), withdrawn.end());
  KD_TRY(std::vector<std::string> settled, knowledge::settle_claims_sourced_by(engine, held, rid));
  out.regraphed.insert(out.regraphed.end(), settled.begin(), settled.end());
  KD_TRY(std::vector<std::string> restored, knowledge::restore_claims_stated_by(held, rid, text, row->ns));
  out.regraphed.insert(out.regraphed.end(), restored.begin(), restored.end());
  // Links to names the text no longer mentions go; a name it still holds
  // among its words stays, however it was linked.
  std::vector<std::string> held_names;
  KD_TRY_STATUS(held.query_each("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1",
                                [&](const sql::Stmt& st) { held_names.push_back(st.get_text(0)); }, rid));
  const std::vector<std::string> words = knowledge::tokenize(text);
  for (const std::string& name : held_names) {
    if (derived.linked.contains(name)) continue;
    const std::vector<std::string> tokens = knowledge::tokenize(name);
    if (!tokens.empty() && knowledge::tokens_match(tokens, words)) continue;
    KD_TRY(int64_t n, held.execute("DELETE FROM memory_entities WHERE memory_rid = ?1 AND entity_name = ?2", rid,
                                   name));
    (void)n;
  }
  return out;
}

Status relink_memory_graph(Keldarium& engine, const std::vector<std::string>& rids) {
  std::vector<std::pair<std::string, std::vector<std::string>>> links;
  {
    ConnGuard c = engine.conn();
    for (const std::string& rid : rids) {
      KD_TRY(bool live, c->query_row("SELECT EXISTS(SELECT 1 FROM memories WHERE rid = ?1 AND "
                                     "consolidation_status != 'tombstoned')",
                                     [](const sql::Stmt& st) { return st.get_int(0) != 0; }, rid));
      if (!live) continue;
      std::vector<std::string> names;
      KD_TRY_STATUS(c->query_each("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1",
                                  [&](const sql::Stmt& st) { names.push_back(st.get_text(0)); }, rid));
      links.emplace_back(rid, std::move(names));
    }
  }
  // The names as the table holds them (kind, mentions, relations), then
  // the links, as a build sets them: a name the graph does not hold is
  // skipped.
  std::vector<std::string> names;
  for (const auto& [rid, linked] : links) names.insert(names.end(), linked.begin(), linked.end());
  KD_TRY_STATUS(engine.refresh_graph_entities(std::move(names)));
  std::unique_lock lock(engine.graph_lock());
  if (GraphIndex* graph = engine.graph_index()) {
    for (const auto& [rid, linked] : links) {
      graph->unlink_memory(rid);
      for (const std::string& name : linked)
        if (graph->id_of(name)) graph->link_memory(rid, name);
    }
  }
  return {};
}

Result<CorrectionResult> correct(Keldarium& engine, const CorrectionInput& given) {
  diag::Span span(kLifecycleTarget, "correct");
  // A new text is cleaned of leaked tool-call markup as every write road
  // cleans its text: kept here, the markup would be stored, shipped to peers
  // and replayed over the text that the artifact repair made of it.
  CorrectionInput in = given;
  if (in.new_text) in.new_text = sanitize_tool_call_artifacts(std::move(*in.new_text));
  const std::string reason = trim_white_space(in.reason);
  if (reason.empty()) {
    return KeldariumError::invalid_input(
        "correct: `reason` is required and must be non-empty; the audit trail is load-bearing");
  }
  if (!in.new_text && !in.metadata_merge && !in.new_importance && !in.new_valence) {
    return KeldariumError::invalid_input(
        "correct: at least one of `new_text` / `metadata_merge` / `new_importance` / `new_valence` must be "
        "supplied; a correction with no changes is a no-op");
  }
  // A non-finite value would be stored in the row but cannot travel in the
  // operation's JSON, so this engine and its peers would disagree.
  if (in.new_importance && !std::isfinite(*in.new_importance)) {
    return KeldariumError::invalid_input("correct: `new_importance` must be a finite number");
  }
  if (in.new_valence && !std::isfinite(*in.new_valence)) {
    return KeldariumError::invalid_input("correct: `new_valence` must be a finite number");
  }

  const double applied_at = now_secs();
  const std::string revision_id = new_id();

  // The operation carries what the caller passed; its content fields are
  // sealed like the row. The revision number joins it under the writer.
  nlohmann::json payload = {{"applied_at", applied_at},
                            {"metadata_merge", in.metadata_merge ? *in.metadata_merge : nlohmann::json(nullptr)},
                            {"new_importance", optional_json(in.new_importance)},
                            {"new_text", optional_json(in.new_text)},
                            {"new_valence", optional_json(in.new_valence)},
                            {"reason", reason},
                            {"rid", in.rid}};
  KD_TRY(payload, seal_payload(engine.provider(), std::move(payload), kCorrectSealedFields));
  const uint64_t generation = engine.current_generation();

  int64_t revision_num = 1;
  CorrectedText corrected;
  std::vector<knowledge::ClaimFollowUp> drawn;
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, kCorrectSavepoint));
    // Stamped under the file's write lock, above every operation already in
    // its log: two corrections of one field from two processes then sort on
    // every replica in the order they committed here.
    KD_TRY(HLC revision_stamp, engine.tick_hlc_held(*c));
    const auto stamp = revision_stamp.to_bytes();
    KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
    // The fields the caller leaves alone are read here, under the file's
    // write lock: read before it, they could predate a correction another
    // writer committed meanwhile, which this one would then undo.
    KD_TRY(std::optional<Memory> found, get_held(engine, *c, in.rid));
    if (!found) return KeldariumError::not_found("memory: " + in.rid);
    const Memory& current = *found;
    const double importance = in.new_importance.value_or(current.importance);
    const double valence = in.new_valence.value_or(current.valence);
    const std::string& text = in.new_text ? *in.new_text : current.text;
    KD_TRY(std::string prior_metadata, payload_text(current.metadata));
    KD_TRY(std::string metadata,
           payload_text(in.metadata_merge ? merge_metadata(current.metadata, *in.metadata_merge) : current.metadata));
    KD_TRY(std::string stored_text, engine.encrypt_text(text));
    KD_TRY(std::string stored_metadata, engine.encrypt_text(metadata));
    KD_TRY(std::string stored_prior_text, engine.encrypt_text(current.text));
    KD_TRY(std::string stored_prior_metadata, engine.encrypt_text(prior_metadata));
    KD_TRY(std::string stored_reason, seal_derived_text(engine.provider(), reason));
    // Numbered inside the unit, so concurrent corrections number in commit
    // order. A failing look-up falls back to 1; the unique (rid, number)
    // constraint then refuses a clash.
    auto next = c->query_row("SELECT COALESCE(MAX(revision_num), 0) + 1 FROM record_revisions WHERE rid = ?1",
                             [](const sql::Stmt& s) { return s.get_int(0); }, in.rid);
    if (next.ok()) revision_num = *next;
    KD_TRY(int64_t inserted,
           c->execute("INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, "
                      "prior_importance, prior_valence, reason, applied_at, hlc, origin_actor) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                      revision_id, in.rid, revision_num, stored_prior_text, stored_prior_metadata, current.importance,
                      current.valence, stored_reason, applied_at, ByteView(stamp), engine.actor_id()));
    KD_TRY(int64_t updated, c->execute("UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
                                       "last_access = ?5 WHERE rid = ?6",
                                       stored_text, stored_metadata, importance, valence, applied_at, in.rid));
    (void)inserted, (void)updated;
    payload["revision_num"] = revision_num;
    KD_TRY(std::string body, payload_text(payload));
    KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kCorrectOpType, in.rid, body, std::nullopt, generation));
    if (in.new_text) {
      KD_TRY(corrected, settle_corrected_text_held(engine, *c, in.rid, text));
      // The new text's relations are drawn as a recorded text's are, each
      // logged as its own claim after the correction.
      if (corrected.live) {
        for (const knowledge::RelationCandidate& rel : knowledge::extract_heuristic_relations(text, corrected.extracted)) {
          KD_TRY(int64_t live_edges,
                 c->query_row("SELECT COUNT(*) FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND "
                              "namespace = ?4 AND extractor = 'heuristic_v1' AND polarity = ?5 AND tombstoned = 0",
                              [](const sql::Stmt& st) { return st.get_int(0); }, rel.src, rel.rel_type, rel.dst,
                              corrected.ns, static_cast<int64_t>(rel.polarity)));
          if (live_edges > 0) continue;
          knowledge::ClaimInput claim;
          claim.source = rel.src;
          claim.relation_type = rel.rel_type;
          claim.target = rel.dst;
          claim.ns = corrected.ns;
          claim.polarity = rel.polarity;
          claim.modality = rel.modality;
          claim.extractor = "heuristic_v1";
          claim.extractor_version = "1.0";
          claim.confidence_band = rel.confidence_band;
          claim.source_rid = in.rid;
          claim.weight = 1.0;
          knowledge::ClaimFollowUp follow;
          KD_TRY(std::string claim_id, knowledge::ingest_claim_held(engine, *c, claim, follow));
          (void)claim_id;
          // The names its relations made are linked to it, also when it is
          // no longer active (consolidated): as when its record's relations
          // are drawn, and as a replica links it when the claim arrives.
          for (const std::string* name : {&follow.src, &follow.dst}) {
            if (!corrected.linked.contains(*name)) continue;
            KD_TRY(int64_t n, c->execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) "
                                         "VALUES (?1, ?2)",
                                         in.rid, *name));
            (void)n;
          }
          drawn.push_back(std::move(follow));
        }
      }
    }
    KD_TRY_STATUS(unit.commit());

    // Recall scores from the cache, so every scored field the row changed is
    // mirrored; a memory that is not cached (tombstoned) stays out. Still
    // under the writer, so that two corrections of one memory leave the cache
    // in the order they left the row.
    engine.scoring_cache().update(in.rid, [&](ScoringRow& row) {
      row.importance = importance;
      row.valence = valence;
      row.last_access = applied_at;
    });
  }
  // A new text may mention names its first text did not: it is linked to
  // them now, as every replica links it when the correction reaches it, not
  // only at the next maintenance backfill. The correction itself stands
  // whatever this gives.
  if (in.new_text) {
    if (auto linked = backfill_memory_entities_of(engine, {in.rid}); !linked.ok()) {
      KD_WARN(kLifecycleTarget, "entity links of a corrected text not written", diag::Field{"rid", in.rid},
              diag::Field{"error", linked.error().display()});
    }
    for (const knowledge::ClaimFollowUp& follow : drawn) {
      if (auto linked = knowledge::follow_up_claim(engine, follow); !linked.ok()) {
        KD_WARN(kLifecycleTarget, "memory links of a corrected text's relation not written",
                diag::Field{"rid", in.rid}, diag::Field{"error", linked.error().display()});
      }
    }
    if (auto relinked = relink_memory_graph(engine, {in.rid}); !relinked.ok()) {
      KD_WARN(kLifecycleTarget, "graph links of a corrected memory not set", diag::Field{"rid", in.rid},
              diag::Field{"error", relinked.error().display()});
    }
    if (auto refreshed = engine.refresh_graph_entities(std::move(corrected.regraphed)); !refreshed.ok()) {
      KD_WARN(kLifecycleTarget, "graph index not refreshed after a correction", diag::Field{"rid", in.rid},
              diag::Field{"error", refreshed.error().display()});
    }
  }
  return CorrectionResult{in.rid, in.rid, false, revision_num};
}

Result<std::vector<RecordRevision>> history(Keldarium& engine, const std::string& rid) {
  std::vector<RecordRevision> out;
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare("SELECT revision_id, rid, revision_num, prior_text, prior_metadata, "
                                  "prior_importance, prior_valence, reason, applied_at, origin_actor "
                                  "FROM record_revisions WHERE rid = ?1 ORDER BY revision_num ASC"));
  st.bind(1, rid);
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return out;
    RecordRevision r;
    KD_TRY(r.revision_id, row_read::text(st, 0));
    KD_TRY(r.rid, row_read::text(st, 1));
    KD_TRY(r.revision_num, row_read::i64(st, 2));
    KD_TRY(std::string stored_text, row_read::text(st, 3));
    KD_TRY(std::string stored_metadata, row_read::text(st, 4));
    KD_TRY(r.prior_importance, row_read::f64(st, 5));
    KD_TRY(r.prior_valence, row_read::f64(st, 6));
    KD_TRY(r.reason, row_read::text(st, 7));
    r.reason = open_derived_text(engine.provider(), std::move(r.reason));
    KD_TRY(r.applied_at, row_read::f64(st, 8));
    KD_TRY(r.origin_actor, row_read::text(st, 9));
    KD_TRY(r.prior_text, engine.decrypt_text(stored_text));
    KD_TRY(std::string metadata, engine.decrypt_text(stored_metadata));
    r.prior_metadata = parse_metadata(metadata);
    out.push_back(std::move(r));
  }
}

}  // namespace keldarium
