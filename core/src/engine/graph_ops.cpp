// Graph operations over the stored entity graph: relations written by hand
// or from co-occurrence, entity look-ups, and the memory-entity links that
// tie memories to the entities their texts mention.
//
// Each operation runs its SQL under the writer mutex, lets it go, and then
// applies the same change to the graph index under the exclusive graph lock;
// a rebuild (auto_relate) swaps in a fresh index instead. A relation, its
// entities and its "relate" operation commit together; the other passes
// commit statement by statement: a failure leaves what was written before
// it, and the index is then not updated, which the next rebuild repairs.
#include "engine/graph_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <sqlite3.h>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/diag.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "id.hpp"
#include "knowledge/extract.hpp"
#include "knowledge/graph_index.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

constexpr const char* kGraphOpsTarget = "keldarium::engine::graph_ops";
constexpr const char* kGraphAuditTarget = "keldarium::audit::graph";
constexpr const char* kLinkInsert = "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)";
constexpr double kCoOccurrencesForFullWeight = 10.0;
constexpr double kMinCoOccurrenceWeight = 0.1;

// The stored text (as the backfill read it) of each memory it matched names
// against, by memory id.
using ReadTexts = std::unordered_map<std::string, std::string>;

// Writes the candidates and returns how many were new. The texts were read
// before the writer was taken, so a memory may have been corrected (or
// forgotten) since: its candidates are written only while it is active and
// holds the text they were matched against, else they would bring back a
// link its correction took away. The index learns every candidate written:
// linking twice changes nothing there, and a row another writer added
// between scan and write is still owed to the index.
Result<uint64_t> write_links(Keldarium& e, const std::vector<LinkCandidate>& found, const ReadTexts& read) {
  if (found.empty()) return uint64_t{0};
  uint64_t added = 0;
  std::vector<const LinkCandidate*> written;
  {
    ConnGuard c = e.conn();
    std::unordered_map<std::string, bool> unchanged;
    for (const LinkCandidate& link : found) {
      auto it = unchanged.find(link.memory_rid);
      if (it == unchanged.end()) {
        bool same = true;
        if (auto text = read.find(link.memory_rid); text != read.end()) {
          KD_TRY(same, c->query_row("SELECT EXISTS(SELECT 1 FROM memories WHERE rid = ?1 AND text = ?2 AND "
                                    "consolidation_status = 'active')",
                                    [](const sql::Stmt& st) { return st.get_int(0) != 0; }, link.memory_rid,
                                    text->second));
        }
        it = unchanged.emplace(link.memory_rid, same).first;
      }
      if (!it->second) continue;
      KD_TRY(int64_t n, c->execute(kLinkInsert, link.memory_rid, link.entity_name));
      if (n > 0) added += static_cast<uint64_t>(n);
      written.push_back(&link);
    }
  }
  std::unique_lock lock(e.graph_lock());
  if (knowledge::GraphIndex* g = e.graph_index()) {
    for (const LinkCandidate* link : written) g->link_memory(link->memory_rid, link->entity_name);
  }
  return added;
}

// The fragment as a LIKE pattern that matches it literally: "%", "_" and the
// escape character itself are escaped with a backslash, the statements'
// ESCAPE character.
std::string like_literal(std::string_view fragment) {
  std::string out;
  out.reserve(fragment.size());
  for (char ch : fragment) {
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

Result<Entity> read_entity(const sql::Stmt& s) {
  Entity out;
  KD_TRY(out.name, row_read::text(s, 0));
  KD_TRY(out.entity_type, row_read::text(s, 1));
  KD_TRY(out.first_seen, row_read::f64(s, 2));
  KD_TRY(out.last_seen, row_read::f64(s, 3));
  KD_TRY(out.mention_count, row_read::i64(s, 4));
  return out;
}

}  // namespace

Status upsert_entity(sql::Connection& conn, std::string_view name, std::string_view entity_type, double now) {
  KD_TRY(auto n, conn.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4) "
                              "ON CONFLICT(name) DO UPDATE SET first_seen = MIN(first_seen, ?3), "
                              "last_seen = MAX(last_seen, ?4), mention_count = mention_count + 1, "
                              "entity_type = CASE WHEN entities.entity_type = 'unknown' THEN ?2 ELSE "
                              "entities.entity_type END",
                              name, entity_type, now, now));
  (void)n;
  return {};
}

