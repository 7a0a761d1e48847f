// Convergence of three engines that replicate by random syncs. Two plain file
// engines and one that encrypts at rest write every kind of replicated change
// on their own (records, batches, forgets, corrections, links, relations,
// triggers and their steps, conflicts and their resolutions, consolidations,
// patterns) while a host moves pages between random ordered pairs the way a
// real one would: each pair keeps one watermark form, pages are small, the
// watermark moves only after a page applied, old pages are sent again and a
// receiver fails on one operation of a page and is sent the page again. After
// full-mesh rounds that apply nothing more, every engine must hold the same
// shippable operations and the same replicated state, and its scoring cache
// must agree with its table.
//
// In the relay shape the engines sync only with the hub (engine 1), as
// spokes do, so everything between the two spokes travels through it; store
// writer processes record into the hub's file meanwhile, and the hub is
// reopened once they are done. Every run ends with a full extraction from the
// start on each linked pair, which must bring nothing the walks did not.
//
// Not compared, because they are local by design: entities and their links,
// extracted claims, mention counts, vectors, tiers, access counts and times,
// receiver-set times and row stamps, local ids, pattern confirmations and
// staleness. An item that two engines edited while one had not yet heard of
// the other's edit may end differently (which correction, resolution or
// trigger step lands last, and where a memory was consolidated into); the
// harness notes such items as it writes and leaves those fields out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "cognition/consolidation.hpp"
#include "cognition/patterns.hpp"
#include "cognition/triggers_store.hpp"
#include "distributed/replication.hpp"
#include "engine/batch.hpp"
#include "engine/conflict.hpp"
#include "engine/conflict_resolve.hpp"
#include "engine/graph_ops.hpp"
#include "engine/lifecycle.hpp"
#include "engine/links.hpp"
#include "engine/payload.hpp"
#include "time.hpp"
#include "write_fixtures.hpp"
#include "writer_process.hpp"

namespace {

using namespace keldarium;
using namespace write_fixtures;
using replication::OplogEntry;
using json = nlohmann::json;

constexpr uint64_t kDim = 8;
constexpr int kEngines = 3;
constexpr int kHub = 1;  // plain, so that store_writer can open its file

// Which engines sync with which, and who else writes.
struct Shape {
  bool relay = false;        // spokes sync only with the hub
  int writer_processes = 0;  // store_writer processes recording into the hub's file
};

struct PairForm {
  bool by_id = false;   // watermark passed as the op id alone, else as (hlc, op id)
  bool exclude = false; // leave out the receiver's own operations
};

struct SentPage {
  int to = 0;
  std::vector<OplogEntry> ops;
};

class Mesh {
 public:
  explicit Mesh(uint32_t seed, Shape shape = {}) : shape_(shape), rng_(seed) {
    for (int i = 0; i < kEngines; ++i) {
      e_.push_back(open_engine(path_of(i), kDim, i == 2));
    }
    for (int f = 0; f < kEngines; ++f)
      for (int t = 0; t < kEngines; ++t) form_[f][t] = PairForm{coin(), coin()};
    for (int w = 0; w < shape_.writer_processes; ++w) {
      writers_.push_back(writer_process::spawn({path_of(kHub), dir_.file("w" + std::to_string(w) + ".log"),
                                                std::to_string(seed + static_cast<uint32_t>(w)),
                                                "w" + std::to_string(w), "write", "300"}));
    }
  }

  ~Mesh() { writer_process::wait_all(writers_); }

  std::string path_of(int i) const { return dir_.file("e" + std::to_string(i) + ".db"); }

  // Whether two engines sync with each other.
  bool linked(int f, int t) const { return f != t && (!shape_.relay || f == kHub || t == kHub); }

  // A random receiver `from` syncs with.
  int pick_peer(int from) {
    for (;;) {
      const int to = (from + 1 + static_cast<int>(below(kEngines - 1))) % kEngines;
      if (linked(from, to)) return to;
    }
  }

  // Once the writer processes are done, the hub is opened again, so that its
  // cache and indexes hold their memories too.
  void finish_writers() {
    if (writers_.empty()) return;
    writer_process::wait_all(writers_);
    writers_.clear();
    e_[kHub].reset();
    e_[kHub] = open_engine(path_of(kHub), kDim, false);
    EXPECT_GT(scalar(at(kHub), "SELECT COUNT(*) FROM memories WHERE text LIKE '% note w%'"), 0);
  }

