/*
 * Tests the ways a memory enters the engine (one at a time, by text, with links, in a batch) by
 * writing through them and then reading back what they left. A written memory shows up in several
 * places: its row, the operation log, the session counter, the scoring cache and the in-memory
 * vector delta. The tests therefore query SQL tables and engine objects side by side. One helper
 * lists the log in order, and another reduces the whole state to counts that can be compared
 * before and after a refused call. A fixed-answer embedder with a hook lets a test change the
 * engine in the middle of an embed. Many tests run once plain and once encrypted, and the last
 * ones also cover payload sealing, a competing writer on the same file and id order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <atomic>
#include <thread>

#include "base/blob.hpp"
#include "embedder/embedder.hpp"
#include "engine/batch.hpp"
#include "engine/embedding_hash.hpp"
#include "engine/env.hpp"
#include "engine/importance.hpp"
#include "engine/materializer.hpp"
#include "engine/payload.hpp"
#include "engine/record.hpp"
#include "engine/record_links.hpp"
#include "engine/search_state.hpp"
#include "engine/session.hpp"
#include "id.hpp"
#include "vector/delta.hpp"
#include "write_fixtures.hpp"

namespace record_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using nlohmann::json;

// The refusal text "expected 4, got 5" below spells this number out, so changing it means changing
// that string as well.
constexpr uint64_t kDim = 4;

// One row of the log. The fields stand in the order of the SELECT in ops, which fills them by
// position, so the two must be changed together.
struct OpRow {
  std::string op_type;
  std::optional<std::string> target;
  json payload;
  int64_t applied;
  std::optional<Bytes> hash;
};

// Sorting by hlc and then op_id gives a repeatable order, which lets callers address an operation
// by its index.
std::vector<OpRow> ops(Keldarium& e) {
  std::vector<OpRow> out;
  auto c = e.conn();
  auto st = c->query_each("SELECT op_type, target_rid, payload, applied, embedding_hash FROM oplog ORDER BY hlc, op_id",
                          [&](const sql::Stmt& s) {
                            // The payload must be valid JSON even when its fields are sealed,
                            // since json::parse throws on anything else. A NULL target or hash
                            // becomes an empty optional rather than an empty value.
                            out.push_back({s.get_text(0), s.get_text_opt(1), json::parse(s.get_text(2)), s.get_int(3),
                                           s.get_blob_opt(4)});
                          });
  // ASSERT macros need a void function, so a failed query is only recorded here and the rows read
  // so far are still returned.
  EXPECT_TRUE(st.ok());
  return out;
}

// Everything a record can leave behind, so a failed call can be shown to
// leave nothing but its calibration statistics.
struct Footprint {
  // These five come from SQL and so describe the database, while the pending, delta and cache
  // counts below are asked of the running engine. A rollback that missed the in-memory side would
  // show up in those.
  int64_t memories = 0, oplog = 0, links = 0, session_count = 0, stats_count = 0;
  int64_t pending = 0;
  size_t delta_len = 0, cache = 0;
  // The defaulted comparison takes in a newly added field by itself, but footprint must fill that
  // field and operator<< must print it.
  bool operator==(const Footprint&) const = default;
};

// The counts are read one after another, not in one snapshot, so two footprints compare
// meaningfully only while no other thread is writing.
Footprint footprint(Keldarium& e) {
  Footprint f;
  f.memories = scalar(e, "SELECT COUNT(*) FROM memories");
  f.oplog = scalar(e, "SELECT COUNT(*) FROM oplog");
  f.links = scalar(e, "SELECT COUNT(*) FROM record_links");
  // SUM over an empty table is NULL in SQL. COALESCE turns that into 0, so an engine without
  // sessions or statistics still gives a number.
  f.session_count = scalar(e, "SELECT COALESCE(SUM(memory_count), 0) FROM sessions");
  f.stats_count = scalar(e, "SELECT COALESCE(SUM(count), 0) FROM namespace_importance_stats");
  f.pending = e.pending_ops();
  f.delta_len = e.search_state()->delta->len();
  f.cache = e.scoring_cache().size();
  return f;
}

// GoogleTest finds this operator through the argument's namespace and prints named counts when a
// comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Footprint& f) {
  return os << "{memories " << f.memories << ", oplog " << f.oplog << ", links " << f.links << ", session_count "
            << f.session_count << ", stats " << f.stats_count << ", pending " << f.pending << ", delta "
            << f.delta_len << ", cache " << f.cache << "}";
}

// An engine-side embedder with a fixed answer; `on_embed` runs inside every
// embed call, before it answers.
class FixedEmbedder : public Embedder {
 public:
  FixedEmbedder(std::vector<float> v, std::string fingerprint, std::function<void()> on_embed = {})
      : v_(std::move(v)), fp_(std::move(fingerprint)), on_embed_(std::move(on_embed)) {}
  EmbedResult<std::vector<float>> embed(const std::string&) const override {
    // Counted before the hook runs, so an embed whose hook replaces the embedder is still counted
    // on the old one.
    ++calls;
    // Running the hook before the answer opens a window in which the engine can change between the
    // start of an embed and the use of its vector.
    if (on_embed_) on_embed_();
    return v_;
  }
  // Gives one copy of the fixed vector per text, and an empty list for no texts. It neither counts
  // nor runs the hook, so `calls` and `on_embed` speak for single embeds alone.
  EmbedResult<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) const override {
    return std::vector<std::vector<float>>(texts.size(), v_);
  }
  size_t dim() const override { return v_.size(); }
  std::optional<std::string> fingerprint() const override { return fp_; }
  // Mutable because embed is const. It is a plain int, so an embedder whose calls are checked must
  // be used from one thread at a time.
  mutable int calls = 0;

 private:
  std::vector<float> v_;
  std::string fp_;
  std::function<void()> on_embed_;
};

TEST(RecordTest, StoresRowSessionOperationsCacheAndVector) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto e = open_engine(":memory:", kDim, encrypted);
    auto session = session_start(*e, "default", "agent", json::object());
    ASSERT_TRUE(session.ok());
    RecordInput in = input("The kettle is on the left shelf.", kDim, 1);
    // The keys are given out of order on purpose of comparison: the checks below compare parsed
    // JSON, where key order does not matter, and not the stored text.
    in.metadata = json{{"b", 1}, {"a", "x"}};
    in.emotional_state = "calm";
    in.importance = 0.6;
    auto rid = record(*e, in);
    ASSERT_TRUE(rid.ok()) << rid.error().display();
    // 36 characters is the textual length of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(rid->size(), 36u);

    struct Row {
      std::string text, metadata, ns, type, session_id, status, tier;
      Bytes blob;
      double created, updated, last_access, importance;
      int64_t generation, access_count;
    };
    // The row is copied out of the block below, so the connection handle is gone before the later
    // checks call into the engine again.
    std::optional<Row> row;
    {
      auto c = e->conn();
      auto got = c->query_row(
          "SELECT text, metadata, namespace, type, session_id, consolidation_status, storage_tier, embedding, "
          "created_at, updated_at, last_access, importance, embedding_generation, access_count FROM memories "
          "WHERE rid = ?1",
          [](const sql::Stmt& s) {
            // Both the column numbers and the field order matter: columns 0 to 6 are text, 7 is
            // the blob, 8 to 11 are doubles and 12 to 13 integers, matching the grouped
            // declarations in Row.
            return Row{s.get_text(0),    s.get_text(1),    s.get_text(2),   s.get_text(3),   s.get_text(4),
                       s.get_text(5),    s.get_text(6),    s.get_blob(7),   s.get_double(8), s.get_double(9),
                       s.get_double(10), s.get_double(11), s.get_int(12),   s.get_int(13)};
          },
          *rid);
      ASSERT_TRUE(got.ok());
      row = *got;
    }
    // The same decrypt call is made in both runs, so for an engine without a key it has to hand
    // the stored text back unchanged.
    EXPECT_EQ(*e->decrypt_text(row->text), in.text);
    // Comparing with the flag checks both directions at once: the stored text must differ from the
    // input when encrypted and must equal it when plain.
    EXPECT_EQ(encrypted, row->text != in.text);
    EXPECT_EQ(json::parse(*e->decrypt_text(row->metadata)), in.metadata);
    EXPECT_EQ(*e->decrypt_embedding(row->blob), serialize_f32(in.embedding));
    EXPECT_EQ(row->ns, "default");
    EXPECT_EQ(row->type, "episodic");
    EXPECT_EQ(row->session_id, *session);
    EXPECT_EQ(row->status, "active");
    EXPECT_EQ(row->tier, "hot");
    // The three times must be exactly equal, which holds only if one clock reading serves all of
    // them.
    EXPECT_EQ(row->created, row->updated);
    EXPECT_EQ(row->created, row->last_access);
    EXPECT_EQ(row->importance, 0.6);
    EXPECT_EQ(row->generation, 0);
    EXPECT_EQ(row->access_count, 0);
    // The input names no session, so a count of 1 shows that the record joined the session opened
    // above.
    EXPECT_EQ(scalar(*e, "SELECT memory_count FROM sessions"), 1);

    auto logged = ops(*e);
    // This has to be an ASSERT, because the code below indexes the list up to 2.
    ASSERT_EQ(logged.size(), 3u);  // session_start, record, materialize_record_post
    const OpRow& rec = logged[1];
    EXPECT_EQ(rec.op_type, "record");
    EXPECT_EQ(rec.target, *rid);
    // The record's own effects are complete when the call returns, so its operation is logged as
    // applied. The follow-up row starts at 0 and is the one that pending_ops counts.
    EXPECT_EQ(rec.applied, 1);
    // The hash is that of the plain vector in both runs, although the stored blob is encrypted in
    // one of them.
    EXPECT_EQ(rec.hash, embedding_hash(in.embedding));
    EXPECT_EQ(encrypted, is_sealed_payload(rec.payload));
    EXPECT_EQ(encrypted, rec.payload.dump().find("kettle") == std::string::npos);
    auto opened = open_payload(e->provider(), rec.payload);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ((*opened)["text"], in.text);
    EXPECT_EQ((*opened)["metadata"], in.metadata);
    EXPECT_EQ((*opened)["emotional_state"], "calm");
    EXPECT_EQ((*opened)["namespace"], "default");
    EXPECT_EQ((*opened)["rid"], *rid);
    EXPECT_EQ((*opened)["created_at"], row->created);
    // Opening removes the marker along with the sealing, so a reader sees the same payload shape
    // in both modes.
    EXPECT_FALSE(opened->contains(kSealedMarkerKey));
    const OpRow& post = logged[2];
    EXPECT_EQ(post.op_type, "materialize_record_post");
    EXPECT_EQ(post.applied, 0);
    EXPECT_EQ(post.hash, std::nullopt);
    EXPECT_EQ(post.payload["text"], row->text);  // the stored form, ciphertext when encrypted
    EXPECT_EQ(post.payload["ts_secs"], row->created);
    EXPECT_EQ(e->pending_ops(), 1);

    auto cached = e->scoring_cache().get(*rid);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->importance, 0.6);
    EXPECT_EQ(cached->emotional_state, std::optional<std::string>("calm"));
    // The delta holds this one vector, and searching for the vector itself must return its id
    // straight after the call, before any pending work is applied.
    auto hits = e->search_state()->delta->search(in.embedding, 1);
    ASSERT_TRUE(hits.ok() && hits->size() == 1u);
    EXPECT_EQ((*hits)[0].first, *rid);
  }
}

// Every write road files a blank namespace under "default", so a reader's
// filter finds the memory whichever road wrote it; any other namespace is
// stored untrimmed. The "record" operation carries the stored namespace.
TEST(RecordTest, EveryRoadStoresABlankNamespaceAsDefault) {
  auto e = open_engine(":memory:", kDim, false);
  // Only the record_text road needs the embedder. The vector has kDim components like the inputs'
  // own.
  ASSERT_TRUE(e->set_embedder(std::make_shared<FixedEmbedder>(test_vector(kDim, 9), "fp")).ok());
  enum class Road { Record, RecordText, Batch };
  struct Case {
    std::string ns;
    Road road;
    std::string stored;
  };
  // The blank cases include U+00A0 and U+3000, so blankness covers Unicode spaces and not just
  // ASCII ones. " team " keeps its spaces, and "Default" keeps its capital and stays apart from
  // "default".
  const Case cases[] = {{"", Road::Record, "default"},           {"  \t", Road::Record, "default"},
                        {" team ", Road::Record, " team "},       {"  \t", Road::RecordText, "default"},
                        {"", Road::RecordText, "default"},        {" team ", Road::RecordText, " team "},
                        {"", Road::Batch, "default"},             {"\u00a0\u3000", Road::Batch, "default"},
                        {" team ", Road::Batch, " team "},        {"Default", Road::Batch, "Default"}};
  int seed = 0;
  for (const Case& c : cases) {
    RecordInput in = input("a note", kDim, ++seed, c.ns);
    // Starts as an error, so a road that never assigned its id would be stopped by the ASSERT
    // below.
    Result<std::string> rid = KeldariumError::invalid_input("not written");
    if (c.road == Road::Batch) {
      auto rids = record_batch(*e, {in});
      ASSERT_TRUE(rids.ok()) << rids.error().display();
      rid = rids->front();
    } else {
      rid = c.road == Road::RecordText ? record_text(*e, in) : record(*e, in);
    }
    ASSERT_TRUE(rid.ok()) << rid.error().display();
    const auto where = '"' + c.ns + "\" road=" + std::to_string(static_cast<int>(c.road));
    EXPECT_EQ(text_of(*e, "SELECT namespace FROM memories WHERE rid = ?1", *rid), c.stored) << where;
    // json_extract can read the logged payload directly. The row and the log are checked
    // separately because a default applied to only one of them would make the two disagree.
    EXPECT_EQ(text_of(*e,
                      "SELECT json_extract(payload, '$.namespace') FROM oplog WHERE op_type = 'record' AND "
                      "target_rid = ?1",
                      *rid),
              c.stored)
        << where;
  }
}

TEST(RecordTest, TextMadeOnlyOfLeakedMarkupIsStoredEmpty) {
  auto e = open_engine(":memory:", kDim, false);
  // The input is accepted, not refused: once the markup is stripped nothing remains, and a memory
  // with empty text is still written.
  auto rid = record(*e, input("<function_calls>\n<invoke name=\"x\">\n</invoke>", kDim, 1));
  ASSERT_TRUE(rid.ok());
  EXPECT_EQ(text_of(*e, "SELECT text FROM memories WHERE rid = ?1", *rid), "");
}

// Each refusal leaves exactly what it had before, but for the calibration
// statistics, which count the request by design; and the next write commits.
TEST(RecordTest, FailureInjectionLeavesNothingButCalibration) {
  struct Case {
    std::string name;
    const char* delta_max;                        // KELDARIUM_DELTA_MAX, or null
    std::function<void(Keldarium&)> arrange;      // after a session and two records exist
    std::function<void(RecordInput&)> corrupt;    // applied to the failing input
    std::function<void(const KeldariumError&)> check;
  };
  const Case cases[] = {
      {"wrong dimension", nullptr, [](Keldarium&) {}, [](RecordInput& in) { in.embedding.push_back(0.5f); },
       [](const KeldariumError& err) {
         // One component is pushed onto a vector of 4, hence 5.
         EXPECT_EQ(err.display(), "invalid input: embedding dimension mismatch: expected 4, got 5");
       }},
      {"non-finite component", nullptr, [](Keldarium&) {},
       [](RecordInput& in) { in.embedding[0] = std::numeric_limits<float>::infinity(); },
       [](const KeldariumError& err) { EXPECT_EQ(err.kind(), ErrorKind::InvalidInput); }},
      {"full delta", "2", [](Keldarium&) {}, [](RecordInput&) {},
       [](const KeldariumError& err) {
         // The limit is 2 and the two records written during setup already fill the delta, so the
         // third is refused with 2 held of 2 allowed.
         EXPECT_EQ(err.kind(), ErrorKind::IngestQueueFull);
         EXPECT_EQ(err.num(0), 2u);
         EXPECT_EQ(err.num(1), 2u);
         EXPECT_EQ(err.num(2), 50u);
       }},
      {"pending cap", nullptr, [](Keldarium& e) { fill_pending(e, kMaxPendingOps - e.pending_ops()); },
       [](RecordInput&) {},
       [](const KeldariumError& err) {
         // The two setup records have each left one pending row, so the arrangement adds only the
         // difference, 10000 - 2 = 9998, to land exactly on the cap.
         EXPECT_EQ(err.display(), "ingest queue full (10000 pending ops, max=10000); retry after 50ms");
       }},
      {"operation insert fails late in the unit", nullptr,
       [](Keldarium& e) {
         // The trigger lets the "record" operation through and fails on the follow-up one, when
         // earlier writes of the same unit already exist. SQLite's ABORT undoes just the failing
         // statement and leaves the transaction open, so the engine itself has to roll back the
         // rest.
         auto c = e.conn();
         ASSERT_TRUE(c->exec_batch("CREATE TRIGGER fail_post BEFORE INSERT ON oplog WHEN "
                                   "NEW.op_type = 'materialize_record_post' BEGIN SELECT RAISE(ABORT, 'injected'); END")
                         .ok());
       },
       [](RecordInput&) {}, [](const KeldariumError& err) { EXPECT_EQ(err.display(), "database error: injected"); }},
  };
  for (bool encrypted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (encrypted ? " (encrypted)" : " (plain)"));
      // Must be set before open_engine so that the new engine sees the limit. Being declared
      // before the engine, it is also destroyed after it. Cases without a limit leave it empty.
      std::optional<EnvScope> env;
      if (c.delta_max) env.emplace(kEnvDeltaMax, c.delta_max);
      auto e = open_engine(":memory:", kDim, encrypted);
      ASSERT_TRUE(session_start(*e, "default", "agent", json::object()).ok());
      ASSERT_TRUE(record(*e, input("first", kDim, 1)).ok());
      ASSERT_TRUE(record(*e, input("second", kDim, 2)).ok());
      c.arrange(*e);
      // Taken after arrange, since filling the pending queue changes the counts too.
      Footprint before = footprint(*e);

      RecordInput bad = input("refused", kDim, 3);
      c.corrupt(bad);
      auto rid = record(*e, bad);
      ASSERT_FALSE(rid.ok());
      c.check(rid.error());

      Footprint after = footprint(*e);
      Footprint expected = before;
      // The one permitted difference: calibration has counted the refused request before the
      // refusal is found.
      expected.stats_count += 1;
      EXPECT_EQ(after, expected);
      EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories WHERE text = 'refused'"), 0);
      auto c2 = e->conn();
      // A transaction left open here would block later writes, because a record refuses to run
      // inside a transaction it did not begin.
      EXPECT_FALSE(c2->in_transaction());
    }
  }
}

// A NaN or infinite importance, valence, half-life or certainty would be
// stored as given and then win every recall (or, for importance, fail deep
// in the calibration statistics); every write road refuses it before it
// writes anything, the statistics included.
TEST(RecordTest, NonFiniteNumbersAreRefusedBeforeAnyWrite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Number {
    const char* name;
    // A pointer to member lets one loop set each of the four fields in turn through
    // `in.*(n.field)`.
    double RecordInput::*field;
  };
  const Number numbers[] = {{"importance", &RecordInput::importance},
                            {"valence", &RecordInput::valence},
                            {"half_life", &RecordInput::half_life},
                            {"certainty", &RecordInput::certainty}};
  struct Road {
    std::string name;
    std::string prefix;  // what the error text names before the number
    std::function<Result<std::string>(Keldarium&, const RecordInput&)> write;
  };
  // The target does not exist, which is no ground for refusal, so the bad number is the only thing
  // wrong with the linked writes.
  const std::vector<RecordLink> links = {{"elsewhere", LinkType::Kind::Supports}};
  const Road roads[] = {
      {"record", "", [](Keldarium& e, const RecordInput& in) { return record(e, in); }},
      {"record_text", "", [](Keldarium& e, const RecordInput& in) { return record_text(e, in); }},
      {"record_with_links", "",
       [&](Keldarium& e, const RecordInput& in) { return record_with_links(e, in, links); }},
      {"record_with_links_partial", "",
       [&](Keldarium& e, const RecordInput& in) -> Result<std::string> {
         // KD_TRY returns the error from the lambda early, which is why this lambda states its
         // return type.
         KD_TRY(auto out, record_with_links_partial(e, in, links));
         return out.first;
       }},
      {"record_batch (second item)", "inputs[1]: ",
       [](Keldarium& e, const RecordInput& in) -> Result<std::string> {
         // The bad item comes second, so the batch must check all its items before writing the
         // first. The index in the error counts from zero, hence inputs[1].
         KD_TRY(auto rids, record_batch(e, {input("a fine item", kDim, 7), in}));
         return rids.front();
       }},
  };
  for (const Road& road : roads) {
    for (const Number& n : numbers) {
      for (double bad : {inf, -inf, nan}) {
        // Each of the 5 * 4 * 3 = 60 combinations gets a fresh engine, so no footprint carries
        // traces of an earlier refusal.
        auto e = open_engine(":memory:", kDim, false);
        // Without an embedder record_text could fail for that reason instead, and the check on the
        // number would never be reached.
        ASSERT_TRUE(e->set_embedder(std::make_shared<FixedEmbedder>(test_vector(kDim, 3), "fp")).ok());
        ASSERT_TRUE(session_start(*e, "default", "agent", json::object()).ok());
        ASSERT_TRUE(record(*e, input("already here", kDim, 1)).ok());
        Footprint before = footprint(*e);
        RecordInput in = input("refused", kDim, 2);
        in.*(n.field) = bad;
        auto rid = road.write(*e, in);
        // NaN is tested first because every ordering comparison with it is false; `bad > 0` alone
        // would label it "-inf".
        const std::string shown = std::isnan(bad) ? "nan" : (bad > 0 ? "inf" : "-inf");
        SCOPED_TRACE(road.name + " " + n.name + "=" + shown);
        ASSERT_FALSE(rid.ok());
        EXPECT_EQ(rid.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(rid.error().display(),
                  "invalid input: " + road.prefix + n.name + " must be a finite number, got " + shown);
        // Compared without the extra statistics count that the failure injection test allows,
        // since these refusals come before calibration.
        EXPECT_EQ(footprint(*e), before);
      }
    }
  }
}

// Inside a transaction a host left open on the writer, a record is refused
// and writes nothing: committed only with the host's COMMIT, it could be
// undone after it was reported done. Once the host ends it, records go in.
TEST(RecordTest, InsideAnOpenHostTransactionRecordsAreRefused) {
  auto e = open_engine(":memory:", kDim, false);
  {
    auto c = e->conn();
    // Left open when the handle goes out of scope, which is the state a host would leave behind.
    ASSERT_TRUE(c->exec_batch("BEGIN").ok());
  }
  auto refused = record(*e, input("inside", kDim, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), std::string("database error: ") + sql::kForeignTransaction);
  EXPECT_EQ(e->pending_ops(), 0);
  {
    auto c = e->conn();
    // The refusal must leave the host's transaction as it was: neither committed nor rolled back,
    // so that the host can still end it.
    EXPECT_TRUE(c->in_transaction());
    ASSERT_TRUE(c->exec_batch("ROLLBACK").ok());
  }
  ASSERT_TRUE(record(*e, input("after", kDim, 2)).ok());
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), 1);
  // No session was started, so the two rows are the "record" and its follow-up from the second
  // call; the refused one added none.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), 2);
  EXPECT_EQ(e->pending_ops(), 1);
}

TEST(RecordTest, EncryptedFileHoldsNoMemoryTextOrMetadata) {
  // Unusual words, so that finding them in the raw bytes cannot be a coincidence.
  const std::string secret_text = "zanzibar quokka marmalade";
  const std::string secret_meta = "heliotrope whisper";
  const std::string batch_text = "perihelion lantern";
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TempDir dir;
    {
      // The engine lives only in this block, so it is closed before the files are read.
      auto e = open_engine(dir.file("m.db"), kDim, encrypted);
      RecordInput in = input(secret_text, kDim, 1);
      in.metadata = json{{"diary", secret_meta}};
      ASSERT_TRUE(record(*e, in).ok());
      RecordInput item = input(batch_text, kDim, 2);
      // The same metadata goes through both the single and the batch road, so one search for it
      // covers a leak from either.
      item.metadata = json{{"note", secret_meta}};
      ASSERT_TRUE(record_batch(*e, {item}).ok());
    }
    std::string all;
    // Reads every file in the directory, so that journal or write-ahead files left beside the
    // database are searched as well.
    for (const auto& f : fs::directory_iterator(fs::path(dir.file("")))) {
      std::ifstream is(f.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(all.empty());
    for (const std::string& secret : {secret_text, secret_meta, batch_text}) {
      // The plain run must find each string. That shows the search works, and gives meaning to its
      // finding nothing in the encrypted run.
      EXPECT_EQ(all.find(secret) != std::string::npos, !encrypted) << secret;
    }
  }
}

TEST(RecordTest, PendingPostWorkIsAppliedByTheMaterializer) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto e = open_engine(":memory:", kDim, encrypted);
    auto rid = record(*e, input("Alice Johnson moved to Berlin.", kDim, 1));
    ASSERT_TRUE(rid.ok());
    EXPECT_EQ(e->pending_ops(), 1);
    // 64 is only an upper limit; the result is the number actually applied, here the single
    // follow-up row.
    auto applied = apply_pending_ops_once(*e, 64);
    ASSERT_TRUE(applied.ok()) << applied.error().display();
    EXPECT_EQ(*applied, 1u);
    EXPECT_EQ(e->pending_ops(), 0);
    EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'Alice Johnson'"), 1);
  }
}

// Writers on several threads: every record is whole, none is lost.
TEST(RecordTest, ConcurrentWritersEachLandWhole) {
  TempDir dir;
  auto e = open_engine(dir.file("c.db"), kDim, false);
  ASSERT_TRUE(session_start(*e, "default", "agent", json::object()).ok());
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    // Failures are counted in an atomic and asserted after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The seeds run from 0 to 159 without repeats: thread 3 at step 39 gives 3 * 40 + 39 =
        // 159.
        if (!record(*e, input("note " + std::to_string(t) + "/" + std::to_string(i), kDim, t * kEach + i)).ok())
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const int64_t n = kThreads * kEach;
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), n);
  // The session counter is one row that all threads raise, so a lost update would leave it below
  // 160 even with every memory present.
  EXPECT_EQ(scalar(*e, "SELECT memory_count FROM sessions"), n);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record'"), n);
  // The session start and the "record" rows are logged as applied, which leaves exactly one
  // follow-up row per memory.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE applied = 0"), n);
  EXPECT_EQ(e->pending_ops(), n);
  EXPECT_EQ(e->search_state()->delta->delta_len(), static_cast<size_t>(n));
  EXPECT_EQ(e->scoring_cache().size(), static_cast<size_t>(n));
  // Each write must also sign off from the router; a count left above zero would mean a write that
  // is never seen to finish.
  EXPECT_EQ(writes_in_flight(e->write_router()), 0u);
}

TEST(RecordTextTest, NeedsAnEmbedderAndWritesNoMemory) {
  auto e = open_engine(":memory:", kDim, false);
  // The input carries a vector of its own, yet the call still fails: record_text does not fall
  // back on it.
  auto rid = record_text(*e, input("hello", kDim, 1));
  ASSERT_FALSE(rid.ok());
  EXPECT_EQ(rid.error().kind(), ErrorKind::NoEmbedder);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST(RecordTextTest, EmbedsAgainWhenTheStateChangesMidCall) {
  SinkScope scope;
  auto e = open_engine(":memory:", kDim, false);
  auto second = std::make_shared<FixedEmbedder>(test_vector(kDim, 2), "fp-second");
  bool swapped = false;
  // The hook calls set_embedder from inside an embed, so record_text must not hold a lock that
  // set_embedder needs while it embeds, or this would deadlock.
  auto first = std::make_shared<FixedEmbedder>(test_vector(kDim, 1), "fp-first", [&] {
    if (!swapped) {
      swapped = true;
      ASSERT_TRUE(e->set_embedder(second).ok());
    }
  });
  ASSERT_TRUE(e->set_embedder(first).ok());
  auto rid = record_text(*e, input("a thought", kDim, 0));
  ASSERT_TRUE(rid.ok()) << rid.error().display();
  // One embed each: the first vector is dropped because the embedder was replaced meanwhile, and
  // the retry asks the second one.
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), 1);
  auto c = e->conn();
  auto blob = c->query_row("SELECT embedding FROM memories WHERE rid = ?1",
                           [](const sql::Stmt& s) { return s.get_blob(0); }, *rid);
  // The stored vector must be the second embedder's. Storing the first would pair a vector from
  // one embedder with the search state of another.
  EXPECT_EQ(*blob, serialize_f32(test_vector(kDim, 2)));
  auto retries = scope.sink->with_message("record_text: SearchState advanced mid-embed, retrying");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].target, "keldarium::engine");
  // Both generations are 0 although the embedder changed, so the generation number alone cannot
  // reveal the change that caused this retry.
  EXPECT_EQ(retries[0].fields["gen_pre"], "0");
  EXPECT_EQ(retries[0].fields["gen_post"], "0");
}

TEST(RecordTextTest, GivesUpAfterEightRetries) {
  auto e = open_engine(":memory:", kDim, false);
  int embeds = 0;
  // Every embed attaches a fresh embedder with a new fingerprint, so the
  // state has always moved on by the time the vector is ready.
  std::function<std::shared_ptr<FixedEmbedder>()> make = [&]() {
    // The next embedder is built only when this one is asked to embed, so the recursion advances
    // one step per attempt. The first is "fp-0"; its hook raises the counter before calling make,
    // so the next is "fp-1".
    return std::make_shared<FixedEmbedder>(test_vector(kDim, 1), "fp-" + std::to_string(embeds), [&] {
      ++embeds;
      ASSERT_TRUE(e->set_embedder(make()).ok());
    });
  };
  ASSERT_TRUE(e->set_embedder(make()).ok());
  auto rid = record_text(*e, input("a thought", kDim, 0));
  ASSERT_FALSE(rid.ok());
  EXPECT_EQ(rid.error().kind(), ErrorKind::StaleSearchGeneration);
  // The first attempt plus the allowed retries. No attempt can succeed, so a missing limit would
  // loop forever.
  EXPECT_EQ(embeds, kRecordTextMaxRetries + 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog"), 0);
  // Giving up must release the write's place in the router just as success does.
  EXPECT_EQ(writes_in_flight(e->write_router()), 0u);
}

TEST(RecordWithLinksTest, MemoryAndLinksAreOneUnit) {
  auto e = open_engine(":memory:", kDim, false);
  // Neither target exists: a link may name a memory that is not stored.
  std::vector<RecordLink> links = {{"no-such-memory", LinkType::Kind::Supports},
                                   {"another", LinkType::custom("inspired")}};
  auto rid = record_with_links(*e, input("linked", kDim, 1), links);
  ASSERT_TRUE(rid.ok()) << rid.error().display();
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM record_links"), 2);
  auto logged = ops(*e);
  std::vector<std::string> types;
  for (const auto& o : logged) types.push_back(o.op_type);
  EXPECT_EQ(types, (std::vector<std::string>{"record", "materialize_record_post", "link", "link"}));
  // The operation is filed under the new memory, the source of the link, and not under the id it
  // points to.
  EXPECT_EQ(logged[2].target, *rid);
  EXPECT_EQ(logged[3].payload["link_type"], "custom:inspired");

  struct Case {
    std::string name;
    std::vector<RecordLink> links;
    std::function<void(Keldarium&)> arrange;
    std::string error;
  };
  // The first case puts a valid link before the invalid one, so the refusal must take the good
  // link and the memory with it. The second passes validation and fails only in the database.
  const Case refusals[] = {
      {"second link has no target", {{"x", LinkType::Kind::Supports}, {"", LinkType::Kind::Advances}},
       [](Keldarium&) {}, "invalid input: link: target_rid must be non-empty"},
      {"a link row cannot be stored",
       {{"x", LinkType::Kind::Supports}},
       [](Keldarium& en) {
         auto c = en.conn();
         ASSERT_TRUE(c->exec_batch("CREATE TRIGGER fail_link BEFORE INSERT ON record_links BEGIN "
                                   "SELECT RAISE(ABORT, 'no links today'); END")
                         .ok());
       },
       "database error: no links today"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto fresh = open_engine(":memory:", kDim, false);
    c.arrange(*fresh);
    Footprint before = footprint(*fresh);
    auto refused = record_with_links(*fresh, input("unlinked", kDim, 2), c.links);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), c.error);
    Footprint after = footprint(*fresh);
    // A refusal found by validation comes before the calibration.
    if (c.error.starts_with("invalid input")) {
      EXPECT_EQ(after, before);
    }
    // The engine is fresh, so zero means that nothing of the refused unit was kept, in the tables
    // or in the delta.
    EXPECT_EQ(after.memories, 0);
    EXPECT_EQ(after.links, 0);
    EXPECT_EQ(after.oplog, 0);
    EXPECT_EQ(after.pending, 0);
    EXPECT_EQ(after.delta_len, 0u);
  }
}

TEST(RecordWithLinksTest, PartialFormReportsEachLink) {
  auto e = open_engine(":memory:", kDim, false);
  // The same link twice and then one without a target give one example of each outcome, reported
  // in the order of the input.
  std::vector<RecordLink> links = {{"t1", LinkType::Kind::Supports},
                                   {"t1", LinkType::Kind::Supports},
                                   {"", LinkType::Kind::Questions}};
  auto out = record_with_links_partial(*e, input("partial", kDim, 1), links);
  ASSERT_TRUE(out.ok()) << out.error().display();
  const auto& results = out->second;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].outcome, LinkResult::Outcome::Inserted);
  EXPECT_EQ(results[1].outcome, LinkResult::Outcome::AlreadyExists);
  EXPECT_EQ(results[2].outcome, LinkResult::Outcome::Failed);
  EXPECT_EQ(results[2].error, "invalid input: link: target_rid must be non-empty");
  EXPECT_EQ(results[2].link_type, "questions");
  // Unlike record_with_links, a failed link does not undo the memory or the links that succeeded.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM record_links"), 1);
}

TEST(PayloadTest, SealAndOpenTable) {
  auto provider = EncryptionProvider::from_dek(test_key());
  // An optional holding a provider stands for an encrypted engine, and an empty one for a plain
  // engine.
  std::optional<EncryptionProvider> on(provider), off;
  // Sealing turns any value into a string, so these cover different JSON types, null and a value
  // that already is a string, to show that opening restores the type too.
  const json values[] = {json::object(), json{{"k", json::array({1, "two", nullptr})}}, "plain text", nullptr, 4.5,
                         json::array()};
  for (const json& v : values) {
    json payload{{"rid", "r"}, {"text", "hello"}, {"metadata", v}, {"importance", 0.5}};
    auto sealed = seal_payload(on, payload, kRecordSealedFields);
    ASSERT_TRUE(sealed.ok());
    // The marker names the fields that were sealed, in sorted order. `importance` is not among
    // them and stays a readable number.
    EXPECT_EQ((*sealed)[std::string(kSealedMarkerKey)], json::array({"metadata", "text"}));
    EXPECT_TRUE((*sealed)["metadata"].is_string());
    EXPECT_NE((*sealed)["text"], "hello");
    EXPECT_EQ((*sealed)["importance"], 0.5);
    auto opened = open_payload(on, *sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, payload) << v.dump();

    auto unsealed = seal_payload(off, payload, kRecordSealedFields);
    ASSERT_TRUE(unsealed.ok());
    EXPECT_EQ(*unsealed, payload);
    for (const auto& provider_case : {on, off}) {
      // A payload without the marker passes through unchanged, whether or not a key is present.
      auto plain = open_payload(provider_case, payload);
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(*plain, payload);
    }
  }

  auto sealed = *seal_payload(on, json{{"text", "hello"}}, kRecordSealedFields);
  // Without a key a sealed payload is an error, so ciphertext is not handed on as if it were the
  // text.
  EXPECT_EQ(open_payload(off, sealed).error().kind(), ErrorKind::Encryption);
  json tampered = sealed;
  std::string t = tampered["text"].get<std::string>();
  // Picks 'B' when the character already is 'A', so the ciphertext is certain to change.
  t[5] = t[5] == 'A' ? 'B' : 'A';
  tampered["text"] = t;
  EXPECT_EQ(open_payload(on, tampered).error().kind(), ErrorKind::Encryption);
  // The marker has to be a list of field names. A bare string is reported as malformed data and
  // not as a failed decryption.
  json bad_marker{{std::string(kSealedMarkerKey), "text"}, {"text", "hello"}};
  EXPECT_EQ(open_payload(on, bad_marker).error().kind(), ErrorKind::Serialization);
}

}  // namespace

// Another writer of the same file (a second process, say) holding its write
// lock and committing meanwhile: each write road waits for it, within the
// busy timeout, instead of failing with "database is locked".
TEST(RecordTest, AnotherWriterOfTheFileIsWaitedFor) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  auto e = open_engine(path, kDim, false);
  // A raw SQLite connection outside the engine, so its locks compete with the engine's as another
  // process's would.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The timeout works in the other direction: this connection also waits for the engine, so its
  // own failures can be required to be zero.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA busy_timeout=5000; CREATE TABLE other_writer(x)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> other_failures{0};
  std::thread holder([&] {
    while (!stop.load()) {
      // BEGIN IMMEDIATE takes the write lock at once. It is held for about 2 ms and released for
      // about 2 ms, so the roads below keep running into it.
      if (sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO other_writer VALUES (1)", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
        ++other_failures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ++other_failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // A failing ASSERT returns from the test early, and destroying a thread that is still joinable
  // ends the process. Declared after the thread, this is destroyed first, and so stops and joins
  // it on every way out.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, holder};
  // The roads return different value types; this drops the value and keeps the error, so one table
  // can hold them all.
  auto status = [](auto r) { return r.ok() ? Status{} : Status(std::move(r).error()); };
  int n = 0;
  const std::pair<const char*, std::function<Status()>> roads[] = {
      {"record", [&] { ++n; return status(record(*e, input("one " + std::to_string(n), kDim, n))); }},
      {"record_batch",
       [&] {
         // Two seeds are used up per batch: from n = 20 the first batch moves n to 22 and uses
         // seeds 21 and 22.
         n += 2;
         return status(record_batch(*e, {input("two " + std::to_string(n), kDim, n - 1),
                                         input("two " + std::to_string(n + 1), kDim, n)}));
       }},
      {"materializer", [&] { return status(apply_pending_ops_once(*e, 4)); }},
  };
  // The materializer comes last, when the follow-up rows of the earlier roads are waiting for it.
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 20; ++i) {
      Status st = road();
      ASSERT_TRUE(st.ok()) << st.error().display();
    }
  }
  stop = true;
  holder.join();
  // Closed only after the join, because the thread uses this connection until its loop ends.
  sqlite3_close(other);
  EXPECT_EQ(other_failures.load(), 0);
  // 20 single records and 20 batches of 2.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories"), 60);
  // 20 records and their applied post-record rows; 20 batches, each with
  // one "record" per item beside its own operation.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE applied = 1"), 100);
}

namespace {

// A memory made here is stored under an id after every stored one, so that a
// `list_records` walk that reached the end finds it next. The file holds a
// memory whose id a writer with its clock far ahead minted: each road stores
// under the least id after the greatest, and its operations, link rows and
// batch list name the id it was stored under.
TEST(RecordTest, EveryRoadStoresANewMemoryAfterTheGreatestId) {
  const std::string ahead = "0fffffff-ffff-7fff-bfff-fffffffffff0";
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto e = open_engine(":memory:", kDim, encrypted);
    ASSERT_TRUE(e->set_embedder(std::make_shared<FixedEmbedder>(test_vector(kDim, 9), "fp")).ok());
    auto planted = record(*e, input("written by a writer whose clock ran ahead", kDim, 1));
    ASSERT_TRUE(planted.ok());
    // Only the memory row gets the new id; the log, cache and delta still know the old one. The
    // roads must therefore take the greatest id from the memories table.
    ASSERT_TRUE(e->conn()->execute("UPDATE memories SET rid = ?1 WHERE rid = ?2", ahead, *planted).ok());

    // Wraps a single id in a list, so that the roads writing one memory and the batch road can
    // share the checks below.
    auto one = [](Result<std::string> r) -> Result<std::vector<std::string>> {
      if (!r.ok()) return std::move(r).error();
      return std::vector<std::string>{*r};
    };
    const std::pair<const char*, std::function<Result<std::vector<std::string>>()>> roads[] = {
        {"record", [&] { return one(record(*e, input("a new note", kDim, 2))); }},
        {"record_text", [&] { return one(record_text(*e, input("a note by text", kDim, 3))); }},
        {"record_with_links",
         [&] {
           return one(record_with_links(*e, input("a linked note", kDim, 4),
                                        {RecordLink{ahead, LinkType::Kind::Supports}}));
         }},
        {"record_batch",
         [&] {
           return record_batch(*e, {input("batch one", kDim, 5), input("batch two", kDim, 6),
                                    input("batch three", kDim, 7)});
         }},
    };
    std::string greatest = ahead;
    for (const auto& [name, road] : roads) {
      SCOPED_TRACE(name);
      auto made = road();
      ASSERT_TRUE(made.ok()) << made.error().display();
      for (const std::string& rid : *made) {
        // `greatest` moves on with each id, so the three batch items must follow one another
        // directly, in input order.
        EXPECT_EQ(rid, least_id_after(greatest));
        greatest = rid;
        EXPECT_EQ(text_of(*e, "SELECT rid FROM memories WHERE rid = ?1", rid), rid);
        // The id is read without opening the payload in both runs, so it has to stay outside the
        // sealed fields.
        EXPECT_EQ(text_of(*e, "SELECT json_extract(payload, '$.rid') FROM oplog WHERE op_type = 'record' AND "
                              "target_rid = ?1",
                          rid),
                  rid);
        EXPECT_TRUE(e->scoring_cache().get(rid).has_value());
      }
      if (std::string_view(name) == "record_batch") {
        // One batch is written per engine, so the operation type alone picks its row. The ids must
        // be listed in the order the call returned them.
        EXPECT_EQ(json::parse(text_of(*e, "SELECT payload FROM oplog WHERE op_type = ?1", kRecordBatchOpType))["rids"],
                  json(*made));
      } else {
        EXPECT_EQ(text_of(*e, "SELECT json_extract(payload, '$.rid') FROM oplog WHERE "
                              "op_type = 'materialize_record_post' AND target_rid = ?1",
                          made->front()),
                  made->front());
      }
    }
    // The linked note is the third memory after the planted one, behind record and record_text,
    // hence three steps from `ahead`.
    EXPECT_EQ(text_of(*e, "SELECT source_rid FROM record_links WHERE target_rid = ?1", ahead),
              least_id_after(least_id_after(least_id_after(ahead).value()).value()).value());
    // The planted memory, one from each of the three single roads and three from the batch.
    EXPECT_EQ(e->search_state()->delta->len(), 7u);
  }
}

}  // namespace

}  // namespace record_tests