Result<std::string> relate(Keldarium& e, const std::string& src, const std::string& dst, const std::string& rel_type,
                           double weight) {
  // A blank name is no entity: it would be listed, linked and shipped to
  // every peer as one, and no text could ever mention it.
  for (const auto& [argument, name] : {std::pair{"src", &src}, std::pair{"dst", &dst}}) {
    if (is_blank(*name)) return KeldariumError::invalid_input(std::string("relate: ") + argument + " must not be blank");
  }
  // Entities found in text are named in composed form: a name typed
  // decomposed is the same entity, not a second one beside it (unless the
  // file already holds an entity spelled exactly so).
  std::string stored_src, stored_dst;
  {
    ConnGuard c = e.conn();
    KD_TRY(stored_src, entity_name_to_store(*c, src));
    KD_TRY(stored_dst, entity_name_to_store(*c, dst));
  }
  return restate_relation(e, stored_src, stored_dst, rel_type, weight);
}

Result<std::string> restate_relation(Keldarium& e, const std::string& src, const std::string& dst,
                                     const std::string& rel_type, double weight) {
  diag::Span span(kGraphOpsTarget, "relate");
  KD_DEBUG(kGraphOpsTarget, "relate", diag::Field{"src", src}, diag::Field{"dst", dst}, diag::Field{"rel_type", rel_type},
           diag::Field{"weight", weight});
  // Stored as NULL by SQLite, a NaN would fail the NOT NULL constraint with a
  // text that names no argument; an infinity would poison every score.
  if (!std::isfinite(weight)) {
    return KeldariumError::invalid_input(std::string("weight must be a finite number, got ") +
                                         (std::isnan(weight) ? "nan" : weight > 0 ? "inf" : "-inf"));
  }
  std::string new_edge_id = new_id();
  double now = now_secs();
  auto [src_type, dst_type] = knowledge::classify_with_relationship(src, dst, rel_type);

  // The relation, its entities and its operation are one unit: a relation
  // kept without its operation (a full disk at the log) would never reach
  // the peers, though the call reported a failure.
  const uint64_t generation = e.current_generation();
  std::string edge_id;
  std::vector<double> pair_weights;
  {
    ConnGuard c = e.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "relate"));
    KD_TRY(const OpTicket ticket, draw_op_ticket(e, *c));
    // Peers keep the relation stated last by its time, so a restatement must
    // carry a later time than the one it replaces, even when this engine's
    // clock runs behind the peer that stated it: otherwise every peer would
    // keep the weight this call replaced here.
    KD_TRY(std::optional<double> stated,
           c->query_opt("SELECT created_at FROM claims WHERE src = ?1 AND dst = ?2 AND rel_type = ?3 AND "
                        "extractor = 'manual' AND polarity = 1 AND namespace = 'default'",
                        [](const sql::Stmt& st) { return st.get_double(0); }, src, dst, rel_type));
    if (stated && !(now > *stated)) now = std::nextafter(*stated, std::numeric_limits<double>::infinity());
    // RETURNING reports the stored row's id on both branches, so a repeat
    // answers with the id of the row it updated.
    KD_TRY(sql::Stmt st,
           c->prepare("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES (?1, ?2, ?3, ?4, "
                      "?5, ?6) ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET weight = "
                      "?5, created_at = ?6 RETURNING claim_id"));
    st.bind_all(new_edge_id, src, dst, rel_type, weight, now);
    KD_TRY(bool has, st.step());
    if (!has) return KeldariumError::database(sql::kNoRows);
    KD_TRY(edge_id, row_read::text(st, 0));
    KD_TRY(bool more, st.step());
    (void)more;
    KD_TRY_STATUS(upsert_entity(*c, src, src_type, now));
    KD_TRY_STATUS(upsert_entity(*c, dst, dst_type, now));
    nlohmann::json payload = {
        {"edge_id", edge_id}, {"src", src},       {"dst", dst},
        {"rel_type", rel_type}, {"weight", weight}, {"created_at", now},
    };
    KD_TRY(std::string body, payload_text(payload));
    KD_TRY_STATUS(insert_op_held(e, *c, ticket, "relate", edge_id, body, std::nullopt, generation));
    // Other claims between the two names (other relations, either way
    // round) keep their entries in the index, as a build reads them.
    KD_TRY(pair_weights, knowledge::GraphIndex::read_pair_weights(*c, src, dst));
    KD_TRY_STATUS(unit.commit());
  }
  {
    std::unique_lock lock(e.graph_lock());
    if (knowledge::GraphIndex* g = e.graph_index()) {
      g->add_entity(src, src_type);
      g->add_entity(dst, dst_type);
      g->set_pair_edges(src, dst, pair_weights);
    }
  }
  KD_TRY(uint64_t linked, backfill_memory_entities_for(e, {src, dst}));
  (void)linked;
  return edge_id;
}

