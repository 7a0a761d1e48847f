// Operation exchange between engines: extraction after a watermark, the
// application of received operations as one unit each, out-of-order arrival,
// clock skew, sealed payloads and watermarks.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/hlc.hpp"
#include "cognition/patterns.hpp"
#include "cognition/triggers_store.hpp"
#include "distributed/replication.hpp"
#include "engine/conflict.hpp"
#include "engine/lifecycle.hpp"
#include "engine/links.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/received_embeddings.hpp"
#include "engine/search_state.hpp"
#include "time.hpp"
#include "vector/delta.hpp"
#include "write_fixtures.hpp"

namespace replication_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using replication::OplogEntry;
using json = nlohmann::json;

constexpr uint64_t kDim = 8;

// Gives the byte form in which an operation carries its clock stamp. With the default counter and
// node, two calls with the same wall time give equal bytes, so operations stamped this way tie on
// the clock and only their ids tell them apart.
Bytes stamp_bytes(uint64_t wall_ms, uint32_t counter = 0, uint32_t node = 7) {
  auto b = HLC{wall_ms, counter, node}.to_bytes();
  return Bytes(b.begin(), b.end());
}

// A received operation stamped `step` ms after now, so that the steps of one
// test sort in the order they are numbered.
OplogEntry op(const std::string& id, const std::string& type, json payload, int step,
              std::optional<std::string> target = std::nullopt) {
  // The operation comes from "peer" both as sender and as origin, so a receiving engine sees it as
  // foreign and not as an echo of its own log.
  OplogEntry e;
  e.op_id = id;
  e.op_type = type;
  e.timestamp = now_secs();
  e.target_rid = std::move(target);
  e.payload = std::move(payload);
  e.actor_id = "peer";
  e.origin_actor = "peer";
  // Read once, at the first call, and shared by all later ones. If the time were read on each
  // call, an operation built later with a smaller step could get the larger stamp, and the step
  // numbers would no longer give the clock order.
  static const uint64_t base = now_ms();
  e.hlc = stamp_bytes(base + static_cast<uint64_t>(step));
  return e;
}

// The payload holds no embedding, so a memory received this way waits in
// memories_without_embedding until a vector is stored. The importance of 0.7 is the start of the
// numbers expected later: a consolidated source is multiplied by 0.3, giving 0.21.
json record_payload(const std::string& rid, const std::string& text) {
  return {{"rid", rid},          {"type", "semantic"}, {"text", text},        {"importance", 0.7},
          {"valence", 0.25},     {"half_life", 1000.0}, {"created_at", 100.0}, {"metadata", {{"k", 1}}},
          {"namespace", "notes"}, {"certainty", 0.3},    {"domain", "work"},    {"source", "document"}};
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failure the
// test therefore goes on with a default result; tests that want the failure itself call
// replication::apply_ops directly.
replication::ApplyOpsResult apply_all(Keldarium& e, const std::vector<OplogEntry>& ops) {
  auto r = replication::apply_ops(e, ops);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : replication::ApplyOpsResult{};
}

// The two watermark parts, stamp and id, can be given together, alone or not at all, and each
// combination selects differently. A failed extraction is reported here and comes back as an empty
// list, so callers that index the result check its size or contents first where that matters.
std::vector<OplogEntry> extract(Keldarium& e, std::optional<Bytes> hlc = std::nullopt,
                                std::optional<std::string> id = std::nullopt,
                                std::optional<std::string> exclude = std::nullopt, uint64_t limit = 1000) {
  auto c = e.conn();
  auto r = replication::extract_ops_since(*c, e.provider(), hlc, id, exclude, limit);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : std::vector<OplogEntry>{};
}

std::string status_of(Keldarium& e, const std::string& rid) {
  return text_of(e, "SELECT consolidation_status FROM memories WHERE rid = ?1", rid);
}

// The cache holds exactly the live rows of the table, with their values.
void expect_cache_follows_table(Keldarium& e, const std::vector<std::string>& rids) {
  for (const std::string& rid : rids) {
    std::optional<ScoringRow> table;
    {
      // The inner block ends the connection handle before the cache is read.
      auto c = e.conn();
      auto r = read_scoring_row(*c, rid);
      // A failed ASSERT leaves only this helper; the calling test carries on after it.
      ASSERT_TRUE(r.ok());
      table = *r;
    }
    // Two empty values also count as agreement. A rid with no row and no cache entry passes, as in
    // the link cases below that never send a record of m1, so a test that needs the row to exist
    // must check that separately.
    EXPECT_EQ(e.scoring_cache().get(rid), table) << rid;
  }
}

// Six rows are written straight into the log under two stamps, so that ties, a missing stamp and
// an unreadable payload can be set up exactly. Results are expected in stamp order, and by op_id
// within one stamp.
TEST(ReplicationTest, ExtractionFiltersWatermarksAndPayloads) {
  auto a = open_engine(":memory:", kDim, false);
  {
    auto c = a->conn();
    const Bytes h1 = stamp_bytes(1000), h2 = stamp_bytes(2000);
    // Two rows must never be extracted: b1, whose type starts with "materialize_", and d1, which
    // has no stamp. The type of c1 lacks the underscore and has to come through; in an SQL LIKE
    // pattern a bare underscore matches any character, so an unescaped prefix would drop c1 as
    // well.
    ASSERT_TRUE(c->execute("INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, origin_actor) "
                           "VALUES ('a1', 'relate', 1, '{\"x\":1}', 'me', ?1, 'me'), "
                           "('b1', 'materialize_record_post', 1, '{}', 'me', ?1, 'me'), "
                           "('c1', 'materializeX', 1, 'not json', 'me', ?1, 'other'), "
                           "('d1', 'relate', 1, '{}', 'me', NULL, 'me'), "
                           "('a2', 'relate', 1, '{}', 'me', ?2, 'me'), "
                           "('b2', 'relate', 1, '{}', 'me', ?2, 'other')",
                           ByteView(h1), ByteView(h2))
                    .ok());
  }
  auto ids = [](const std::vector<OplogEntry>& ops) {
    std::vector<std::string> out;
    for (const auto& o : ops) out.push_back(o.op_id);
    return out;
  };
  using V = std::vector<std::string>;
  // Stamp 1000 gives a1 and c1, stamp 2000 gives a2 and b2.
  EXPECT_EQ(ids(extract(*a)), (V{"a1", "c1", "a2", "b2"}));
  // Stamp and id together form one position: c1 has the same stamp as a1 but a greater id, so it
  // still follows the watermark.
  EXPECT_EQ(ids(extract(*a, stamp_bytes(1000), "a1")), (V{"c1", "a2", "b2"}));
  // A stamp without an id passes over everything at that stamp, so c1 is gone too.
  EXPECT_EQ(ids(extract(*a, stamp_bytes(1000))), (V{"a2", "b2"}));
  // With an id alone, the position is that of the logged operation: c1 stands at stamp 1000, which
  // leaves only the two rows at 2000.
  EXPECT_EQ(ids(extract(*a, std::nullopt, "c1")), (V{"a2", "b2"}));
  // The exclusion goes by origin_actor, not actor_id: all six rows have the actor 'me', yet c1 and
  // b2 are left out because they originated at 'other'.
  EXPECT_EQ(ids(extract(*a, std::nullopt, std::nullopt, "other")), (V{"a1", "a2"}));
  EXPECT_EQ(ids(extract(*a, stamp_bytes(1000), "a1", "other")), (V{"a2"}));
  // A limit of zero means no operations, not an unlimited number.
  EXPECT_EQ(ids(extract(*a, std::nullopt, std::nullopt, std::nullopt, 0)), V{});
  // Index 1 is c1. Its payload does not parse and is handed out as an empty object, so one bad row
  // does not fail the whole extraction.
  EXPECT_EQ(extract(*a)[1].payload, json::object());  // "not json"

  // An id alone that this engine does not hold cannot mean "caught up".
  auto c = a->conn();
  // Answering with an empty list would tell the peer that nothing is left to fetch, so the unknown
  // id has to be an error.
  auto unknown = replication::extract_ops_since(*c, a->provider(), std::nullopt, "nope", std::nullopt, 10);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Sync);
}

