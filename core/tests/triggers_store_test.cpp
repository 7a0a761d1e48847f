/*
 * Follows triggers from storage to the end of their life: they go in through persist_trigger or
 * filter_and_persist_triggers, change status by deliver, acknowledge, act and dismiss, and leave
 * the pending set by expiry or pruning. Raw SQL then checks what those calls left in trigger_log,
 * its source table and the oplog. Each test builds its own RecallStore, so row counts start from
 * an empty log. Storing and expiring take the time as an argument, while the status changes and
 * pruning take none, so tests that mix the two start from now_secs().
 */
#include <gtest/gtest.h>

#include "engine/payload.hpp"
#include "engine/triggers.hpp"
#include "trigger_fixture.hpp"

namespace triggers_store_tests {

namespace {

using namespace trigger_test;
using nlohmann::json;
namespace tr = keldarium::triggers;

// Flattens the two layers of the result: an error fails the test, but a trigger held back by its
// cooldown only gives an empty string. Callers that need a stored row must therefore check that
// the id is not empty.
std::string persist(Keldarium& e, const Trigger& t, double now) {
  auto id = tr::persist_trigger(e, t, now);
  EXPECT_TRUE(id.ok()) << id.error().display();
  return id.ok() && id->has_value() ? **id : std::string();
}

// A failed query, such as one for an id that has no row, gives "?", which equals no real status,
// so a comparison fails with a readable value instead of dereferencing an error.
std::string status_of(Keldarium& e, const std::string& id) {
  auto c = e.conn();
  auto s = c->query_row("SELECT status FROM trigger_log WHERE trigger_id = ?1",
                        [](const sql::Stmt& st) { return st.get_text(0); }, id);
  return s.ok() ? *s : std::string("?");
}

// Finds an operation by its type and the trigger id held in target_rid. With no such operation the
// result is a null json, which differs from the objects the tests expect; text that is not JSON
// makes the parse throw.
json payload_of(Keldarium& e, const std::string& op_type, const std::string& target) {
  auto c = e.conn();
  auto p = c->query_row("SELECT payload FROM oplog WHERE op_type = ?1 AND target_rid = ?2",
                        [](const sql::Stmt& st) { return st.get_text(0); }, op_type, target);
  return p.ok() ? json::parse(*p) : json();
}

// The source list names m2 twice and out of order on purpose, because the three places that hold
// it treat it differently: the row and the operation keep the list as given, the cooldown key
// sorts it but keeps the repeat, and the source table holds one row for each distinct id.
TEST(TriggerStoreTest, StoresRowSourcesAndFireOperation) {
  RecallStore store(false);
  Keldarium& e = store.e();
  const double now = 1000.0;
  Trigger t = make_trigger("conflict_escalation", {"m2", "m1", "m2"}, 0.7);
  t.context = {{"open_count", 7}, {"critical_aging", false}};
  std::string id = persist(e, t, now);
  ASSERT_FALSE(id.empty());
  {
    // The connection handle lives in its own block, so it is gone before the helpers below ask the
    // engine for another.
    auto c = e.conn();
    auto row = c->query_row(
        "SELECT trigger_type, urgency, status, source_rids, context, created_at, expires_at, cooldown_key, "
        "length(hlc), origin_actor FROM trigger_log WHERE trigger_id = ?1",
        [](const sql::Stmt& st) {
          return std::tuple(st.get_text(0), st.get_double(1), st.get_text(2), st.get_text(3), st.get_text(4),
                            st.get_double(5), st.get_double(6), st.get_text(7), st.get_int(8), st.get_text(9));
        },
        id);
    ASSERT_TRUE(row.ok());
    // A conflict_escalation lives 14 days, so expires_at is 1000 + 1209600 = 1210600. The context
    // comes back with critical_aging first because a json object keeps its keys sorted, whatever
    // order they were set in.
    EXPECT_EQ(*row, std::tuple(std::string("conflict_escalation"), 0.7, std::string("pending"),
                               std::string(R"(["m2","m1","m2"])"),
                               std::string(R"({"critical_aging":false,"open_count":7})"),
                               now, now + 1209600.0, std::string("conflict_escalation:m1,m2,m2"), int64_t{16},
                               e.actor_id()));
  }
  // Three sources with one repeated leave two rows, m1 and m2.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM trigger_source_rids"), 2);
  json p = payload_of(e, "trigger_fire", id);
  // Comparing the whole object pins the exact set of fields: one added to or dropped from the
  // operation fails here. The reason "because" and the action "act" come from make_trigger.
  EXPECT_EQ(p, (json{{"context", t.context},
                     {"cooldown_key", "conflict_escalation:m1,m2,m2"},
                     {"created_at", now},
                     {"expires_at", now + 1209600.0},
                     {"reason", "because"},
                     {"source_rids", {"m2", "m1", "m2"}},
                     {"suggested_action", "act"},
                     {"trigger_id", id},
                     {"trigger_type", "conflict_escalation"},
                     {"urgency", 0.7}}));

  // Another producer's kind keeps its text and takes decay_review's durations.
  std::string other = persist(e, make_trigger("potential_conflict", {"a", "b"}), now);
  // A limit of -1 lists without a bound. The filter matches the stored text, so the row is found
  // under its own kind although its lifetime was borrowed.
  auto listed = tr::get_trigger_history(e, std::string("potential_conflict"), -1);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].trigger_id, other);
  EXPECT_EQ((*listed)[0].expires_at, now + 604800.0);
}

