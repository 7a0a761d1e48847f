/*
 * Exercises the SQLite wrapper, the ranking and text-folding functions behind it, and the
 * diagnostic event macros. Most database tests start from a fresh in-memory database made by
 * mem(), so no rows carry over; the full-text ranking test uses a file, because a second, plain
 * connection has to read the same table. Ranking is checked at two levels: through SQL against the
 * built-in bm25(), then by calling the formula functions directly and comparing them with a
 * reference written out here. The diagnostics test touches no database, but it installs a global
 * sink and has to take it out again.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/diag.hpp"
#include "base/fts_rank.hpp"
#include "base/sqlite.hpp"
#include "write_fixtures.hpp"

namespace sqlite_tests {

namespace {

using namespace keldarium;

// Hands the caller sole ownership of a database that lives as long as its connection; each open of
// ":memory:" creates a separate one. The check is an EXPECT because gtest's ASSERT macros return
// void and cannot be used in a function that returns a value.
std::unique_ptr<sql::Connection> mem() {
  auto c = sql::Connection::open(":memory:");
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(SqliteTest, VersionAndFeatures) {
  auto db = mem();
  auto v = db->query_row("SELECT sqlite_version()", [](const sql::Stmt& s) { return s.get_text(0); });
  ASSERT_TRUE(v.ok());
  // The comparison goes character by character, so a patch release such as 3.50.1 passes: it is
  // longer than its prefix 3.50.
  EXPECT_GE(*v, std::string("3.50"));
  ASSERT_TRUE(db->exec_batch("CREATE VIRTUAL TABLE f USING fts5(body); INSERT INTO f VALUES ('hello world');").ok());
  auto hit = db->query_row("SELECT count(*) FROM f WHERE f MATCH ?1", [](const sql::Stmt& s) { return s.get_int(0); },
                           "hello");
  EXPECT_EQ(*hit, 1);
  auto j = db->query_row("SELECT json_extract(?1, '$.a')", [](const sql::Stmt& s) { return s.get_int(0); },
                         R"({"a":5})");
  EXPECT_EQ(*j, 5);
}

// Sends each storage class through binding and reading, then pins down how the three query calls
// report a missing row or a bad statement.
TEST(SqliteTest, BindReadAndErrors) {
  auto db = mem();
  ASSERT_TRUE(db->exec_batch("CREATE TABLE t (a INTEGER, b REAL, c TEXT, d BLOB)").ok());
  // The leading zero byte matters: a binding that stopped at a terminator would store nothing,
  // while the first row below must read back three bytes.
  Bytes blob{0, 1, 2};
  auto n = db->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", int64_t{7}, 1.5, std::string("x'y"), blob);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  // An empty optional and sql::null both have to arrive as SQL NULL, while an empty Bytes must
  // not. Column d shows the difference by its type: 4 is SQLite's code for a blob, where NULL
  // would give 5.
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", 8, std::optional<double>{}, sql::null, Bytes{})
                  .ok());
  std::vector<std::string> seen;
  ASSERT_TRUE(db->query_each("SELECT a, b, c, d FROM t ORDER BY a",
                             [&](const sql::Stmt& s) {
                               seen.push_back(std::to_string(s.get_int(0)) + "|" +
                                              (s.is_null(1) ? "null" : std::to_string(s.get_double(1))) + "|" +
                                              s.get_text_opt(2).value_or("null") + "|" +
                                              std::to_string(s.get_blob(3).size()) + "|" +
                                              std::to_string(s.column_type(3)));
                             })
                  .ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "7|1.500000|x'y|3|4");
  EXPECT_EQ(seen[1], "8|null|null|0|4");  // an empty blob stays a blob

  // query_row demands a row and turns an empty result into an error; query_opt below runs the same
  // search and reports success with no value.
  auto none = db->query_row("SELECT a FROM t WHERE a = 99", [](const sql::Stmt& s) { return s.get_int(0); });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "database error: Query returned no rows");
  auto opt = db->query_opt("SELECT a FROM t WHERE a = 99", [](const sql::Stmt& s) { return s.get_int(0); });
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(opt->has_value());

  // The unknown table makes the call fail, and SQLite's own message has to come through behind the
  // "database error: " prefix.
  auto missing = db->execute("SELECT * FROM nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "database error: no such table: nope");
}

// The inner query runs the same text while the outer one is still in the middle of its rows. If
// both shared a single statement handle, the inner run would reset the outer walk and the total
// would come out wrong.
TEST(SqliteTest, NestedUseOfOneStatementText) {
  auto db = mem();
  ASSERT_TRUE(db->exec_batch("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3);").ok());
  int64_t total = 0;
  const char* q = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  ASSERT_TRUE(db->query_each(q,
                             [&](const sql::Stmt& outer) {
                               (void)db->query_each(q, [&](const sql::Stmt& inner) { total += inner.get_int(0); },
                                                    outer.get_int(0));
                             },
                             1)
                  .ok());
  // Outer row 1 adds 1+2+3, row 2 adds 2+3 and row 3 adds 3, so 14 proves that each outer row was
  // visited once.
  EXPECT_EQ(total, 6 + 5 + 3);
}

// Leaving the scope without commit() must undo the work, and the same savepoint name must be
// usable again afterwards.
TEST(SqliteTest, SavepointRollsBackUnlessCommitted) {
  auto db = mem();
  ASSERT_TRUE(db->exec_batch("CREATE TABLE t (a INTEGER)").ok());
  {
    auto sp = sql::Savepoint::begin(*db, "batch_record");
    ASSERT_TRUE(sp.ok());
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)").ok());
  }
  // A savepoint begun outside a transaction opens one, and rolling back to it does not close it.
  // This check fails if the destructor rolls back without also releasing the savepoint.
  EXPECT_FALSE(db->in_transaction());
  {
    auto sp = sql::Savepoint::begin(*db, "batch_record");
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(sp->commit().ok());
  }
  // Row 1 went with the uncommitted savepoint, so only the committed 2 is left to concatenate.
  auto rows = db->query_row("SELECT group_concat(a) FROM t", [](const sql::Stmt& s) { return s.get_text(0); });
  EXPECT_EQ(*rows, "2");
  // The first argument is how many placeholders to write and the second is the number of the first
  // one, so three starting at 2 end at ?4.
  EXPECT_EQ(sql::placeholders(3, 2), "?2, ?3, ?4");
  EXPECT_EQ(sql::quote_literal("it's"), "'it''s'");
}

// Flattens each event into one line of text that a test can compare whole. The parts are copied
// into owned strings, so the lines stay valid after event() returns.
struct CountingSink : diag::Sink {
  std::vector<std::string> lines;
  void event(const diag::Event& e) override {
    std::string line = std::string(diag::level_name(e.level)) + " " + std::string(e.target) + " " +
                       std::string(e.message) + " span=" + std::string(e.span);
    // Only the field names are written, not their values, so the expected line does not depend on
    // how a value would be printed.
    for (const auto& f : *e.fields) line += " " + std::string(f.name);
    lines.push_back(line);
  }
};

// Every connection ranks full-text matches with its own bm25(). It must give
// the very doubles SQLite's built-in gives (a plain connection still has
// that one), with and without column weights, for terms, prefixes, phrases,
// NEAR groups and column filters, on rows short and very long.
TEST(SqliteTest, FullTextRankMatchesTheBuiltInScores) {
  // An in-memory database is private to its connection, so the table has to live in a file for the
  // plain connection to see it.
  write_fixtures::TempDir dir;
  const std::string path = dir.file("fts.db");
  auto ours = sql::Connection::open(path);
  ASSERT_TRUE(ours.ok());
  sql::Connection& db = **ours;
  ASSERT_TRUE(db.exec_batch("CREATE VIRTUAL TABLE t USING fts5(a, b)").ok());
  const std::vector<std::string> words = {"red", "green", "blue", "cyan", "gold", "grey", "rust"};
  // A fixed seed gives the same rows on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 400; ++i) {
    std::string a;
    std::string b;
    // Rows 0, 50, 100 and so on hold 20000 words in column a; the others hold 1 to 8. Column b
    // below gets 0 to 3 words, so it is sometimes empty.
    const size_t n = i % 50 == 0 ? 20000 : 1 + rng() % 8;
    for (size_t w = 0; w < n; ++w) a += words[rng() % words.size()] + " ";
    for (size_t w = 0, m = rng() % 4; w < m; ++w) b += words[rng() % words.size()] + " ";
    ASSERT_TRUE(db.execute("INSERT INTO t (a, b) VALUES (?1, ?2)", a, b).ok());
  }
  // Opened through the C API, so it keeps the built-in bm25(). The inserts above ran outside a
  // transaction and are each committed by now, which is why this reader can see them.
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);

  const std::vector<std::string> queries = {
      "red", "red OR blue", "red AND gold", "gr*", "\"red green\"", "NEAR(red gold, 2)", "b : cyan",
      "\"blue blue\" OR rust", "{a b} : grey NOT red", "red OR green OR blue OR cyan OR gold OR grey OR rust"};
  // The calls cover default weights, uneven weights, and a zero weight that silences column a. In
  // the last one b is given no weight and counts as 1.0.
  const std::vector<std::string> calls = {"bm25(t)", "bm25(t, 2.0, 0.5)", "bm25(t, 0.0)"};
  for (const auto& call : calls) {
    const std::string text = "SELECT rowid, " + call + " FROM t WHERE t MATCH ?1 ORDER BY rowid";
    for (const auto& q : queries) {
      SCOPED_TRACE(call + " " + q);
      std::vector<std::pair<int64_t, double>> mine;
      auto st = db.prepare(text);
      ASSERT_TRUE(st.ok());
      st->bind(1, q);
      for (;;) {
        auto row = st->step();
        ASSERT_TRUE(row.ok()) << row.error().display();
        // A successful step holding false means that the rows are used up; a failed step is caught
        // by the assertion before it.
        if (!*row) break;
        mine.emplace_back(st->get_int(0), st->get_double(1));
      }
      std::vector<std::pair<int64_t, double>> builtin;
      sqlite3_stmt* raw = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(plain, text.c_str(), -1, &raw, nullptr), SQLITE_OK);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the query text.
      sqlite3_bind_text(raw, 1, q.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(raw) == SQLITE_ROW) builtin.emplace_back(sqlite3_column_int64(raw, 0), sqlite3_column_double(raw, 1));
      sqlite3_finalize(raw);
      // Two empty lists would compare equal, so each query must match something for the next check
      // to mean anything.
      EXPECT_FALSE(mine.empty());
      // The doubles are compared exactly, without a tolerance, together with the row each belongs
      // to.
      EXPECT_EQ(mine, builtin);
    }
  }
  // sqlite3_close refuses while a statement is still open, so each one is finalized inside the
  // loop first.
  sqlite3_close(plain);
}

// The rank of one row from its phrases' counts, as the built-in writes it:
// every phrase's term computed in full and added in phrase order.
double bm25_rank_as_written(const std::vector<double>& idf, const std::vector<double>& freq, double length,
                            double avgdl) {
  const double k1 = 1.2;
  const double b = 0.75;
  double score = 0.0;
  for (size_t p = 0; p < idf.size(); ++p) {
    // With a count of 1 and a row of average length, the fraction is about 2.2 / (1 + 1.2), or
    // one, and the term is close to the plain IDF. Longer rows enlarge the divisor and score less.
    score += idf[p] * ((freq[p] * (k1 + 1.0)) / (freq[p] + k1 * (1 - b + b * length / avgdl)));
  }
  // The sign is flipped so that better matches sort first in ascending order. It also turns a
  // score of +0 into -0, which a comparison of bits notices.
  return -1.0 * score;
}

// Leaving out the phrases a row lacks must not move a bit of its rank,
// whatever the lengths, IDFs and counts (weights make counts of zero,
// negative or fractional), down to NaN, infinities and signed zeros; nor
// must ranking it from the list of the phrases it holds.
TEST(SqliteTest, RankFromCountsIsTheBuiltInFormulaBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An infinite or NaN IDF makes even an absent phrase count, since multiplying it by zero gives
  // NaN.
  const std::vector<std::vector<double>> idfs = {
      {2.5, 0.7, 1e-6}, {1e-6, 1e-6, 1e-6}, {3.25, inf, 0.5}, {nan, 1.0, 2.0}, {-1.5, 0.25, 11.0}};
  const std::vector<std::vector<double>> freqs = {
      {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 3.0}, {-0.0, 2.0, 0.0}, {0.5, -1.0, 0.0},
      {0.0, nan, 1.0}, {inf, 0.0, 0.0}, {-2.2, 0.0, 0.0}, {7.0, 1.0, 4.0}, {1e300, 0.0, 1e-300}};
  // A length of -1/3 with an average of 1 brings 1 - b + b * length / avgdl to about zero, so a
  // count of zero is then divided by about zero too.
  const std::vector<double> lengths = {0.0, 1.0, 12.0, 4000.0, -3.0, -1.0 / 3.0, inf, nan};
  const std::vector<double> avgdls = {9.5, 1.0, 0.0, -0.0, -2.0, 1e-320, inf, nan};
  for (const auto& idf : idfs) {
    for (const auto& freq : freqs) {
      for (double length : lengths) {
        for (double avgdl : avgdls) {
          const double got = sql::bm25_rank(idf.data(), freq.data(), static_cast<int>(idf.size()), length, avgdl);
          const double want = bm25_rank_as_written(idf, freq, length, avgdl);
          // Bits are compared because == would accept -0 for +0 and would reject a NaN that equals
          // the expected one.
          EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
              << "idf " << idf[0] << "," << idf[1] << "," << idf[2] << " freq " << freq[0] << "," << freq[1] << ","
              << freq[2] << " length " << length << " avgdl " << avgdl << ": " << got << " vs " << want;
          // The same row with only the phrases it holds listed (every count
          // but +0), and with every phrase listed.
          bool every_idf_finite = true;
          // bm25_rank_held is told whether all IDFs are finite because it sees only the held
          // phrases. For IDFs {3.25, inf, 0.5} and counts {1, 0, 0}, the unlisted second phrase
          // still contributes inf * 0, and the full formula yields NaN.
          for (double x : idf) every_idf_finite = every_idf_finite && std::isfinite(x);
          for (bool all : {false, true}) {
            std::vector<uint32_t> held;
            std::vector<double> held_freq;
            for (size_t p = 0; p < freq.size(); ++p) {
              // Testing the bits skips +0 alone. A comparison with 0.0 would also drop -0, which
              // the list is meant to keep.
              if (!all && std::bit_cast<uint64_t>(freq[p]) == 0) continue;
              held.push_back(static_cast<uint32_t>(p));
              held_freq.push_back(freq[p]);
            }
            // held and held_freq run in parallel: each entry of held is an index into the full IDF
            // array, and the count at the same position belongs to that phrase.
            const double listed = sql::bm25_rank_held(idf.data(), static_cast<int>(idf.size()), every_idf_finite,
                                                      held.data(), held_freq.data(), held.size(), length, avgdl);
            EXPECT_EQ(std::bit_cast<uint64_t>(listed), std::bit_cast<uint64_t>(want))
                << "listed" << (all ? " all" : "") << ": idf " << idf[0] << "," << idf[1] << "," << idf[2]
                << " freq " << freq[0] << "," << freq[1] << "," << freq[2] << " length " << length << " avgdl "
                << avgdl << ": " << listed << " vs " << want;
          }
        }
      }
    }
  }
}

// The folded substring test every connection carries, through SQL as the
// statements call it: any case of any letter, the sought text taken literally.
TEST(SqliteTest, FoldedContainsTable) {
  auto db = mem();
  struct Case {
    std::string text, sought;
    int want;
  };
  // The % and _ rows would match more under LIKE. Accents count, so "Zürich" does not contain
  // "zurich", yet a decomposed "Zoë" does contain "Zoe", because its bare e stands before a
  // separate mark. Sharp s folds to two letters, which is why "strase" with one s is not found. An
  // empty sought text is found.
  const Case cases[] = {
      {"Carol", "CAROL", 1},       {"Carol", "aro", 1},          {"Émile Zola", "émile", 1},
      {"Zürich", "ZÜRICH", 1},     {"Ólafur Arnalds", "ólaf", 1}, {"ΟΔΥΣΣΕΑΣ", "οδυσσ", 1},
      {"Zürich", "zurich", 0},     {"50% off", "%", 1},          {"Natalia", "%", 0},
      {"snake_case", "e_c", 1},    {"snakeXcase", "e_c", 0},      {"Carol", "", 1},
      {"Carol", "Carola", 0},      {"", "a", 0},
      // Composed against decomposed, either way round and in any case.
      {"J\u00FCrgen M\u00FCller", "Mu\u0308ller", 1}, {"Zoe\u0308 Dubois", "ZO\u00CB", 1},
      {"\u039C\u03AC\u03C1\u03C9", "\u03BC\u03B1\u0301\u03C1", 1}, {"Zoe\u0308", "Zoe", 1},
      {"Zo\u00EB", "Zoe", 0},
      // Letters that lower case keeps apart and full folding joins: sharp s
      // and SS, final and plain sigma, the capital I with dot above and i.
      {"Stra\u00DFe", "STRASSE", 1}, {"STRASSE", "stra\u00DFe", 1}, {"Hauptstra\u00DFe 5", "strasse", 1},
      {"Stra\u00DFe", "strase", 0},
      {"\u0130stanbul", "istanbul", 1}, {"ISTANBUL", "\u0130stanbul", 1}, {"I\u0307stanbul", "ISTANBUL", 1},
      {"Istanbul", "\u0131", 0},
      {"\u03A3\u038A\u03A3\u03A5\u03A6\u039F\u03A3", "\u03C3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C3", 1},
      {"\u039F\u03B4\u03C5\u03C3\u03C3\u03AD\u03B1\u03C2", "\u039F\u0394\u03A5\u03A3", 1},
      {"\uFB01le server", "FILE", 1},
  };
  for (const Case& c : cases) {
    auto got = db->query_row("SELECT kd_folded_contains(?1, ?2)", [](const sql::Stmt& s) { return s.get_int(0); },
                             c.text, c.sought);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, c.want) << c.text << " / " << c.sought;
  }
  // A NULL text must give NULL rather than 0; IS NULL turns that into a 1 that can be read as an
  // integer.
  auto null = db->query_row("SELECT kd_folded_contains(NULL, 'a') IS NULL",
                            [](const sql::Stmt& s) { return s.get_int(0); });
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(*null, 1);
}

// Follows four events through the sink's life: one before it is installed, two while it is active
// and one after its removal.
TEST(DiagTest, EventsReachOnlyAnInstalledSink) {
  int evaluated = 0;
  // Counts its own calls, so the test can tell whether a macro evaluated its field arguments at
  // all.
  auto costly = [&] {
    ++evaluated;
    return int64_t{1};
  };
  KD_INFO("keldarium::test", "dropped", diag::Field{"n", costly()});
  EXPECT_EQ(evaluated, 0);  // no sink: fields are never built
  auto sink = std::make_shared<CountingSink>();
  // The test keeps its own shared pointer, so the recorded lines can still be read after the sink
  // is removed.
  diag::set_sink(sink, diag::Level::Debug);
  {
    // The span is in force until the end of this block, and its name has to show up as span=op in
    // the event raised inside it.
    diag::Span span("keldarium::test", "op");
    KD_INFO("keldarium::test", "kept", diag::Field{"n", costly()}, diag::Field{"who", std::string("x")});
    KD_TRACE("keldarium::test", "below level");
  }
  // Besides being part of the test, this keeps the sink from receiving events raised by tests that
  // run later in the same process.
  diag::set_sink(nullptr);
  KD_WARN("keldarium::test", "after removal");
  // Only "kept" gets through: the first event had no sink, the trace lies below the Debug level,
  // and the warning comes after the removal.
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], "INFO keldarium::test kept span=op n who");
  EXPECT_EQ(evaluated, 1);
}

}  // namespace

}  // namespace sqlite_tests