// Both engines encrypt, each in its own database file. The record goes from A's log to B and out
// of B again, and the checks look at it in three forms: the extracted payload, what B's readers
// return, and the raw columns of B's tables.
TEST(ReplicationTest, RecordTravelsInPlainFormAndIsSealedAgainByAnEncryptingReceiver) {
  TempDir dir;
  auto a = open_engine(dir.file("a.db"), kDim, true);
  auto b = open_engine(dir.file("b.db"), kDim, true);
  RecordInput in = input("the secret plan is blue", kDim, 1);
  in.metadata = {{"tag", "x"}};
  auto rid = record(*a, in);
  ASSERT_TRUE(rid.ok());
  auto ops = extract(*a);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops[0].op_type, "record");
  EXPECT_EQ(ops[0].payload["text"], "the secret plan is blue");
  EXPECT_FALSE(is_sealed_payload(ops[0].payload));

  auto r = apply_all(*b, ops);
  // Extraction may give more than the record itself, so the counts are compared with the size of
  // the list and not with a fixed number.
  EXPECT_EQ(r.ops_applied, ops.size());
  auto got = get(*b, *rid);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->text, "the secret plan is blue");
  EXPECT_EQ((*got)->metadata, (json{{"tag", "x"}}));
  // Neither the row nor the stored operation holds the text in the clear.
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM oplog WHERE payload LIKE '%secret plan%'"), 0);
  // The raw SQL goes past the readers that open sealed values, so it sees the column as stored.
  // Together with the reads above, which return the text, a count of zero shows that the row is
  // sealed and not merely missing.
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories WHERE text LIKE '%secret plan%'"), 0);
  // And B hands it on in plain form.
  auto onward = extract(*b, std::nullopt, std::nullopt, b->actor_id());
  // Leaving out B's own actor still yields the record, so its origin is still A after B stored it.
  // Without that, an engine could not avoid sending operations back to where they came from.
  ASSERT_FALSE(onward.empty());
  EXPECT_EQ(onward[0].payload["text"], "the secret plan is blue");

  // The same list again is all skipped.
  auto again = apply_all(*b, ops);
  // An operation already in the log is recognised and counted as skipped, so a peer may resend a
  // whole list after an interrupted exchange.
  EXPECT_EQ(again.ops_applied, 0u);
  EXPECT_EQ(again.ops_skipped, ops.size());
}