// All five triggers share one time, so each has to be checked against those stored earlier in the
// same batch. The second has the key of the first, since ids are sorted before they are joined
// (redundancy:a,b), and the fourth repeats the third. Positions 0, 2 and 4 are kept, in batch
// order.
TEST(TriggerStoreTest, CooldownWithinOneBatchAndAfterTheBlockerLeavesPending) {
  RecallStore store(false);
  Keldarium& e = store.e();
  const double now = 5'000'000.0;
  std::vector<Trigger> batch = {make_trigger("redundancy", {"b", "a"}), make_trigger("redundancy", {"a", "b"}),
                                make_trigger("valence_trend"), make_trigger("valence_trend"),
                                make_trigger("redundancy", {"a", "c"})};
  auto kept = tr::filter_and_persist_triggers(e, batch, now);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_EQ((*kept)[0], batch[0]);
  EXPECT_EQ((*kept)[1], batch[2]);
  EXPECT_EQ((*kept)[2], batch[4]);
  // An empty batch succeeds with an empty list and stores nothing, so the count below is still the
  // three from the first batch.
  auto empty = tr::filter_and_persist_triggers(e, {}, now);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM trigger_log"), 3);

  // The window is the kind's cooldown: a day for redundancy.
  auto inside = tr::persist_trigger(e, batch[1], now + 86399.0);
  // Being held back is a success without an id, not an error. The window is open at its end: 86399
  // seconds after the first row the key is held, at 86400 it is free, even though that first row
  // is still pending.
  ASSERT_TRUE(inside.ok());
  EXPECT_FALSE(inside->has_value());
  auto outside = tr::persist_trigger(e, batch[1], now + 86400.0);
  ASSERT_TRUE(outside.ok());
  EXPECT_TRUE(outside->has_value());

  // A delivered row still blocks; acknowledged, acted or expired rows do not
  // (a dismissed one does: next test).
  const std::string blocker = persist(e, make_trigger("entity_anomaly"), now);
  // The kind's cooldown is 604800 seconds, so the attempts at now + 1 and now + 2 fall well inside
  // it, and only the blocker's status can decide their outcome.
  ASSERT_TRUE(*deliver_trigger(e, blocker));
  EXPECT_FALSE(tr::persist_trigger(e, make_trigger("entity_anomaly"), now + 1)->has_value());
  for (const char* status : {"acknowledged", "acted", "expired"}) {
    {
      auto c = e.conn();
      // The status is written directly, which lets the loop reach "expired" and the others without
      // walking through the transitions that lead there.
      ASSERT_TRUE(c->execute("UPDATE trigger_log SET status = ?1 WHERE cooldown_key = 'entity_anomaly'", status).ok());
    }
    auto again = tr::persist_trigger(e, make_trigger("entity_anomaly"), now + 2);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->has_value()) << status;
    auto c = e.conn();
    // Removes the row just stored, leaving the blocker as the only one with this key, so the next
    // status is judged by that row alone.
    ASSERT_TRUE(c->execute("DELETE FROM trigger_log WHERE trigger_id = ?1", **again).ok());
  }
}

