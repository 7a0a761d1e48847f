/*
 * Exercises the pass that strips leaked tool-call markup from stored memory texts, with encryption
 * at rest off and on. Each test writes rows straight into the table, runs the pass, and checks its
 * report against what the rows, the audit table, the vector search and the log sink then hold. A
 * hook on the embedder runs while the pass is embedding, which lets a test change a row between
 * the pass reading it and writing it back.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "base/blob.hpp"
#include "engine/repair.hpp"
#include "engine/search_state.hpp"
#include "engine/storage.hpp"
#include "time.hpp"
#include "vector/delta.hpp"
#include "maintenance_fixtures.hpp"

namespace repair_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using namespace maintenance_fixtures;

constexpr uint64_t kDim = 4;
// Starts with a newline, which is stripped and counted too: "alpha" plus this must come back as
// "alpha", with kLeak.size() bytes reported.
const std::string kLeak = "\n<function_calls>\n<invoke name=\"search\">";

// A row written directly, text sealed as the write road seals it, with an
// embedding of the text so that the cold tier can be reached by archive.
void put(Keldarium& e, const std::string& rid, const std::string& text, const std::string& status = "active") {
  auto stored = e.encrypt_text(text);
  // The vector is seeded by the length of the rid, not by the text, so a later search by the
  // cleaned text has to find a vector that the pass wrote.
  auto blob = e.encrypt_embedding(serialize_f32(test_vector(kDim, static_cast<int>(rid.size()))));
  // A failed ASSERT returns from this helper only; the calling test goes on without the row.
  ASSERT_TRUE(stored.ok() && blob.ok());
  auto c = e.conn();
  auto n = c->execute("INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
                      "half_life, last_access, consolidation_status) VALUES (?1, 'episodic', ?2, ?3, 0, 0, 0.5, "
                      "604800, 0, ?4)",
                      rid, *stored, *blob, status);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

std::string plain_text(Keldarium& e, const std::string& rid) {
  auto t = e.decrypt_text(text_of(e, "SELECT text FROM memories WHERE rid = ?1", rid));
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : std::string();
}

bool audit_table_exists(Keldarium& e) {
  // Asks the schema because selecting from the table itself would be an error when it does not
  // exist.
  return scalar(e, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'artifact_repair_audit'") == 1;
}

class RepairTest : public ::testing::TestWithParam<bool> {
 protected:
  bool encrypted() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Encryption, RepairTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST_P(RepairTest, CleanCorpusWritesNothing) {
  auto e = open_with_embedder(":memory:", kDim, encrypted());
  put(*e, "a", "nothing leaked here");
  SinkScope sink;
  auto report = repair_tool_call_artifacts(*e, false);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->scanned, 1u);
  EXPECT_EQ(report->artifacts_found, 0u);
  EXPECT_FALSE(audit_table_exists(*e));
  EXPECT_TRUE(sink.sink->with_message("corpus tool-call artifact repair complete").empty());
  // Compared as a string, so the order of the keys and the empty arrays are part of what is
  // checked.
  EXPECT_EQ(repair_report_json(*report).dump(),
            R"({"dry_run":false,"scanned":1,"artifacts_found":0,"repaired":0,"skipped_concurrent_modification":0,)"
            R"("stripped_bytes":0,"errors":[],"sample_rids":[]})");
}

TEST_P(RepairTest, DryRunCountsWithoutAnEmbedder) {
  auto e = open_engine(":memory:", kDim, encrypted());
  // Counting from 100 keeps every rid at three digits, so sorting them as text matches the order
  // they were written in.
  for (int i = 0; i < 60; ++i) put(*e, "m" + std::to_string(100 + i), "fact " + std::to_string(i) + "  " + kLeak);
  put(*e, "c-merged", "merged" + kLeak, "consolidated");
  put(*e, "t-gone", "gone" + kLeak, "tombstoned");
  put(*e, "x-clean", "clean");

  auto real = repair_tool_call_artifacts(*e, false);
  ASSERT_FALSE(real.ok());
  // A real pass needs an embedder for the cleaned texts and is refused without one; the dry run
  // below embeds nothing.
  EXPECT_EQ(real.error().kind(), ErrorKind::NoEmbedder);

  auto report = repair_tool_call_artifacts(*e, true);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_TRUE(report->dry_run);
  // The 60 "m" rows, c-merged and x-clean: consolidated rows are scanned, the tombstoned one is
  // not.
  EXPECT_EQ(report->scanned, 62u);
  EXPECT_EQ(report->artifacts_found, 61u);
  EXPECT_EQ(report->repaired, 0u);
  // Each leak takes the artifact and the two blanks before it.
  EXPECT_EQ(report->stripped_bytes, 60u * (kLeak.size() + 2) + kLeak.size());
  // The sample stops at 50 of the 61 rows found. In rid order that is c-merged and then 49 "m"
  // rows, m100 to m148.
  ASSERT_EQ(report->sample_rids.size(), 50u);
  EXPECT_EQ(report->sample_rids.front(), "c-merged");
  EXPECT_EQ(report->sample_rids.back(), "m148");
  EXPECT_EQ(plain_text(*e, "m100"), "fact 0  " + kLeak);
  EXPECT_FALSE(audit_table_exists(*e));
}

TEST_P(RepairTest, RewritesTextsAndVectorsWithAnAuditTrail) {
  std::shared_ptr<HashEmbedder> embedder;
  auto e = open_with_embedder(":memory:", kDim, encrypted(), &embedder);
  put(*e, "a-hot", "alpha" + kLeak);
  put(*e, "b-cold", "beta" + kLeak);
  put(*e, "c-fails", "EMBEDFAIL" + kLeak);
  put(*e, "d-raced", "delta" + kLeak);
  put(*e, "e-clean", "clean");
  ASSERT_TRUE(*archive(*e, "b-cold"));
  // Another writer rewrites d-raced while the pass embeds it.
  embedder->on_embed = [&](const std::string& text) {
    // The hook is given the cleaned text, so it matches "delta" without the leak and lets the
    // other rows through.
    if (text != "delta") return;
    auto c = e->conn();
    ASSERT_TRUE(c->execute("UPDATE memories SET text = ?1 WHERE rid = 'd-raced'", *e->encrypt_text("changed")).ok());
  };
  // Taken before the pass, to check that the audit row keeps the original exactly as it was
  // stored.
  const std::string stored_before = text_of(*e, "SELECT text FROM memories WHERE rid = ?1", "a-hot");
  SinkScope sink;

  auto report = repair_tool_call_artifacts(*e, false);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->scanned, 5u);
  // Four found: two repaired, one skipped and one failed to embed.
  EXPECT_EQ(report->artifacts_found, 4u);
  EXPECT_EQ(report->repaired, 2u);
  EXPECT_EQ(report->skipped_concurrent_modification, 1u);
  // A real pass counts only the bytes of rows it repaired, while the dry run counts those of every
  // row found.
  EXPECT_EQ(report->stripped_bytes, 2 * kLeak.size());
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0], (RepairError{"c-fails", "re-embed failed: inference error: refused"}));
  EXPECT_EQ(report->sample_rids, (std::vector<std::string>{"a-hot", "b-cold", "c-fails", "d-raced"}));

  EXPECT_EQ(plain_text(*e, "a-hot"), "alpha");
  // The other writer's text wins; writing "delta" here would have lost its change.
  EXPECT_EQ(plain_text(*e, "d-raced"), "changed");
  EXPECT_EQ(plain_text(*e, "c-fails"), "EMBEDFAIL" + kLeak);
  auto hits = e->search_state()->delta->search(embedder->embed("alpha").value(), 1);
  ASSERT_TRUE(hits.ok() && !hits->empty());
  EXPECT_EQ(hits->front().first, "a-hot");

  // The audit rows hold both texts as stored (sealed when encrypting).
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM artifact_repair_audit"), 2);
  {
    auto c = e->conn();
    auto row = c->query_row(
        "SELECT original_text, cleaned_text, stripped_bytes FROM artifact_repair_audit WHERE rid = 'a-hot'",
        [](const sql::Stmt& s) { return std::tuple{s.get_text(0), s.get_text(1), s.get_int(2)}; });
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(std::get<0>(*row), stored_before);
    EXPECT_EQ(*e->decrypt_text(std::get<0>(*row)), "alpha" + kLeak);
    EXPECT_EQ(*e->decrypt_text(std::get<1>(*row)), "alpha");
    // The stored cleaned text equals the plain one exactly when the engine does not encrypt.
    EXPECT_EQ(std::get<1>(*row) == "alpha", !encrypted());
    EXPECT_EQ(std::get<2>(*row), static_cast<int64_t>(kLeak.size()));
  }
  auto events = sink.sink->with_message("corpus tool-call artifact repair complete");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "keldarium::audit::repair");
  EXPECT_EQ(events[0].fields["repaired"], "2");
  EXPECT_EQ(events[0].fields["skipped_concurrent"], "1");
  EXPECT_EQ(events[0].fields["errors"], "1");

  // The cold row got its new vector in the cold form: it still hydrates, and
  // comes back with the vector of its cleaned text.
  EXPECT_EQ(text_of(*e, "SELECT storage_tier FROM memories WHERE rid = ?1", "b-cold"), "cold");
  auto hydrated = hydrate(*e, "b-cold");
  ASSERT_TRUE(hydrated.ok()) << hydrated.error().display();
  EXPECT_TRUE(*hydrated);
  auto back = e->search_state()->delta->search(embedder->embed("beta").value(), 1);
  ASSERT_TRUE(back.ok() && !back->empty());
  EXPECT_EQ(back->front().first, "b-cold");
}

TEST_P(RepairTest, RowArchivedMeanwhileIsSkipped) {
  std::shared_ptr<HashEmbedder> embedder;
  auto e = open_with_embedder(":memory:", kDim, encrypted(), &embedder);
  put(*e, "a", "alpha" + kLeak);
  // The text stays the same and only the storage tier changes, so comparing texts alone would not
  // notice this change.
  embedder->on_embed = [&](const std::string&) { ASSERT_TRUE(*archive(*e, "a")); };
  auto report = repair_tool_call_artifacts(*e, false);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->repaired, 0u);
  EXPECT_EQ(report->skipped_concurrent_modification, 1u);
  // Cleared so that no later embedding archives the row again.
  embedder->on_embed = nullptr;
  auto hydrated = hydrate(*e, "a");
  // The skipped row must still hydrate, which shows its archived vector was left in a readable
  // form.
  ASSERT_TRUE(hydrated.ok()) << hydrated.error().display();
}

}  // namespace

}  // namespace repair_tests