// Triggers, patterns and conflicts quote memory texts; they travel like
// records: plain on the wire, sealed in each encrypting engine's rows and
// log, opened by every reader.
TEST(ReplicationTest, TriggersPatternsAndConflictsTravelInPlainFormAndAreSealedByAnEncryptingReceiver) {
  // A encrypts and writes one trigger, one pattern and one conflict, each with the word "walrus"
  // in its free text. That word is the probe: it must show up in each extracted payload, and in a
  // receiver's raw columns only if that receiver does not encrypt.
  TempDir dir;
  auto a = open_engine(dir.file("a.db"), kDim, true);
  Trigger t;
  t.trigger_type = "redundancy";
  t.reason = "Two memories are 97% similar: 'the walrus ledger' vs 'the walrus ledger again'";
  t.source_rids = {"m1", "m2"};
  t.suggested_action = "consolidate_or_forget";
  t.context = {{"text_a", "the walrus ledger"}, {"similarity", 0.97}};
  t.urgency = 0.97;
  ASSERT_TRUE(triggers::persist_trigger(*a, t, now_secs()).ok());
  RawPattern p;
  p.pattern_type = "topic_cluster";
  p.description = "Recurring topic (5 memories over 8 days): the walrus ledger";
  p.evidence_rids = {"m1", "m2"};
  p.dedup_key = "topic_cluster:m1,m2";
  p.context = {{"summary", "the walrus ledger"}};
  p.confidence = 0.8;
  ASSERT_TRUE(patterns::upsert_pattern(*a, p, now_secs()).ok());
  const std::string reason =
      "Memories sharing entity 'Ann' contradict via temporal substitution: {walrus, june} vs {heron, march}: "
      "similarity=90%, word_overlap=50%";
  auto conflict = create_conflict(*a, ConflictType::Temporal, "m1", "m2", std::string("Ann"), std::nullopt, reason);
  ASSERT_TRUE(conflict.ok());

  auto ops = extract(*a);
  // One operation for each of the three writes; the comparison at the end of the test relies on
  // this count and on the order.
  ASSERT_EQ(ops.size(), 3u);
  for (const OplogEntry& o : ops) {
    EXPECT_FALSE(is_sealed_payload(o.payload)) << o.op_type;
    EXPECT_NE(o.payload.dump().find("walrus"), std::string::npos) << o.op_type;
  }

  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypting receiver" : "plain receiver");
    // Each pass opens its own file, so the second receiver does not find the first one's rows and
    // skip the operations.
    auto b = open_engine(dir.file(encrypted ? "b.db" : "c.db"), kDim, encrypted);
    // The receiver found the same contradiction itself, after the sender: the
    // account stamped first replaces its own.
    ASSERT_TRUE(create_conflict(*b, ConflictType::Minor, "m2", "m1", std::nullopt, std::nullopt,
                                "walrus found here as well")
                    .ok());
    EXPECT_EQ(apply_all(*b, ops).ops_applied, 3u);
    // Expected number of raw rows that show the probe word: one in a plain database, none in an
    // encrypted one.
    const int64_t plain_copies = encrypted ? 0 : 1;
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM trigger_log WHERE reason LIKE '%walrus%'"), plain_copies);
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM trigger_log WHERE context LIKE '%walrus%'"), plain_copies);
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM patterns WHERE description LIKE '%walrus%'"), plain_copies);
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM patterns WHERE context LIKE '%walrus%'"), plain_copies);
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM conflicts WHERE detection_reason LIKE '%walrus%'"), plain_copies);
    // The trigger's, the pattern's and both accounts of the conflict.
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM oplog WHERE payload LIKE '%walrus%'"), 4 * plain_copies);

    auto pending = triggers::get_pending_triggers(*b, -1);
    ASSERT_TRUE(pending.ok());
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().reason, t.reason);
    EXPECT_EQ(pending->front().context["text_a"], "the walrus ledger");
    auto listed = patterns::get_patterns(*b, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().description, p.description);
    // The context given above held only "summary". The dedup key is kept inside the stored context
    // and travels with it, which lets a receiver recognise the pattern.
    EXPECT_EQ(listed->front().context["dedup_key"], "topic_cluster:m1,m2");
    auto received = get_conflict(*b, conflict->conflict_id);
    ASSERT_TRUE(received.ok() && received->has_value());
    EXPECT_EQ((*received)->detection_reason, reason);
    // The detection by A came first, so its account replaces B's even though B had already stored
    // a conflict over the same pair, given in reverse order and with another type.
    EXPECT_EQ((*received)->detected_by, a->actor_id());
    EXPECT_EQ((*received)->conflict_type, "temporal") << "the kind of the detection stamped first";
    // The receiver's own look-up finds the received pattern.
    auto again = patterns::upsert_pattern(*b, p, now_secs());
    ASSERT_TRUE(again.ok());
    // False means that no new pattern was made: the received one was found, also where its context
    // is stored sealed.
    EXPECT_FALSE(*again);

    // And it hands them on in plain form.
    auto onward = extract(*b, std::nullopt, std::nullopt, b->actor_id());
    // B's log also holds its own detection of the conflict, but the exclusion of B's actor leaves
    // just the three operations from A.
    ASSERT_EQ(onward.size(), 3u);
    // Whole payloads are compared, so storing, sealing and opening on B may not add, drop or
    // reorder an operation.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(onward[i].payload, ops[i].payload) << onward[i].op_type;
  }
}

TEST(ReplicationTest, ReceivedRecordFieldsAndCacheFollowTheTable) {
  auto b = open_engine(":memory:", kDim, false);
  // Only one operation is sent, with a value in each of the fields read back below.
  apply_all(*b, {op("o1", "record", record_payload("m1", "alpha"), 1)});
  EXPECT_EQ(text_of(*b, "SELECT domain || '/' || source || '/' || certainty || '/' || metadata FROM memories "
                        "WHERE rid = ?1",
                    "m1"),
            "work/document/0.3/{\"k\":1}");
  // Sent again under another id with other values: the stored row stays, and
  // the cache keeps agreeing with it.
  json changed = record_payload("m1", "beta");
  changed["importance"] = 0.1;
  apply_all(*b, {op("o2", "record", changed, 2)});
  EXPECT_EQ(text_of(*b, "SELECT text FROM memories WHERE rid = ?1", "m1"), "alpha");
  expect_cache_follows_table(*b, {"m1"});
  // The 0.1 of the second record must not reach the cache. A cache updated from the payload
  // instead of the stored row would now rank the memory by a value the table does not have.
  EXPECT_DOUBLE_EQ(b->scoring_cache().get("m1")->importance, 0.7);
  // A record of a forgotten memory does not bring it back into the cache.
  apply_all(*b, {op("o3", "forget", {{"rid", "m1"}, {"updated_at_unix_micros", 5000000}}, 3, "m1"),
             op("o4", "record", record_payload("m1", "gamma"), 4)});
  EXPECT_EQ(status_of(*b, "m1"), "tombstoned");
  // The payload gives the time in microseconds and the column holds seconds: 5000000 becomes 5.0.
  EXPECT_DOUBLE_EQ(std::stod(text_of(*b, "SELECT updated_at FROM memories WHERE rid = ?1", "m1")), 5.0);
  expect_cache_follows_table(*b, {"m1"});
}