// A suggestion the host turned down is not made again at the next cycle: the
// dismissed row holds its key for the kind's window, counted from the
// dismissal, not from when the trigger was first stored.
TEST(TriggerStoreTest, DismissalHoldsTheKeyForTheWindowFromTheDismissal) {
  // Runs on a plain and an encrypted store, since the cooldown has to find the dismissed row in
  // both.
  for (bool encrypted : {false, true}) {
    RecallStore store(encrypted);
    Keldarium& e = store.e();
    const double window = 86400.0;  // redundancy
    // Stored five windows ago, so counted from creation the key would have been free for four
    // days. Only a window that starts at the dismissal can still hold it.
    const std::string id = persist(e, make_trigger("redundancy", {"m2", "m1"}), now_secs() - 5 * window);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(*dismiss_trigger(e, id));
    double dismissed_at = 0.0;
    {
      auto c = e.conn();
      // The time of a dismissal is kept in acted_at, the same column that acting on a trigger
      // stamps. It is read back because dismiss_trigger takes no time from the caller.
      auto at = c->query_row("SELECT acted_at FROM trigger_log WHERE trigger_id = ?1",
                             [](const sql::Stmt& st) { return st.get_double(0); }, id);
      ASSERT_TRUE(at.ok());
      dismissed_at = *at;
    }
    // The ids are given in the other order, which makes the same key, redundancy:m1,m2.
    auto inside = tr::persist_trigger(e, make_trigger("redundancy", {"m1", "m2"}), dismissed_at + window - 1.0);
    ASSERT_TRUE(inside.ok());
    EXPECT_FALSE(inside->has_value()) << encrypted;
    // Another key is not held, and the dismissed one is free once the window has passed.
    EXPECT_FALSE(persist(e, make_trigger("redundancy", {"m1", "m3"}), dismissed_at + 1.0).empty());
    // One second past the window the key is free again, although the dismissed row is still in the
    // log.
    EXPECT_FALSE(persist(e, make_trigger("redundancy", {"m1", "m2"}), dismissed_at + window + 1.0).empty());
  }
}

// The two triggers are alike in kind and have no sources, so a key built from those would be the
// same for both and the second would be held back. Their own keys keep them apart, while the
// repeated first one is still dropped: three go in, two are stored.
TEST(TriggerStoreTest, OwnCooldownKeyIsStoredAndCarried) {
  RecallStore store(false);
  Keldarium& e = store.e();
  Trigger a = make_trigger("gossip_expand_category");
  Trigger b = a;
  a.cooldown_key = "gossip_colors";
  b.cooldown_key = "gossip_databases";
  auto kept = tr::filter_and_persist_triggers(e, {a, b, a}, 100.0);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 2u);
  auto history = tr::get_trigger_history(e, std::nullopt, -1);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 2u);
  for (const PersistedTrigger& p : *history) {
    // The key is read from the operation, to show that it is carried there as well as in the row.
    // Converting to std::string throws if the value is missing or not a string, so an absent
    // operation cannot slip through.
    const std::string key = payload_of(e, "trigger_fire", p.trigger_id)["cooldown_key"];
    EXPECT_TRUE(key == "gossip_colors" || key == "gossip_databases") << key;
  }
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM trigger_log WHERE cooldown_key IN ('gossip_colors', "
                        "'gossip_databases')"),
            2);
}