namespace {

// The entity a name not in composed form is held under: as typed, else
// composed, else none.
Result<std::optional<std::string>> held_spelling(sql::Connection& conn, const std::string& name) {
  constexpr const char* kHeld = "SELECT 1 FROM entities WHERE name = ?1";
  auto found = [](const sql::Stmt&) { return true; };
  KD_TRY(auto as_typed, conn.query_opt(kHeld, found, name));
  if (as_typed) return std::optional<std::string>(name);
  std::string composed = unicode::normalize(name, unicode::NormalForm::NFC);
  KD_TRY(auto as_composed, conn.query_opt(kHeld, found, composed));
  if (as_composed) return std::optional<std::string>(std::move(composed));
  return std::optional<std::string>();
}

// A stored text as the backfill matches names against it: opened in an
// encrypted store. False (with a warning) for a text that does not decrypt:
// matching names against ciphertext would link nonsense.
bool open_for_backfill(Keldarium& e, const std::string& rid, std::string& text) {
  if (!e.is_encrypted()) return true;
  auto plain = e.decrypt_text(text);
  if (!plain.ok()) {
    KD_WARN(kGraphOpsTarget, "entity backfill skipped a memory whose text does not decrypt",
            diag::Field{"memory_rid", rid}, diag::Field{"error", plain.error().display()});
    return false;
  }
  text = std::move(plain).value();
  return true;
}

}  // namespace

Result<std::string> held_entity_name(sql::Connection& conn, const std::string& name) {
  if (unicode::is_normalized(name, unicode::NormalForm::NFC)) return name;
  KD_TRY(auto held, held_spelling(conn, name));
  return held ? std::move(*held) : name;
}

Result<std::string> entity_name_to_store(sql::Connection& conn, const std::string& name) {
  if (unicode::is_normalized(name, unicode::NormalForm::NFC)) return name;
  KD_TRY(auto held, held_spelling(conn, name));
  return held ? std::move(*held) : unicode::normalize(name, unicode::NormalForm::NFC);
}