TEST(ReplicationTest, OperationsThatArriveBeforeTheirObjectApplyWhenItArrives) {
  // The first batch holds only steps whose objects are unknown, the second brings the objects.
  // Memory m3 is named by the consolidation and by the conflict but never arrives, and neither may
  // wait for it.
  auto b = open_engine(":memory:", kDim, false);
  // A correction and a consolidation of m1 and m2, a forget of m2, the steps
  // of a trigger and the resolution of a conflict, all before their objects.
  json correct = {{"rid", "m1"}, {"new_text", "alpha corrected"}, {"new_importance", 0.9},
                  {"reason", "typo"}, {"revision_num", 1}, {"applied_at", 50.0}};
  json consolidate = {{"consolidated_rid", "s1"}, {"source_rids", {"m1", "m3"}}, {"text", "summary"},
                      {"importance", 0.6}};
  apply_all(*b, {op("p1", "correct", correct, 1, "m1"), op("p2", "forget", {{"rid", "m2"}}, 2, "m2"),
             op("p3", "consolidate", consolidate, 3, "s1"),
             op("p4", "trigger_deliver", {{"trigger_id", "t1"}, {"delivered_at", 7.0}}, 4, "t1"),
             op("p5", "trigger_ack", {{"trigger_id", "t1"}, {"acknowledged_at", 8.0}}, 5, "t1"),
             op("p6", "conflict_resolve",
                {{"conflict_id", "c1"}, {"strategy", "keep_a"}, {"loser_rid", "m4"}, {"resolved_at", 9.0}}, 6, "c1")});
  // Memory s1 is left out of the count because the consolidation carries the summary's own text
  // and importance. The other steps must not invent rows for the memories they name.
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories WHERE rid != 's1'"), 0);

  // The objects are stamped later (steps 10 to 14) than the steps waiting for them (1 to 6). A
  // waiting step therefore has to apply on the arrival of its object, even though its own stamp is
  // the smaller one.
  apply_all(*b, {op("q1", "record", record_payload("m1", "alpha"), 10), op("q2", "record", record_payload("m2", "b"), 11),
             op("q3", "record", record_payload("m4", "d"), 12),
             op("q4", "trigger_fire", {{"trigger_id", "t1"}, {"trigger_type", "decay_review"}, {"urgency", 0.5}}, 13,
                "t1"),
             op("q5", "conflict_detect", {{"conflict_id", "c1"}, {"memory_a", "m3"}, {"memory_b", "m4"}}, 14, "c1")});
  EXPECT_EQ(text_of(*b, "SELECT text FROM memories WHERE rid = ?1", "m1"), "alpha corrected");
  EXPECT_EQ(status_of(*b, "m1"), "consolidated");
  // Corrected to 0.9 first, then consolidated (x 0.3), in clock order.
  EXPECT_NEAR(std::stod(text_of(*b, "SELECT importance FROM memories WHERE rid = ?1", "m1")), 0.27, 1e-12);
  EXPECT_EQ(text_of(*b, "SELECT consolidated_into FROM memories WHERE rid = ?1", "m1"), "s1");
  // The waiting correction is applied once; a second pass over it would leave another revision.
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM record_revisions WHERE rid = 'm1'"), 1);
  EXPECT_EQ(status_of(*b, "m2"), "tombstoned");
  // Delivery and acknowledgement were both waiting, and replayed in clock order they end at the
  // later of the two states.
  EXPECT_EQ(text_of(*b, "SELECT status FROM trigger_log WHERE trigger_id = ?1", "t1"), "acknowledged");
  EXPECT_EQ(text_of(*b, "SELECT status FROM conflicts WHERE conflict_id = ?1", "c1"), "resolved");
  // The resolution applied once its conflict arrived, and m4 was here by then.
  EXPECT_EQ(status_of(*b, "m4"), "tombstoned");
  expect_cache_follows_table(*b, {"m1", "m2", "m4", "s1"});
}

// Received memories are embedded outside the writer, so a consolidation can
// be applied while a vector is being made. A vector made from a summary's
// text, before its "consolidate" told what it is, is not stored (nor any
// other made from what the file held before it): the summary takes its
// members' mean on the next pass, as on the engine that made it.
TEST(ReplicationTest, AReceivedVectorMadeBeforeAConsolidationArrivedIsMadeAgain) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto b = open_engine(":memory:", kDim, encrypted);
    // A fixed function in place of a model: byte i of the text is added to slot i modulo 8, scaled
    // by 1/128. The same text gives the same vector on every call, so the mean can be checked by
    // number.
    const EmbedText embed = [](const std::string& text) {
      std::vector<float> v(kDim, 0.0f);
      for (size_t i = 0; i < text.size(); ++i) v[i % kDim] += static_cast<float>(text[i]) / 128.0f;
      return Result<std::vector<float>>(std::move(v));
    };
    // Makes and offers a vector for each pending memory, and returns by rid whether it was stored,
    // together with the vector. A refusal is a successful result holding false, not an error,
    // which is why both are looked at.
    auto store_all = [&](const std::vector<UnembeddedMemory>& pending) {
      std::map<std::string, std::pair<bool, std::vector<float>>> made;
      for (const UnembeddedMemory& m : pending) {
        auto vector = vector_from_recipe(m.recipe, embed);
        EXPECT_TRUE(vector.ok());
        auto stored = store_received_embedding(*b, m, *vector);
        EXPECT_TRUE(stored.ok()) << stored.error().display();
        made[m.rid] = {stored.ok() && *stored, *vector};
      }
      // A refused store has to end its transaction as well, or the next write on the connection
      // would run inside it.
      EXPECT_FALSE(b->conn()->in_transaction());
      return made;
    };
    apply_all(*b, {op("r1", "record", record_payload("m1", "tea in kyoto"), 1),
                   op("r2", "record", record_payload("m2", "green tea in osaka"), 2),
                   op("r3", "record", record_payload("s1", "tea in japan"), 3)});
    // This list is kept across the consolidation and plays the part of work already under way when
    // r4 arrives.
    auto before = memories_without_embedding(*b, 10);
    ASSERT_TRUE(before.ok());
    ASSERT_EQ(before->size(), 3u);
    // The text of s1 is the same in r3 and r4. A check that compared only texts would accept the
    // old vector and miss that s1 is now a summary.
    apply_all(*b, {op("r4", "consolidate",
                      {{"consolidated_rid", "s1"}, {"source_rids", {"m1", "m2"}}, {"text", "tea in japan"}}, 4, "s1")});
    // The members are refused too: the consolidation changed their rows after the list was read.
    for (const auto& [rid, made] : store_all(*before)) EXPECT_FALSE(made.first) << rid;
    EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL"), 3);

    auto after = memories_without_embedding(*b, 10);
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), 3u);
    auto made = store_all(*after);
    for (const auto& [rid, m] : made) EXPECT_TRUE(m.first) << rid;
    for (size_t i = 0; i < kDim; ++i) {
      // The new recipe of s1 no longer leads to the embedding of its own text but to the mean of
      // m1 and m2, slot by slot.
      EXPECT_FLOAT_EQ(made["s1"].second[i], (made["m1"].second[i] + made["m2"].second[i]) / 2.0f) << i;
    }
    EXPECT_TRUE(memories_without_embedding(*b, 10)->empty());
  }
}