// Each case forces a prior status, calls one method and checks the row and the oplog together. A
// change that is allowed gives true, one new status and one operation; a refused one gives false
// and leaves both as they were.
TEST(TriggerStoreTest, TransitionsByPriorStatus) {
  struct Case {
    const char* prior;
    Result<bool> (*method)(Keldarium&, const std::string&);
    const char* op;
    // The name of the time in the operation's payload. It can differ from stamped_column: a
    // dismissal is sent as dismissed_at but stored in acted_at.
    const char* time_key;
    const char* after;  // nullptr: refused
    const char* stamped_column;
  };
  // Delivery starts from pending only, so a second delivery is refused. Acknowledging needs a
  // delivered trigger, and acting a delivered or acknowledged one. Dismissing also works straight
  // from pending, but not once the trigger has been acted on.
  const Case cases[] = {
      {"pending", &deliver_trigger, "trigger_deliver", "delivered_at", "delivered", "delivered_at"},
      {"delivered", &deliver_trigger, "trigger_deliver", "delivered_at", nullptr, nullptr},
      {"delivered", &acknowledge_trigger, "trigger_ack", "acknowledged_at", "acknowledged", "acknowledged_at"},
      {"pending", &acknowledge_trigger, "trigger_ack", "acknowledged_at", nullptr, nullptr},
      {"delivered", &act_on_trigger, "trigger_act", "acted_at", "acted", "acted_at"},
      {"acknowledged", &act_on_trigger, "trigger_act", "acted_at", "acted", "acted_at"},
      {"pending", &act_on_trigger, "trigger_act", "acted_at", nullptr, nullptr},
      {"pending", &dismiss_trigger, "trigger_dismiss", "dismissed_at", "dismissed", "acted_at"},
      {"acknowledged", &dismiss_trigger, "trigger_dismiss", "dismissed_at", "dismissed", "acted_at"},
      {"acted", &dismiss_trigger, "trigger_dismiss", "dismissed_at", nullptr, nullptr},
      {"expired", &deliver_trigger, "trigger_deliver", "delivered_at", nullptr, nullptr},
      {"dismissed", &act_on_trigger, "trigger_act", "acted_at", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    RecallStore store(false);
    Keldarium& e = store.e();
    const std::string id = persist(e, make_trigger("valence_trend"), now_secs());
    {
      auto conn = e.conn();
      // Setting the status by SQL adds no operation, so the count taken below is due to the method
      // under test alone. The update needs no filter because the store holds a single trigger.
      ASSERT_TRUE(conn->execute("UPDATE trigger_log SET status = ?1", c.prior).ok());
    }
    auto changed = c.method(e, id);
    ASSERT_TRUE(changed.ok());
    const int64_t ops = store.count("SELECT COUNT(*) FROM oplog WHERE op_type = '" + std::string(c.op) + "'");
    // A refusal is an ordinary false, not an error. No operation may be written for it, or the
    // oplog would record a change that the row never had.
    if (!c.after) {
      EXPECT_FALSE(*changed) << c.prior << " " << c.op;
      EXPECT_EQ(status_of(e, id), c.prior);
      EXPECT_EQ(ops, 0);
      continue;
    }
    EXPECT_TRUE(*changed) << c.prior << " " << c.op;
    EXPECT_EQ(status_of(e, id), c.after);
    EXPECT_EQ(ops, 1);
    json p = payload_of(e, c.op, id);
    // The payload holds the trigger id and one time, nothing else.
    EXPECT_EQ(p.size(), 2u);
    EXPECT_EQ(p["trigger_id"], id);
    auto conn = e.conn();
    auto stamped = conn->query_row("SELECT " + std::string(c.stamped_column) + " FROM trigger_log",
                                   [](const sql::Stmt& st) { return st.get_double(0); });
    ASSERT_TRUE(stamped.ok());
    // Exact equality is meant: the row and the operation must carry the same clock reading, and
    // two separate readings could differ in their last digits.
    EXPECT_EQ(p[c.time_key].get<double>(), *stamped);
  }
  RecallStore store(false);
  // An unknown id is answered like a refused transition, with false and no error.
  auto missing = deliver_trigger(store.e(), "no-such-id");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

// Expiry takes pending rows whose expires_at is less than the given time. Of the four rows here
// two qualify in the end; the others are spared, one by its status and one by having no expiry.
TEST(TriggerStoreTest, ExpiryIsStrictlyBeforeNow) {
  RecallStore store(false);
  Keldarium& e = store.e();
  const std::string due = persist(e, make_trigger("consolidation_ready"), 0.0);  // expires at 259200
  const std::string later = persist(e, make_trigger("valence_trend"), 0.0);      // expires at 604800
  const std::string delivered = persist(e, make_trigger("entity_anomaly"), 0.0);
  ASSERT_TRUE(*deliver_trigger(e, delivered));
  // Leaves out status and expires_at. The status falls back to pending, and without an expiry time
  // the row is still pending at 1e9.
  exec(e, "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, created_at, hlc, "
          "origin_actor) VALUES ('forever', 'x', 0.1, 'r', 'a', 0, x'00', 'x')");
  // At 259200 the first trigger is exactly at its expiry, which is not yet past, so nothing
  // changes.
  auto at = tr::expire_triggers(e, 259200.0);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, 0u);
  // By now the delivered trigger is past its 604800 too, yet it is not counted, because the host
  // has already received it.
  auto after = tr::expire_triggers(e, 1e9);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 2u);
  EXPECT_EQ(status_of(e, due), "expired");
  EXPECT_EQ(status_of(e, later), "expired");
  EXPECT_EQ(status_of(e, delivered), "delivered");
  EXPECT_EQ(status_of(e, "forever"), "pending");
  // Expiry changes rows only and leaves no operation in the oplog.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog WHERE op_type LIKE 'trigger_expire%'"), 0);
}