Result<std::vector<Edge>> get_edges(Keldarium& e, const std::string& entity) {
  ConnGuard c = e.conn();
  KD_TRY(std::string held, held_entity_name(*c, entity));
  KD_TRY(sql::Stmt st, c->prepare("SELECT * FROM edges WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0"));
  st.bind(1, held);
  const int id_col = st.column_index("edge_id");
  const int src_col = st.column_index("src");
  const int dst_col = st.column_index("dst");
  const int rel_col = st.column_index("rel_type");
  const int weight_col = st.column_index("weight");
  std::vector<Edge> out;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    Edge edge;
    KD_TRY(edge.edge_id, row_read::text(st, id_col));
    KD_TRY(edge.src, row_read::text(st, src_col));
    KD_TRY(edge.dst, row_read::text(st, dst_col));
    KD_TRY(edge.rel_type, row_read::text(st, rel_col));
    KD_TRY(edge.weight, row_read::f64(st, weight_col));
    out.push_back(std::move(edge));
  }
  return out;
}

Result<std::vector<Entity>> search_entities(Keldarium& e, const std::optional<std::string>& pattern,
                                            const std::optional<std::string>& entity_type, uint64_t limit) {
  const int64_t bound_limit = sql::count(limit);
  // The names one memory brings share its time: the name breaks the tie, so
  // that every replica, which learnt the names in its own order, lists (and
  // cuts at the limit) in one order.
  // LIKE folds the ASCII letters only; the folded test beside it finds a
  // name by any case of its other letters too ("émile" finds "Émile").
  // A name drawn from a text is its words joined by single spaces, with the
  // ASCII apostrophe: "Jean-Luc Picard" is held as "Jean Luc Picard",
  // "O’Brien" as "O'Brien". A pattern written as the text wrote it (words
  // joined by connectors, or a typographic apostrophe) finds such a name by
  // its words too (NULL when the pattern has no such form).
  const char* sql_text =
      pattern && entity_type
          ? "SELECT name, entity_type, first_seen, last_seen, mention_count FROM entities WHERE (name LIKE ?1 "
            "ESCAPE '\\' OR kd_folded_contains(name, ?4) OR kd_folded_contains(name, ?5)) AND entity_type = ?2 "
            "ORDER BY last_seen DESC, name LIMIT ?3"
      : entity_type ? "SELECT name, entity_type, first_seen, last_seen, mention_count FROM entities WHERE entity_type "
                      "= ?1 ORDER BY last_seen DESC, name LIMIT ?2"
      : pattern ? "SELECT name, entity_type, first_seen, last_seen, mention_count FROM entities WHERE (name LIKE ?1 "
                  "ESCAPE '\\' OR kd_folded_contains(name, ?3) OR kd_folded_contains(name, ?4)) ORDER BY last_seen "
                  "DESC, name LIMIT ?2"
                : "SELECT name, entity_type, first_seen, last_seen, mention_count FROM entities ORDER BY last_seen "
                  "DESC, name LIMIT ?1";
  std::optional<std::string> like;
  std::optional<std::string> words;
  if (pattern) {
    like = "%" + like_literal(*pattern) + "%";
    const std::vector<std::string> tokens = knowledge::tokenize(*pattern);
    const bool typographic =
        pattern->find("\u2019") != std::string::npos || pattern->find("\u02BC") != std::string::npos;
    if (tokens.size() >= 2 || (typographic && !tokens.empty())) {
      words.emplace();
      for (const std::string& token : tokens) {
        if (!words->empty()) *words += ' ';
        *words += token;
      }
    }
  }
  ConnGuard c = e.conn();
  // SQLite refuses a LIKE pattern longer than its limit ("LIKE or GLOB
  // pattern too complex"). Such a pattern goes unbound (NULL matches
  // nothing) and the folded test beside it, which finds every literal
  // substring too, decides alone.
  if (like && like->size() > static_cast<size_t>(sqlite3_limit(c->raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))) {
    like.reset();
  }
  KD_TRY(sql::Stmt st, c->prepare(sql_text));
  if (pattern && entity_type) st.bind_all(like, *entity_type, bound_limit, *pattern, words);
  else if (entity_type) st.bind_all(*entity_type, bound_limit);
  else if (pattern) st.bind_all(like, bound_limit, *pattern, words);
  else st.bind_all(bound_limit);
  std::vector<Entity> out;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(Entity entity, read_entity(st));
    out.push_back(std::move(entity));
  }
  return out;
}