// A received memory forgotten while its vector is being made (by a forget
// from the peer, or here) stays out of the vector index, whichever tier a
// later move gives it; the index then counts what a reopen builds.
TEST(ReplicationTest, AReceivedMemoryForgottenWhileItsVectorIsMadeStaysOutOfTheIndex) {
  // One way for m1 to be forgotten between reading the pending list and storing its vector. Memory
  // m2 is untouched in each case and shows that ordinary stores still go through.
  struct Case {
    const char* name;
    std::vector<OplogEntry> meanwhile;  // applied between the read and the store
    bool local_forget;
  };
  // In the third case the hydrate (step 3) is delivered after the forget (step 4) although its
  // stamp is older. It may move the tier but must not bring the forgotten memory back into the
  // index.
  const std::vector<Case> cases = {
      {"forgotten by the peer", {op("f1", "forget", {{"rid", "m1"}}, 3, "m1")}, false},
      {"forgotten here", {}, true},
      {"archived, forgotten, hydrated",
       {op("a1", "archive", {{"rid", "m1"}, {"updated_at", 2.0}}, 2, "m1"),
        op("f1", "forget", {{"rid", "m1"}}, 4, "m1"),
        op("h1", "hydrate", {{"rid", "m1"}, {"updated_at", 3.0}}, 3, "m1")},
       false},
      {"archived and forgotten", {op("a1", "archive", {{"rid", "m1"}, {"updated_at", 2.0}}, 2, "m1"),
                                  op("f1", "forget", {{"rid", "m1"}}, 3, "m1")},
       false},
  };
  const EmbedText embed = [](const std::string& text) {
    std::vector<float> v(kDim, 0.0f);
    for (size_t i = 0; i < text.size(); ++i) v[i % kDim] += static_cast<float>(text[i]) / 128.0f;
    return Result<std::vector<float>>(std::move(v));
  };
  for (bool encrypted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encrypted ? ", encrypted" : ", plain"));
      auto b = open_engine(":memory:", kDim, encrypted);
      apply_all(*b, {op("r1", "record", record_payload("m1", "tea in kyoto"), 1),
                     op("r2", "record", record_payload("m2", "green tea in osaka"), 5)});
      auto pending = memories_without_embedding(*b, 10);
      ASSERT_TRUE(pending.ok());
      ASSERT_EQ(pending->size(), 2u);
      if (!c.meanwhile.empty()) apply_all(*b, c.meanwhile);
      if (c.local_forget) {
        ASSERT_TRUE(forget(*b, "m1").ok());
      }
      // All cases have to reach this state before the stores are tried; otherwise the refusals
      // below would prove nothing about forgetting.
      ASSERT_EQ(status_of(*b, "m1"), "tombstoned");
      // The list was read before the forget, so it still offers m1 along with m2.
      for (const UnembeddedMemory& m : *pending) {
        auto vector = vector_from_recipe(m.recipe, embed);
        ASSERT_TRUE(vector.ok());
        auto stored = store_received_embedding(*b, m, *vector);
        ASSERT_TRUE(stored.ok()) << stored.error().display();
        EXPECT_EQ(*stored, m.rid == "m2") << m.rid;
      }
      EXPECT_FALSE(b->conn()->in_transaction());
      // Only m2 counts as live in the index, which matches the single row with an embedding in the
      // table.
      EXPECT_EQ(b->search_state()->delta->live_len(), 1u);
      EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL"), 1);
      // Memory m1 still has no embedding, yet it is no longer listed: a forgotten memory would
      // otherwise be offered on each pass and refused each time.
      EXPECT_TRUE(memories_without_embedding(*b, 10)->empty());
    }
  }
}