TEST(TriggerStoreTest, PruneCountsAndExpiresLowestUrgencyOldestFirst) {
  RecallStore store(false);
  Keldarium& e = store.e();
  const double now = now_secs();
  // Twelve pending: two overdue, ten live of which the four of lowest urgency
  // (the two oldest of equal urgency 0.1 among them) go when the cap is 6.
  auto add = [&](const std::string& id, double urgency, double created, double expires) {
    // Inserts directly, past the cooldown and the oplog, which lets twelve rows of one kind be
    // pending at once. ASSERT_TRUE here returns from the lambda only, so a failed insert fails the
    // test without stopping it.
    auto c = e.conn();
    auto n = c->execute("INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, "
                        "created_at, expires_at, hlc, origin_actor) VALUES (?1, 'x', ?2, 'r', 'a', ?3, ?4, x'00', 'x')",
                        id, urgency, created, expires);
    ASSERT_TRUE(n.ok());
  };
  add("over1", 0.9, now - 10, now - 5);
  add("over2", 0.9, now - 10, now - 1);
  for (int i = 0; i < 3; ++i) add("low" + std::to_string(i), 0.1, now - 100 + i, now + 1000);
  // The oldest of the live rows, but more urgent than the low ones. Urgency is compared before
  // age, so it goes after all three of them.
  add("mid", 0.2, now - 500, now + 1000);
  for (int i = 0; i < 6; ++i) add("high" + std::to_string(i), 0.8, now - 50, now + 1000);
  // Overdue and of the lowest urgency, but acted on, so it must be neither counted among the
  // pending nor expired.
  add("done", 0.0, now - 10, now - 5);
  exec(e, "UPDATE trigger_log SET status = 'acted' WHERE trigger_id = 'done'");

  // Overdue rows leave first and the cap applies to the rest: 12 - 2 = 10 live, and a cap of 8
  // puts 2 over it. The dry run reports these numbers while all twelve rows stay pending.
  auto dry = prune_triggers(e, true, 8);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->to_json(),
            R"({"dry_run":true,"pending_before":12,"expired_overdue":2,"expired_over_cap":2,"pending_after":8})");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"), 12);

  // With a cap of 6 four live rows go, the three at urgency 0.1 and then mid at 0.2, which leaves
  // the six at 0.8. The dry run changed nothing, so pending_before is 12 again.
  auto real = prune_triggers(e, false, 6);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->to_json(),
            R"({"dry_run":false,"pending_before":12,"expired_overdue":2,"expired_over_cap":4,"pending_after":6})");
  for (const char* id : {"over1", "over2", "low0", "low1", "low2", "mid"}) EXPECT_EQ(status_of(e, id), "expired");
  EXPECT_EQ(status_of(e, "high0"), "pending");
  EXPECT_EQ(status_of(e, "done"), "acted");

  // Equal urgency: the oldest goes first.
  exec(e, "UPDATE trigger_log SET urgency = 0.5 WHERE status = 'pending'");
  // Six rows are left, now equal in urgency. Making high3 one second older singles it out as the
  // one to go under a cap of 5.
  exec(e, "UPDATE trigger_log SET created_at = created_at - 1 WHERE trigger_id = 'high3'");
  auto one = prune_triggers(e, false, 5);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(status_of(e, "high3"), "expired");
  // A cap of 0 is a real cap, not "no limit": all five remaining triggers expire as over the cap,
  // none as overdue.
  auto all = prune_triggers(e, false, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (TriggerPruneReport{false, 5, 0, 5, 0}));
  // The rows were inserted by hand and pruning records no operations, so the oplog is still empty.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog"), 0);
}