Status link_memory_entity(Keldarium& e, const std::string& memory_rid, const std::string& entity_name) {
  // As in relate: a blank name would become an entity of the graph that no
  // text could mention.
  if (is_blank(entity_name)) {
    return KeldariumError::invalid_input("link_memory_entity: entity_name must not be blank");
  }
  {
    ConnGuard c = e.conn();
    KD_TRY(auto n, c->execute(kLinkInsert, memory_rid, entity_name));
    (void)n;
  }
  std::unique_lock lock(e.graph_lock());
  if (knowledge::GraphIndex* g = e.graph_index()) g->link_memory(memory_rid, entity_name);
  return {};
}

Result<uint64_t> backfill_memory_entities(Keldarium& e) {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> rows;  // (rid, stored text)
  {
    ConnGuard c = e.conn();
    Status read_names = c->query_each("SELECT name FROM entities", [&](const sql::Stmt& s) {
      names.push_back(s.get_text(0));
    });
    if (!read_names.ok()) return read_names.error();
    if (names.empty()) return uint64_t{0};
    KD_TRY_STATUS(c->query_each("SELECT rid, text FROM memories WHERE consolidation_status = 'active'",
                                [&](const sql::Stmt& s) { rows.emplace_back(s.get_text(0), s.get_text(1)); }));
  }
  ReadTexts read;
  for (const auto& [rid, text] : rows) read.emplace(rid, text);
  // Decrypt everything before matching anything: a text that does not
  // decrypt ends the call with nothing written.
  if (e.is_encrypted()) {
    for (auto& [rid, text] : rows) {
      KD_TRY(text, e.decrypt_text(text));
    }
  }
  std::vector<std::vector<std::string>> name_tokens;
  name_tokens.reserve(names.size());
  for (const std::string& name : names) name_tokens.push_back(knowledge::tokenize(name));

  std::vector<LinkCandidate> found;
  for (const auto& [rid, text] : rows) {
    std::vector<std::string> tokens = knowledge::tokenize(text);
    for (size_t i = 0; i < names.size(); ++i) {
      if (knowledge::tokens_match(name_tokens[i], tokens)) found.push_back({rid, names[i]});
    }
  }
  // Every match counts, links already present included: the count says how
  // many links the data calls for, so two runs over unchanged data agree.
  KD_TRY(uint64_t added, write_links(e, found, read));
  (void)added;
  return static_cast<uint64_t>(found.size());
}

namespace {

bool ascii_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

char ascii_lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// The token an ASCII text must hold somewhere, in any case, for a name of
// these tokens to be among its words (the longest, the rarest to be found);
// empty when a token is not ASCII, which an ASCII text cannot hold.
std::string_view ascii_needle(const std::vector<std::string>& tokens) {
  if (tokens.empty() || !std::all_of(tokens.begin(), tokens.end(), [](const std::string& t) { return ascii_only(t); }))
    return {};
  return *std::max_element(tokens.begin(), tokens.end(),
                           [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
}

// False only when `text` cannot hold the name as words: an ASCII text's
// words are its runs of letters, digits and apostrophes lower-cased letter
// by letter, so each of them is a piece of the text in some case. Any other
// text is tokenized to tell.
bool may_hold(std::string_view text, std::string_view needle) {
  if (needle.empty() || !ascii_only(text)) return true;
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return ascii_lower(a) == b; }) != text.end();
}

// A name's tokens and the memories linked to it already.
struct SoughtName {
  const std::string* name;
  std::vector<std::string> tokens;
  std::string_view needle;
  std::unordered_set<std::string> linked;
};

}  // namespace