  Keldarium& at(int i) { return *e_[static_cast<size_t>(i)]; }
  int pick_engine() { return static_cast<int>(below(kEngines)); }
  bool coin() { return below(2) == 0; }
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // ---- Local writes ----

  void write(int i) {
    Keldarium& e = at(i);
    const int64_t before = scalar(e, "SELECT COALESCE(MAX(rowid), 0) FROM oplog");
    switch (below(13)) {
      case 0: case 1: do_record(e); break;
      case 2: do_batch(e); break;
      case 3: do_forget(e); break;
      case 4: case 5: do_correct(e); break;
      case 6: do_link(e); break;
      case 7: do_relate(e); break;
      case 8: do_trigger(e); break;
      case 9: do_conflict(e); break;
      case 10: do_consolidate(e); break;
      case 11: do_pattern(e); break;
      default: do_record(e); break;
    }
    note_edits(e, before);
  }

  std::vector<std::string> rids(Keldarium& e, const std::string& where) {
    std::vector<std::string> out;
    auto c = e.conn();
    auto r = c->query_each("SELECT rid FROM memories WHERE " + where + " ORDER BY rowid",
                           [&](const sql::Stmt& s) { out.push_back(s.get_text(0)); });
    EXPECT_TRUE(r.ok());
    return out;
  }

  template <class T>
  std::optional<T> any(const std::vector<T>& v) {
    if (v.empty()) return std::nullopt;
    return v[below(v.size())];
  }

  RecordInput memory_input() {
    static const char* kWords[] = {"alice", "tea", "paris", "river", "code", "garden", "music", "rain"};
    std::string text;
    for (int w = 0; w < 4; ++w) text += std::string(kWords[below(8)]) + " ";
    text += std::to_string(++serial_);
    RecordInput in = input(text, kDim, static_cast<int>(below(4)), coin() ? "default" : "work");
    in.importance = 0.1 + 0.1 * static_cast<double>(below(8));
    in.valence = coin() ? 0.0 : -0.5;
    in.metadata = {{"n", serial_}, {"tag", kWords[below(8)]}};
    in.domain = coin() ? "general" : "travel";
    in.source = coin() ? "user" : "document";
    if (coin()) in.emotional_state = "calm";
    return in;
  }

  void do_record(Keldarium& e) { ASSERT_TRUE(record(e, memory_input()).ok()); }

  void do_batch(Keldarium& e) {
    std::vector<RecordInput> items;
    for (uint64_t n = 2 + below(3); n > 0; --n) items.push_back(memory_input());
    ASSERT_TRUE(record_batch(e, items).ok());
  }

  void do_forget(Keldarium& e) {
    if (const auto rid = any(rids(e, "consolidation_status != 'tombstoned'"))) {
      ASSERT_TRUE(forget(e, *rid).ok());
    }
  }

