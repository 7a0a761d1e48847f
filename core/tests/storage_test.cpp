/*
 * Tests how memories move between hot and cold storage: how they are scored, which are evicted
 * first, and what archiving and hydrating leave behind on success and on failure. Apart from the
 * scoring test, each one runs twice, with and without encryption, on a fresh in-memory engine. A
 * move touches the memory's row, the oplog and the vector index, so the helpers read each of these
 * directly rather than relying on the returned result alone. Seeds tie it together: the seed that
 * made a memory also gives the vector used to search for it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "base/blob.hpp"
#include "engine/lifecycle.hpp"
#include "engine/received_embeddings.hpp"
#include "engine/search_state.hpp"
#include "engine/storage.hpp"
#include "time.hpp"
#include "vector/delta.hpp"
#include "write_fixtures.hpp"

namespace storage_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using nlohmann::json;

constexpr uint64_t kDim = 4;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kWeek = 604800.0;

// A failed ASSERT leaves only this helper, not the calling test, so the message carries the SQL to
// show which statement failed.
void exec(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  auto st = c->exec_batch(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().display();
}

// Returns the bytes as stored, still encrypted when the engine encrypts, so callers that want the
// vector must decrypt first. A failed read is recorded as a test failure and gives empty bytes.
Bytes blob_of(Keldarium& e, const std::string& rid) {
  auto c = e.conn();
  auto v = c->query_row("SELECT embedding FROM memories WHERE rid = ?1",
                        [](const sql::Stmt& s) { return s.get_blob(0); }, rid);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : Bytes{};
}

std::string tier_of(Keldarium& e, const std::string& rid) {
  return text_of(e, "SELECT storage_tier FROM memories WHERE rid = ?1", rid);
}

// Looks for the memory with its own vector, so the seed must be the one it was added with. The
// limit of 20 is above the ten memories that the largest test adds, so a live one cannot be
// crowded out of the results.
bool searchable(Keldarium& e, const std::string& rid, int seed) {
  auto hits = e.search_state()->delta->search(test_vector(kDim, seed), 20);
  EXPECT_TRUE(hits.ok());
  return std::any_of(hits->begin(), hits->end(), [&](const auto& h) { return h.first == rid; });
}

// Collects the logged operations of one type in clock order; callers mostly use the count to prove
// that a move was logged once or not at all.
std::vector<json> payloads(Keldarium& e, const std::string& op_type) {
  std::vector<json> out;
  auto c = e.conn();
  auto st = c->query_each("SELECT payload FROM oplog WHERE op_type = ?1 ORDER BY hlc",
                          [&](const sql::Stmt& s) { out.push_back(json::parse(s.get_text(0))); }, op_type);
  EXPECT_TRUE(st.ok());
  return out;
}

// Sets the columns the retention score reads, relative to now.
void set_retention(Keldarium& e, const std::string& rid, double importance, double age, int64_t access_count) {
  // Creation and last access get the same moment, so a single age drives every time-dependent part
  // of the score.
  const double at = now_secs() - age;
  auto c = e.conn();
  ASSERT_TRUE(c->execute("UPDATE memories SET importance = ?1, created_at = ?2, last_access = ?2, "
                         "access_count = ?3 WHERE rid = ?4",
                         importance, at, access_count, rid)
                  .ok());
}

// The parameter says whether the engine encrypts. Each test gets its own engine, so archived rows
// and log entries never leak from one to the next.
class StorageTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { e = open_engine(":memory:", kDim, GetParam()); }
  // The seed fixes both the text and the vector. On failure the test is marked failed and an empty
  // id comes back, since ASSERT cannot be used in a function that returns a value.
  std::string add(int seed) {
    auto rid = record(*e, input("memory number " + std::to_string(seed), kDim, seed));
    EXPECT_TRUE(rid.ok()) << rid.error().display();
    return rid.ok() ? *rid : std::string();
  }
  std::shared_ptr<Keldarium> e;
};

INSTANTIATE_TEST_SUITE_P(Encryption, StorageTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Checks the score against values worked out by hand, then the ordering that eviction needs when
// some scores are not numbers.
TEST(RetentionTest, ScoresAndOrder) {
  // A fixed present keeps the expected scores independent of the clock.
  const double now = 1.7e9;
  struct Case {
    const char* name;
    double importance, half_life, since_access, age;
    int64_t access;
    double expected;
  };
  // With importance 1 and no time elapsed, 0.6 comes from importance and 0.4 from age. After one
  // week, which is also one half-life here, the first part is halved to 0.3 and the second shrinks
  // to 0.4/e. A half-life of zero or less drops the importance part and leaves 0.4. Accesses add
  // up to 0.5 on a logarithmic scale.
  const Case cases[] = {
      {"brand new, importance 1", 1.0, kWeek, 0, 0, 0, 1.0},
      {"no decay without a half-life", 1.0, 0.0, 0, 0, 0, 0.4},
      {"negative half-life", 1.0, -5.0, 0, 0, 0, 0.4},
      {"one half-life, one week old", 1.0, kWeek, kWeek, kWeek, 0, 0.4 * std::exp(-1.0) + 0.3},
      {"twenty accesses reach the cap", 0.0, kWeek, 0, 0, 20, 0.5 + 0.4},
      {"more accesses stay at the cap", 0.0, kWeek, 0, 0, 500, 0.5 + 0.4},
      {"negative access count counts as none", 0.0, kWeek, 0, 0, -3, 0.4},
      {"four accesses", 0.0, kWeek, 0, 0, 4, 0.5 * std::log(5.0) / kRetentionAccessLogCap + 0.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(retention_score(c.importance, c.half_life, now - c.since_access, now - c.age, c.access, now),
                c.expected, 1e-12);
  }
  // Infinite importance never accessed decays to inf·0: not a number.
  EXPECT_TRUE(std::isnan(retention_score(kInf, kWeek, -kInf, now, 0, now)));

  // A plain < gives no consistent order once NaN is involved, and sorting requires one.
  // retention_less puts NaN after the numbers and treats two NaNs as equal, so the stable sort
  // keeps 2 before 4 and 1 before 3.
  std::vector<double> scores = {0.5, kNaN, 0.2, kNaN, 0.2, -1.0};
  std::vector<size_t> order = {0, 1, 2, 3, 4, 5};
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return retention_less(scores[a], scores[b]); });
  EXPECT_EQ(order, (std::vector<size_t>{5, 2, 4, 0, 1, 3}));
}

// The number passed to evict is how many memories may stay hot, not how many to move.
TEST_P(StorageTest, EvictArchivesTheLeastWorthKeepingFirst) {
  std::vector<std::string> r;
  for (int i = 0; i < 10; ++i) r.push_back(add(i));
  // r[0..6] comfortably kept; r[7] and r[8] tie (r[7] read first); r[9]
  // scores NaN and goes last, after every number.
  for (int i = 0; i < 7; ++i) set_retention(*e, r[i], 0.9, 0, 30);
  set_retention(*e, r[7], 0.1, 30 * 86400.0, 0);
  set_retention(*e, r[8], 0.1, 30 * 86400.0, 0);
  {
    auto c = e->conn();
    ASSERT_TRUE(c->execute("UPDATE memories SET importance = ?1, last_access = ?2 WHERE rid = ?3", kInf, -kInf, r[9])
                    .ok());
  }
  // Overrides the high score that r[3] received in the loop above, so the first pick is not simply
  // the first or last row read.
  set_retention(*e, r[3], 0.05, 60 * 86400.0, 0);  // the lowest of all
  // A memory received from a peer (hot, no vector) is neither counted nor
  // picked, however low it scores.
  exec(*e,
       "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, last_access) "
       "VALUES ('peer', 'episodic', 'from elsewhere', 0, 0, 0, 0, 0)");

  // Ten memories have a vector and ten may stay, so nothing moves. Counting the peer's row would
  // make eleven and archive one.
  auto none = evict(*e, 10);
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_TRUE(none->empty());

  auto three = evict(*e, 7);
  ASSERT_TRUE(three.ok()) << three.error().display();
  // Ten less the seven that stay leaves three to archive: the lowest score first, then the tied
  // pair in the order they were read.
  EXPECT_EQ(*three, (std::vector<std::string>{r[3], r[7], r[8]}));
  for (const auto& rid : *three) {
    EXPECT_EQ(tier_of(*e, rid), "cold");
    EXPECT_TRUE(e->scoring_cache().get(rid)) << "an archived memory keeps its cached row";
  }
  EXPECT_FALSE(searchable(*e, r[3], 3));
  EXPECT_TRUE(searchable(*e, r[4], 4));
  EXPECT_EQ(payloads(*e, "archive").size(), 3u);

  // With nothing allowed to stay, the other seven go too, and the one whose score is NaN is the
  // last of them.
  auto rest = evict(*e, 0);
  ASSERT_TRUE(rest.ok()) << rest.error().display();
  ASSERT_EQ(rest->size(), 7u);
  EXPECT_EQ(rest->back(), r[9]);
  EXPECT_EQ(tier_of(*e, "peer"), "hot");
  // The row still hot is the peer's, which eviction passed over in all three calls.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM memories WHERE storage_tier = 'hot'"), 1);
}

// Eviction is not all or nothing: moves made before the failure stay, and none are tried after it.
TEST_P(StorageTest, EvictStopsAtTheFirstArchiveError) {
  std::vector<std::string> r;
  for (int i = 0; i < 4; ++i) r.push_back(add(i));
  // Importance rises from 0.1 to 0.4 with equal ages, so the order of eviction is r[0], r[1],
  // r[2].
  for (int i = 0; i < 4; ++i) set_retention(*e, r[i], 0.1 * (i + 1), 30 * 86400.0, 0);
  // The trigger refuses the tier change for r[1] alone, so the second of the three moves due
  // fails.
  exec(*e, "CREATE TRIGGER refuse BEFORE UPDATE OF storage_tier ON memories WHEN OLD.rid = '" + r[1] +
               "' BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto failed = evict(*e, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "database error: injected");
  EXPECT_EQ(tier_of(*e, r[0]), "cold");
  // r[2] was due as well, but it stays hot because the run ended at r[1].
  for (int i = 1; i < 4; ++i) EXPECT_EQ(tier_of(*e, r[i]), "hot") << i;
  EXPECT_EQ(payloads(*e, "archive").size(), 1u);
  // The failed archive must not have taken the vector out of search, since its row is still hot.
  EXPECT_TRUE(searchable(*e, r[1], 1));
}

// Runs both moves over each pairing of status and tier. Only an active hot memory can be archived,
// while a cold one can be hydrated whatever its status.
TEST_P(StorageTest, ArchiveAndHydrateByTierAndStatus) {
  struct Case {
    const char* status;
    const char* tier;
    // The values that archive and hydrate are expected to return. hydrates is not checked for a
    // case that archives, because the loop moves on before that.
    bool archives, hydrates;
  };
  const Case cases[] = {
      {"active", "hot", true, false},        {"consolidated", "hot", false, false},
      {"tombstoned", "hot", false, false},   {"active", "cold", false, true},
      {"consolidated", "cold", false, true}, {"tombstoned", "cold", false, true},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.tier);
    const std::string rid = add(++seed);
    // Archiving comes before the status change, because a memory that is already tombstoned or
    // consolidated would be turned down.
    if (std::string(c.tier) == "cold") {
      ASSERT_TRUE(*archive(*e, rid));
    }
    // A tombstone goes through forget() so that the vector leaves the search index as well;
    // writing the status by hand would leave it searchable and break the last check.
    if (std::string(c.status) == "tombstoned") {
      ASSERT_TRUE(*forget(*e, rid));
    } else {
      auto conn = e->conn();
      ASSERT_TRUE(conn->execute("UPDATE memories SET consolidation_status = ?1 WHERE rid = ?2", c.status, rid).ok());
    }
    const Bytes before = blob_of(*e, rid);
    const size_t archived_ops = payloads(*e, "archive").size();
    auto archived = archive(*e, rid);
    ASSERT_TRUE(archived.ok()) << archived.error().display();
    EXPECT_EQ(*archived, c.archives);
    // A move that does not apply is a success holding false, and it must leave the stored bytes
    // and the log as they were.
    if (!c.archives) {
      EXPECT_EQ(blob_of(*e, rid), before);
      EXPECT_EQ(payloads(*e, "archive").size(), archived_ops);
    }
    if (c.archives) continue;
    auto hydrated = hydrate(*e, rid);
    ASSERT_TRUE(hydrated.ok()) << hydrated.error().display();
    EXPECT_EQ(*hydrated, c.hydrates);
    EXPECT_EQ(tier_of(*e, rid), "hot");
    // A tombstoned memory turns hot but stays out of vector search.
    EXPECT_EQ(searchable(*e, rid, seed), std::string(c.status) != "tombstoned");
  }
  // Both moves treat an unknown id as nothing to do rather than as an error.
  for (auto* op : {&archive, &hydrate}) {
    auto missing = (*op)(*e, "no-such-memory");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
  }
}

TEST_P(StorageTest, RoundTripRestoresTheVectorBitForBit) {
  const std::string rid = add(2);
  const std::vector<float> vector = test_vector(kDim, 2);
  const Bytes hot = blob_of(*e, rid);

  ASSERT_TRUE(*archive(*e, rid));
  EXPECT_FALSE(searchable(*e, rid, 2));
  // A cold vector is compressed first and then encrypted, so it is unwrapped in the reverse order.
  // Comparing the floats exactly shows that the compression loses nothing.
  auto cold = e->decrypt_embedding(blob_of(*e, rid));
  ASSERT_TRUE(cold.ok());
  EXPECT_EQ(*decompress_embedding(*cold), vector);
  EXPECT_EQ(text_of(*e, "SELECT consolidation_status FROM memories WHERE rid = ?1", rid), "active");

  ASSERT_TRUE(*hydrate(*e, rid));
  EXPECT_TRUE(searchable(*e, rid, 2));
  auto restored = e->decrypt_embedding(blob_of(*e, rid));
  ASSERT_TRUE(restored.ok());
  // Back in hot storage the vector is plain serialized floats again, with no compression under the
  // encryption.
  EXPECT_EQ(*restored, serialize_f32(vector));
  // Without encryption even the stored bytes are the same; with it only the
  // nonce differs.
  if (!GetParam()) {
    EXPECT_EQ(blob_of(*e, rid), hot);
  }

  double logged_at = 0.0;
  auto c = e->conn();
  // The order of this loop matters: logged_at ends up holding the time of the hydrate, the later
  // move, which is what the row is compared with below.
  for (const char* op : {"archive", "hydrate"}) {
    SCOPED_TRACE(op);
    auto row = c->query_row("SELECT target_rid, payload FROM oplog WHERE op_type = ?1",
                            [](const sql::Stmt& s) { return std::pair{s.get_text(0), s.get_text(1)}; }, op);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->first, rid);
    json p = json::parse(row->second);
    // Key order is checked on the raw text because the parsed object sorts its keys and would hide
    // a change.
    EXPECT_EQ(row->second.rfind("{\"rid\":", 0), 0u);
    EXPECT_EQ(p.size(), 2u);
    EXPECT_EQ(p.at("rid"), rid);
    EXPECT_TRUE(p.at("updated_at").is_number_float());
    logged_at = p.at("updated_at").get<double>();
  }
  auto updated = c->query_row("SELECT updated_at FROM memories WHERE rid = ?1",
                              [](const sql::Stmt& s) { return s.get_double(0); }, rid);
  ASSERT_TRUE(updated.ok());
  // The row and the log entry must carry the same timestamp, and the double has to survive its
  // trip through JSON exactly.
  EXPECT_EQ(*updated, logged_at);
}

// Spoils the stored vector in several ways and requires the failed move to leave the tier, the
// bytes and the log untouched.
TEST_P(StorageTest, FailedMovesChangeNothing) {
  struct Case {
    const char* name;
    bool encrypted_only;
    std::string tier;
    // Damages the stored vector just before the move. It is a std::function because these lambdas
    // capture set_blob, which a plain function pointer like fails_as could not hold.
    std::function<void(Keldarium&, const std::string&)> spoil;
    bool (*fails_as)(const KeldariumError&);
  };
  // Passing no value stores NULL, which stands for a memory that has not been embedded yet.
  auto set_blob = [](Keldarium& e, const std::string& rid, const std::optional<Bytes>& blob) {
    auto c = e.conn();
    ASSERT_TRUE(c->execute("UPDATE memories SET embedding = ?1 WHERE rid = ?2", blob, rid).ok());
  };
  // The same bytes serve two failures: encrypted properly they decrypt but are no valid compressed
  // frame, and stored raw they do not decrypt.
  const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  const Case cases[] = {
      // A memory received from a peer has no vector until this engine embeds it.
      {"hot without a vector", false, "hot", [&](Keldarium& e, const std::string& rid) { set_blob(e, rid, std::nullopt); },
       [](const KeldariumError& err) {
         return err.kind() == ErrorKind::InvalidInput && err.display().starts_with("invalid input: archive: memory ") &&
                err.display().ends_with(" has no vector yet");
       }},
      {"cold frame that does not decode", false, "cold",
       [&](Keldarium& e, const std::string& rid) { set_blob(e, rid, *e.encrypt_embedding(junk)); },
       [](const KeldariumError& err) { return err.kind() == ErrorKind::InvalidInput; }},
      {"hot blob that does not decrypt", true, "hot", [&](Keldarium& e, const std::string& rid) { set_blob(e, rid, junk); },
       [](const KeldariumError& err) { return err.kind() == ErrorKind::Encryption; }},
      {"cold blob that does not decrypt", true, "cold", [&](Keldarium& e, const std::string& rid) { set_blob(e, rid, junk); },
       [](const KeldariumError& err) { return err.kind() == ErrorKind::Encryption; }},
  };
  int seed = 0;
  for (const Case& c : cases) {
    // Failing to decrypt can only be tested on an engine that encrypts.
    if (c.encrypted_only && !GetParam()) continue;
    SCOPED_TRACE(c.name);
    const std::string rid = add(++seed);
    if (c.tier == "cold") {
      ASSERT_TRUE(*archive(*e, rid));
    }
    // The damage has to come after the archive step above, which needs an intact vector and
    // replaces the stored bytes.
    c.spoil(*e, rid);
    const Bytes before = blob_of(*e, rid);
    const size_t ops = payloads(*e, "archive").size() + payloads(*e, "hydrate").size();
    auto moved = c.tier == "hot" ? archive(*e, rid) : hydrate(*e, rid);
    ASSERT_FALSE(moved.ok());
    EXPECT_TRUE(c.fails_as(moved.error())) << moved.error().display();
    EXPECT_EQ(tier_of(*e, rid), c.tier);
    EXPECT_EQ(blob_of(*e, rid), before);
    EXPECT_EQ(payloads(*e, "archive").size() + payloads(*e, "hydrate").size(), ops);
    // A transaction left open by the failure would swallow whatever is written on this connection
    // next.
    EXPECT_FALSE(e->conn()->in_transaction());
  }
}

// A memory a peer archived before this engine embedded it is cold without
// a vector: hydrating it turns it hot, and the embedder gives it its vector
// as it does any received memory.
TEST_P(StorageTest, ColdMemoryWithoutAVectorHydratesForTheEmbedder) {
  const std::string rid = add(7);
  ASSERT_TRUE(*archive(*e, rid));
  {
    auto c = e->conn();
    ASSERT_TRUE(c->execute("UPDATE memories SET embedding = NULL WHERE rid = ?1", rid).ok());
  }
  auto moved = hydrate(*e, rid);
  ASSERT_TRUE(moved.ok()) << moved.error().display();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(tier_of(*e, rid), "hot");
  // SQLite's typeof gives the text "null" for a NULL value, so this shows that the column was left
  // empty rather than filled with an empty blob.
  EXPECT_EQ(text_of(*e, "SELECT COALESCE(typeof(embedding), '') FROM memories WHERE rid = ?1", rid), "null");
  EXPECT_EQ(payloads(*e, "hydrate").size(), 1u);
  // Being hot is not enough to be found: there is no vector to search by until the embedder
  // supplies one.
  EXPECT_FALSE(searchable(*e, rid, 7));
  // Once hot, it is among the memories the embedder takes.
  auto waiting = memories_without_embedding(*e, 10);
  ASSERT_TRUE(waiting.ok());
  EXPECT_TRUE(std::any_of(waiting->begin(), waiting->end(), [&](const auto& m) { return m.rid == rid; }));
  // Already hot, so a second call has nothing to do and returns false.
  EXPECT_FALSE(*hydrate(*e, rid));
}

// When the index cannot take the vector, hydrate must fail before the row turns hot or anything is
// logged; otherwise the memory would be hot yet impossible to find.
TEST_P(StorageTest, RefusedAppendLeavesTheMemoryColdForARetry) {
  // The limit is set before the engine is opened again, since the one made in SetUp was opened
  // without it.
  EnvScope small("KELDARIUM_DELTA_MAX", "2");
  e = open_engine(":memory:", kDim, GetParam());
  const std::string a = add(1);
  const std::string b = add(2);
  ASSERT_TRUE(*archive(*e, a));  // the buffer is full: two entries, one of them a removal

  auto refused = hydrate(*e, a);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::IngestQueueFull);
  EXPECT_EQ(tier_of(*e, a), "cold");
  EXPECT_TRUE(payloads(*e, "hydrate").empty());
  EXPECT_FALSE(searchable(*e, a, 1));

  // Compacting empties the buffer, so the same call now succeeds without any repair of the row.
  ASSERT_TRUE(e->search_state()->delta->compact().ok());
  auto retried = hydrate(*e, a);
  ASSERT_TRUE(retried.ok()) << retried.error().display();
  EXPECT_TRUE(*retried);
  EXPECT_EQ(tier_of(*e, a), "hot");
  EXPECT_TRUE(searchable(*e, a, 1));
  // Guards against compaction losing a memory that took no part in the failed move.
  EXPECT_TRUE(searchable(*e, b, 2));
  EXPECT_EQ(payloads(*e, "hydrate").size(), 1u);

  // A vector of the wrong length is refused the same way.
  ASSERT_TRUE(*archive(*e, b));
  // Two floats where the engine expects four. They are properly compressed and encrypted below, so
  // the length is the only thing wrong with them.
  const std::vector<float> short_vector = {1.0f, 2.0f};
  {
    auto c = e->conn();
    ASSERT_TRUE(c->execute("UPDATE memories SET embedding = ?1 WHERE rid = ?2",
                           *e->encrypt_embedding(*compress_embedding(short_vector)), b)
                    .ok());
  }
  auto wrong = hydrate(*e, b);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(tier_of(*e, b), "cold");
}

// Forgetting a cold memory does not block hydrating it: the row turns hot and the move is logged,
// but neither search nor the scoring cache takes it back.
TEST_P(StorageTest, ForgottenMemoryHydratesWithoutReturningToSearch) {
  const std::string rid = add(5);
  // This order is required, because a tombstoned memory can no longer be archived.
  ASSERT_TRUE(*archive(*e, rid));
  ASSERT_TRUE(*forget(*e, rid));
  auto hydrated = hydrate(*e, rid);
  ASSERT_TRUE(hydrated.ok()) << hydrated.error().display();
  EXPECT_TRUE(*hydrated);
  EXPECT_EQ(tier_of(*e, rid), "hot");
  EXPECT_EQ(payloads(*e, "hydrate").size(), 1u);
  EXPECT_FALSE(searchable(*e, rid, 5));
  // Unlike an archived active memory, which keeps its cached row, a forgotten one must not regain
  // it by being hydrated.
  EXPECT_FALSE(e->scoring_cache().get(rid));
}

}  // namespace

}  // namespace storage_tests