Result<uint64_t> backfill_memory_entities_for(Keldarium& e, const std::array<std::string, 2>& names) {
  std::vector<SoughtName> sought;
  for (const std::string& name : names) {
    SoughtName s{&name, knowledge::tokenize(name), {}, {}};
    if (s.tokens.empty()) continue;
    sought.push_back(std::move(s));
  }
  for (SoughtName& s : sought) s.needle = ascii_needle(s.tokens);
  if (sought.empty()) return uint64_t{0};
  // Every active memory's text is read, which takes a while in a large
  // store: on a read connection, so that the writer stays free for recalls
  // and records meanwhile. The links are written afterwards as before, each
  // one a no-op when another writer made it since.
  std::vector<std::vector<LinkCandidate>> found(sought.size());
  ReadTexts read;
  {
    ConnGuard c = e.read_conn();
    // The links held and the texts read at one moment; a failure to begin
    // leaves each statement on its own.
    sql::ReadTransaction snapshot(*c);
    for (SoughtName& s : sought) {
      KD_TRY_STATUS(c->query_each("SELECT memory_rid FROM memory_entities WHERE entity_name = ?1",
                                  [&](const sql::Stmt& st) {
                                    if (st.column_type(0) == SQLITE_TEXT) s.linked.insert(st.get_text(0));
                                  },
                                  *s.name));
    }
    KD_TRY(sql::Stmt st, c->prepare("SELECT rid, text FROM memories WHERE consolidation_status = 'active'"));
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      KD_TRY(std::string rid, row_read::text(st, 0));
      std::vector<size_t> wanted;
      for (size_t i = 0; i < sought.size(); ++i)
        if (!sought[i].linked.contains(rid)) wanted.push_back(i);
      if (wanted.empty()) continue;
      KD_TRY(std::string text, row_read::text(st, 1));
      std::string stored = text;
      if (!open_for_backfill(e, rid, text)) {
        // Warned of once for each name it was sought for, as a pass for
        // each name would.
        for (size_t k = 1; k < wanted.size(); ++k) (void)open_for_backfill(e, rid, text);
        continue;
      }
      std::optional<std::vector<std::string>> tokens;
      for (size_t i : wanted) {
        if (!may_hold(text, sought[i].needle)) continue;
        if (!tokens) tokens = knowledge::tokenize(text);
        if (knowledge::tokens_match(sought[i].tokens, *tokens)) {
          found[i].push_back({rid, *sought[i].name});
          read.emplace(rid, stored);
        }
      }
    }
  }
  // The links of the first name, then of the second, as they were made one
  // name at a time.
  std::vector<LinkCandidate> all;
  for (std::vector<LinkCandidate>& one : found) all.insert(all.end(), one.begin(), one.end());
  return write_links(e, all, read);
}