// A trigger about a memory forgotten since it fired is never offered, so it
// takes no place under the cap: the cap keeps the most urgent of those the
// host is offered, and the report counts what the listing shows.
TEST(TriggerStoreTest, PruneCapsTheTriggersTheHostIsOffered) {
  // Urgencies run from 1.0 down to 0.5. The forgotten memories have 1.0, 0.9 and 0.8, the offered
  // ones 0.7, 0.6 and 0.5. If the hidden ones took places under a cap of 2, they would fill both
  // and all three offered triggers would expire.
  RecallStore store(false);
  Keldarium& e = store.e();
  const double now = now_secs();
  std::vector<std::string> offered;
  for (int i = 0; i < 6; ++i) {
    const std::string rid = "m" + std::to_string(i);
    store.add({.rid = rid, .status = i < 3 ? "tombstoned" : "active"});
    // The forgotten memories' triggers are the most urgent.
    const std::string id = persist(e, make_trigger("decay_review", {rid}, 1.0 - 0.1 * i), now - 100.0 + i);
    if (i >= 3) offered.push_back(id);
  }
  // The statistics count them as the listing does.
  EXPECT_EQ(e.stats(std::nullopt)->pending_triggers, 3);
  // Only three count as pending, so a cap of 2 puts one over it.
  auto dry = prune_triggers(e, true, 2);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->to_json(),
            R"({"dry_run":true,"pending_before":3,"expired_overdue":0,"expired_over_cap":1,"pending_after":2})");
  auto real = prune_triggers(e, false, 2);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->to_json(),
            R"({"dry_run":false,"pending_before":3,"expired_overdue":0,"expired_over_cap":1,"pending_after":2})");
  // The most urgent comes first even though it was stored earlier: m3 at 0.7, then m4 at 0.6.
  auto listed = get_pending_triggers(e, 10);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].trigger_id, offered[0]);
  EXPECT_EQ((*listed)[1].trigger_id, offered[1]);
  EXPECT_EQ(status_of(e, offered[2]), "expired") << "the least urgent offered trigger goes";
  EXPECT_EQ(e.stats(std::nullopt)->pending_triggers, 2);
}

TEST(TriggerStoreTest, ListingsLimitsKindsAndLenientRows) {
  RecallStore store(false);
  Keldarium& e = store.e();
  const std::string low = persist(e, make_trigger("valence_trend", {}, 0.2), 100.0);
  const std::string high = persist(e, make_trigger("entity_anomaly", {"r1", "r2"}, 0.9), 200.0);
  // The most urgent and the latest stored, so it would lead the pending list if its dismissal did
  // not take it out. History, which covers every status, shows it first.
  const std::string gone = persist(e, make_trigger("temporal_drift", {}, 1.0), 300.0);
  ASSERT_TRUE(*dismiss_trigger(e, gone));

  auto pending = get_pending_triggers(e, 10);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].trigger_id, high);
  EXPECT_EQ((*pending)[0].source_rids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ((*pending)[0].context, (json{{"k", 1}}));
  EXPECT_EQ((*pending)[0].expires_at, 200.0 + 604800.0);
  EXPECT_FALSE((*pending)[0].delivered_at.has_value());
  EXPECT_EQ((*pending)[1].trigger_id, low);
  // Zero and a negative limit are opposites: 0 returns nothing, -1 returns everything.
  EXPECT_TRUE(get_pending_triggers(e, 0)->empty());
  EXPECT_EQ(get_pending_triggers(e, -1)->size(), 2u);

  auto history = get_trigger_history(e, std::nullopt, -1);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].trigger_id, gone);
  EXPECT_EQ((*history)[0].status, "dismissed");
  EXPECT_TRUE((*history)[0].acted_at.has_value());
  EXPECT_EQ(get_trigger_history(e, std::nullopt, 1)->size(), 1u);
  // The kind is matched exactly, including case, and an unknown kind gives an empty list, not an
  // error.
  EXPECT_TRUE(get_trigger_history(e, std::string("Valence_trend"), 10)->empty());
  EXPECT_EQ(get_trigger_history(e, std::string("valence_trend"), 10)->size(), 1u);

  // One element that is not a string empties the whole source list; "a" is not kept on its own. A
  // context that does not parse becomes an empty object.
  exec(e, "UPDATE trigger_log SET source_rids = '[\"a\", 3]', context = 'not json' WHERE trigger_id = '" + high + "'");
  // An object where the source array belongs also reads as no sources. The context [1,2] is valid
  // JSON, so it is returned as it is although it is not an object.
  exec(e, "UPDATE trigger_log SET source_rids = '{\"a\":1}', context = '[1,2]' WHERE trigger_id = '" + low + "'");
  auto lenient = get_pending_triggers(e, -1);
  ASSERT_TRUE(lenient.ok());
  EXPECT_TRUE((*lenient)[0].source_rids.empty());
  EXPECT_EQ((*lenient)[0].context, json::object());
  EXPECT_TRUE((*lenient)[1].source_rids.empty());
  EXPECT_EQ((*lenient)[1].context, (json{1, 2}));

  // The leniency covers the JSON columns only. Text in the numeric urgency column cannot be read
  // as a number, and one such row fails the whole listing instead of being skipped.
  exec(e, "UPDATE trigger_log SET urgency = 'high' WHERE trigger_id = '" + low + "'");
  auto strict = get_pending_triggers(e, -1);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().kind(), ErrorKind::Database);
}