  void do_correct(Keldarium& e) {
    const auto rid = any(rids(e, "1"));
    if (!rid) return;
    CorrectionInput in;
    in.rid = *rid;
    if (coin()) in.new_text = "corrected " + std::to_string(++serial_);
    if (coin()) in.metadata_merge = json{{"fix", serial_}, {"tag", nullptr}};
    if (coin()) in.new_importance = 0.05 * static_cast<double>(1 + below(19));
    if (coin() || (!in.new_text && !in.metadata_merge && !in.new_importance)) in.new_valence = 0.25;
    in.reason = "harness";
    auto r = correct(e, in);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  void do_link(Keldarium& e) {
    std::vector<std::tuple<std::string, std::string, std::string>> links;
    {
      auto c = e.conn();
      ASSERT_TRUE(c->query_each("SELECT source_rid, target_rid, link_type FROM record_links ORDER BY rowid",
                                [&](const sql::Stmt& s) {
                                  links.emplace_back(s.get_text(0), s.get_text(1), s.get_text(2));
                                })
                      .ok());
    }
    if (!links.empty() && below(3) == 0) {
      const auto [src, dst, type] = *any(links);
      ASSERT_TRUE(unlink(e, src, dst, LinkType::from_str_lenient(type)).ok());
      return;
    }
    auto live = rids(e, "consolidation_status != 'tombstoned'");
    if (live.size() < 2) return;
    const std::string src = *any(live), dst = *any(live);
    if (src == dst) return;
    const LinkType type = coin() ? LinkType(LinkType::Kind::Supports) : LinkType(LinkType::Kind::Advances);
    ASSERT_TRUE(link(e, src, RecordLink{dst, type}).ok());
  }

  void do_relate(Keldarium& e) {
    static const char* kNames[] = {"Alice", "Bob", "Paris", "Acme", "Rome"};
    static const char* kRels[] = {"knows", "works_at", "likes"};
    const std::string src = kNames[below(5)], dst = kNames[below(5)];
    if (src == dst) return;
    ASSERT_TRUE(relate(e, src, dst, kRels[below(3)], 0.1 * static_cast<double>(1 + below(9))).ok());
  }

  void do_trigger(Keldarium& e) {
    std::vector<std::pair<std::string, std::string>> stored;
    {
      auto c = e.conn();
      ASSERT_TRUE(c->query_each("SELECT trigger_id, status FROM trigger_log ORDER BY rowid",
                                [&](const sql::Stmt& s) { stored.emplace_back(s.get_text(0), s.get_text(1)); })
                      .ok());
    }
    if (!stored.empty() && below(3) != 0) {
      // Mostly a step the trigger's state here allows, sometimes any step.
      const auto [id, status] = *any(stored);
      TriggerTransition step = TriggerTransition::Dismiss;
      if (below(5) == 0) step = static_cast<TriggerTransition>(below(4));
      else if (status == "pending") step = below(4) == 0 ? TriggerTransition::Dismiss : TriggerTransition::Deliver;
      else if (status == "delivered") step = coin() ? TriggerTransition::Acknowledge : TriggerTransition::Act;
      else if (status == "acknowledged") step = below(4) == 0 ? TriggerTransition::Dismiss : TriggerTransition::Act;
      ASSERT_TRUE(triggers::transition_trigger(e, step, id).ok());
      return;
    }
    Trigger t;
    t.trigger_type = coin() ? "decay_review" : "redundancy";
    t.reason = "harness " + std::to_string(++serial_);
    t.urgency = 0.1 * static_cast<double>(below(10));
    if (const auto rid = any(rids(e, "1"))) t.source_rids = {*rid};
    t.suggested_action = "look";
    t.context = {{"n", serial_}};
    t.cooldown_key = "k" + std::to_string(serial_);
    ASSERT_TRUE(triggers::persist_trigger(e, t, now_secs()).ok());
  }

  void do_conflict(Keldarium& e) {
    std::vector<std::string> open;
    {
      auto c = e.conn();
      ASSERT_TRUE(c->query_each("SELECT conflict_id FROM conflicts WHERE status = 'open' ORDER BY rowid",
                                [&](const sql::Stmt& s) { open.push_back(s.get_text(0)); })
                      .ok());
    }
    if (!open.empty() && coin()) {
      const std::string id = *any(open);
      static const char* kStrategies[] = {"keep_a", "keep_b", "keep_both", "merge", "dismiss"};
      const std::string strategy = kStrategies[below(5)];
      if (strategy == "dismiss") {
        ASSERT_TRUE(dismiss_conflict(e, id, std::string("not a conflict")).ok());
      } else {
        std::optional<std::string> text;
        if (strategy == "merge") text = "merged " + std::to_string(++serial_);
        auto r = resolve_conflict(e, id, strategy, std::nullopt, text, std::string("harness"));
        ASSERT_TRUE(r.ok()) << r.error().display();
      }
      return;
    }
    auto live = rids(e, "consolidation_status = 'active'");
    if (live.size() < 2) return;
    const std::string a = *any(live), b = *any(live);
    if (a == b) return;
    auto exists = conflict_exists(e, a, b);
    ASSERT_TRUE(exists.ok());
    if (*exists) return;
    ASSERT_TRUE(create_conflict(e, coin() ? ConflictType::Minor : ConflictType::Preference, a, b, std::nullopt,
                                std::nullopt, "harness")
                    .ok());
  }

  void do_consolidate(Keldarium& e) {
    auto r = consolidate::consolidate(e, 0.95, 30.0, 2, 200, false, false);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  void do_pattern(Keldarium& e) {
    if (below(4) == 0) {
      PatternMiningConfig config;
      config.cross_domain_enabled = false;
      ASSERT_TRUE(patterns::mine_patterns(e, config).ok());
      return;
    }
    RawPattern p;
    p.pattern_type = coin() ? "co_occurrence" : "entity_hub";
    p.dedup_key = "d" + std::to_string(below(6));
    p.description = "harness pattern " + p.dedup_key;
    if (const auto rid = any(rids(e, "1"))) p.evidence_rids = {*rid};
    p.entity_names = {"Alice"};
    p.confidence = 0.1 * static_cast<double>(1 + below(9));
    ASSERT_TRUE(patterns::upsert_pattern(e, p, now_secs()).ok());
  }

  // ---- Who edited what, knowing what ----

  // An edit made on an engine that had not yet received an earlier edit of
  // the same item marks the item as edited concurrently.
  void note_edits(Keldarium& e, int64_t before) {
    struct NewOp {
      std::string id, type;
      std::optional<std::string> target;
      std::string payload;
    };
    std::vector<NewOp> ops;
    {
      auto c = e.conn();
      ASSERT_TRUE(c->query_each("SELECT op_id, op_type, target_rid, payload FROM oplog WHERE rowid > ?1 "
                                "AND hlc IS NOT NULL ORDER BY rowid",
                                [&](const sql::Stmt& s) {
                                  ops.push_back(NewOp{s.get_text(0), s.get_text(1), s.get_text_opt(2),
                                                      s.get_text(3)});
                                },
                                before)
                      .ok());
    }
    for (const NewOp& op : ops) {
      json p = json::parse(op.payload, nullptr, false);
      if (p.is_discarded()) p = json::object();
      auto opened = open_payload(e.provider(), p);
      ASSERT_TRUE(opened.ok());
      p = std::move(*opened);
      std::vector<std::string> items;
      const std::string target = op.target.value_or("");
      if (op.type == "correct" || op.type == "forget") items.push_back("mem:" + target);
      if (op.type == "consolidate" && p.is_object()) {
        for (const json& s : p.value("source_rids", json::array())) items.push_back("mem:" + s.get<std::string>());
      }
      if (op.type == "conflict_resolve" && p.is_object()) {
        items.push_back("conflict:" + target);
        if (p.contains("loser_rid") && p["loser_rid"].is_string()) {
          items.push_back("mem:" + p["loser_rid"].get<std::string>());
        }
      }
      if (op.type.rfind("trigger_", 0) == 0 && op.type != "trigger_fire") items.push_back("trig:" + target);
      if ((op.type == "link" || op.type == "unlink") && p.is_object()) {
        items.push_back("link:" + p.value("source_rid", "") + "|" + p.value("target_rid", "") + "|" +
                        p.value("link_type", ""));
      }
      for (const std::string& item : items) {
        for (const std::string& earlier : edits_[item]) {
          auto c = e.conn();
          auto held = c->query_row("SELECT COUNT(*) FROM oplog WHERE op_id = ?1",
                                   [](const sql::Stmt& s) { return s.get_int(0); }, earlier);
          if (held.ok() && *held == 0) concurrent_.insert(item);
        }
        edits_[item].push_back(op.id);
      }
    }
  }

  bool concurrent(const std::string& item) const { return concurrent_.count(item) > 0; }

  // ---- Syncs ----

  // One page from `from` to `to` after `to`'s watermark for `from`. With a
  // failpoint, the receiver refuses to store one operation of the page it
  // does not hold yet; the page fails there and is sent again whole.
  struct Synced {
    size_t page = 0;
    uint64_t applied = 0;
  };
  Synced sync_page(int from, int to, uint64_t limit, bool failpoint = false) {
    Keldarium& src = at(from);
    Keldarium& dst = at(to);
    const PairForm form = form_[from][to];
    std::optional<std::pair<Bytes, std::string>> mark;
    {
      auto c = dst.conn();
      auto m = replication::get_peer_watermark(*c, src.actor_id());
      EXPECT_TRUE(m.ok());
      if (m.ok()) mark = *m;
    }
    std::optional<Bytes> since_hlc;
    std::optional<std::string> since_id;
    if (mark) {
      since_id = mark->second;
      if (!form.by_id) since_hlc = mark->first;
    }
    std::optional<std::string> exclude;
    if (form.exclude) exclude = dst.actor_id();
    std::vector<OplogEntry> page;
    {
      auto c = src.conn();
      auto r = replication::extract_ops_since(*c, src.provider(), since_hlc, since_id, exclude, limit);
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
      if (!r.ok()) return {};
      page = std::move(*r);
    }
    if (page.empty()) return {};

    if (failpoint) {
      std::vector<size_t> unknown;
      for (size_t k = 0; k < page.size(); ++k)
        if (scalar_arg(dst, "SELECT COUNT(*) FROM oplog WHERE op_id = ?1", page[k].op_id) == 0) unknown.push_back(k);
      if (!unknown.empty()) {
        const size_t k = *any(unknown);
        {
          auto c = dst.conn();
          EXPECT_TRUE(c->exec_batch("CREATE TRIGGER harness_failpoint BEFORE INSERT ON oplog WHEN NEW.op_id = '" +
                                    page[k].op_id + "' BEGIN SELECT RAISE(ABORT, 'failpoint'); END;")
                          .ok());
        }
        auto failed = replication::apply_ops(dst, page);
        {
          auto c = dst.conn();
          EXPECT_TRUE(c->exec_batch("DROP TRIGGER harness_failpoint").ok());
        }
        EXPECT_FALSE(failed.ok());
        // The operations before k stay; k and those after it are not here.
        for (size_t j = 0; j < page.size(); ++j) {
          const int64_t held = scalar_arg(dst, "SELECT COUNT(*) FROM oplog WHERE op_id = ?1", page[j].op_id);
          if (j < k) {
            EXPECT_EQ(held, 1) << j;
          } else if (j == k) {
            EXPECT_EQ(held, 0);
          }
        }
        expect_cache_follows_table(to);
        ++failpoints_;
      }
    }

    auto applied = replication::apply_ops(dst, page);
    EXPECT_TRUE(applied.ok()) << (applied.ok() ? "" : applied.error().display());
    if (!applied.ok()) return {};
    EXPECT_EQ(applied->ops_applied + applied->ops_skipped, page.size());
    {
      auto c = dst.conn();
      EXPECT_TRUE(replication::set_peer_watermark(*c, src.actor_id(), ByteView(page.back().hlc), page.back().op_id)
                      .ok());
    }
    sent_.push_back(SentPage{to, page});
    return Synced{page.size(), applied->ops_applied};
  }

  // A page sent before goes to its receiver again: every operation is known.
  void resend_old_page() {
    if (sent_.empty()) return;
    const SentPage& old = sent_[below(sent_.size())];
    auto r = replication::apply_ops(at(old.to), old.ops);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->ops_applied, 0u);
    EXPECT_EQ(r->ops_skipped, old.ops.size());
    ++resent_;
  }

  // Every ordered pair, page after page, until a whole round applies nothing.
  int full_mesh() {
    for (int round = 1; round <= 20; ++round) {
      uint64_t applied = 0;
      for (int f = 0; f < kEngines; ++f)
        for (int t = 0; t < kEngines; ++t) {
          if (!linked(f, t)) continue;
          for (;;) {
            const Synced s = sync_page(f, t, 25);
            applied += s.applied;
            if (s.page == 0) break;
          }
        }
      if (applied == 0) return round;
    }
    return -1;
  }

  // ---- Dumps ----

  int64_t scalar_arg(Keldarium& e, const std::string& sql, const std::string& arg) {
    auto c = e.conn();
    auto v = c->query_row(sql, [](const sql::Stmt& s) { return s.get_int(0); }, arg);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : -1;
  }

  std::string plain(Keldarium& e, const std::string& stored) {
    auto r = e.decrypt_text(stored);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::string("<sealed>");
  }

  std::string meta(Keldarium& e, const std::string& stored) {
    json j = json::parse(plain(e, stored), nullptr, false);
    return j.is_discarded() ? std::string("<bad json>") : j.dump();
  }

  // One sorted line per row of a query, columns joined; `fix` may rewrite a
  // row's columns (decrypting, or blanking a field that may differ).
  std::vector<std::string> rows(Keldarium& e, const std::string& sql,
                                const std::function<void(std::vector<std::string>&)>& fix = {}) {
    std::vector<std::string> out;
    std::vector<std::vector<std::string>> all;
    {
      auto c = e.conn();
      auto st = c->prepare_once(sql);
      EXPECT_TRUE(st.ok()) << sql;
      if (!st.ok()) return out;
      for (;;) {
        auto has = st->step();
        EXPECT_TRUE(has.ok());
        if (!has.ok() || !*has) break;
        std::vector<std::string> cols;
        for (int i = 0; i < st->column_count(); ++i) cols.push_back(st->is_null(i) ? "NULL" : st->get_text(i));
        all.push_back(std::move(cols));
      }
    }
    for (auto& cols : all) {
      if (fix) fix(cols);
      std::string line;
      for (const auto& col : cols) line += col + " | ";
      out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::map<std::string, std::vector<std::string>> dump(Keldarium& e) {
    std::map<std::string, std::vector<std::string>> d;
    d["ops"] = rows(e, "SELECT op_id FROM oplog WHERE hlc IS NOT NULL AND op_type NOT LIKE 'materialize\\_%' "
                       "ESCAPE '\\'");
    d["memories"] = rows(e,
                         "SELECT rid, type, text, metadata, importance, half_life, valence, namespace, certainty, "
                         "domain, source, emotional_state, consolidation_status, consolidated_into, created_at, "
                         "rid IN (SELECT consolidation_rid FROM consolidation_members) FROM memories",
                         [&](std::vector<std::string>& m) {
                           m[2] = plain(e, m[2]);
                           m[3] = meta(e, m[3]);
                           // A summary's creation time is its receiver's.
                           if (m[15] == "1") m[14] = "-";
                           if (concurrent("mem:" + m[0])) m[2] = m[3] = m[4] = m[6] = m[12] = m[13] = "~";
                         });
    d["revisions"] = rows(e,
                          "SELECT rid, revision_num, prior_text, prior_metadata, prior_importance, prior_valence, "
                          "reason, applied_at FROM record_revisions",
                          [&](std::vector<std::string>& r) {
                            r[2] = plain(e, r[2]);
                            r[3] = meta(e, r[3]);
                            if (concurrent("mem:" + r[0])) r = {r[0], "~"};
                          });
    d["links"] = rows(e, "SELECT source_rid, target_rid, link_type, status, created_at FROM record_links",
                      [&](std::vector<std::string>& l) {
                        if (concurrent("link:" + l[0] + "|" + l[1] + "|" + l[2]) || concurrent("mem:" + l[0]) ||
                            concurrent("mem:" + l[1])) {
                          l[3] = "~";
                        }
                      });
    d["claims"] = rows(e, "SELECT src, dst, rel_type, weight FROM claims WHERE extractor = 'manual'");
    d["members"] = rows(e, "SELECT consolidation_rid, source_rid FROM consolidation_members");
    d["conflicts"] = rows(e,
                          "SELECT conflict_id, conflict_type, priority, memory_a, memory_b, entity, rel_type, "
                          "detected_at, detected_by, detection_reason, status, resolved_at, resolved_by, strategy, "
                          "winner_rid, resolution_note FROM conflicts",
                          [&](std::vector<std::string>& k) {
                            if (concurrent("conflict:" + k[0])) k.resize(10);
                          });
    d["triggers"] = rows(e,
                         "SELECT trigger_id, trigger_type, urgency, reason, suggested_action, source_rids, context, "
                         "created_at, expires_at, cooldown_key, status, delivered_at, acknowledged_at, acted_at "
                         "FROM trigger_log",
                         [&](std::vector<std::string>& t) {
                           if (concurrent("trig:" + t[0])) t.resize(10);
                         });
    d["trigger_sources"] = rows(e, "SELECT trigger_id, rid FROM trigger_source_rids");
    d["patterns"] = rows(e,
                         "SELECT pattern_id, pattern_type, description, evidence_rids, entity_names, context, "
                         "first_seen FROM patterns");
    return d;
  }

  // What a full extraction from the start still brings each linked receiver:
  // nothing, when the walks delivered every operation.
  void expect_walks_missed_nothing() {
    for (int f = 0; f < kEngines; ++f)
      for (int t = 0; t < kEngines; ++t) {
        if (!linked(f, t)) continue;
        std::vector<OplogEntry> all;
        {
          auto c = at(f).conn();
          auto r = replication::extract_ops_since(*c, at(f).provider(), std::nullopt, std::nullopt, std::nullopt,
                                                  std::numeric_limits<uint64_t>::max());
          ASSERT_TRUE(r.ok()) << r.error().display();
          all = std::move(*r);
        }
        auto applied = replication::apply_ops(at(t), all);
        ASSERT_TRUE(applied.ok()) << applied.error().display();
        EXPECT_EQ(applied->ops_applied, 0u) << "engine " << t << " never received some operations of engine " << f;
      }
  }

  // The cache holds exactly the live rows of the table, with their values.
  void expect_cache_follows_table(int i) {
    // Other processes write into the hub's file until it is opened again.
    if (i == kHub && !writers_.empty()) return;
    Keldarium& e = at(i);
    size_t live = 0;
    for (const std::string& rid : rids(e, "1")) {
      std::optional<ScoringRow> table;
      {
        auto c = e.conn();
        auto r = read_scoring_row(*c, rid);
        ASSERT_TRUE(r.ok());
        table = *r;
      }
      if (table) ++live;
      EXPECT_EQ(e.scoring_cache().get(rid), table) << "engine " << i << " memory " << rid;
    }
    EXPECT_EQ(e.scoring_cache().size(), live) << "engine " << i;
  }

  int failpoints_ = 0;
  int resent_ = 0;

 private:
  Shape shape_;
  TempDir dir_;
  std::vector<pid_t> writers_;
  std::vector<std::shared_ptr<Keldarium>> e_;
  std::mt19937 rng_;
  PairForm form_[kEngines][kEngines];
  int serial_ = 0;
  std::vector<SentPage> sent_;
  std::map<std::string, std::vector<std::string>> edits_;
  std::set<std::string> concurrent_;
};

void run_script(uint32_t seed, int steps, Shape shape = {}) {
  Mesh mesh(seed, shape);
  for (int i = 0; i < kEngines; ++i)
    for (int n = 0; n < 4; ++n) mesh.do_record(mesh.at(i));
  for (int step = 0; step < steps; ++step) {
    const uint64_t roll = mesh.below(10);
    if (roll < 6) {
      mesh.write(mesh.pick_engine());
    } else if (roll < 9) {
      const int from = mesh.pick_engine();
      mesh.sync_page(from, mesh.pick_peer(from), 1 + mesh.below(25), mesh.below(6) == 0);
    } else {
      mesh.resend_old_page();
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  mesh.finish_writers();
  const int rounds = mesh.full_mesh();
  ASSERT_GT(rounds, 0) << "the mesh never settled";
  EXPECT_GT(mesh.failpoints_, 0);
  EXPECT_GT(mesh.resent_, 0);

  const auto first = mesh.dump(mesh.at(0));
  for (int i = 0; i < kEngines; ++i) {
    mesh.expect_cache_follows_table(i);
    if (i == 0) continue;
    const auto other = mesh.dump(mesh.at(i));
    for (const auto& [table, lines] : first) {
      const auto& theirs = other.at(table);
      std::vector<std::string> only_first, only_other;
      std::set_difference(lines.begin(), lines.end(), theirs.begin(), theirs.end(), std::back_inserter(only_first));
      std::set_difference(theirs.begin(), theirs.end(), lines.begin(), lines.end(), std::back_inserter(only_other));
      std::string diff;
      for (size_t k = 0; k < std::min<size_t>(only_first.size(), 5); ++k) diff += "\n  e0: " + only_first[k];
      for (size_t k = 0; k < std::min<size_t>(only_other.size(), 5); ++k)
        diff += "\n  e" + std::to_string(i) + ": " + only_other[k];
      EXPECT_TRUE(only_first.empty() && only_other.empty())
          << "seed " << seed << ": " << table << " differ between engine 0 and engine " << i << diff;
    }
  }
  mesh.expect_walks_missed_nothing();
}

TEST(ReplicationConvergenceTest, ThreeEnginesConvergeAfterRandomSyncs) {
  for (uint32_t seed : {11u, 29u, 47u, 83u, 101u}) {
    SCOPED_TRACE(seed);
    run_script(seed, 320);
    if (HasFatalFailure()) return;
  }
}

// Spokes that reach each other only through the hub, whose file store writer
// processes record into while the script runs.
TEST(ReplicationConvergenceTest, RelayThroughAHubWithWriterProcessesConverges) {
  for (uint32_t seed : {13u, 57u}) {
    SCOPED_TRACE(seed);
    run_script(seed, 320, Shape{.relay = true, .writer_processes = 2});
    if (HasFatalFailure()) return;
  }
}

}  // namespace