namespace {

// The links of `names` to the texts of `rows` (rid, stored text) they occur
// in. Names are kept by their first word, so that each text is compared only
// with the names that can start at one of its words; a text that does not
// decrypt is skipped (open_for_backfill warns).
std::vector<LinkCandidate> match_names(Keldarium& e, const std::vector<std::string>& names,
                                       std::vector<std::pair<std::string, std::string>>& rows, ReadTexts& read) {
  std::vector<std::vector<std::string>> name_tokens;
  std::vector<const std::string*> kept;  // the name of each entry of name_tokens
  std::unordered_map<std::string, std::vector<size_t>> by_first_word;
  for (const std::string& name : names) {
    std::vector<std::string> tokens = knowledge::tokenize(name);
    if (tokens.empty()) continue;
    by_first_word[tokens.front()].push_back(name_tokens.size());
    name_tokens.push_back(std::move(tokens));
    kept.push_back(&name);
  }
  std::vector<LinkCandidate> found;
  if (name_tokens.empty()) return found;
  // A few names (those new to a pass) are sought in every text: an ASCII
  // text holding none of their needles is passed over untokenized.
  std::vector<std::string_view> needles;
  if (name_tokens.size() <= 8) {
    for (const std::vector<std::string>& tokens : name_tokens) needles.push_back(ascii_needle(tokens));
    if (std::any_of(needles.begin(), needles.end(), [](std::string_view n) { return n.empty(); })) needles.clear();
  }
  const bool sealed = e.is_encrypted();
  for (auto& [rid, text] : rows) {
    // The text as stored, kept only where opening it replaces it.
    std::string stored;
    if (sealed) stored = text;
    if (!open_for_backfill(e, rid, text)) continue;
    if (!needles.empty() &&
        std::none_of(needles.begin(), needles.end(), [&](std::string_view n) { return may_hold(text, n); }))
      continue;
    const std::vector<std::string> words = knowledge::tokenize(text);
    std::vector<size_t> hits;
    for (size_t at = 0; at < words.size(); ++at) {
      auto it = by_first_word.find(words[at]);
      if (it == by_first_word.end()) continue;
      // The name is compared where its first word stands, not searched for
      // in the whole text again: a long text with many words that start a
      // name it never holds would otherwise take time quadratic in its length.
      for (size_t id : it->second) {
        const std::vector<std::string>& name = name_tokens[id];
        if (name.size() <= words.size() - at && std::equal(name.begin(), name.end(), words.begin() + at) &&
            std::find(hits.begin(), hits.end(), id) == hits.end()) {
          hits.push_back(id);
        }
      }
    }
    for (size_t id : hits) found.push_back({rid, *kept[id]});
    if (!hits.empty()) read.emplace(rid, sealed ? std::move(stored) : text);
  }
  return found;
}

}  // namespace

Result<uint64_t> backfill_memory_entities_for_names(Keldarium& e, const std::vector<std::string>& names) {
  if (names.empty()) return uint64_t{0};
  std::vector<std::pair<std::string, std::string>> rows;  // (rid, stored text)
  {
    // Every memory is read: on a read connection, so that records and
    // corrections are not held up behind the scan.
    ConnGuard c = e.read_conn();
    KD_TRY_STATUS(c->query_each("SELECT rid, text FROM memories WHERE consolidation_status = 'active'",
                                [&](const sql::Stmt& s) { rows.emplace_back(s.get_text(0), s.get_text(1)); }));
  }
  ReadTexts read;
  std::vector<LinkCandidate> found = match_names(e, names, rows, read);
  return write_links(e, found, read);
}

Status note_names_to_link(sql::Connection& held, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  KD_TRY(std::string listed, payload_text(nlohmann::json(names)));
  KD_TRY(int64_t n, held.execute("INSERT INTO meta (key, value) VALUES ('entity_names_to_link', ?1) "
                                 "ON CONFLICT(key) DO UPDATE SET value = (SELECT json_group_array(value) FROM "
                                 "(SELECT value FROM json_each(CASE WHEN json_valid(meta.value) THEN meta.value "
                                 "ELSE '[]' END) UNION SELECT value FROM json_each(excluded.value)))",
                                 listed));
  (void)n;
  return {};
}

Result<uint64_t> link_noted_names(Keldarium& e, std::vector<std::string> names) {
  if (names.empty()) return uint64_t{0};
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  KD_TRY(uint64_t added, backfill_memory_entities_for_names(e, names));
  KD_TRY(std::string linked, payload_text(nlohmann::json(names)));
  // One statement each, so that names another unit noted meanwhile stay.
  ConnGuard c = e.conn();
  KD_TRY(int64_t struck,
         c->execute("UPDATE meta SET value = (SELECT json_group_array(value) FROM json_each(meta.value) "
                    "WHERE value NOT IN (SELECT value FROM json_each(?1))) "
                    "WHERE key = 'entity_names_to_link' AND json_valid(value)",
                    linked));
  KD_TRY(int64_t emptied, c->execute("DELETE FROM meta WHERE key = 'entity_names_to_link' AND "
                                     "(NOT json_valid(value) OR json_array_length(value) = 0)"));
  (void)struck, (void)emptied;
  return added;
}