// The bytes FF FE are not valid UTF-8, so the json library refuses to write the context out. The
// failure comes back as a Serialization error, and neither a row nor an operation may be left
// behind.
TEST(TriggerStoreTest, UnserialisableContextWritesNothing) {
  RecallStore store(false);
  Keldarium& e = store.e();
  Trigger t = make_trigger("valence_trend");
  t.context = {{"text", std::string("\xff\xfe")}};
  auto got = tr::persist_trigger(e, t, 1.0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM trigger_log"), 0);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM oplog"), 0);
}

// With encryption on, the reason and context (where several kinds quote
// memory texts) are sealed in the row and in the "trigger_fire" operation;
// the listings open them, and a plain row kept from before encryption still
// reads as it is. The cooldown and transitions work on the plain columns.
TEST(TriggerStoreTest, ReasonAndContextAreSealedUnderEncryption) {
  // Both rounds run the same steps; only the number of readable copies and the sealed flag differ.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    RecallStore store(encrypted);
    Keldarium& e = store.e();
    Trigger t = make_trigger("redundancy", {"m1", "m2"}, 0.9);
    t.reason = "Two memories are 97% similar: 'the pelican almanac' vs 'the pelican almanac, again'";
    t.context = {{"text_a", "the pelican almanac"}, {"similarity", 0.97}};
    const std::string id = persist(e, t, 1000.0);
    ASSERT_FALSE(id.empty());
    // "pelican" occurs in both the reason and the context, so searching each column for it tells
    // whether the text lies there readable: one match when plain, none when sealed.
    const int64_t plain_copies = encrypted ? 0 : 1;
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM trigger_log WHERE reason LIKE '%pelican%'"), plain_copies);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM trigger_log WHERE context LIKE '%pelican%'"), plain_copies);
    // The key must stay readable even under encryption, because the cooldown looks it up by
    // comparing the column.
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM trigger_log WHERE cooldown_key = 'redundancy:m1,m2'"), 1);
    json p = payload_of(e, "trigger_fire", id);
    EXPECT_EQ(is_sealed_payload(p), encrypted);
    EXPECT_EQ(p.dump().find("pelican") != std::string::npos, !encrypted);
    // open_payload is called in the plain round too and has to hand an unsealed payload back
    // unchanged.
    auto opened = open_payload(e.provider(), p);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ((*opened)["reason"], t.reason);
    EXPECT_EQ((*opened)["context"], t.context);

    // Cooling down on the plain key, and stepping through the lifecycle.
    auto cooling = tr::persist_trigger(e, t, 1001.0);
    // One second after the first, well inside the one-day window, so the same trigger is held back
    // whether or not its text is sealed.
    ASSERT_TRUE(cooling.ok());
    EXPECT_FALSE(cooling->has_value());
    ASSERT_TRUE(*deliver_trigger(e, id));

    // A readable row placed beside the sealed one: in the encrypted round a single listing has to
    // open the first and leave the second as it is.
    exec(e, "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, suggested_action, "
            "source_rids, context, created_at, hlc, origin_actor) VALUES ('old', 'decay_review', 0.1, 'pending', "
            "'an older reason', 'act', '[]', '{\"text\":\"an older text\"}', 5.0, x'00', 'x')");
    auto history = get_trigger_history(e, std::nullopt, -1);
    ASSERT_TRUE(history.ok());
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[0].reason, t.reason);
    EXPECT_EQ((*history)[0].context, t.context);
    EXPECT_EQ((*history)[0].status, "delivered");
    EXPECT_EQ((*history)[1].reason, "an older reason");
    EXPECT_EQ((*history)[1].context, (json{{"text", "an older text"}}));
  }
}

}  // namespace

}  // namespace triggers_store_tests
