// Delivery of operations to a host that walks an engine's log with a stored
// watermark: rows that commit out of stamp order (several writer processes on
// one file, background claim work beside the caller's writes), operations an
// engine received from a peer and hands on (A <- B <- C), an engine reopened
// after its stamps ran ahead of the wall clock, a file whose earlier rows were
// handed out in stamp order, and the received entries a receiver refuses
// before applying anything. Every walk ends with a full extraction from the
// start, which must hold nothing the walk did not deliver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "base/hlc.hpp"
#include "distributed/replication.hpp"
#include "engine/graph_ops.hpp"
#include "engine/lifecycle.hpp"
#include "engine/links.hpp"
#include "engine/oplog.hpp"
#include "engine/search_state.hpp"
#include "engine/workers.hpp"
#include "vector/delta.hpp"
#include "time.hpp"
#include "write_fixtures.hpp"
#include "writer_process.hpp"

namespace replication_delivery_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using replication::OplogEntry;
using json = nlohmann::json;

constexpr uint64_t kDim = 8;  // as store_writer opens its file

// How a host passes its stored watermark.
enum class Form { Pair, IdAlone, StampAlone };

const char* form_name(Form f) {
  switch (f) {
    case Form::Pair: return "pair";
    case Form::IdAlone: return "id";
    case Form::StampAlone: return "stamp";
  }
  return "?";
}

std::vector<OplogEntry> extract(Keldarium& e, std::optional<Bytes> hlc = std::nullopt,
                                std::optional<std::string> id = std::nullopt,
                                std::optional<std::string> exclude = std::nullopt,
                                uint64_t limit = std::numeric_limits<uint64_t>::max()) {
  auto c = e.conn();
  auto r = replication::extract_ops_since(*c, e.provider(), hlc, id, exclude, limit);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : std::vector<OplogEntry>{};
}

// One page from `src` to `dst` after `dst`'s stored watermark for `src`,
// applied, and the watermark moved to its last operation, as a host does.
// Returns the page.
std::vector<OplogEntry> walk_page(Keldarium& src, Keldarium& dst, Form form, uint64_t limit, bool exclude = false) {
  std::optional<std::pair<Bytes, std::string>> mark;
  {
    auto c = dst.conn();
    auto m = replication::get_peer_watermark(*c, src.actor_id());
    EXPECT_TRUE(m.ok());
    if (m.ok()) mark = *m;
  }
  std::optional<Bytes> hlc;
  std::optional<std::string> id;
  if (mark) {
    if (form != Form::IdAlone) hlc = mark->first;
    if (form != Form::StampAlone) id = mark->second;
  }
  auto page = extract(src, hlc, id, exclude ? std::optional<std::string>(dst.actor_id()) : std::nullopt, limit);
  if (page.empty()) return page;
  auto applied = replication::apply_ops(dst, page);
  EXPECT_TRUE(applied.ok()) << (applied.ok() ? "" : applied.error().display());
  auto c = dst.conn();
  EXPECT_TRUE(replication::set_peer_watermark(*c, src.actor_id(), ByteView(page.back().hlc), page.back().op_id).ok());
  return page;
}

// Walks until a page comes back empty.
void walk_to_end(Keldarium& src, Keldarium& dst, Form form, uint64_t limit, bool exclude = false) {
  while (!walk_page(src, dst, form, limit, exclude).empty()) {
  }
}

// What a full extraction from the start would still bring `dst`: the ids of
// `src`'s shippable operations that `dst` does not hold.
std::vector<std::string> missed_by_walk(Keldarium& src, Keldarium& dst) {
  std::vector<std::string> missed;
  for (const OplogEntry& op : extract(src)) {
    auto c = dst.conn();
    auto known = replication::op_known(*c, op.op_id);
    EXPECT_TRUE(known.ok());
    if (known.ok() && !*known) missed.push_back(op.op_type + " " + op.op_id);
  }
  return missed;
}

Bytes stamp(uint64_t wall_ms, uint32_t counter = 0, uint32_t node = 77) {
  auto b = HLC{wall_ms, counter, node}.to_bytes();
  return Bytes(b.begin(), b.end());
}

// An operation as a peer would send it.
OplogEntry peer_op(const std::string& id, const std::string& type, json payload, Bytes hlc,
                   std::optional<std::string> target = std::nullopt) {
  OplogEntry e;
  e.op_id = id;
  e.op_type = type;
  e.timestamp = now_secs();
  e.target_rid = std::move(target);
  e.payload = std::move(payload);
  e.actor_id = "peer";
  e.origin_actor = "peer";
  e.hlc = std::move(hlc);
  return e;
}

