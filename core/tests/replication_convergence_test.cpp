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
// Entities, their mention counts and sightings, the claims extraction derived
// and the entity links of live memories are compared once every engine has
// run its pending extraction and its entity backfill, as the background
// workers and the maintenance cycle would. Not compared, because they are
// local by design: the entity links of a corrected memory (they follow the
// texts it had when each name became known here), vectors, access
// counts and times, receiver-set times and row stamps, local ids, pattern
// confirmations and staleness, and the update time of a memory (a
// consolidation stamps its sources with its pass time on its origin only). Memories, their revisions,
// summaries' times and links are compared whole, also where two engines
// edited them before hearing of each other: those replay in clock order. A
// conflict or trigger that two engines moved on concurrently may end
// differently (the first resolution or step seen stays); the harness notes
// such items as it writes and leaves their state out.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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
#include "engine/materializer.hpp"
#include "engine/payload.hpp"
#include "engine/storage.hpp"
#include "knowledge/extract.hpp"
#include "time.hpp"
#include "write_fixtures.hpp"
#include "writer_process.hpp"

namespace replication_convergence_tests {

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
  // cache and indexes hold their memories too. A row a writer's pass left
  // claimed (its release failed) is the hub's to apply at once: the writers
  // are gone. Only a failure that a writer reported leaves such a row.
  void finish_writers() {
    if (writers_.empty()) return;
    const size_t count = writers_.size();
    writer_process::wait_all(writers_);
    writers_.clear();
    for (size_t w = 0; w < count; ++w) {
      std::ifstream in(dir_.file("w" + std::to_string(w) + ".log"));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("E\t", 0) == 0 || line.rfind("W\t", 0) == 0) {
          writer_notes_ += "\n  w" + std::to_string(w) + ": " + line;
        }
      }
    }
    e_[kHub].reset();
    e_[kHub] = open_engine(path_of(kHub), kDim, false);
    EXPECT_GT(scalar(at(kHub), "SELECT COUNT(*) FROM memories WHERE text LIKE '% note w%'"), 0);
    const auto claimed = rows(at(kHub), "SELECT rowid, op_id, op_type, applied_generation FROM oplog WHERE "
                                        "applied = 0 AND applied_generation IS NOT NULL");
    std::string shown;
    for (const auto& line : claimed) shown += "\n  " + line;
    EXPECT_TRUE(claimed.empty() || !writer_notes_.empty())
        << "the writer processes left rows claimed and reported no failure:" << shown;
    at(kHub).pending_claims().set_stale_after(0.0);
  }

  // What the writer processes reported: failed calls and the warnings of
  // their engines.
  const std::string& writer_notes() const { return writer_notes_; }

  Keldarium& at(int i) { return *e_[static_cast<size_t>(i)]; }
  int pick_engine() { return static_cast<int>(below(kEngines)); }
  bool coin() { return below(2) == 0; }
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // ---- Local writes ----

  void write(int i) {
    Keldarium& e = at(i);
    const int64_t before = scalar(e, "SELECT COALESCE(MAX(rowid), 0) FROM oplog");
    switch (below(15)) {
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
      case 12: drain(e); break;
      case 13: do_move(e); break;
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
    // Names the entity extraction finds, and statements it takes relations
    // from, so that replicas have entities, mentions and claims to agree on.
    static const char* kNamed[] = {"Alice Moreau", "Paris", "Bob Okafor", "Acme Corp", "Rome"};
    static const char* kStatements[] = {"Alice Moreau works at Acme Corp.", "Bob Okafor lives in Rome.",
                                        "Alice Moreau lives in Paris."};
    std::string text;
    if (below(4) == 0) text += std::string(kStatements[below(3)]) + " ";
    for (int w = 0; w < 4; ++w) text += std::string(kWords[below(8)]) + " ";
    if (coin()) text += "with " + std::string(kNamed[below(5)]) + " ";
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

  // What the background workers do: the entities, links and claims of the
  // engine's own new memories (the claims are operations of their own).
  void drain(Keldarium& e) {
    for (;;) {
      auto n = apply_pending_ops_once(e, 64);
      ASSERT_TRUE(n.ok()) << n.error().display();
      if (*n == 0) return;
    }
  }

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
        // Keeping a memory forgotten since the conflict was found is refused.
        const bool kept_forgotten =
            !r.ok() &&
            r.error().display().find("is forgotten; keeping it would forget both memories") != std::string::npos;
        ASSERT_TRUE(r.ok() || kept_forgotten) << r.error().display();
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

  // Archives a memory this engine holds a vector of, or hydrates one it
  // holds cold.
  void do_move(Keldarium& e) {
    if (coin()) {
      if (const auto rid = any(rids(e, "storage_tier = 'cold'"))) {
        ASSERT_TRUE(hydrate(e, *rid).ok());
      }
    } else if (const auto rid = any(rids(e, "storage_tier = 'hot' AND consolidation_status = 'active' AND "
                                            "embedding IS NOT NULL"))) {
      ASSERT_TRUE(archive(e, *rid).ok());
    }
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
                         "rid IN (SELECT consolidation_rid FROM consolidation_members), storage_tier FROM memories",
                         [&](std::vector<std::string>& m) {
                           m[2] = plain(e, m[2]);
                           m[3] = meta(e, m[3]);
                         });
    d["revisions"] = rows(e,
                          "SELECT rid, revision_num, prior_text, prior_metadata, prior_importance, prior_valence, "
                          "reason, applied_at FROM record_revisions",
                          [&](std::vector<std::string>& r) {
                            r[2] = plain(e, r[2]);
                            r[3] = meta(e, r[3]);
                            r[6] = open_derived_text(e.provider(), r[6]);
                          });
    d["links"] = rows(e, "SELECT source_rid, target_rid, link_type, status, created_at FROM record_links");
    d["claims"] = rows(e,
                       "SELECT src, dst, rel_type, weight, extractor, polarity, modality, namespace, "
                       "confidence_band, CASE WHEN extractor = 'manual' THEN NULL ELSE source_memory_rid END, "
                       "CASE WHEN extractor = 'manual' THEN NULL ELSE claim_id END, "
                       "CASE WHEN extractor = 'manual' THEN NULL ELSE created_at END FROM claims");
    d["entities"] = rows(e, "SELECT name, entity_type, mention_count, first_seen, last_seen FROM entities");
    // A forgotten memory keeps the links it had; those its origin and a
    // replica made may differ, and neither recall nor the graph reads them.
    d["memory_entities"] = rows(e,
                                "SELECT memory_rid, entity_name FROM memory_entities WHERE memory_rid IN "
                                "(SELECT rid FROM memories WHERE consolidation_status = 'active') AND "
                                "memory_rid NOT IN (SELECT rid FROM record_revisions)");
    d["members"] = rows(e, "SELECT consolidation_rid, source_rid FROM consolidation_members");
    d["conflicts"] = rows(e,
                          "SELECT conflict_id, conflict_type, priority, memory_a, memory_b, entity, rel_type, "
                          "detected_at, detected_by, detection_reason, status, resolved_at, resolved_by, strategy, "
                          "winner_rid, resolution_note FROM conflicts",
                          [&](std::vector<std::string>& k) {
                            k[9] = open_derived_text(e.provider(), k[9]);
                            if (concurrent("conflict:" + k[0])) k.resize(10);
                          });
    d["triggers"] = rows(e,
                         "SELECT trigger_id, trigger_type, urgency, reason, suggested_action, source_rids, context, "
                         "created_at, expires_at, cooldown_key, status, delivered_at, acknowledged_at, acted_at "
                         "FROM trigger_log",
                         [&](std::vector<std::string>& t) {
                           t[3] = open_derived_text(e.provider(), t[3]);
                           t[6] = open_derived_text(e.provider(), t[6]);
                           if (concurrent("trig:" + t[0])) t.resize(10);
                         });
    d["trigger_sources"] = rows(e, "SELECT trigger_id, rid FROM trigger_source_rids");
    d["patterns"] = rows(e,
                         "SELECT pattern_id, pattern_type, description, evidence_rids, entity_names, context, "
                         "first_seen FROM patterns",
                         [&](std::vector<std::string>& p) {
                           p[2] = open_derived_text(e.provider(), p[2]);
                           p[5] = open_derived_text(e.provider(), p[5]);
                         });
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

  // The rows of engine i's log still waiting for the materializer, with the
  // claim on each: none once its drain is done.
  std::vector<std::string> pending_rows(int i) {
    return rows(at(i), "SELECT rowid, op_id, op_type, target_rid, actor_id, applied_generation FROM oplog "
                       "WHERE applied = 0");
  }

  // Where engine i's sightings of `name` come from, so that a count that
  // differs between two engines points at the memory or statement behind
  // it: every memory the extraction finds it in (its time, origin, state,
  // whether it is linked to the name here, and the state of its pending row
  // here), then every claim naming it.
  std::string sightings(int i, const std::string& name) {
    Keldarium& e = at(i);
    std::string out = "\n  engine " + std::to_string(i) + " (" + e.actor_id() + ") sightings of " + name + ":";
    std::vector<std::string> memories;
    {
      auto c = e.conn();
      auto r = c->query_each(
          "SELECT m.rid, m.text, printf('%.5f', m.created_at), m.consolidation_status, "
          "(SELECT group_concat(o.origin_actor || '@' || o.rowid) FROM oplog o WHERE o.op_type = 'record' AND "
          "o.target_rid = m.rid), "
          "EXISTS(SELECT 1 FROM memory_entities me WHERE me.memory_rid = m.rid AND me.entity_name = ?1), "
          "(SELECT group_concat(p.op_type || ' rowid=' || p.rowid || ' applied=' || p.applied || ' claim=' || "
          "COALESCE(p.applied_generation, 'NULL')) FROM oplog p WHERE p.target_rid = m.rid AND "
          "p.op_type LIKE 'materialize%') FROM memories m ORDER BY m.created_at",
          [&](const sql::Stmt& s) {
            auto text = e.decrypt_text(s.get_text(1));
            if (!text.ok()) return;
            const auto named = knowledge::extract_heuristic_entities(*text);
            if (std::find(named.begin(), named.end(), name) == named.end()) return;
            memories.push_back("\n    memory " + s.get_text(0) + " at " + s.get_text(2) + " " + s.get_text(3) +
                               " from " + (s.is_null(4) ? "?" : s.get_text(4)) + " linked=" + s.get_text(5) +
                               " row: " + (s.is_null(6) ? "none" : s.get_text(6)) + " \"" + text->substr(0, 100) +
                               "\"");
          },
          name);
      EXPECT_TRUE(r.ok());
      auto k = c->query_each("SELECT claim_id, src, rel_type, dst, extractor, printf('%.5f', created_at), "
                             "COALESCE(source_memory_rid, '') FROM claims WHERE src = ?1 OR dst = ?1 "
                             "ORDER BY created_at",
                             [&](const sql::Stmt& s) {
                               std::string line = "\n    claim";
                               for (int col = 0; col < 7; ++col) line += " " + s.get_text(col);
                               memories.push_back(std::move(line));
                             },
                             name);
      EXPECT_TRUE(k.ok());
    }
    for (const auto& line : memories) out += line;
    return out;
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
  std::string writer_notes_;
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
  for (int i = 0; i < kEngines; ++i) {
    mesh.drain(mesh.at(i));
    // A row left pending (failed, or claimed by a pass that never finished)
    // would leave this engine without the mentions and links it owes.
    const auto pending = mesh.pending_rows(i);
    std::string shown;
    for (const auto& line : pending) shown += "\n  " + line;
    EXPECT_TRUE(pending.empty()) << "seed " << seed << ": engine " << i << " left rows pending after its drain"
                                 << shown << mesh.writer_notes();
  }
  const int rounds = mesh.full_mesh();
  ASSERT_GT(rounds, 0) << "the mesh never settled";
  // What the maintenance cycle does on every engine: each links its memories
  // to the names it learnt after recording or receiving them.
  for (int i = 0; i < kEngines; ++i) ASSERT_TRUE(backfill_memory_entities(mesh.at(i)).ok());
  EXPECT_GT(mesh.failpoints_, 0);
  EXPECT_GT(mesh.resent_, 0);

  const auto first = mesh.dump(mesh.at(0));
  // The script's texts name entities and state relations: there is
  // something to agree on.
  EXPECT_FALSE(first.at("memory_entities").empty());
  EXPECT_TRUE(std::any_of(first.at("claims").begin(), first.at("claims").end(),
                          [](const std::string& line) { return line.find("heuristic_v1") != std::string::npos; }));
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
      if (table == "entities") {
        std::set<std::string> names;
        for (const auto* side : {&only_first, &only_other})
          for (const auto& line : *side) names.insert(line.substr(0, line.find(" | ")));
        size_t shown_names = 0;
        for (const auto& name : names) {
          if (++shown_names > 3) break;
          diff += mesh.sightings(0, name) + mesh.sightings(i, name);
        }
        if (!mesh.writer_notes().empty()) diff += "\n  the writer processes reported:" + mesh.writer_notes();
      }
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

// ---- Arrival orders of one object's operations ----
//
// Each case below is a handful of operations of one object, numbered in
// clock order as their origins wrote them, and a table of the orders a
// receiver may get them in: clock order, the order that once left replicas
// apart, reversed, and with every operation delivered twice. Every receiver
// must end in the state of the one that got them in clock order, and in the
// state named.

namespace arrival {

Bytes stamp_at(uint64_t wall_ms) {
  auto b = HLC{wall_ms, 0, 7}.to_bytes();
  return Bytes(b.begin(), b.end());
}

// A received operation stamped `step` ms after the first one built, so the
// steps of a case sort as they are numbered.
OplogEntry op(const std::string& id, const std::string& type, json payload, int step,
              const std::string& target, const std::string& origin = "peer") {
  static const uint64_t base = now_ms();
  OplogEntry e;
  e.op_id = id;
  e.op_type = type;
  e.timestamp = now_secs();
  e.target_rid = target;
  e.payload = std::move(payload);
  e.actor_id = origin;
  e.origin_actor = origin;
  e.hlc = stamp_at(base + static_cast<uint64_t>(step));
  return e;
}

json record_of(const std::string& rid, const std::string& text, double created_at, double importance = 0.6) {
  return {{"rid", rid},         {"type", "episodic"},     {"text", text},       {"importance", importance},
          {"valence", 0.1},     {"half_life", 1000.0},    {"created_at", created_at},
          {"updated_at", created_at},                     {"metadata", {{"k", text}}},
          {"namespace", "default"}, {"certainty", 0.55},  {"domain", "travel"}, {"source", "document"}};
}

json consolidation_of(const std::string& rid, std::vector<std::string> sources, const std::string& text,
                      double importance) {
  return {{"consolidated_rid", rid}, {"source_rids", sources}, {"text", text},
          {"importance", importance}, {"valence", 0.1},          {"half_life", 1000.0},
          {"metadata", {{"cluster_size", sources.size()}}},      {"namespace", "default"}};
}

using Order = std::vector<size_t>;

// The orders every case is fed in besides its own: clock order, reversed,
// and everything twice (in clock order, then reversed).
std::vector<Order> standard_orders(size_t n) {
  Order clock(n), reversed(n), twice;
  for (size_t i = 0; i < n; ++i) clock[i] = i, reversed[i] = n - 1 - i;
  twice = clock;
  twice.insert(twice.end(), reversed.begin(), reversed.end());
  return {clock, reversed, twice};
}

std::vector<std::string> lines(Keldarium& e, const std::string& sql) {
  std::vector<std::string> out;
  auto c = e.conn();
  auto st = c->prepare_once(sql);
  EXPECT_TRUE(st.ok()) << sql;
  if (!st.ok()) return out;
  for (;;) {
    auto has = st->step();
    if (!has.ok() || !*has) break;
    std::string line;
    for (int i = 0; i < st->column_count(); ++i) {
      std::string col = st->is_null(i) ? "NULL" : st->get_text(i);
      // Texts are compared in plain form.
      const std::string name = st->column_name(i);
      if (name == "text" || name == "metadata" || name == "prior_text" || name == "prior_metadata") {
        auto plain = e.decrypt_text(col);
        if (plain.ok()) col = *plain;
      }
      if (name == "reason") col = open_derived_text(e.provider(), col);
      line += col + " | ";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Everything the cases look at, in a fixed order.
std::map<std::string, std::vector<std::string>> state_of(Keldarium& e) {
  std::map<std::string, std::vector<std::string>> s;
  s["memories"] = lines(e,
                        "SELECT rid, type, text, metadata, round(importance, 9), valence, created_at, updated_at, "
                        "half_life, certainty, domain, source, consolidation_status, consolidated_into "
                        "FROM memories ORDER BY rid");
  s["revisions"] = lines(e,
                         "SELECT rid, revision_num, prior_text, prior_metadata, prior_importance, prior_valence, "
                         "reason, applied_at, origin_actor FROM record_revisions ORDER BY rid, revision_num");
  s["links"] = lines(e, "SELECT source_rid, target_rid, link_type, status FROM record_links ORDER BY 1, 2, 3");
  s["members"] = lines(e, "SELECT consolidation_rid, source_rid FROM consolidation_members ORDER BY 1, 2");
  s["conflicts"] =
      lines(e, "SELECT memory_a, memory_b, rel_type, conflict_type, priority, detected_by, status, strategy "
               "FROM conflicts ORDER BY memory_a, memory_b");
  return s;
}

struct Case {
  const char* name;
  std::vector<OplogEntry> ops;     // in clock order
  std::vector<Order> orders;       // the case's own orders, beside the standard ones
  std::string check_sql;           // one row, one column, with ?1 bound to `check_arg`
  std::string check_arg;
  std::string expected;
  bool standard_orders = true;  // also clock order, reversed and twice
};

void run_cases(const std::vector<Case>& cases, bool encrypted_receivers = false) {
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Order> orders = c.orders;
    if (c.standard_orders) {
      for (Order o : standard_orders(c.ops.size())) orders.push_back(std::move(o));
    }
    std::optional<std::map<std::string, std::vector<std::string>>> reference;
    for (const Order& order : orders) {
      std::string shown;
      for (size_t i : order) shown += c.ops[i].op_id + " ";
      SCOPED_TRACE("arrival " + shown);
      const bool encrypted = encrypted_receivers && n % 2 == 1;
      auto e = open_engine(dir.file("r" + std::to_string(n++) + ".db"), kDim, encrypted);
      // One page per operation, as a host that walks a relay hands them on.
      for (size_t i : order) {
        auto r = replication::apply_ops(*e, std::vector<OplogEntry>{c.ops[i]});
        ASSERT_TRUE(r.ok()) << r.error().display();
      }
      EXPECT_EQ(text_of(*e, c.check_sql, c.check_arg), c.expected);
      auto state = state_of(*e);
      if (!reference) {
        reference = std::move(state);
      } else {
        EXPECT_EQ(state, *reference);
      }
    }
  }
}

}  // namespace arrival

TEST(ReplicationArrivalOrderTest, SummaryTimesFollowItsRecordNotItsArrival) {
  using namespace arrival;
  // Consolidation logs "record" of the summary, then "consolidate".
  const std::vector<OplogEntry> ops = {op("s1", "record", record_of("m1", "tea in kyoto", 50.0), 1, "m1"),
                                       op("s2", "record", record_of("m2", "tea in osaka", 51.0), 2, "m2"),
                                       op("x1", "record", record_of("x", "tea in japan", 60.0, 0.8), 3, "x"),
                                       op("x2", "consolidate", consolidation_of("x", {"m1", "m2"}, "tea in japan", 0.8),
                                          4, "x")};
  run_cases({{"consolidate before record",
              ops,
              {{0, 1, 3, 2}, {3, 2, 0, 1}, {3, 0, 1, 2}},
              "SELECT created_at || '/' || updated_at || '/' || certainty || '/' || domain || '/' || "
              "(SELECT group_concat(consolidation_status || ':' || consolidated_into) FROM memories WHERE "
              "rid IN ('m1', 'm2')) FROM memories WHERE rid = ?1",
              "x",
              "60.0/60.0/0.55/travel/consolidated:x,consolidated:x"}},
            true);
}

TEST(ReplicationArrivalOrderTest, LateMembershipOfAForgottenSummaryIsKept) {
  using namespace arrival;
  // On the origin: summary x of m1, then y consolidates x, then x is forgotten.
  const std::vector<OplogEntry> ops = {
      op("m1", "record", record_of("m1", "rain in paris", 50.0), 1, "m1"),
      op("x1", "record", record_of("x", "rain in france", 60.0, 0.8), 2, "x"),
      op("x2", "consolidate", consolidation_of("x", {"m1"}, "rain in france", 0.8), 3, "x"),
      op("y1", "record", record_of("y", "rain in europe", 70.0, 0.9), 4, "y"),
      op("y2", "consolidate", consolidation_of("y", {"x"}, "rain in europe", 0.9), 5, "y"),
      op("x3", "forget", {{"rid", "x"}, {"updated_at_unix_micros", 80000000}}, 6, "x")};
  run_cases({{"consolidate x, forget x, consolidate y, record x",
              ops,
              {{0, 2, 5, 4, 1, 3}, {0, 2, 5, 3, 4, 1}, {4, 2, 5, 0, 3, 1}},
              "SELECT consolidation_status || '/' || consolidated_into || '/' || round(importance, 6) || '/' || "
              "created_at FROM memories WHERE rid = ?1",
              "x",
              "tombstoned/y/0.24/60.0"}});
}

// B summarised m1 and m2 before hearing that A had forgotten m1 (A's forget
// is stamped before or after B's consolidation). The summary quotes m1, so a
// receiver forgets it too and hands m2 back, at the time of m1's forget: every
// receiver reads the same, whichever order the pages come in.
TEST(ReplicationArrivalOrderTest, ASummaryOfAMemoryForgottenElsewhereIsForgottenAtItsTime) {
  using namespace arrival;
  const OplogEntry r1 = op("r1", "record", record_of("m1", "snow in oslo", 50.0), 1, "m1");
  const OplogEntry r2 = op("r2", "record", record_of("m2", "snow over oslo", 51.0), 2, "m2");
  const OplogEntry sr = op("s1", "record", record_of("s", "snow in oslo", 70.0, 0.9), 4, "s", "b");
  auto summary = [](int step) {
    return op("s2", "consolidate", consolidation_of("s", {"m1", "m2"}, "snow in oslo", 0.9), step, "s", "b");
  };
  auto forget = [](int step) {
    return op("f", "forget", {{"rid", "m1"}, {"updated_at_unix_micros", 90000000}}, step, "m1", "a");
  };
  const char* check =
      "SELECT group_concat(rid || ':' || consolidation_status || ':' || updated_at || ':' || round(importance, 6), "
      "' ') FROM (SELECT * FROM memories WHERE rid IN (?1, 'm2', 's') ORDER BY rid)";
  // In clock order a member forgotten after the summary was consolidated then.
  auto want = [](const char* m1_importance) {
    return std::string("m1:tombstoned:90.0:") + m1_importance + " m2:active:51.0:0.6 s:tombstoned:90.0:0.9";
  };
  run_cases({{"forgotten before the summary",
              {r1, r2, forget(3), sr, summary(5)},
              {{0, 1, 3, 4, 2}, {2, 4, 3, 1, 0}, {3, 4, 0, 1, 2}},
              check,
              "m1",
              want("0.6")},
             {"forgotten after the summary",
              {r1, r2, sr, summary(5), forget(6)},
              {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 3, 4, 0, 1}},
              check,
              "m1",
              want("0.18")}},
            true);
}

TEST(ReplicationArrivalOrderTest, LinkStatusFollowsTheFirstLinkInClockOrderNotInArrival) {
  using namespace arrival;
  json link = {{"source_rid", "m1"}, {"target_rid", "m2"}, {"link_type", "supports"}, {"created_at", 5.0}};
  const OplogEntry r1 = op("r1", "record", record_of("m1", "alice likes tea", 50.0), 1, "m1");
  const OplogEntry r2 = op("r2", "record", record_of("m2", "tea is a drink", 51.0), 2, "m2");
  // A links m1->m2 and forgets m2; B links the pair before hearing of the
  // forget, its stamp after the forget's (its clock ran ahead) or before it.
  // The link dates from A's, which the forget followed.
  const OplogEntry la = op("la", "link", link, 3, "m1", "a");
  const OplogEntry forget = op("f", "forget", {{"rid", "m2"}}, 5, "m2", "a");
  const char* status = "SELECT status FROM record_links WHERE source_rid = ?1";
  run_cases({{"b's link stamped after the forget",
              {r1, r2, la, forget, op("lb", "link", link, 6, "m1", "b")},
              {{0, 1, 4, 2, 3}, {0, 1, 4, 3, 2}, {0, 1, 3, 4, 2}},
              status,
              "m1",
              "broken_target_forgotten"},
             {"b's link stamped before the forget",
              {r1, r2, la, op("lb", "link", link, 4, "m1", "b"), forget},
              {{0, 1, 3, 2, 4}, {0, 1, 3, 4, 2}, {0, 1, 4, 3, 2}},
              status,
              "m1",
              "broken_target_forgotten"},
             {"only a link made after the forget, which stands",
              {r1, r2, forget, op("lb", "link", link, 6, "m1", "b")},
              {{0, 1, 3, 2}, {3, 2, 1, 0}},
              status,
              "m1",
              "active"},
             {"linked, unlinked and linked again around the forget",
              {r1, r2, la, op("u", "unlink", link, 4, "m1", "a"), forget, op("lb", "link", link, 6, "m1", "b")},
              {{0, 1, 5, 4, 2, 3}, {0, 1, 2, 5, 4, 3}, {0, 1, 3, 5, 2, 4}},
              status,
              "m1",
              "active"}});
}

TEST(ReplicationArrivalOrderTest, ResolutionAndConsolidationOfTheLoserApplyInClockOrder) {
  using namespace arrival;
  const OplogEntry ra = op("ra", "record", record_of("a", "alice lives in rome", 50.0), 1, "a");
  const OplogEntry rb = op("rb", "record", record_of("b", "alice lives in oslo", 51.0), 2, "b");
  const OplogEntry detect = op("k1", "conflict_detect",
                               {{"conflict_id", "k"}, {"memory_a", "a"}, {"memory_b", "b"}, {"conflict_type", "minor"}},
                               3, "k");
  // Resolved keep_a on an engine that held the conflict but not b: only the
  // resolution is logged, no forget.
  auto resolve = [](int step) {
    return op("k2", "conflict_resolve",
              {{"conflict_id", "k"}, {"strategy", "keep_a"}, {"loser_rid", "b"}, {"winner_rid", "a"},
               {"resolved_at", 90.0}, {"resolved_by", "r"}},
              step, "k", "r");
  };
  // The summary's "record", then its "consolidate", as consolidation logs them.
  const OplogEntry summary_record = op("y1", "record", record_of("y", "alice and oslo", 70.0, 0.9), 5, "y", "c");
  auto summary = [](int step) {
    return op("y2", "consolidate", consolidation_of("y", {"b"}, "alice and oslo", 0.9), step, "y", "c");
  };
  const char* check =
      "SELECT consolidation_status || '/' || COALESCE(consolidated_into, '-') || '/' || round(importance, 6) "
      "FROM memories WHERE rid = ?1";
  run_cases({{"consolidated after the resolution",
              {ra, rb, detect, resolve(4), summary_record, summary(6)},
              {{0, 1, 2, 4, 5, 3}, {5, 4, 3, 2, 1, 0}, {0, 1, 5, 3, 2, 4}},
              check,
              "b",
              "tombstoned/-/0.6"},
             {"consolidated before the resolution",
              {ra, rb, detect, summary_record, summary(6), resolve(7)},
              {{0, 1, 2, 3, 5, 4}, {0, 1, 5, 2, 3, 4}, {5, 0, 1, 3, 4, 2}},
              check,
              "b",
              "consolidated/y/0.18"}});
}

// Two engines find the same pair of memories in conflict before hearing of
// each other, through different detectors that give it different kinds. The
// detection stamped first gives the conflict its kind and priority
// everywhere, whichever arrives first; a resolution that closed it stays.
TEST(ReplicationArrivalOrderTest, AConflictDetectedTwiceTakesTheKindOfTheFirstDetection) {
  using namespace arrival;
  const OplogEntry ra = op("ra", "record", record_of("a", "tarek works at northgate", 50.0), 1, "a");
  const OplogEntry rb = op("rb", "record", record_of("b", "tarek works at calloway", 51.0), 2, "b");
  auto detect = [](const std::string& id, const char* type, const char* priority, int step,
                   const std::string& origin) {
    return op(id, "conflict_detect",
              {{"conflict_id", "k"}, {"memory_a", "a"}, {"memory_b", "b"}, {"conflict_type", type},
               {"priority", priority}, {"detected_by", origin}, {"detected_at", 60.0 + step}},
              step, "k", origin);
  };
  const OplogEntry minor = detect("k1", "minor", "low", 3, "x");
  const OplogEntry merged = detect("k2", "consolidation", "medium", 4, "y");
  const char* check = "SELECT conflict_type || '/' || priority || '/' || detected_by || '/' || status FROM conflicts "
                      "WHERE conflict_id = ?1";
  run_cases({{"two detections",
              {ra, rb, minor, merged},
              {{0, 1, 3, 2}, {3, 2, 0, 1}},
              check,
              "k",
              "minor/low/x/open"},
             {"the later detection first, then the conflict dismissed",
              {ra, rb, minor, merged,
               op("k3", "conflict_resolve",
                  {{"conflict_id", "k"}, {"dismissed", true}, {"resolved_at", 90.0}, {"resolved_by", "y"}}, 5, "k",
                  "y")},
              {{0, 1, 3, 4, 2}, {4, 3, 0, 1, 2}},
              check,
              "k",
              "minor/low/x/dismissed"}});
}

TEST(ReplicationArrivalOrderTest, ConcurrentCorrectionsKeepEveryRevisionInClockOrder) {
  using namespace arrival;
  // A and B both corrected m before hearing of each other: both wrote
  // revision 1.
  auto fix = [](const std::string& id, const std::string& text, const std::string& reason, double at, int step,
                const std::string& origin) {
    return op(id, "correct",
              {{"rid", "m"}, {"new_text", text}, {"new_importance", at / 100.0}, {"reason", reason},
               {"revision_num", 1}, {"applied_at", at}, {"metadata_merge", nullptr}, {"new_valence", nullptr}},
              step, "m", origin);
  };
  run_cases({{"two first revisions",
              {op("r", "record", record_of("m", "the meeting is at noon", 50.0), 1, "m"),
               fix("ca", "the meeting is at one", "A heard it moved", 61.0, 2, "a"),
               fix("cb", "the meeting is at two", "B heard it moved", 62.0, 3, "b")},
              {{0, 2, 1}, {2, 0, 1}, {2, 1, 0, 1}},
              "SELECT importance || '/' || (SELECT group_concat(revision_num || ':' || origin_actor || ':' || "
              "prior_importance, ',') FROM (SELECT * FROM record_revisions WHERE rid = ?1 ORDER BY revision_num)) "
              "FROM memories WHERE rid = ?1",
              "m",
              "0.62/1:a:0.6,2:b:0.61"}},
            true);
}

// A peer corrects a member of a cluster, not knowing that the cluster was
// consolidated, its correction stamped just before the consolidation. Its
// place among the member's events is the same on the engine that
// consolidated and on every receiver, however the two arrive: the correction
// first, so its revision keeps the member's importance from before the
// consolidation scaled it. Also where the consolidating engine's membership
// rows carry a stamp of their own just below the operation's, as earlier
// builds wrote them, and the correction's stamp lies between the two.
TEST(ReplicationArrivalOrderTest, ACorrectionStampedJustBeforeAConsolidationSortsBeforeItEverywhere) {
  using namespace arrival;
  // The stamp `n` below another (the 16 bytes taken as one big-endian number).
  auto below = [](Bytes stamp, int n) {
    while (n-- > 0) {
      for (size_t i = stamp.size(); i-- > 0;) {
        if (stamp[i]-- != 0) break;
      }
    }
    return stamp;
  };
  TempDir dir;
  for (const bool older_rows : {false, true}) {
    SCOPED_TRACE(older_rows ? "membership rows stamped on their own" : "membership rows stamped as the operation");
    const std::string tag = older_rows ? "old" : "new";
    auto origin = open_engine(dir.file("origin-" + tag + ".db"), kDim, false);
    RecordInput first = input("tea in kyoto at noon", kDim, 1);
    first.importance = 0.7;
    auto m = record(*origin, first);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(record(*origin, input("tea in kyoto at dusk", kDim, 1)).ok());
    const std::string before = text_of(*origin, "SELECT round(importance, 9) FROM memories WHERE rid = ?1", *m);
    auto made = consolidate::consolidate(*origin, 0.95, 30.0, 2, 200, false, false);
    ASSERT_TRUE(made.ok()) << made.error().display();
    ASSERT_EQ(made->size(), 1u);

    std::vector<OplogEntry> logged;
    {
      auto c = origin->conn();
      auto r = replication::extract_ops_since(*c, origin->provider(), std::nullopt, std::nullopt, std::nullopt,
                                              std::numeric_limits<uint64_t>::max());
      ASSERT_TRUE(r.ok()) << r.error().display();
      logged = std::move(*r);
    }
    auto consolidation = std::find_if(logged.begin(), logged.end(),
                                      [](const OplogEntry& o) { return o.op_type == "consolidate"; });
    ASSERT_NE(consolidation, logged.end());
    EXPECT_EQ(scalar(*origin, "SELECT COUNT(*) FROM consolidation_members WHERE hlc != (SELECT hlc FROM oplog "
                              "WHERE op_type = 'consolidate')"),
              0);
    if (older_rows) {
      auto c = origin->conn();
      const Bytes own = below(consolidation->hlc, 2);
      ASSERT_TRUE(c->execute("UPDATE consolidation_members SET hlc = ?1", ByteView(own)).ok());
    }
    OplogEntry fix = op("late-fix-" + tag, "correct",
                        {{"rid", *m}, {"new_valence", 0.25}, {"reason", "the peer heard it moved"}, {"applied_at", 90.0}},
                        0, *m);
    fix.hlc = below(consolidation->hlc, 1);

    // Compared without the update time, which consolidation stamps on its
    // origin only.
    auto seen = [](Keldarium& e) {
      std::map<std::string, std::vector<std::string>> s;
      s["memories"] = lines(e,
                            "SELECT rid, text, round(importance, 9), valence, consolidation_status, "
                            "consolidated_into FROM memories ORDER BY rid");
      s["revisions"] = lines(e,
                             "SELECT rid, revision_num, prior_text, round(prior_importance, 9), prior_valence, reason "
                             "FROM record_revisions ORDER BY rid, revision_num");
      return s;
    };
    const char* revision =
        "SELECT round(prior_importance, 9) || '/' || prior_valence FROM record_revisions WHERE rid = ?1";
    {
      auto r = replication::apply_ops(*origin, std::vector<OplogEntry>{fix});
      ASSERT_TRUE(r.ok()) << r.error().display();
    }
    EXPECT_EQ(text_of(*origin, revision, *m), before + "/0.0");
    const auto reference = seen(*origin);

    // Receivers get the origin's log with the correction at every place in it.
    for (size_t at = 0; at <= logged.size(); ++at) {
      SCOPED_TRACE("correction arriving at " + std::to_string(at));
      std::vector<OplogEntry> arrival = logged;
      arrival.insert(arrival.begin() + static_cast<std::ptrdiff_t>(at), fix);
      auto e = open_engine(dir.file(tag + std::to_string(at) + ".db"), kDim, at % 2 == 1);
      for (const OplogEntry& o : arrival) {
        auto r = replication::apply_ops(*e, std::vector<OplogEntry>{o});
        ASSERT_TRUE(r.ok()) << r.error().display();
      }
      EXPECT_EQ(text_of(*e, revision, *m), before + "/0.0");
      EXPECT_EQ(seen(*e), reference);
    }
  }
}

TEST(ReplicationArrivalOrderTest, AStrayRecordOfAHeldIdNeverBecomesTheMemory) {
  using namespace arrival;
  auto bump = [](const std::string& id, double importance, int step) {
    return op(id, "correct", {{"rid", "m"}, {"new_importance", importance}, {"reason", "bump"}, {"applied_at", 70.0 + step}},
              step, "m");
  };
  // The receiver made m from r1; a peer's "record" of the same id with an
  // earlier stamp comes later, then corrections out of clock order.
  const OplogEntry stray = op("r0", "record", record_of("m", "a stray text", 40.0, 0.2), 1, "m", "stray");
  const OplogEntry made = op("r1", "record", record_of("m", "the text it was made with", 50.0), 2, "m");
  run_cases({{"stray record, then late corrections",
              {stray, made, bump("c1", 0.7, 3), bump("c2", 0.9, 4)},
              {{1, 0, 3, 2}, {1, 3, 0, 2}, {1, 3, 2, 0}, {1, 0, 3, 2, 0, 1, 2, 3}},
              "SELECT text || '/' || importance || '/' || created_at FROM memories WHERE rid = ?1",
              "m",
              "the text it was made with/0.9/50.0",
              // Where the stray "record" comes first it is what makes the
              // memory; only orders where it comes late are this case.
              false}});

  // The same against a memory recorded here by the host itself.
  TempDir dir;
  auto e = open_engine(dir.file("local.db"), kDim, false);
  auto rid = record(*e, input("a local memory", kDim, 1));
  ASSERT_TRUE(rid.ok());
  json stray_payload = record_of(*rid, "a stray text", 40.0, 0.2);
  OplogEntry early = op("l0", "record", stray_payload, 0, *rid, "stray");
  early.hlc = stamp_at(1000);  // long before the local record
  auto fix = [&](const std::string& id, double importance, uint64_t at) {
    OplogEntry o = op(id, "correct", {{"rid", *rid}, {"new_importance", importance}, {"reason", "bump"}}, 0, *rid);
    o.hlc = stamp_at(at);
    return o;
  };
  const uint64_t later = now_ms() + 1000;
  for (const OplogEntry& o : {early, fix("l2", 0.9, later + 2), fix("l1", 0.7, later + 1)}) {
    auto r = replication::apply_ops(*e, std::vector<OplogEntry>{o});
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  auto m = get(*e, *rid);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->text, "a local memory");
  EXPECT_DOUBLE_EQ((*m)->importance, 0.9);
}

// Two engines correct one memory before hearing of each other, then sync:
// each keeps both corrections, numbered in clock order, its own included.
TEST(ReplicationArrivalOrderTest, EnginesThatCorrectedOneMemoryConcurrentlyAgreeOnItsHistory) {
  TempDir dir;
  auto a = open_engine(dir.file("a.db"), kDim, false);
  auto b = open_engine(dir.file("b.db"), kDim, true);
  auto rid = record(*a, input("the launch is on monday", kDim, 1));
  ASSERT_TRUE(rid.ok());
  auto sync = [](Keldarium& from, Keldarium& to) {
    std::vector<OplogEntry> ops;
    {
      auto c = from.conn();
      auto r = replication::extract_ops_since(*c, from.provider(), std::nullopt, std::nullopt, std::nullopt, 1000);
      ASSERT_TRUE(r.ok());
      ops = std::move(*r);
    }
    auto r = replication::apply_ops(to, ops);
    ASSERT_TRUE(r.ok()) << r.error().display();
  };
  sync(*a, *b);
  CorrectionInput fa;
  fa.rid = *rid;
  fa.new_text = "the launch is on tuesday";
  fa.reason = "A read the new plan";
  ASSERT_TRUE(correct(*a, fa).ok());
  CorrectionInput fb;
  fb.rid = *rid;
  fb.new_text = "the launch is on friday";
  fb.reason = "B read the newer plan";
  ASSERT_TRUE(correct(*b, fb).ok());
  sync(*a, *b);
  sync(*b, *a);
  auto ha = history(*a, *rid);
  auto hb = history(*b, *rid);
  ASSERT_TRUE(ha.ok() && hb.ok());
  ASSERT_EQ(ha->size(), 2u);
  ASSERT_EQ(hb->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*ha)[i].revision_num, static_cast<int64_t>(i + 1));
    EXPECT_EQ((*ha)[i].revision_num, (*hb)[i].revision_num);
    EXPECT_EQ((*ha)[i].reason, (*hb)[i].reason);
    EXPECT_EQ((*ha)[i].prior_text, (*hb)[i].prior_text);
  }
  EXPECT_EQ((*ha)[0].prior_text, "the launch is on monday");
  auto ma = get(*a, *rid);
  auto mb = get(*b, *rid);
  ASSERT_TRUE(ma.ok() && mb.ok() && ma->has_value() && mb->has_value());
  EXPECT_EQ((*ma)->text, (*mb)->text);
  EXPECT_EQ((*ha)[1].prior_text, (*ha)[0].reason == "A read the new plan" ? "the launch is on tuesday"
                                                                          : "the launch is on friday");
}

// The conflict a received relation gives is part of the relation's unit: a
// receiver that fails (or is stopped) before it is recorded keeps nothing of
// the relation, and the relation sent again records both.
TEST(ReplicationArrivalOrderTest, TheConflictOfAReceivedRelationCommitsWithIt) {
  using namespace arrival;
  TempDir dir;
  auto e = open_engine(dir.file("r.db"), kDim, false);
  auto relate = [](const std::string& id, const std::string& dst, const std::string& memory, int step) {
    return op(id, "relate",
              {{"edge_id", id}, {"src", "Alice"}, {"dst", dst}, {"rel_type", "lives_in"}, {"created_at", 10.0 + step}},
              step, memory);
  };
  const std::vector<OplogEntry> ops = {op("r1", "record", record_of("m1", "Alice lives in Paris", 50.0), 1, "m1"),
                                       op("r2", "record", record_of("m2", "Alice lives in Berlin", 51.0), 2, "m2"),
                                       relate("e1", "Paris", "m1", 3), relate("e2", "Berlin", "m2", 4)};
  {
    auto c = e->conn();
    ASSERT_TRUE(c->exec_batch("CREATE TRIGGER stop_check BEFORE INSERT ON conflicts "
                              "BEGIN SELECT RAISE(ABORT, 'stopped'); END;")
                    .ok());
  }
  EXPECT_FALSE(replication::apply_ops(*e, ops).ok());
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_id = 'e2'"), 0);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM claims WHERE dst = 'Berlin'"), 0);
  {
    auto c = e->conn();
    ASSERT_TRUE(c->exec_batch("DROP TRIGGER stop_check").ok());
  }
  auto again = replication::apply_ops(*e, ops);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM conflicts WHERE rel_type = 'lives_in' AND status = 'open'"), 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'"), 1);
}

}  // namespace replication_convergence_tests