// A peer that archived this engine's memories and hydrated them again sends
// more moves than the vector buffer holds: every memory it made hot again is
// found by vector search again, none left out until the next open.
TEST(ReplicationTest, APeersHydratesBeyondTheBufferAllReturnToVectorSearch) {
  // Set before the engines are opened. With a limit of 2, the six hydrates overrun the buffer
  // inside one call.
  EnvScope small("KELDARIUM_DELTA_MAX", "2");
  constexpr int kCount = 6;
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto b = open_engine(":memory:", kDim, encrypted);
    // Asks for 12 hits while only six memories exist, so a missing rid is really absent from the
    // index and not just ranked too low. The seed repeats the one the memory was recorded with.
    auto found = [&](const std::string& rid, int seed) {
      auto hits = b->search_state()->delta->search(test_vector(kDim, seed), 2 * kCount);
      EXPECT_TRUE(hits.ok());
      return hits.ok() && std::any_of(hits->begin(), hits->end(), [&](const auto& h) { return h.first == rid; });
    };
    std::vector<std::string> rids;
    std::vector<OplogEntry> archives, hydrates;
    for (int i = 0; i < kCount; ++i) {
      auto rid = record(*b, input("memory number " + std::to_string(i), kDim, i + 1));
      ASSERT_TRUE(rid.ok()) << rid.error().display();
      // Compacting after each record keeps these six writes from piling up against the small limit
      // before the peer's moves begin.
      ASSERT_TRUE(b->search_state()->delta->compact().ok());
      rids.push_back(*rid);
      // Archives take steps 1 to 6 and hydrates 7 to 12, so on the clock each hydrate follows all
      // the archives.
      archives.push_back(op("a" + std::to_string(i), "archive", {{"rid", *rid}, {"updated_at", 1.0}}, i + 1, *rid));
      hydrates.push_back(op("h" + std::to_string(i), "hydrate", {{"rid", *rid}, {"updated_at", 2.0}}, kCount + i + 1, *rid));
    }
    apply_all(*b, archives);
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(text_of(*b, "SELECT storage_tier FROM memories WHERE rid = ?1", rids[i]), "cold");
      EXPECT_FALSE(found(rids[i], i + 1)) << i;
    }
    // All six go in one call, so room in the buffer has to be made while the batch is being
    // applied.
    apply_all(*b, hydrates);
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(text_of(*b, "SELECT storage_tier FROM memories WHERE rid = ?1", rids[i]), "hot");
      EXPECT_TRUE(found(rids[i], i + 1)) << i;
    }
    // Six and not more: a memory that returns to the index is counted once, with no entry left
    // over from before its archive.
    EXPECT_EQ(b->search_state()->delta->live_len(), static_cast<size_t>(kCount));
  }
}