Result<replication::ApplyOpsResult> apply_op(Keldarium& e, OplogEntry op) {
  std::vector<OplogEntry> one{std::move(op)};
  return replication::apply_ops(e, one);
}

json record_payload(const std::string& rid, const std::string& text) {
  return {{"rid", rid}, {"type", "semantic"}, {"text", text}, {"importance", 0.6}, {"created_at", 100.0}};
}

std::string last_op_of(Keldarium& e, const std::string& type) {
  return text_of(e, "SELECT op_id FROM oplog WHERE op_type = ?1 ORDER BY rowid DESC LIMIT 1", type);
}

HLC stamp_of(Keldarium& e, const std::string& op_id) {
  auto c = e.conn();
  auto b = c->query_row("SELECT hlc FROM oplog WHERE op_id = ?1", [](const sql::Stmt& s) { return s.get_blob(0); },
                        op_id);
  EXPECT_TRUE(b.ok());
  auto h = HLC::from_bytes(b.ok() ? *b : Bytes{});
  return h.ok() ? *h : HLC{};
}

// ---- Rows that commit out of stamp order ----

// Three writer processes record into one file while this process writes
// memories whose relations its own background workers turn into "claim"
// operations, and a host walks the file's log with small pages. Stamps are
// taken before a row's write lock, in four processes and several threads, so
// rows commit out of stamp order all the time; the walk must still deliver
// every one of them.
TEST(ReplicationDeliveryTest, WritersInSeveralProcessesAndThreadsReachAWalkingHost) {
  static const char* kFirst[] = {"Orla", "Bram", "Suki", "Tarek", "Ines", "Jonas", "Mara", "Pavel"};
  static const char* kLast[] = {"Fenwick", "Okafor", "Lindqvist", "Moreau", "Haddad", "Kowalski"};
  static const char* kFirms[] = {"Brightwater", "Calloway", "Northgate", "Silverline", "Ardent"};
  TempDir dir;
  const std::string path = dir.file("shared.db");
  auto src = open_engine(path, kDim, false);
  auto receiver = open_engine(dir.file("receiver.db"), kDim, false);
  auto workers = spawn_all_workers(src, 2);
  ASSERT_TRUE(workers.ok());

  std::vector<pid_t> pids;
  for (int w = 0; w < 3; ++w) {
    pids.push_back(writer_process::spawn({path, dir.file("w" + std::to_string(w) + ".log"), std::to_string(w + 1),
                                 "w" + std::to_string(w), "write", "1500"}));
  }
  std::mt19937 rng(5);
  // Not the stamp alone: the processes share the engine's node number, so two
  // of them can stamp alike, and a stamp alone cannot say which row it meant.
  const Form forms[] = {Form::Pair, Form::IdAlone};
  int n = 0;
  while (writer_process::any_running(pids)) {
    // A person and a firm not seen before: each memory yields a new claim.
    for (int k = 0; k < 3; ++k, ++n) {
      const std::string text = std::string(kFirst[n % 8]) + " " + kLast[(n / 8) % 6] + " works at " +
                               kFirms[(n / 48) % 5] + " " + std::to_string(n / 240) + " since spring";
      ASSERT_TRUE(record(*src, input(text, kDim, n)).ok());
    }
    walk_page(*src, *receiver, forms[rng() % 2], 1 + rng() % 12);
  }
  // The workers finish the claims of the last memories, then the walk ends.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (scalar(*src, "SELECT COUNT(*) FROM oplog WHERE applied = 0") > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  workers->reset();
  walk_to_end(*src, *receiver, Form::Pair, 7);

  EXPECT_GT(scalar(*src, "SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 0);
  EXPECT_GT(scalar(*src, "SELECT COUNT(*) FROM memories WHERE text LIKE '% note w%'"), 0);
  EXPECT_EQ(missed_by_walk(*src, *receiver), std::vector<std::string>{});
  EXPECT_EQ(scalar(*receiver, "SELECT COUNT(*) FROM memories"), scalar(*src, "SELECT COUNT(*) FROM memories"));
}

// Rows logged in one order and stamped in another, as concurrent writers and
// received operations leave them, while a host walks: every page size and
// watermark form delivers each row, also one stamped before the watermark
// and logged after it.
TEST(ReplicationDeliveryTest, EveryWatermarkFormDeliversRowsCommittedOutOfStampOrder) {
  const int steps[] = {40, 10, 30, 0, 20, 50};
  for (Form form : {Form::Pair, Form::IdAlone, Form::StampAlone}) {
    for (uint64_t limit : {1u, 2u, 5u}) {
      SCOPED_TRACE(std::string(form_name(form)) + " limit " + std::to_string(limit));
      auto src = open_engine(":memory:", kDim, false);
      auto dst = open_engine(":memory:", kDim, false);
      const uint64_t base = now_ms() - 60'000;
      size_t pages = 0;
      for (size_t i = 0; i < std::size(steps); ++i) {
        ASSERT_TRUE(record(*src, input("local " + std::to_string(i), kDim, static_cast<int>(i))).ok());
        if (!walk_page(*src, *dst, form, limit).empty()) ++pages;
        // Received now, stamped a minute ago: below the watermark.
        const std::string id = "peer-" + std::to_string(i);
        ASSERT_TRUE(apply_op(*src, peer_op(id, "record", record_payload("p" + std::to_string(i), id),
                                           stamp(base + static_cast<uint64_t>(steps[i]))))
                        .ok());
        if (!walk_page(*src, *dst, form, limit).empty()) ++pages;
      }
      while (!walk_page(*src, *dst, form, limit).empty()) ++pages;
      EXPECT_EQ(missed_by_walk(*src, *dst), std::vector<std::string>{});
      EXPECT_LE(pages, extract(*src).size());  // every page moves on
    }
  }
}

// ---- Relays ----

// A <- B <- C: B has already handed A everything it holds when it receives
// C's memory, stamped before B's last operation. A's next walk on B must
// bring it, whatever form A's watermark takes.
TEST(ReplicationDeliveryTest, AnOperationReceivedLateIsHandedOnToTheFarEnd) {
  for (Form form : {Form::Pair, Form::IdAlone, Form::StampAlone}) {
    for (bool exclude : {false, true}) {
      SCOPED_TRACE(std::string(form_name(form)) + (exclude ? " excluding" : ""));
      TempDir dir;
      auto a = open_engine(dir.file("a.db"), kDim, false);
      auto b = open_engine(dir.file("b.db"), kDim, true);
      auto c = open_engine(dir.file("c.db"), kDim, false);
      auto far = record(*c, input("the far spoke's note about the river", kDim, 1));
      ASSERT_TRUE(far.ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      ASSERT_TRUE(record(*b, input("the hub's own note", kDim, 2)).ok());
      ASSERT_TRUE(record(*a, input("a spoke's note", kDim, 3)).ok());
      walk_to_end(*a, *b, form, 2, exclude);
      walk_to_end(*b, *a, form, 2, exclude);
      ASSERT_LT(stamp_of(*c, last_op_of(*c, "record")), stamp_of(*b, last_op_of(*b, "record")));

      walk_to_end(*c, *b, form, 2, exclude);
      walk_to_end(*b, *a, form, 2, exclude);
      walk_to_end(*b, *c, form, 2, exclude);
      auto got = get(*a, *far);
      ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_EQ((*got)->text, "the far spoke's note about the river");
      EXPECT_EQ(missed_by_walk(*c, *a), std::vector<std::string>{});
      EXPECT_EQ(missed_by_walk(*a, *c), std::vector<std::string>{});
    }
  }
}

// ---- The clock at open ----

// An engine whose stamps ran ahead of the wall clock, because it merged a
// peer's stamp within the tolerance or its own clock was fast and has been
// corrected, reopens: its next stamps still sort after everything it handed
// out, so a host's watermark there receives them and a later write wins.
TEST(ReplicationDeliveryTest, ReopenedEngineNeverStampsBelowItsLog) {
  struct Case {
    const char* name;
    std::function<void(Keldarium&, uint64_t ahead)> run_ahead;
  };
  const Case cases[] = {
      {"merged a peer's stamp",
       [](Keldarium& e, uint64_t ahead) {
         ASSERT_TRUE(
             apply_op(e, peer_op("peer-ahead", "relate", {{"src", "Ann"}, {"dst", "Ben"},
                                                                          {"rel_type", "knows"}},
                                                stamp(ahead)))
                 .ok());
       }},
      {"own clock ran fast",
       [](Keldarium& e, uint64_t ahead) {
         e.clock().restore(HLC{ahead, 0, 0});
         ASSERT_TRUE(record(e, input("written while the clock was fast", kDim, 4)).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("ahead.db");
    auto host = open_engine(dir.file("host.db"), kDim, false);
    const uint64_t ahead = now_ms() + 20 * 60 * 1000;
    {
      auto e = open_engine(path, kDim, false);
      ASSERT_TRUE(record(*e, input("before", kDim, 1)).ok());
      c.run_ahead(*e, ahead);
      walk_to_end(*e, *host, Form::StampAlone, 10);
    }
    auto e = open_engine(path, kDim, false);
    EXPECT_GT(e->clock().tick().wall_ms, ahead - 1);
    auto rid = record(*e, input("after the reopen", kDim, 5));
    ASSERT_TRUE(rid.ok());
    EXPECT_GE(stamp_of(*e, last_op_of(*e, "record")).wall_ms, ahead);
    walk_to_end(*e, *host, Form::StampAlone, 10);
    auto got = get(*host, *rid);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(missed_by_walk(*e, *host), std::vector<std::string>{});
  }
}

// Every logged write stamps above everything the file's log holds when it
// commits, whoever wrote it: here a second engine on the file, whose clock
// runs twenty minutes behind the first's, writes after the first corrected a
// memory. Stamped from its own clock, its write would sort before the first's
// on every replica, and a second correction of the same field would lose
// there although it won in the file.
TEST(ReplicationDeliveryTest, AWriteStampsAboveWhatAnotherWriterOfTheFileLogged) {
  struct Case {
    const char* name;
    std::function<void(Keldarium&, const std::string& rid, const std::string& other)> write;
  };
  auto corrected = [](const std::string& rid, double importance) {
    CorrectionInput in;
    in.rid = rid;
    in.new_importance = importance;
    in.reason = "reviewed";
    return in;
  };
  const Case cases[] = {
      {"correct", [&](Keldarium& e, const std::string& rid, const std::string&) {
         ASSERT_TRUE(correct(e, corrected(rid, 0.25)).ok());
       }},
      {"forget", [](Keldarium& e, const std::string& rid, const std::string&) { ASSERT_TRUE(forget(e, rid).ok()); }},
      {"link", [](Keldarium& e, const std::string& rid, const std::string& other) {
         ASSERT_TRUE(link(e, rid, RecordLink{other, LinkType::Kind::Supports}).ok());
       }},
      {"relate", [](Keldarium& e, const std::string&, const std::string&) {
         ASSERT_TRUE(relate(e, "Ann", "Ben", "knows", 0.5).ok());
       }},
      {"record", [](Keldarium& e, const std::string&, const std::string&) {
         ASSERT_TRUE(record(e, input("written by the engine behind", kDim, 9)).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("shared.db");
    auto ahead = open_engine(path, kDim, false);
    auto rid = record(*ahead, input("the memory both engines change", kDim, 1));
    auto other = record(*ahead, input("another memory", kDim, 2));
    ASSERT_TRUE(rid.ok() && other.ok());
    auto behind = open_engine(path, kDim, false);
    ahead->clock().restore(HLC{now_ms() + 20 * 60 * 1000, 0, 0});
    ASSERT_TRUE(correct(*ahead, corrected(*rid, 0.75)).ok());
    const HLC first = stamp_of(*ahead, last_op_of(*ahead, "correct"));

    int64_t last_rowid = 0;
    {
      auto held = behind->conn();
      auto top = held->query_row("SELECT MAX(rowid) FROM oplog", [](const sql::Stmt& s) { return s.get_int(0); });
      ASSERT_TRUE(top.ok());
      last_rowid = *top;
    }
    c.write(*behind, *rid, *other);
    std::vector<Bytes> later;
    {
      auto held = behind->conn();
      ASSERT_TRUE(held->query_each("SELECT hlc FROM oplog WHERE rowid > ?1",
                                   [&](const sql::Stmt& s) { later.push_back(s.get_blob(0)); }, last_rowid)
                      .ok());
    }
    ASSERT_FALSE(later.empty());
    for (const Bytes& b : later) {
      auto h = HLC::from_bytes(b);
      ASSERT_TRUE(h.ok());
      EXPECT_GT(*h, first);
    }
  }
}

// A stamp further ahead than peers accept, as an older build could have
// stored, does not drag the clock there: the engine's new operations stay
// acceptable to its peers.
TEST(ReplicationDeliveryTest, AStampBeyondTheToleranceDoesNotDragTheClock) {
  TempDir dir;
  const std::string path = dir.file("far.db");
  const uint64_t far = now_ms() + 3 * replication::kMaxHlcSkewMs;
  {
    auto e = open_engine(path, kDim, false);
    auto c = e->conn();
    ASSERT_TRUE(c->execute("INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, origin_actor) "
                           "VALUES ('far', 'relate', 1, '{}', 'old', ?1, 'old')",
                           ByteView(stamp(far)))
                    .ok());
  }
  auto e = open_engine(path, kDim, false);
  EXPECT_LT(e->clock().tick().wall_ms, far);
  ASSERT_TRUE(record(*e, input("written after the reopen", kDim, 1)).ok());
  auto peer = open_engine(":memory:", kDim, false);
  auto ops = extract(*e);
  ops.erase(std::remove_if(ops.begin(), ops.end(), [](const OplogEntry& op) { return op.op_id == "far"; }), ops.end());
  auto applied = replication::apply_ops(*peer, ops);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  EXPECT_EQ(applied->ops_applied, ops.size());
}

// An engine whose own clock ran hours fast (a machine clock set in the wrong
// zone, then put right) keeps its later writes above what it wrote then, and
// above what it took in then from a peer whose clock was as fast, whether the
// file is reopened or a second engine writes to it: a correction stamped
// below the one before would lose to it on every replica, which applies
// corrections in stamp order, while it won in the file. Peers refuse the fast
// stamps until their clocks come within the tolerance, the later writes with
// them, and then take all of them in the file's order.
TEST(ReplicationDeliveryTest, OwnStampsBeyondTheToleranceStillOrderLaterWrites) {
  struct Case {
    const char* name;
    bool second_engine;  // else the same engine, reopened
    bool encrypted;
    bool peer_in_between;  // a peer's correction, stamped by a clock as fast, came last
  };
  const Case cases[] = {
      {"reopened", false, false, false},
      {"reopened, encrypted", false, true, false},
      {"second engine on the file", true, false, false},
      {"reopened, a peer's correction last", false, false, true},
      {"second engine, a peer's correction last", true, true, true},
  };
  auto corrected = [](const std::string& rid, const std::string& text) {
    CorrectionInput in;
    in.rid = rid;
    in.new_text = text;
    in.reason = "moved";
    return in;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("fast.db");
    const uint64_t fast = now_ms() + 3 * replication::kMaxHlcSkewMs;
    std::string rid;
    std::shared_ptr<Keldarium> writer;  // the second engine, open on the file throughout
    {
      auto e = open_engine(path, kDim, c.encrypted);
      if (c.second_engine) writer = open_engine(path, kDim, c.encrypted);
      e->clock().restore(HLC{fast, 0, 0});
      auto made = record(*e, input("Alice Morgan lives in Lisbon with her two cats.", kDim, 1));
      ASSERT_TRUE(made.ok());
      rid = *made;
      ASSERT_TRUE(correct(*e, corrected(rid, "Alice Morgan lives in Porto with her two cats.")).ok());
      if (c.peer_in_between) {
        // Taken in while this engine's clock was as fast as the peer's: the
        // wall clock here cannot run fast, so the stamp is given afterwards.
        OplogEntry fix;
        for (const OplogEntry& op : extract(*e))
          if (op.op_type == "correct") fix = op;
        fix.op_id = "peer-fix";
        fix.actor_id = fix.origin_actor = "peer";
        fix.payload["new_text"] = "Alice Morgan lives in Faro with her two cats.";
        fix.hlc = stamp(now_ms());
        ASSERT_TRUE(apply_op(*e, fix).ok());
        auto held = e->conn();
        ASSERT_TRUE(held->execute("UPDATE oplog SET hlc = ?1 WHERE op_id = 'peer-fix'",
                                  ByteView(stamp(e->clock().last().wall_ms + 5000)))
                        .ok());
      }
    }
    if (!writer) writer = open_engine(path, kDim, c.encrypted);
    Keldarium& e = *writer;
    const HLC earlier = stamp_of(e, last_op_of(e, "correct"));
    ASSERT_GE(earlier.wall_ms, fast);
    ASSERT_TRUE(correct(e, corrected(rid, "Alice Morgan lives in Madrid with her two cats.")).ok());
    const HLC later = stamp_of(e, last_op_of(e, "correct"));
    EXPECT_GT(later, earlier);

    // Once within the tolerance, a replica ends where the file is.
    auto peer = open_engine(":memory:", kDim, false);
    std::vector<OplogEntry> shifted;
    for (OplogEntry op : extract(e)) {
      // The replica's wall clock cannot be moved; its tolerance is met by
      // taking the whole history back by the same span, which keeps the order.
      auto stamp = HLC::from_bytes(op.hlc);
      ASSERT_TRUE(stamp.ok());
      stamp->wall_ms -= 3 * replication::kMaxHlcSkewMs;
      auto b = stamp->to_bytes();
      op.hlc.assign(b.begin(), b.end());
      shifted.push_back(std::move(op));
    }
    for (const OplogEntry& op : shifted) ASSERT_TRUE(apply_op(*peer, op).ok());
    auto here = get(e, rid);
    auto there = get(*peer, rid);
    ASSERT_TRUE(here.ok() && here->has_value() && there.ok() && there->has_value());
    EXPECT_EQ((*here)->text, "Alice Morgan lives in Madrid with her two cats.");
    EXPECT_EQ((*there)->text, (*here)->text);
  }
}

// A file that took in an operation with an unreadable stamp before such
// stamps were refused (15 bytes of 0xFF sort after every real stamp, an
// empty one before) never hands it on: every receiver would stop at it, and
// no later operation would get past. What comes after it still flows.
TEST(ReplicationDeliveryTest, StoredOperationsWithUnreadableStampsAreNotHandedOn) {
  for (size_t length : {size_t{0}, size_t{15}, size_t{17}}) {
    for (Form form : {Form::Pair, Form::IdAlone, Form::StampAlone}) {
      SCOPED_TRACE(std::string(form_name(form)) + ", stamp of " + std::to_string(length) + " bytes");
      TempDir dir;
      auto src = open_engine(dir.file("src.db"), kDim, false);
      auto dst = open_engine(dir.file("dst.db"), kDim, false);
      ASSERT_TRUE(record(*src, input("the first note about the harbour", kDim, 1)).ok());
      {
        auto c = src->conn();
        ASSERT_TRUE(c->execute("INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, origin_actor) "
                               "VALUES ('odd', 'relate', 1, '{}', 'old', ?1, 'old')",
                               Bytes(length, 0xFF))
                        .ok());
      }
      auto later = record(*src, input("a later note about the lighthouse", kDim, 2));
      ASSERT_TRUE(later.ok());
      for (const OplogEntry& op : extract(*src)) EXPECT_NE(op.op_id, "odd");
      walk_to_end(*src, *dst, form, 2);
      EXPECT_EQ(missed_by_walk(*src, *dst), std::vector<std::string>{});
      auto got = get(*dst, *later);
      ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_EQ((*got)->text, "a later note about the lighthouse");
    }
  }
}

// ---- Files from before commit order was kept ----

// A file whose earlier rows were handed out in stamp order: a watermark a
// host stored among them keeps its meaning (the rest of those rows in stamp
// order), and the rows written since follow in commit order.
TEST(ReplicationDeliveryTest, WatermarksStoredAmongEarlierRowsKeepTheirMeaning) {
  TempDir dir;
  const std::string path = dir.file("earlier.db");
  const uint64_t base = now_ms() - 60'000;
  {
    auto e = open_engine(path, kDim, false);
    const int steps[] = {50, 10, 40, 20, 30};  // logged in this order
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(apply_op(*e, peer_op("old-" + std::to_string(steps[i]), "record",
                                                      record_payload("m" + std::to_string(i), "old"),
                                                      stamp(base + static_cast<uint64_t>(steps[i]))))
                      .ok());
    }
    // As a file of an earlier build: no start of commit order recorded.
    auto c = e->conn();
    ASSERT_TRUE(c->execute("DELETE FROM meta WHERE key = ?1", kCommitOrderMetaKey).ok());
  }
  auto e = open_engine(path, kDim, false);
  EXPECT_EQ(text_of(*e, "SELECT value FROM meta WHERE key = ?1", kCommitOrderMetaKey),
            std::to_string(scalar(*e, "SELECT MAX(rowid) FROM oplog")));
  ASSERT_TRUE(apply_op(*e, peer_op("new-5", "record", record_payload("n1", "new"), stamp(base + 5)))
                  .ok());
  ASSERT_TRUE(record(*e, input("new local", kDim, 6)).ok());

  auto ids = [](const std::vector<OplogEntry>& ops) {
    std::vector<std::string> out;
    for (const auto& o : ops) out.push_back(o.op_id.substr(0, 6));
    return out;
  };
  using V = std::vector<std::string>;
  const auto all = extract(*e);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(ids(all), (V{"old-10", "old-20", "old-30", "old-40", "old-50", "new-5", all[6].op_id.substr(0, 6)}));
  // An earlier build's host got old-10 and old-20 and stored the latter.
  EXPECT_EQ(ids(extract(*e, stamp(base + 20), "old-20", std::nullopt, 2)), (V{"old-30", "old-40"}));
  EXPECT_EQ(ids(extract(*e, stamp(base + 20))), ids(std::vector<OplogEntry>(all.begin() + 2, all.end())));
  EXPECT_EQ(ids(extract(*e, std::nullopt, "old-50")), ids(std::vector<OplogEntry>(all.begin() + 5, all.end())));
  // A watermark among the rows since: commit order, whatever the stamps.
  EXPECT_EQ(ids(extract(*e, stamp(base + 5), "new-5")), (V{all[6].op_id.substr(0, 6)}));
  // The start stays where the first open of this build put it.
  e.reset();
  e = open_engine(path, kDim, false);
  EXPECT_EQ(ids(extract(*e)), ids(all));
}

// ---- What a receiver refuses ----

// Payloads travel opened, so a received one that holds the sealed marker is
// forged. Stored, it would fail every later extraction that reaches it (with
// a key its fields do not open, without one nothing opens), and this engine
// could ship nothing more to anyone: the page is refused whole.
TEST(ReplicationDeliveryTest, PayloadsCarryingTheSealedMarkerAreRefused) {
  const json kForged[] = {
      {{"_sealed", json::array({"text"})}, {"rid", "m2"}, {"text", "not a sealed value"}},
      {{"_sealed", json::array()}, {"rid", "m2"}, {"text", "a note"}},
      {{"_sealed", "text"}, {"rid", "m2"}, {"text", "a note"}},
  };
  for (bool encrypted : {false, true}) {
    for (const json& forged : kForged) {
      SCOPED_TRACE(forged.dump() + (encrypted ? " sealed" : " plain"));
      auto b = open_engine(":memory:", kDim, encrypted);
      const uint64_t now = now_ms();
      std::vector<OplogEntry> page = {
          peer_op("o1", "record", record_payload("m1", "note 1"), stamp(now + 1), "m1"),
          peer_op("o2", "record", forged, stamp(now + 2), "m2"),
      };
      auto r = replication::apply_ops(*b, page);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(r.error().display().find("operation o2 (record): payload holds the key \"_sealed\""),
                std::string::npos)
          << r.error().display();
      EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM oplog WHERE op_id IN ('o1', 'o2')"), 0);
      // Sent as a peer sends it, the page applies and travels on.
      page[1].payload = record_payload("m2", "note 2");
      auto mended = replication::apply_ops(*b, page);
      ASSERT_TRUE(mended.ok()) << mended.error().display();
      EXPECT_EQ(mended->ops_applied, 2u);
      auto c = b->conn();
      auto out = replication::extract_ops_since(*c, b->provider(), std::nullopt, std::nullopt, std::nullopt, 1000);
      ASSERT_TRUE(out.ok()) << out.error().display();
      EXPECT_EQ(out->size(), 2u);
    }
  }
}

// A page with an operation whose timestamp is not a finite number is refused
// before anything of it is applied: sent again it still applies nothing (a
// relation is not counted twice), and once mended it applies once.
TEST(ReplicationDeliveryTest, NonFiniteTimestampsAreRefusedBeforeAnythingApplies) {
  const double kBad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()};
  for (double bad : kBad) {
    SCOPED_TRACE(bad);
    auto b = open_engine(":memory:", kDim, false);
    const uint64_t now = now_ms();
    std::vector<OplogEntry> page = {
        peer_op("r1", "record", record_payload("m1", "a note about the weather"), stamp(now)),
        peer_op("x1", "relate", {{"src", "Ann"}, {"dst", "Ben"}, {"rel_type", "knows"}, {"weight", 0.5}},
                stamp(now + 1)),
    };
    page[1].timestamp = bad;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = replication::apply_ops(*b, page);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(r.error().display().find("operation x1 (relate): timestamp"), std::string::npos)
          << r.error().display();
      EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM oplog"), 0);
      EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories"), 0);
      EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM claims"), 0);
      EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM entities"), 0);
    }
    page[1].timestamp = now_secs();
    auto r = replication::apply_ops(*b, page);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->ops_applied, 2u);
    auto again = replication::apply_ops(*b, page);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->ops_skipped, 2u);
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM oplog WHERE op_id IN ('r1', 'x1')"), 2);
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM claims WHERE src = 'Ann' AND dst = 'Ben'"), 1);
    EXPECT_EQ(scalar(*b, "SELECT mention_count FROM entities WHERE name = 'Ann'"), 1);
  }
}

// An error that stops a page names the operation it stopped at, by id and
// kind; the operations before it stay applied, nothing of it is left, and it
// can be sent again once the cause is gone.
TEST(ReplicationDeliveryTest, ApplyErrorsNameTheOperationTheyStoppedAt) {
  struct Case {
    const char* name;
    std::function<void(Keldarium&)> arrange;
    std::function<void(OplogEntry&)> spoil;
    ErrorKind kind;
    std::string text;
    std::function<void(Keldarium&)> mend;
  };
  const Case cases[] = {
      {"a statement of the operation fails",
       [](Keldarium& e) {
         auto c = e.conn();
         ASSERT_TRUE(c->exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON memories WHEN NEW.rid = 'm2' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused here'); END")
                         .ok());
       },
       [](OplogEntry&) {}, ErrorKind::Database, "database error: operation o2 (record): refused here",
       [](Keldarium& e) {
         auto c = e.conn();
         ASSERT_TRUE(c->exec_batch("DROP TRIGGER refuse").ok());
       }},
      {"its log row cannot be stored",
       [](Keldarium& e) {
         auto c = e.conn();
         ASSERT_TRUE(c->exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON oplog WHEN NEW.op_id = 'o2' "
                                   "BEGIN SELECT RAISE(ABORT, 'log full'); END")
                         .ok());
       },
       [](OplogEntry&) {}, ErrorKind::Database, "database error: operation o2 (record): log full",
       [](Keldarium& e) {
         auto c = e.conn();
         ASSERT_TRUE(c->exec_batch("DROP TRIGGER refuse").ok());
       }},
      {"its stamp is too far ahead", [](Keldarium&) {},
       [](OplogEntry& op) { op.hlc = stamp(now_ms() + 2 * replication::kMaxHlcSkewMs); }, ErrorKind::InvalidHlc,
       "invalid HLC timestamp: operation o2 (record): stamped ", [](Keldarium&) {}},
      // Unreadable stamps would pass the skew check and sort after (0xFF) or
      // before (empty) every real one.
      {"its stamp is short", [](Keldarium&) {}, [](OplogEntry& op) { op.hlc = Bytes(15, 0xFF); },
       ErrorKind::InvalidHlc, "invalid HLC timestamp: operation o2 (record): expected 16 bytes, got 15",
       [](Keldarium&) {}},
      {"its stamp is long", [](Keldarium&) {}, [](OplogEntry& op) { op.hlc = Bytes(17, 0xFF); },
       ErrorKind::InvalidHlc, "invalid HLC timestamp: operation o2 (record): expected 16 bytes, got 17",
       [](Keldarium&) {}},
      {"its stamp is empty", [](Keldarium&) {}, [](OplogEntry& op) { op.hlc.clear(); }, ErrorKind::InvalidHlc,
       "invalid HLC timestamp: operation o2 (record): expected 16 bytes, got 0", [](Keldarium&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = open_engine(":memory:", kDim, false);
    c.arrange(*b);
    const uint64_t now = now_ms();
    std::vector<OplogEntry> page;
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      page.push_back(peer_op("o" + n, "record", record_payload("m" + n, "note " + n), stamp(now + i), "m" + n));
    }
    c.spoil(page[1]);
    auto r = replication::apply_ops(*b, page);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display().substr(0, c.text.size()), c.text);
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories"), 1);
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM oplog"), 1);
    c.mend(*b);
    page[1].hlc = stamp(now + 2);
    auto again = replication::apply_ops(*b, page);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(again->ops_applied, 2u);
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories"), 3);
  }
}

// Received memories come without a vector, and the compactor gives them one.
// A page that applied any operation wakes it, so that on an engine whose
// recall has no keyword stage (encrypted) the memories are found as soon as
// the compactor has embedded them rather than after its next tick; also a
// page stopped part-way, for the operations before the stop. A page of
// operations already held has nothing new to embed.
TEST(ReplicationDeliveryTest, ReceivedMemoriesWakeTheCompactor) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto b = open_engine(":memory:", kDim, encrypted);
    std::shared_ptr<DeltaIndex> delta = b->search_state()->delta;
    const uint64_t now = now_ms();
    std::vector<OplogEntry> page = {
        peer_op("o1", "record", record_payload("m1", "the ferry to the island leaves at noon"), stamp(now), "m1"),
        peer_op("o2", "record", record_payload("m2", "bring a coat, the deck is windy"), stamp(now + 1), "m2"),
    };
    struct Step {
      const char* name;
      std::function<Result<replication::ApplyOpsResult>()> apply;
      bool completes;
      bool wakes;
    };
    const Step steps[] = {
        {"a page stopped after its first operation",
         [&] {
           std::vector<OplogEntry> spoiled = page;
           spoiled[1].hlc = Bytes{1, 2, 3};
           return replication::apply_ops(*b, spoiled);
         },
         false, true},
        {"a whole page", [&] { return replication::apply_ops(*b, page); }, true, true},
        {"the same page again", [&] { return replication::apply_ops(*b, page); }, true, false},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      const uint64_t before = delta->wake_signals_sent();
      EXPECT_EQ(step.apply().ok(), step.completes);
      EXPECT_EQ(delta->wake_signals_sent() > before, step.wakes);
    }
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL"), 2);
  }
}

}  // namespace

}  // namespace replication_delivery_tests