Result<uint64_t> link_names_left_noted(Keldarium& e) {
  std::vector<std::string> names;
  {
    ConnGuard c = e.conn();
    KD_TRY_STATUS(c->query_each("SELECT value FROM json_each((SELECT value FROM meta WHERE key = "
                                "'entity_names_to_link' AND json_valid(value))) WHERE type = 'text'",
                                [&](const sql::Stmt& s) { names.push_back(s.get_text(0)); }));
  }
  return link_noted_names(e, std::move(names));
}

Result<uint64_t> backfill_memory_entities_of(Keldarium& e, const std::vector<std::string>& rids,
                                             const std::vector<std::string>* only) {
  if (rids.empty() || (only && only->empty())) return uint64_t{0};
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> rows;  // (rid, stored text)
  {
    ConnGuard c = e.conn();
    if (only) {
      names = *only;
    } else {
      KD_TRY_STATUS(
          c->query_each("SELECT name FROM entities", [&](const sql::Stmt& s) { names.push_back(s.get_text(0)); }));
    }
    if (names.empty()) return uint64_t{0};
    KD_TRY_STATUS(sql::each_id_row(
        *c, "SELECT rid, text FROM memories WHERE consolidation_status = 'active' AND rid IN (", rids,
        [&](sql::Stmt& st) -> Status {
          KD_TRY(std::string rid, row_read::text(st, 0));
          KD_TRY(std::string text, row_read::text(st, 1));
          rows.emplace_back(std::move(rid), std::move(text));
          return {};
        }));
  }
  ReadTexts read;
  std::vector<LinkCandidate> found = match_names(e, names, rows, read);
  return write_links(e, found, read);
}

Result<AutoRelateReport> auto_relate(Keldarium& e, bool dry_run, uint64_t max_edges) {
  struct Pair {
    std::string a, b;
    int64_t count;
  };
  std::vector<Pair> pairs;
  {
    ConnGuard c = e.conn();
    // A forgotten memory keeps its rows in memory_entities; its names no
    // longer co-occur anywhere, so it adds nothing to a pair (a link to a
    // rid with no memory row still counts, as links made by hand do).
    KD_TRY_STATUS(c->query_each(
        "SELECT a.entity_name, b.entity_name, COUNT(*) AS cooccur FROM memory_entities a JOIN memory_entities b ON "
        "a.memory_rid = b.memory_rid AND a.entity_name < b.entity_name WHERE NOT EXISTS (SELECT 1 FROM memories m "
        "WHERE m.rid = a.memory_rid AND m.consolidation_status = 'tombstoned') GROUP BY a.entity_name, "
        "b.entity_name ORDER BY cooccur DESC LIMIT ?1",
        [&](const sql::Stmt& s) { pairs.push_back({s.get_text(0), s.get_text(1), s.get_int(2)}); },
        sql::count(max_edges)));
  }
  AutoRelateReport report;
  report.dry_run = dry_run;
  report.pairs_considered = pairs.size();
  if (pairs.empty() || dry_run) return report;

  double now = now_secs();
  {
    ConnGuard c = e.conn();
    for (const Pair& p : pairs) {
      double weight = std::min(1.0, std::max(kMinCoOccurrenceWeight,
                                             static_cast<double>(p.count) / kCoOccurrencesForFullWeight));
      KD_TRY(auto n, c->execute("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES (?1, ?2, "
                                "?3, 'co_occurs_with', ?4, ?5) ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) "
                                "DO UPDATE SET weight = ?4, created_at = ?5",
                                new_id(), p.a, p.b, weight, now));
      (void)n;
      ++report.edges_upserted;
    }
  }
  KD_TRY(auto rebuilt, e.rebuild_graph_index());
  (void)rebuilt;
  KD_INFO(kGraphAuditTarget, "auto-relate pass complete", diag::Field{"pairs", report.pairs_considered},
          diag::Field{"edges_upserted", report.edges_upserted});
  return report;
}

}  // namespace keldarium