TEST(ReplicationTest, AnOperationThatArrivesAfterALaterOneOfItsObjectEndsInClockOrder) {
  // Each case: operations numbered in clock order, delivered in another
  // order, and what the receiver must show afterwards (as on an engine that
  // received them in clock order).
  json rec = record_payload("m1", "alpha");
  json fix1 = {{"rid", "m1"}, {"new_text", "one"}, {"revision_num", 1}, {"applied_at", 11.0}};
  // Only this correction sets an importance. With the 0.3 of a later consolidation it gives 0.27;
  // applied after the consolidation instead, it would leave 0.9.
  json fix2 = {{"rid", "m1"}, {"new_text", "two"}, {"new_importance", 0.9}, {"revision_num", 2}, {"applied_at", 12.0}};
  json merge = {{"consolidated_rid", "s1"}, {"source_rids", {"m1"}}, {"text", "summary"}};
  // Link and unlink share this payload, since both name the link by its source, target and type.
  // The second link differs only in created_at, so the result shows which of the two links
  // survived.
  json link_payload = {{"source_rid", "m1"}, {"target_rid", "m2"}, {"link_type", "supports"}, {"created_at", 5.0}};
  json relink_payload = link_payload;
  relink_payload["created_at"] = 7.0;
  struct Case {
    const char* name;
    std::vector<OplogEntry> delivered;
    // Its only parameter is bound to "m1" in all cases, which is why the trigger in the
    // acknowledgement case has that id as well.
    std::string check_sql;
    std::string expected;
  };
  // In the first case revision 2 arrives while the text is still "alpha", but must end with "one"
  // as its prior text, so the history is rebuilt and not just appended to. In the third, 0.7 x 0.3
  // gives 0.21 and the memory stays tombstoned. The last two differ in the stamps: a link older
  // than the forget is broken by it, a link newer than the forget stays active.
  const std::vector<Case> cases = {
      {"second correction first",
       {op("a0", "record", rec, 1, "m1"), op("a2", "correct", fix2, 3, "m1"), op("a1", "correct", fix1, 2, "m1")},
       "SELECT text || '/' || importance || '/' || (SELECT group_concat(revision_num || ':' || prior_text, ',') "
       "FROM (SELECT * FROM record_revisions WHERE rid = ?1 ORDER BY revision_num)) FROM memories WHERE rid = ?1",
       "two/0.9/1:alpha,2:one"},
      {"correction after the consolidation that followed it",
       {op("b0", "record", rec, 1, "m1"), op("b2", "consolidate", merge, 3, "s1"), op("b1", "correct", fix2, 2, "m1")},
       "SELECT consolidation_status || '/' || consolidated_into || '/' || round(importance, 6) FROM memories "
       "WHERE rid = ?1",
       "consolidated/s1/0.27"},
      {"forget before the consolidation that preceded it",
       {op("c0", "record", rec, 1, "m1"), op("c2", "forget", {{"rid", "m1"}}, 3, "m1"),
        op("c1", "consolidate", merge, 2, "s1")},
       "SELECT consolidation_status || '/' || consolidated_into || '/' || round(importance, 6) FROM memories "
       "WHERE rid = ?1",
       "tombstoned/s1/0.21"},
      {"acknowledgement before delivery",
       {op("d0", "trigger_fire", {{"trigger_id", "m1"}, {"trigger_type", "x"}}, 1, "m1"),
        op("d2", "trigger_ack", {{"trigger_id", "m1"}, {"acknowledged_at", 8.0}}, 3, "m1"),
        op("d1", "trigger_deliver", {{"trigger_id", "m1"}, {"delivered_at", 7.0}}, 2, "m1")},
       "SELECT status || '/' || delivered_at || '/' || acknowledged_at FROM trigger_log WHERE trigger_id = ?1",
       "acknowledged/7.0/8.0"},
      {"unlink before its link",
       {op("e2", "unlink", link_payload, 3, "m1"), op("e1", "link", link_payload, 2, "m1")},
       "SELECT COUNT(*) FROM record_links WHERE source_rid = ?1", "0"},
      {"link, unlink and link again, in reverse",
       {op("f3", "link", relink_payload, 4, "m1"), op("f2", "unlink", link_payload, 3, "m1"),
        op("f1", "link", link_payload, 2, "m1")},
       "SELECT group_concat(status || '@' || created_at) FROM record_links WHERE source_rid = ?1", "active@7.0"},
      {"resolution that made it the loser, before the memory",
       {op("i1", "conflict_detect", {{"conflict_id", "k1"}, {"memory_a", "m2"}, {"memory_b", "m1"}}, 2, "k1"),
        op("i2", "conflict_resolve", {{"conflict_id", "k1"}, {"strategy", "keep_a"}, {"loser_rid", "m1"}}, 3, "k1"),
        op("i0", "record", rec, 1, "m1")},
       "SELECT consolidation_status FROM memories WHERE rid = ?1", "tombstoned"},
      {"forget of the source before the link it broke",
       {op("g2", "forget", {{"rid", "m1"}}, 3, "m1"), op("g1", "link", link_payload, 2, "m1")},
       "SELECT group_concat(status) FROM record_links WHERE source_rid = ?1", "broken_source_forgotten"},
      {"link made after the forget of its target, received first",
       {op("h2", "link", link_payload, 3, "m1"), op("h1", "forget", {{"rid", "m2"}}, 2, "m2")},
       "SELECT group_concat(status) FROM record_links WHERE source_rid = ?1", "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = open_engine(":memory:", kDim, false);
    // One call for each operation. In a single list they could simply be sorted first; sent apart,
    // a late one has to be fitted in among operations already applied and stored.
    for (const OplogEntry& o : c.delivered) apply_all(*b, {o});
    EXPECT_EQ(text_of(*b, c.check_sql, "m1"), c.expected);
    expect_cache_follows_table(*b, {"m1"});
  }
}

// The first operation succeeds and the second fails partway, which tells apart what is kept for
// the list and what is undone for the single operation.
TEST(ReplicationTest, AFailingOperationLeavesNothingAndCanBeSentAgain) {
  auto b = open_engine(":memory:", kDim, false);
  {
    auto c = b->conn();
    // An SQLite trigger makes the insert of the entity "Bob" fail, so the relation breaks off
    // inside its own writes.
    ASSERT_TRUE(c->exec_batch("CREATE TRIGGER refuse_dst BEFORE INSERT ON entities WHEN NEW.name = 'Bob' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
  }
  std::vector<OplogEntry> ops = {
      op("r1", "record", record_payload("m1", "alpha"), 1),
      op("r2", "relate", {{"edge_id", "e1"}, {"src", "Alice"}, {"dst", "Bob"}, {"rel_type", "knows"},
                          {"created_at", 10.0}}, 2)};
  auto failed = replication::apply_ops(*b, ops);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(status_of(*b, "m1"), "active");  // the operation before stays
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM claims"), 0);
  // Alice is not refused by the trigger, so her absence shows that the whole operation was undone
  // and not only the failing insert.
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM entities WHERE name = 'Alice'"), 0);
  // The log decides what is skipped on a resend. Had r2 stayed in it, the second attempt would
  // pass it over and the relation would be lost.
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM oplog WHERE op_id = 'r2'"), 0);
  {
    auto c = b->conn();
    ASSERT_TRUE(c->exec_batch("DROP TRIGGER refuse_dst").ok());
  }
  auto r = apply_all(*b, ops);
  EXPECT_EQ(r.ops_skipped, 1u);
  EXPECT_EQ(r.ops_applied, 1u);
  // A count of 1 shows that the failed attempt left no mention behind.
  EXPECT_EQ(scalar(*b, "SELECT mention_count FROM entities WHERE name = 'Alice'"), 1);
}

TEST(ReplicationTest, ClockStampsWithinTheSkewAreMergedOthersRefused) {
  const uint64_t now = 1'000'000'000;
  // The bound itself is still accepted and one millisecond more is not. There is no bound towards
  // the past: a stamp of 0 passes, since old operations must still be able to arrive.
  EXPECT_TRUE(replication::within_skew(HLC{now + replication::kMaxHlcSkewMs, 0, 1}, now));
  EXPECT_FALSE(replication::within_skew(HLC{now + replication::kMaxHlcSkewMs + 1, 0, 1}, now));
  EXPECT_TRUE(replication::within_skew(HLC{0, 0, 1}, now));

  auto b = open_engine(":memory:", kDim, false);
  OplogEntry near = op("k1", "record", record_payload("m1", "a"), 1);
  // Half an hour ahead of this engine, which is within the allowed skew.
  near.hlc = stamp_bytes(now_ms() + 30 * 60 * 1000);
  OplogEntry far = op("k2", "record", record_payload("m2", "b"), 2);
  far.hlc = stamp_bytes(now_ms() + 2 * replication::kMaxHlcSkewMs);
  OplogEntry odd = op("k3", "record", record_payload("m3", "c"), 3);
  odd.hlc = Bytes(15, 0xFF);
  // The list stops at the second operation with an error, while the first one stays applied.
  auto r = replication::apply_ops(*b, std::vector<OplogEntry>{near, far});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidHlc);
  EXPECT_EQ(status_of(*b, "m1"), "active");
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'm2'"), 0);
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM oplog WHERE op_id = 'k2'"), 0);
  // Merging the refused stamp would have moved the clock to twice the skew ahead, and this
  // engine's own later operations would then carry stamps its peers refuse.
  EXPECT_LT(b->clock().last().wall_ms, now_ms() + replication::kMaxHlcSkewMs);
  // A stamp that is not 16 bytes cannot be checked: it is refused, stores
  // nothing and leaves the clock alone.
  const HLC before = b->clock().last();
  auto refused = replication::apply_ops(*b, std::vector<OplogEntry>{odd});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidHlc);
  EXPECT_EQ(b->clock().last(), before);
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM memories WHERE rid = 'm3'"), 0);
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM oplog WHERE op_id = 'k3'"), 0);
}

TEST(ReplicationTest, TriggerPatternAndConflictBranches) {
  auto b = open_engine(":memory:", kDim, false);
  // The third source is the number 3. It stays in the stored JSON list, but only the two strings
  // get rows in trigger_source_rids.
  apply_all(*b, {op("t1", "trigger_fire",
                {{"trigger_id", "t"}, {"trigger_type", "x"}, {"source_rids", json::array({"a", "b", 3})}}, 1, "t"),
             op("t2", "trigger_act", {{"trigger_id", "t"}, {"acted_at", 5.0}}, 2, "t"),
             op("t3", "trigger_dismiss", {{"trigger_id", "t"}, {"dismissed_at", 6.0}, {"delivered_at", 1.0}}, 3, "t")});
  // The dismissal writes its time to acted_at, so 6.0 replaces the 5.0 of the earlier act. No
  // expiry was sent, and the column stays NULL.
  EXPECT_EQ(text_of(*b, "SELECT status || '/' || acted_at || '/' || source_rids || '/' || (expires_at IS NULL) "
                        "FROM trigger_log WHERE trigger_id = ?1",
                    "t"),
            "dismissed/6.0/[\"a\",\"b\",3]/1");
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM trigger_source_rids WHERE trigger_id = 't'"), 2);

  // Pattern merges are order-independent.
  auto upsert = [](const std::string& id, double last, const std::string& status) {
    // Both upserts carry the same step and so the same stamp; last_confirmed decides which status
    // wins. The count of 2.5 is not a whole number and is stored as 1.
    return op(id, "pattern_upsert",
              {{"pattern_id", "p"}, {"status", status}, {"last_confirmed", last}, {"occurrence_count", 2.5}}, 20);
  };
  for (bool flip : {false, true}) {
    auto e = open_engine(":memory:", kDim, false);
    std::vector<OplogEntry> ops = {upsert("u1", 20.0, "A"), upsert("u2", 10.0, "B")};
    if (flip) std::swap(ops[0], ops[1]);
    apply_all(*e, ops);
    // In both orders the status confirmed at 20.0 wins over the one at 10.0.
    EXPECT_EQ(text_of(*e, "SELECT status || '/' || last_confirmed || '/' || occurrence_count FROM patterns "
                          "WHERE pattern_id = ?1",
                      "p"),
              "A/20.0/1");
  }

  // keep_b over a consolidated loser: the row stays consolidated, and the
  // cache keeps following the table.
  apply_all(*b, {op("c0", "record", record_payload("m1", "x"), 30), op("c0b", "record", record_payload("s", "y"), 31),
             op("c1", "consolidate", {{"consolidated_rid", "s"}, {"source_rids", {"m1"}}}, 32, "s"),
             op("c2", "conflict_detect", {{"conflict_id", "k"}, {"memory_a", "m1"}, {"memory_b", "s"}}, 33, "k"),
             op("c3", "conflict_resolve",
                {{"conflict_id", "k"}, {"strategy", "keep_b"}, {"loser_rid", "m1"}, {"dismissed", false}}, 34, "k")});
  // An active loser would be tombstoned by the resolution, as m4 is in the test of early arrivals;
  // one already merged into a summary keeps its status.
  EXPECT_EQ(status_of(*b, "m1"), "consolidated");
  expect_cache_follows_table(*b, {"m1", "s"});
  EXPECT_EQ(text_of(*b, "SELECT status FROM conflicts WHERE conflict_id = ?1", "k"), "resolved");
}

TEST(ReplicationTest, ReceivedRelationsAreCheckedForContradictions) {
  auto b = open_engine(":memory:", kDim, false);
  // The operation id doubles as the edge id, and the memory that states the relation is passed as
  // the operation's target. The payload does not name it, so the link from claim to memory depends
  // on that target.
  auto relate = [](const std::string& id, const std::string& dst, const std::string& memory, int step) {
    return op(id, "relate", {{"edge_id", id}, {"src", "Alice"}, {"dst", dst}, {"rel_type", "lives_in"},
                             {"created_at", 10.0 + step}},
              step, memory);
  };
  apply_all(*b, {op("r1", "record", record_payload("m1", "Alice lives in Paris"), 1),
                 op("r2", "record", record_payload("m2", "Alice lives in Berlin"), 2), relate("e1", "Paris", "m1", 3),
                 relate("e2", "Berlin", "m2", 4)});
  // Either order of the pair is accepted, but there must be exactly one conflict: the check runs
  // as the second relation arrives and must not report the pair twice.
  EXPECT_EQ(scalar(*b, "SELECT COUNT(*) FROM conflicts WHERE rel_type = 'lives_in' AND "
                       "((memory_a = 'm1' AND memory_b = 'm2') OR (memory_a = 'm2' AND memory_b = 'm1'))"),
            1);
}

TEST(ReplicationTest, PeerWatermarks) {
  auto a = open_engine(":memory:", kDim, false);
  auto c = a->conn();
  auto none = replication::get_peer_watermark(*c, "peer");
  ASSERT_TRUE(none.ok());
  // A peer never met before is a successful result with no value, not an error.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(replication::set_peer_watermark(*c, "peer", ByteView(stamp_bytes(20)), "b").ok());
  // This mark is lower than the one before and still replaces it. The store keeps the last mark
  // set, not the highest, so a caller that must not go backwards has to compare the marks itself.
  ASSERT_TRUE(replication::set_peer_watermark(*c, "peer", ByteView(stamp_bytes(10)), "a").ok());
  auto mark = replication::get_peer_watermark(*c, "peer");
  ASSERT_TRUE(mark.ok() && mark->has_value());
  EXPECT_EQ((*mark)->first, stamp_bytes(10));
  EXPECT_EQ((*mark)->second, "a");
}

}  // namespace

}  // namespace replication_tests
