/*
 * Pins the exact display() text and the numeric kind of errors built through the KeldariumError
 * factories, and checks how an error travels through Result. Two tests walk tables that pair a
 * built error with its expected text; in the first table a row's position also stands for its
 * kind. The second table covers the buffer refusal and with_prefix. The last test passes a value
 * and then an error through two nested lambdas joined by KD_TRY.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace error_tests {

using keldarium::KeldariumError;

namespace {

struct Case {
  KeldariumError err;
  const char* text;
};

TEST(KeldariumErrorTest, DisplayTextOfEveryVariant) {
  // Row order is part of the test, because the loop below compares each row's index with its kind.
  // Where a factory takes several numbers they all differ if their places in the text do, so
  // swapped arguments show up: embedder_dim_change(384, 64, 12) must print 384 as active, 64 as
  // candidate and 12 as the count. The queue row is the exception, with 10000 twice.
  const Case cases[] = {
      {KeldariumError::database("no such table: nope"), "database error: no such table: nope"},
      {KeldariumError::no_embedder(),
       "No embedder configured. Pass an embedder to Keldarium() or call set_embedder()."},
      {KeldariumError::missing_query(), "Must provide either query or query_embedding"},
      {KeldariumError::serialization("EOF while parsing"), "serialization error: EOF while parsing"},
      {KeldariumError::not_found("0190-abc"), "memory not found: 0190-abc"},
      {KeldariumError::sync("peer gone"), "sync error: peer gone"},
      {KeldariumError::invalid_hlc("short"), "invalid HLC timestamp: short"},
      {KeldariumError::encryption("encrypt failed"), "encryption error: encrypt failed"},
      {KeldariumError::model_loading("no file"), "model loading error: no file"},
      {KeldariumError::inference("bad"), "inference error: bad"},
      {KeldariumError::session_conflict("busy"), "session conflict: busy"},
      {KeldariumError::embedder_dim_change(384, 64, 12),
       "embedder dimensionality change requires db.reembed(): active index dim is 384 (12 memories already "
       "indexed); candidate embedder dim is 64. Call db.reembed(new_embedder_name) to rebuild the index under the "
       "new dim."},
      {KeldariumError::embedder_model_change(64, 3, std::nullopt, std::string("ab\"c")),
       "embedder change requires db.reembed(): active index built with embedder digest None, candidate digest is "
       "Some(\"ab\\\"c\") (dim 64 matches but model differs); 3 memories already indexed in old embedder's vector "
       "space. Call db.reembed(new_embedder_name) to re-encode safely; a plain set_embedder() with a different "
       "model on a populated index would silently corrupt search results."},
      {KeldariumError::ingest_queue_full(10000, 10000, 50),
       "ingest queue full (10000 pending ops, max=10000); retry after 50ms"},
      {KeldariumError::read_your_writes_timeout("ns", 1, 2, 30),
       "read-your-writes timeout: visible_seq[ns] = 1, requested >= 2 (waited 30ms)"},
      {KeldariumError::dimension_mismatch(64, 3), "embedding dimension mismatch: expected 64, got 3"},
      {KeldariumError::stale_search_generation(5, 4),
       "search state publish stale generation: current_generation=5, attempted_generation=4. Caller must "
       "re-read search_state and rebuild before retrying."},
      {KeldariumError::invalid_input("empty text"), "invalid input: empty text"},
  };
  // A new row needs this count raised too; a mismatch ends the test before the loop runs.
  ASSERT_EQ(std::size(cases), 18u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Fails when enumerators are reordered or one is inserted midway, even if the texts stay the
    // same: dimension_mismatch, at row 15, must have kind 15.
    EXPECT_EQ(static_cast<size_t>(cases[i].err.kind()), i);
    EXPECT_EQ(cases[i].err.display(), cases[i].text) << "variant " << i;
  }
}

// The vector buffer's refusal is the same variant with the same text as the
// pending-operation cap (hosts match that one text); a context put before an
// error's text leaves the texts of numeric variants alone.
TEST(KeldariumErrorTest, BufferRefusalAndPrefixedTexts) {
  struct Case {
    KeldariumError err;
    const char* text;
  };
  // The prefix lands after the category label, not in front of the whole text: "database error: "
  // comes first, then "operation o1 (record): ", then the detail.
  const Case cases[] = {
      {KeldariumError::ingest_buffer_full(256, 256, 50),
       "ingest queue full (256 pending ops, max=256); retry after 50ms"},
      {KeldariumError::database("no such table: x").with_prefix("operation o1 (record): "),
       "database error: operation o1 (record): no such table: x"},
      {KeldariumError::invalid_input("bad").with_prefix("p: "), "invalid input: p: bad"},
      {KeldariumError::ingest_buffer_full(3, 3, 50).with_prefix("p: "),
       "ingest queue full (3 pending ops, max=3); retry after 50ms"},
      {KeldariumError::dimension_mismatch(8, 4).with_prefix("p: "), "embedding dimension mismatch: expected 8, got 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.display(), c.text);
  // Equal texts alone would not prove a shared kind, so it is compared directly.
  EXPECT_EQ(KeldariumError::ingest_buffer_full(1, 2, 3).kind(), keldarium::ErrorKind::IngestQueueFull);
}

TEST(KeldariumErrorTest, ResultCarriesValueOrError) {
  auto half = [](int x) -> keldarium::Result<int> {
    if (x % 2) return KeldariumError::invalid_input("odd");
    return x / 2;
  };
  auto chain = [&](int x) -> keldarium::Result<int> {
    // On success h receives the value, so chain(4) gives 2 + 1 = 3. On failure chain returns
    // half's error at once and the addition is skipped.
    KD_TRY(int h, half(x));
    return h + 1;
  };
  EXPECT_EQ(*chain(4), 3);
  auto bad = chain(3);
  // ASSERT rather than EXPECT, so error() is not read from a Result that holds a value.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid input: odd");
}

}  // namespace

}  // namespace error_tests
