// Keyword terms, stems and match texts; the keyword statements run against
// rows written by SQL (the triggers fill the full-text index); the merges,
// fallbacks and the boost; and names from the graph that carry FTS5 syntax.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>
#include <tuple>

#include <sqlite3.h>

#include "base/unicode.hpp"
#include "cognition/consolidation.hpp"
#include "engine/importance.hpp"
#include "engine/keyword.hpp"
#include "engine/keyword_snapshot.hpp"
#include "engine/keyword_terms.hpp"
#include "engine/lifecycle.hpp"
#include "engine/mod.hpp"
#include "engine/record.hpp"
#include "knowledge/graph_index.hpp"
#include "write_fixtures.hpp"

namespace keyword_tests {

namespace {

using namespace keldarium;

// ---- Terms and match texts ----

struct MatchCase {
  std::string query;
  std::vector<std::string> groups;
  std::optional<std::string> and_text;  // absent: no AND query
};

TEST(KeywordTerms, MatchTextTable) {
  const std::vector<MatchCase> cases = {
      {"What is the plan?", {R"("plan")"}, std::nullopt},
      {"meeting notes",
       {R"(("meeting" OR meet*))", R"(("notes" OR not*))"},
       R"(("meeting" OR meet*) AND ("notes" OR not*))"},
      {"I ran", {R"(("ran" OR "run" OR "running"))"}, std::nullopt},
      {"Meetings about deployments",
       {R"(("Meetings" OR meeting*))", R"(("deployments" OR deploy*))"},
       R"(("Meetings" OR meeting*) AND ("deployments" OR deploy*))"},
      {"Tell me about Oslo", {R"("Oslo")"}, std::nullopt},
      {"nation", {R"("nation")"}, std::nullopt},
      {"plan, plan", {R"("plan")", R"("plan")"}, R"("plan" AND "plan")"},
      // Non-ASCII letters are word characters, and their stems stay bare.
      {"Café müller", {R"("Café")", R"(("müller" OR müll*))"}, R"("Café" AND ("müller" OR müll*))"},
      // Pieces one connector joins are one term, sought as a phrase.
      {"re_x-ray 42nd", {R"("re_x-ray")", R"("42nd")"}, R"("re_x-ray" AND "42nd")"},
      // A word written decomposed stays one word across its accents, as the
      // index reads it, and is sought precomposed too.
      {"Mu\u0308ller", {"(\"Mu\u0308ller\" OR \"M\u00FCller\" OR mu\u0308ll*)"}, std::nullopt},
      {"Tie\u0302\u0301ng plan",
       {"(\"Tie\u0302\u0301ng\" OR \"Ti\u1EBFng\")", R"("plan")"},
       "(\"Tie\u0302\u0301ng\" OR \"Ti\u1EBFng\") AND \"plan\""},
      // A letter the index keeps whole when precomposed ("έ", "й", "ế", a
      // Hangul syllable) but reads as its base letter, or as other letters,
      // when decomposed: the term is sought decomposed too.
      {"\u03A0\u03AD\u03BC\u03C0\u03C4\u03B7",
       {"(\"\u03A0\u03AD\u03BC\u03C0\u03C4\u03B7\" OR \"\u03A0\u03B5\u0301\u03BC\u03C0\u03C4\u03B7\")"},
       std::nullopt},
      {"\u043C\u043E\u0439 plan",
       {"(\"\u043C\u043E\u0439\" OR \"\u043C\u043E\u0438\u0306\")", R"("plan")"},
       "(\"\u043C\u043E\u0439\" OR \"\u043C\u043E\u0438\u0306\") AND \"plan\""},
      {"Ti\u1EBFng", {"(\"Ti\u1EBFng\" OR \"Tie\u0302\u0301ng\")"}, std::nullopt},
      {"\uAC2F\uC218", {"(\"\uAC2F\uC218\" OR \"\u1100\u1162\u11BA\u1109\u116E\")"}, std::nullopt},
      // Half composed: the index reads "ê" + U+0301 as it reads the
      // decomposed form, so only the precomposed one is added.
      {"Ti\u00EA\u0301ng", {"(\"Ti\u00EA\u0301ng\" OR \"Ti\u1EBFng\")"}, std::nullopt},
      // Latin letters with one accent read alike in both forms: nothing is
      // added, whichever way they are written.
      {"Za\u017C\u00F3\u0142\u0107 g\u0119\u015Bl\u0105",
       {"\"Za\u017C\u00F3\u0142\u0107\"", "\"g\u0119\u015Bl\u0105\""},
       "\"Za\u017C\u00F3\u0142\u0107\" AND \"g\u0119\u015Bl\u0105\""},
      // An accent after a separator begins no word; a keycap's marks are no
      // accents, so "5" + U+FE0F + U+20E3 stays the one-character word "5".
      {"- \u0301plan 5\uFE0F\u20E3", {R"("plan")"}, std::nullopt},
      // Private-use glyphs are letters to the index.
      {"\uE0B0arrow\uE0B0 x", {"\"\uE0B0arrow\uE0B0\""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto texts = keyword_match_texts(keyword_terms(c.query));
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(texts->groups, c.groups);
    EXPECT_EQ(texts->and_text, c.and_text);
    std::string joined;
    for (size_t i = 0; i < c.groups.size(); ++i) joined += (i ? " OR " : "") + c.groups[i];
    EXPECT_EQ(texts->or_text, joined);
    EXPECT_EQ(texts->primary(), c.and_text ? *c.and_text : joined);
  }
}

// Identifiers, versions, addresses and paths: the pieces that one connector
// character joins are one term, whose phrase finds the index's words for them
// next to each other; two connectors in a row, a connector at either end, an
// apostrophe or white space cut as before.
TEST(KeywordTerms, ConnectedPiecesAreOneTerm) {
  const std::vector<std::pair<std::string, KeywordTerms>> cases = {
      {"2.3.1", {"2.3.1"}},
      {"libfoo v2.3.1?", {"libfoo", "v2.3.1"}},
      {"10.0.3.17:5432", {"10.0.3.17:5432"}},
      {"Where is user_id set", {"user_id", "set"}},
      {"keldarium-core failed", {"keldarium-core", "failed"}},
      {"billing.team@acme-corp.example", {"billing.team@acme-corp.example"}},
      {"C:\\Users\\ana\\notes.txt", {"Users\\ana\\notes.txt"}},
      {"state-of-the-art", {"state-of-the-art"}},
      {"Jean\u2011Luc", {"Jean\u2011Luc"}},
      {"https://example.org/api", {"https", "example.org/api"}},
      {"a--b x__y -deploy- .env", {"deploy", "env"}},
      {"Anna's plan", {"Anna", "plan"}},
      {"the-end", {"the-end"}},
      {"Mu\u0308ller-Lu\u0308denscheid", {"Mu\u0308ller-Lu\u0308denscheid"}},
  };
  for (const auto& [query, terms] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(keyword_terms(query), terms);
    EXPECT_EQ(cold_keyword_terms(query), terms);
  }
  // A stem that ends in a connected piece is a valid prefix: bare when FTS5
  // reads it as one word, quoted otherwise.
  EXPECT_EQ(fts_alternatives("user_ids"), (std::vector<std::string>{R"("user_ids")", "user_id*"}));
  EXPECT_EQ(fts_alternatives("pre-trained-models"),
            (std::vector<std::string>{R"("pre-trained-models")", R"("pre-trained-model"*)"}));
}

// The index keeps "ß" whole and folds only letter case: each spelling of
// the sharp s is sought with the other too, every occurrence replaced, after
// the phrase and before the stem.
TEST(KeywordTerms, SharpSIsSoughtInBothSpellings) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Stra\u00DFe", {"\"Stra\u00DFe\"", "\"strasse\""}},
      {"STRASSE", {"\"STRASSE\"", "\"stra\u00DFe\""}},
      {"Strasse", {"\"Strasse\"", "\"stra\u00DFe\""}},
      {"GRO\u1E9EE", {"\"GRO\u1E9EE\"", "\"grosse\""}},
      {"Schlossstra\u00DFe", {"\"Schlossstra\u00DFe\"", "\"schlossstrasse\""}},
      {"Fl\u00FCsse", {"\"Fl\u00FCsse\"", "\"fl\u00FC\u00DFe\""}},
      {"classes", {"\"classes\"", "\"cla\u00DFes\"", "class*"}},
      {"plan", {"\"plan\""}},
  };
  for (const auto& [term, alternatives] : cases) {
    SCOPED_TRACE(term);
    EXPECT_EQ(fts_alternatives(term), alternatives);
  }
}

TEST(KeywordTerms, StopWordsAndShortPiecesLeaveNothing) {
  for (const char* q : {"what is it", "Who are you?", "a b c", "", "  ?! "}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(keyword_terms(q).empty());
    EXPECT_FALSE(keyword_match_texts(keyword_terms(q)).has_value());
  }
  EXPECT_TRUE(cold_keyword_terms("what is it").empty());
  EXPECT_FALSE(cold_match_text(cold_keyword_terms("what is it")).has_value());
}

TEST(KeywordTerms, ColdPassKeepsTheLaterStopWords) {
  EXPECT_EQ(keyword_terms("most meetings also"), (KeywordTerms{"meetings"}));
  EXPECT_EQ(cold_keyword_terms("most meetings also"), (KeywordTerms{"most", "meetings", "also"}));
  // One flat list, no parentheses.
  EXPECT_EQ(cold_match_text(cold_keyword_terms("Most meetings ran")),
            R"("Most" OR "meetings" OR meeting* OR "ran" OR "run" OR "running")");
  // Stop words match case-insensitively; terms keep their case and repeats.
  EXPECT_EQ(keyword_terms("THE Plan the plan"), (KeywordTerms{"Plan", "plan"}));
}

// A query with more terms than the bound (a whole document passed as the
// query) keeps the first occurrence of each distinct term, compared
// lower-cased, up to the bound; one within the bound is used as it is.
TEST(KeywordTerms, LongQueriesKeepTheFirstDistinctTermsUpToTheBound) {
  auto word = [](size_t i) { return "w" + std::to_string(1000 + i); };
  std::string within;
  KeywordTerms within_terms;
  for (size_t i = 0; i < kMaxQueryTerms; ++i) {
    within += word(i % 3) + " the ";
    within_terms.push_back(word(i % 3));
  }
  EXPECT_EQ(keyword_terms(within), within_terms);

  // One term past the bound: the repeats go, case-insensitively.
  EXPECT_EQ(keyword_terms(within + " W1000 w1003"), (KeywordTerms{word(0), word(1), word(2), "w1003"}));

  std::string document;
  KeywordTerms first;
  for (size_t i = 0; i < 20000; ++i) {
    document += (i % 2 ? "Plan " : "") + word(i % 5000) + ", and ";
    if (first.size() < kMaxQueryTerms && i % 2 == 0) first.push_back(word(i));
    if (first.size() < kMaxQueryTerms && i % 2 == 1) {
      if (i == 1) first.push_back("Plan");
      first.push_back(word(i));
    }
  }
  EXPECT_EQ(keyword_terms(document), first);
  EXPECT_EQ(cold_keyword_terms(document), first);
  auto texts = keyword_match_texts(keyword_terms(document));
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->groups.size(), kMaxQueryTerms);

  KeywordTerms grown = within_terms;
  grown.push_back("Extra");
  EXPECT_EQ(bound_terms(within_terms), within_terms);
  EXPECT_EQ(bound_terms(grown), (KeywordTerms{word(0), word(1), word(2), "Extra"}));
}

TEST(KeywordTerms, StemTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"deployments", "deploy"}, {"meetings", "meeting"}, {"running", "runn"}, {"nation", std::nullopt},
      {"notes", "not"},          {"plan", std::nullopt},  {"goes", std::nullopt}, {"happiness", "happi"},
      {"walked", "walk"},        {"abcde", std::nullopt}, {"quickly", "quick"}, {"pages", "pag"},
  };
  for (const auto& [word, stem] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(simple_stem(word), stem);
  }
}

TEST(KeywordTerms, AlternativesQuoteWhatIsNoBareWord) {
  // Plain words: phrase, bare prefix, irregular phrases.
  EXPECT_EQ(fts_alternatives("Wrote"), (std::vector<std::string>{R"("Wrote")", R"("write")", R"("written")",
                                                                 R"("writing")"}));
  EXPECT_EQ(fts_alternatives("meetings"), (std::vector<std::string>{R"("meetings")", "meeting*"}));
  // Name pieces from the graph: the phrase loses its quotes, a stem that is no
  // bare word becomes a quoted prefix with its inner quotes doubled.
  EXPECT_EQ(fts_alternatives("O'Brien's"), (std::vector<std::string>{R"("O'Brien's")", R"("o'brien'"*)"}));
  EXPECT_EQ(fts_alternatives(R"(Jo"ey's)"), (std::vector<std::string>{R"("Joey's")", R"("jo""ey'"*)"}));
  EXPECT_EQ(fts_alternatives("(Team)ers"), (std::vector<std::string>{R"("(Team)ers")", R"("(team)er"*)"}));

  EXPECT_TRUE(is_fts_bare_word("deploy"));
  EXPECT_TRUE(is_fts_bare_word("müll"));
  EXPECT_TRUE(is_fts_bare_word("snake_case9"));
  for (const char* bad : {"", "o'brien", "x-ray", "a b", "AND", "OR", "NOT", "NEAR", "a*", "(x", "x:y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_fts_bare_word(bad));
  }
}

// The words the full-text index (the table's own tokenizer) reads in a text,
// in order.
class IndexWords {
 public:
  IndexWords() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "CREATE VIRTUAL TABLE t USING fts5(text);"
                           "CREATE VIRTUAL TABLE v USING fts5vocab('t', 'instance');"
                           // One transaction for every text read: no journal work per text.
                           "BEGIN;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~IndexWords() { sqlite3_close(db_); }

  std::vector<std::string> of(const std::string& text) {
    EXPECT_EQ(sqlite3_exec(db_, "DELETE FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t(rowid, text) VALUES (1, ?1)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    std::vector<std::string> words;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT term FROM v ORDER BY offset", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) words.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return words;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every letter or number that has a decomposition, in a word, against the
// index itself: whichever form a text holds it in (as given, composed,
// decomposed), one of the term's phrases is read as the index read that
// text; and the decomposed phrase is there only when no other phrase would
// do, so that a query whose letters the index folds alike in both forms
// keeps the match text it had.
TEST(KeywordTerms, EveryFormOfALetterIsSoughtAsTheIndexReadsIt) {
  IndexWords index;
  size_t decomposable = 0;
  size_t sought_decomposed = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string category = unicode::general_category(c);
    if (category[0] != 'L' && category[0] != 'N' && category != "Co") continue;
    std::string term = "x";
    unicode::append_utf8(term, c);
    term += "x";
    const std::string decomposed = unicode::normalize(term, unicode::NormalForm::NFD);
    if (decomposed == term) continue;
    ++decomposable;
    SCOPED_TRACE(static_cast<uint32_t>(c));
    const std::string composed = unicode::normalize(term, unicode::NormalForm::NFC);
    std::set<std::vector<std::string>> sought;
    bool has_decomposed_phrase = false;
    for (const std::string& alt : fts_alternatives(term)) {
      ASSERT_TRUE(alt.size() >= 2 && alt.front() == '"' && alt.back() == '"') << alt;
      const std::string inner = alt.substr(1, alt.size() - 2);
      sought.insert(index.of(inner));
      has_decomposed_phrase |= inner == decomposed && decomposed != composed;
    }
    for (const std::string& stored : {term, composed, decomposed}) EXPECT_TRUE(sought.contains(index.of(stored)));
    const auto read_decomposed = index.of(decomposed);
    EXPECT_EQ(has_decomposed_phrase, read_decomposed != index.of(term) && read_decomposed != index.of(composed));
    sought_decomposed += has_decomposed_phrase;
  }
  // Hangul syllables alone are over eleven thousand.
  EXPECT_GT(sought_decomposed, 11000u);
  EXPECT_GT(decomposable - sought_decomposed, 400u);
}

TEST(KeywordTerms, PersonNamesAreLeftOutUnlessNothingRemains) {
  const std::vector<knowledge::EntityMatch> mentioned = {{"Ann Lee", "person", 1}, {"Oslo", "place", 1}};
  EXPECT_EQ(drop_person_name_terms({"ANN", "lee", "Oslo", "roadmap"}, mentioned), (KeywordTerms{"Oslo", "roadmap"}));
  EXPECT_EQ(drop_person_name_terms({"Ann", "Lee"}, mentioned), (KeywordTerms{"Ann", "Lee"}));
  // Only persons count.
  EXPECT_EQ(drop_person_name_terms({"Oslo", "trip"}, {{"Oslo", "place", 1}}), (KeywordTerms{"Oslo", "trip"}));
  // A name typed decomposed is the name the graph holds composed.
  const std::vector<knowledge::EntityMatch> accented = {{"J\u00FCrgen M\u00FCller", "person", 1}};
  EXPECT_EQ(drop_person_name_terms({"Ju\u0308rgen", "MU\u0308LLER", "roadmap"}, accented), (KeywordTerms{"roadmap"}));
}

TEST(KeywordTerms, GroupWordsAreSubstrings) {
  EXPECT_TRUE(mentions_group("teammates of Bob"));
  EXPECT_TRUE(mentions_group("My FAMILY trip"));
  EXPECT_FALSE(mentions_group("my crew"));
}

TEST(KeywordTerms, GroupMembersComeFromTheGraph) {
  knowledge::GraphIndex graph;
  graph.add_entity("Apollo", "project");
  // A person whose only name piece is too short still counts as one of the
  // fifteen.
  graph.add_entity("B", "person");
  graph.add_edge("Apollo", "B", 1.0f);
  graph.add_entity("Zed Corp", "organization");
  graph.add_edge("Apollo", "Zed Corp", 1.0f);
  for (int i = 0; i < 20; ++i) {
    std::string name = "Member" + std::to_string(100 + i) + " Smith";
    graph.add_entity(name, "person");
    graph.add_edge("Apollo", name, 1.0f);
  }

  KeywordTerms terms = {"Apollo", "team", "smith"};
  add_group_member_terms(terms, "Apollo team", graph);
  // The seed and the organisation add nothing; "Smith" is already a term
  // (ASCII case ignored); fifteen persons at most.
  KeywordTerms expected = {"Apollo", "team", "smith"};
  for (int i = 0; i < 14; ++i) expected.push_back("Member" + std::to_string(100 + i));
  EXPECT_EQ(terms, expected);

  KeywordTerms unchanged = {"Apollo", "crew"};
  add_group_member_terms(unchanged, "Apollo crew", graph);
  EXPECT_EQ(unchanged, (KeywordTerms{"Apollo", "crew"}));
}

// ---- Statements ----

TEST(KeywordStatements, TextsOfTheFamilies) {
  const std::string head =
      "SELECT m.rid FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE memories_fts MATCH ?1 AND "
      "m.consolidation_status = 'active'";
  EXPECT_EQ(keyword_statement(KeywordFamily::Ranked, true, true, 30),
            head + " AND m.type = ?2 AND m.namespace = ?3 ORDER BY rank * (0.5 + m.importance) LIMIT 30");
  EXPECT_EQ(keyword_statement(KeywordFamily::Ranked, false, false, 200),
            head + "  ORDER BY rank * (0.5 + m.importance) LIMIT 200");
  EXPECT_EQ(keyword_statement(KeywordFamily::Gated, false, true),
            head + " AND m.importance > ?2 AND m.namespace = ?3 ORDER BY m.importance DESC LIMIT 100");
  EXPECT_EQ(keyword_statement(KeywordFamily::Gated, true, true),
            head + " AND m.importance > ?2 AND m.type = ?3 AND m.namespace = ?4 ORDER BY m.importance DESC LIMIT 100");
  EXPECT_EQ(keyword_statement(KeywordFamily::PerTerm, false, false),
            head + " AND m.importance > 0.5  ORDER BY m.importance DESC LIMIT 10");
  EXPECT_EQ(keyword_statement(KeywordFamily::Cold, true, false),
            head + " AND m.access_count = 0 AND m.type = ?2  ORDER BY m.importance DESC LIMIT 30");
}

TEST(KeywordStatements, RankedLimitTable) {
  const std::vector<std::pair<size_t, size_t>> cases = {
      {0, 30}, {1000, 30}, {3099, 30}, {3100, 31}, {9000, 90}, {20000, 200}, {25000, 200}};
  for (const auto& [rows, limit] : cases) {
    SCOPED_TRACE(rows);
    EXPECT_EQ(ranked_fts_limit(rows), limit);
  }
}

TEST(KeywordStatements, ImportanceGateTable) {
  struct Case {
    size_t rows;
    double mean;
    double gate;
  };
  const std::vector<Case> cases = {{0, 0.9, 0.5},   {10, 0.5, 0.35}, {10, 1.0, 0.7},
                                   {10, 0.3, 0.25}, {10, 0.0, 0.25}, {10, std::nan(""), 0.25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mean);
    EXPECT_DOUBLE_EQ(keyword_importance_gate(c.rows, c.mean), c.gate);
  }
}

struct Row {
  std::string rid;
  std::string text;
  double importance = 0.3;
  int access_count = 0;
  std::string type = "episodic";
  std::string ns = "default";
  std::optional<std::string> status = "active";
};

class KeywordStore : public ::testing::Test {
 protected:
  // In memory there is no read pool; on a file the stage reads the OR
  // text's matches on several pooled connections at once.
  void open(bool sealed, bool on_file = false) {
    std::optional<Key> key;
    if (sealed) key = Key{9, 9, 9};
    engine.reset();
    if (on_file) dir.emplace();
    auto e = Keldarium::open(on_file ? dir->file("keyword.db") : ":memory:", 4, key);
    ASSERT_TRUE(e.ok()) << e.error().display();
    engine = std::move(e).value();
  }
  void SetUp() override { open(false); }

  // The row as written by SQL: the text stays plain even on a sealing
  // engine, which shows that the stages refuse to run there, not that they
  // find nothing.
  void add(const Row& r) {
    auto c = engine->conn();
    auto n = c->execute(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, last_access, access_count, "
        "consolidation_status, namespace) VALUES (?1, ?2, ?3, 1000.0, 1000.0, ?4, 1000.0, ?5, ?6, ?7)",
        r.rid, r.type, r.text, r.importance, r.access_count, r.status, r.ns);
    ASSERT_TRUE(n.ok()) << n.error().display();
  }

  std::set<std::string> ranked(const std::string& match, const KeywordScope& scope = {}, size_t limit = 30) {
    auto c = engine->read_conn();
    auto ids = run_ranked_fts_query(*c, match, scope, limit);
    return {ids.begin(), ids.end()};
  }

  // The stage's statements run one by one, each joining the rows itself, and
  // merged as the stage merges them: what keyword_hits must give.
  std::vector<std::string> one_by_one(const KeywordMatchTexts& texts, const KeywordScope& scope,
                                      const KeywordBounds& bounds) {
    auto c = engine->read_conn();
    std::vector<std::string> hits;
    std::set<std::string> seen;
    auto add_new = [&](const std::vector<std::string>& ids) {
      for (const auto& id : ids) {
        if (seen.insert(id).second) hits.push_back(id);
      }
    };
    auto ranked = run_ranked_fts_query(*c, texts.primary(), scope, bounds.ranked_limit);
    if (texts.and_text && ranked.size() < kRankedFallbackBelow) {
      std::set<std::string> in(ranked.begin(), ranked.end());
      for (const auto& id : run_ranked_fts_query(*c, texts.or_text, scope, bounds.ranked_limit)) {
        if (in.insert(id).second) ranked.push_back(id);
      }
    }
    auto gated = run_importance_gated_fts_query(*c, texts.primary(), bounds.gate, scope);
    if (texts.and_text && gated.size() < kGatedFallbackBelow) {
      std::set<std::string> in(gated.begin(), gated.end());
      for (const auto& id : run_importance_gated_fts_query(*c, texts.or_text, bounds.gate, scope)) {
        if (in.insert(id).second) gated.push_back(id);
      }
    }
    add_new(ranked);
    add_new(gated);
    if (texts.groups.size() >= 2) {
      for (const auto& g : texts.groups) add_new(run_per_term_fts_query(*c, g, scope));
    }
    return hits;
  }

  std::unique_ptr<Keldarium> engine;
  std::optional<write_fixtures::TempDir> dir;
};

TEST_F(KeywordStore, StatementsFilterByScopeStatusAndImportance) {
  add({"a", "release plan draft", 0.9});
  add({"b", "release plan", 0.4, 0, "semantic"});
  add({"c", "release plan", 0.6, 0, "episodic", "work"});
  add({"d", "release plan", 0.9, 0, "episodic", "default", "consolidated"});
  add({"e", "unrelated words", 0.9});

  struct Case {
    KeywordScope scope;
    std::set<std::string> ranked;
  };
  const std::vector<Case> cases = {
      {{}, {"a", "b", "c"}},
      {{"semantic", std::nullopt}, {"b"}},
      {{std::nullopt, "work"}, {"c"}},
      {{"episodic", "default"}, {"a"}},
      {{"episodic", "nowhere"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ranked.size());
    EXPECT_EQ(ranked(R"("release" AND "plan")", c.scope), c.ranked);
  }

  auto conn = engine->read_conn();
  EXPECT_EQ(run_importance_gated_fts_query(*conn, R"("plan")", 0.5, {}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(run_per_term_fts_query(*conn, R"("plan")", {std::nullopt, "work"}), (std::vector<std::string>{"c"}));
  // A text FTS5 refuses gives no ids, not an error.
  EXPECT_TRUE(run_ranked_fts_query(*conn, "o'brien*", {}, 30).empty());
  EXPECT_TRUE(run_cold_fts_query(*conn, "AND AND", {}).empty());
}

// A filter beyond type and namespace applies before a statement's order and
// limit: the memories outside it, however important or well ranked, never
// take the places of those within it.
TEST_F(KeywordStore, EveryFilterAppliesBeforeTheLimits) {
  struct Case {
    const char* name;
    KeywordScope scope;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"domain", {.domain = "work"}, {"in"}},
      {"source", {.source = "tool"}, {"in"}},
      {"certainty", {.certainty_min = 0.5}, {"in"}},
      {"window", {.time_window = TimeWindow{4000.0, 6000.0}}, {"in"}},
      {"window ends included", {.time_window = TimeWindow{5000.0, 5000.0}}, {"in"}},
      {"with type and namespace", {"episodic", "default", "work", "tool", TimeWindow{0.0, 9000.0}, 0.9}, {"in"}},
      {"inverted window", {.time_window = TimeWindow{6000.0, 4000.0}}, {}},
      {"another namespace", {.namespace_ = "work", .domain = "work"}, {}},
  };
  const auto texts = keyword_match_texts({"release", "plan"});
  ASSERT_TRUE(texts.has_value());
  // A limit of one, and a gate every memory passes.
  const KeywordBounds bounds{1, 0.1};
  // In memory the stage reads on one connection; on a file on several.
  // Reopened, the scoring cache knows the rows by their rowids and answers
  // for their fields; otherwise they are looked up.
  for (int road = 0; road < 3; ++road) {
    SCOPED_TRACE(road);
    open(false, road > 0);
    for (int i = 0; i < 4; ++i) add({"out" + std::to_string(i), "release plan notes", 0.9});
    add({"in", "release plan notes", 0.6});
    {
      auto c = engine->conn();
      ASSERT_TRUE(c->execute("UPDATE memories SET domain = 'health', source = 'user', certainty = 0.3, created_at = "
                             "1000.0 WHERE rid != 'in'")
                      .ok());
      ASSERT_TRUE(c->execute("UPDATE memories SET domain = 'work', source = 'tool', certainty = 0.9, created_at = "
                             "5000.0 WHERE rid = 'in'")
                      .ok());
    }
    if (road == 2) {
      engine.reset();
      auto reopened = Keldarium::open(dir->file("keyword.db"), 4, std::nullopt);
      ASSERT_TRUE(reopened.ok()) << reopened.error().display();
      engine = std::move(reopened).value();
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      {
        auto conn = engine->read_conn();
        EXPECT_EQ(run_ranked_fts_query(*conn, R"("release" AND "plan")", c.scope, 1), c.found);
        EXPECT_EQ(run_importance_gated_fts_query(*conn, R"("plan")", 0.1, c.scope), c.found);
        EXPECT_EQ(run_per_term_fts_query(*conn, R"("plan")", c.scope), c.found);
        EXPECT_EQ(run_cold_fts_query(*conn, R"("notes")", c.scope), c.found);
      }
      EXPECT_EQ(keyword_hits(*engine, *texts, c.scope, bounds), c.found);
      EXPECT_EQ(one_by_one(*texts, c.scope, bounds), c.found);
    }
  }
}

// A statement that runs past its step budget is stopped like a failing one:
// a sorted statement then gives no ids.
TEST_F(KeywordStore, StatementPastItsStepBudgetGivesWhatItRead) {
  for (int i = 0; i < 200; ++i) add({"m" + std::to_string(i), "release plan number " + std::to_string(i), 0.9});
  auto conn = engine->read_conn();
  auto run = [&](uint64_t max_steps) {
    auto st = conn->prepare(keyword_statement(KeywordFamily::PerTerm, false, false));
    EXPECT_TRUE(st.ok());
    st->bind(1, std::string(R"("plan")"));
    return collect_rid_column(*st, max_steps);
  };
  EXPECT_EQ(run(kMaxKeywordStatementSteps).size(), 10u);
  EXPECT_TRUE(run(1000).empty());
  // The budget ends with the statement: the next one runs in full.
  EXPECT_EQ(run_per_term_fts_query(*conn, R"("plan")", {}).size(), 10u);
}

TEST_F(KeywordStore, RankedRetriesWithOrBelowFiveHits) {
  for (int both : {4, 5}) {
    SCOPED_TRACE(both);
    SetUp();
    for (int i = 0; i < both; ++i) add({"both" + std::to_string(i), "budget review", 0.3});
    add({"single", "budget only", 0.3});
    // The gate and the per-term floor keep the other statements out of it.
    const auto texts = keyword_match_texts({"budget", "review"});
    auto hits = keyword_hits(*engine, *texts, {}, {30, 0.9});
    const bool has_single = std::find(hits.begin(), hits.end(), "single") != hits.end();
    EXPECT_EQ(has_single, both < 5);
    EXPECT_EQ(hits.size(), static_cast<size_t>(both) + (has_single ? 1 : 0));
  }
}

// The OR list widens the AND hits and never replaces them: a memory holding
// every word stays a hit although the OR list, cut at the ranked limit by
// importance-weighted rank, is full of more important partial matches.
TEST_F(KeywordStore, RankedOrListKeepsTheAndHits) {
  add({"exact", "budget review", 0.05});
  for (int i = 0; i < 4; ++i) {
    add({"budget" + std::to_string(i), "budget notes " + std::to_string(i), 0.95});
    add({"review" + std::to_string(i), "review notes " + std::to_string(i), 0.95});
  }
  const auto texts = keyword_match_texts({"budget", "review"});
  auto hits = keyword_hits(*engine, *texts, {}, {3, 0.99});
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front(), "exact");
}

TEST_F(KeywordStore, GatedAddsOrHitsBelowTenHits) {
  struct Case {
    int both;
    double importance;
    bool single_found;
  };
  // Five ranked AND hits stop the ranked fallback; the gated AND run finds
  // none (0.3 is below the gate) and retries with OR, or finds ten and does not.
  for (const Case& c : std::vector<Case>{{5, 0.3, true}, {10, 0.4, false}}) {
    SCOPED_TRACE(c.both);
    SetUp();
    for (int i = 0; i < c.both; ++i) add({"both" + std::to_string(i), "budget review", c.importance});
    add({"single", "budget only", 0.4});
    const auto texts = keyword_match_texts({"budget", "review"});
    auto hits = keyword_hits(*engine, *texts, {}, {30, 0.35});
    EXPECT_EQ(std::find(hits.begin(), hits.end(), "single") != hits.end(), c.single_found);
  }
}

TEST_F(KeywordStore, HitsAreMergedOnceInStatementOrder) {
  add({"top", "budget review notes", 0.9});
  add({"mid", "budget figures", 0.8});
  add({"low", "review of nothing", 0.2});
  const auto texts = keyword_match_texts({"budget", "review"});
  auto hits = keyword_hits(*engine, *texts, {}, {30, 0.5});
  // Ranked: only "top" matches both words, so the OR text runs and finds all
  // three; the gated and per-term statements find only ids already there.
  std::set<std::string> unique(hits.begin(), hits.end());
  EXPECT_EQ(unique.size(), hits.size());
  EXPECT_EQ(unique, (std::set<std::string>{"top", "mid", "low"}));

  // One term: no per-term statements and no fallback.
  auto single = keyword_hits(*engine, *keyword_match_texts({"figures"}), {}, {30, 0.5});
  EXPECT_EQ(single, (std::vector<std::string>{"mid"}));
}

// The stage reads each matching row once and orders every statement's rows
// itself. On stores full of equal importances and overlapping words it must
// give exactly what the statements give run one by one, order included, and
// a memory with a text of hundreds of pages is found like any other.
TEST_F(KeywordStore, SharedRowsGiveWhatTheStatementsGiveOneByOne) {
  // Stems and irregular forms among them: their terms' texts hold prefix
  // phrases and several phrases per term.
  const std::vector<std::string> words = {"alpha", "beta",  "gamma",    "delta", "omega",
                                          "sigma", "kappa", "theta",    "meetings", "ran"};
  const std::vector<double> importances = {0.2, 0.4, 0.5, 0.6, 0.6, 0.8, 0.9};

  // Statuses on both sides of "active" in the column's order, and none.
  const std::vector<std::optional<std::string>> others = {"consolidated", "abandoned", std::nullopt};
  // Seeds 4 and 6 have no memory above the per-term floor, so their per-term
  // statements find nothing whatever the terms.
  const std::vector<double> at_most_floor = {0.2, 0.4, 0.5};
  // Seeds 5 to 7 are on a file, where the OR text's matches are read in
  // rowid ranges on several connections: the only ones that run threads, and
  // all that the thread-checked build runs. Every memory of seed 7 has the
  // same importance: each one's is read where the others' are.
#if defined(__SANITIZE_THREAD__)
  const std::vector<uint64_t> seeds = {5u, 6u, 7u};
  // Every memory access of the reads is checked there: fewer drawn queries,
  // and long texts a tenth as long (still many pages each), keep the test
  // well within its time on a loaded machine.
  constexpr size_t kLongText = 40'000;
  constexpr size_t kDrawnQueries = 10;
#elif defined(KELDARIUM_CHECKED_LIBRARY)
  // The same under the address checker, for every seed.
  const std::vector<uint64_t> seeds = {1u, 2u, 3u, 4u, 5u, 6u, 7u};
  constexpr size_t kLongText = 40'000;
  constexpr size_t kDrawnQueries = 10;
#else
  const std::vector<uint64_t> seeds = {1u, 2u, 3u, 4u, 5u, 6u, 7u};
  constexpr size_t kLongText = 400'000;
  constexpr size_t kDrawnQueries = 25;
#endif
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(seed);
    open(false, seed >= 5);
    std::mt19937_64 rng(seed);
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    for (int i = 0; i < 300; ++i) {
      std::string text;
      for (size_t w = 0, n = 1 + rng() % 5; w < n; ++w) text += (w ? " " : "") + pick(words);
      // A few memories repeat their words over some hundred pages.
      if (i % 100 == 7) {
        const std::string unit = text + " ";
        while (text.size() < kLongText) text += unit;
      }
      add({"m" + std::to_string(i), text,
           seed == 7                  ? 0.6
           : seed == 4 || seed == 6 ? pick(at_most_floor)
                                      : pick(importances),
           static_cast<int>(rng() % 2), rng() % 3 ? "episodic" : "semantic", rng() % 3 ? "default" : "work",
           rng() % 6 ? std::optional<std::string>("active") : pick(others)});
    }
    // Memories gone from the table leave the full-text index with them.
    {
      auto c = engine->conn();
      ASSERT_TRUE(c->execute("DELETE FROM memories WHERE rid IN ('m11', 'm12', 'm150')").ok());
    }
    // Domain, source, certainty and creation time vary by row, for the
    // scopes that test them.
    {
      auto c = engine->conn();
      ASSERT_TRUE(c->execute("UPDATE memories SET domain = CASE rowid % 3 WHEN 0 THEN 'work' ELSE 'general' END, "
                             "source = CASE rowid % 4 WHEN 0 THEN 'tool' ELSE 'user' END, certainty = "
                             "(rowid % 10) / 10.0, created_at = 1000.0 + rowid")
                      .ok());
    }
    const std::vector<KeywordScope> scopes = {
        {},
        {"episodic", std::nullopt},
        {std::nullopt, "work"},
        {"semantic", "default"},
        {.domain = "work"},
        {.memory_type = "episodic", .source = "tool", .certainty_min = 0.5},
        {.namespace_ = "default", .time_window = TimeWindow{1050.0, 1200.0}}};
    // The last gate is above every importance: no gated statement finds anything.
    const std::vector<KeywordBounds> bounds = {{30, 0.5}, {3, 0.7}, {200, 0.95}};
    // How the OR text's matches are read: whole; in a range per 100 rowids
    // (as many as the pool has connections on 300 rows); in ranges with
    // pooled connections held elsewhere, so fewer are free, down to the
    // stage's own alone reading them all. And where every memory's
    // importance is split: nowhere (the cache, filled before these rows
    // were written, has no median; and a pivot that is not finite), at an
    // importance many memories share, between two, and at the ends.
    struct Split {
      uint64_t rows_per_part;
      size_t held;
      std::optional<double> pivot;
    };
    const std::vector<Split> splits = {{kKeywordRowsPerPart, 0, std::nullopt}, {100, 0, 0.6}, {1, 0, 0.45},
                                       {1, 1, 0.2},  {1, 2, 0.9}, {1, 3, 0.6}, {100, 0, std::nan("")}};
    // After the drawn ones, terms whose phrase is two words in a row, and
    // one with no token: a phrase that no row holds.
    const std::vector<KeywordTerms> fixed = {
        {"alpha-beta", "gamma"}, {"--", "meetings"}, {"ran", "alpha-beta", "sigma"}, {"--"}, {"beta-alpha"}};
    for (size_t q = 0; q < kDrawnQueries + fixed.size(); ++q) {
      KeywordTerms terms;
      if (q < kDrawnQueries) {
        for (size_t w = 0, n = 1 + rng() % 4; w < n; ++w) terms.push_back(pick(words));
      } else {
        terms = fixed[q - kDrawnQueries];
      }
      const auto made = keyword_match_texts(terms);
      ASSERT_TRUE(made.has_value());
      // The stage finds each term's matches and the AND text's among the OR
      // text's rows by the phrases of each term; without them it reads
      // those beside, and with counts the OR text's rows do not bear out it
      // reads them after. The OR text's rows come from each phrase's own
      // read; where those give more than one phrase each, from the OR
      // text's read after them.
      KeywordMatchTexts without_phrases = *made;
      without_phrases.group_phrases.clear();
      KeywordMatchTexts one_too_many = *made;
      ++one_too_many.group_phrases.front();
      KeywordMatchTexts doubled_phrases = *made;
      for (std::string& phrase : doubled_phrases.phrases) phrase = phrase + " OR " + phrase;
      const std::vector<const KeywordMatchTexts*> variants = {&*made, &without_phrases, &one_too_many,
                                                              &doubled_phrases};
      const KeywordMatchTexts* texts = &*made;
      for (const auto& scope : scopes) {
        for (const auto& b : bounds) {
          SCOPED_TRACE(texts->or_text);
          const auto expected = one_by_one(*texts, scope, b);
          for (size_t at = 0; at < splits.size(); ++at) {
            const Split& split = splits[at];
            const size_t variant = (at + q) % variants.size();
            SCOPED_TRACE(at * 10 + variant);
            std::vector<ConnGuard> held;
            while (held.size() < split.held) {
              auto c = engine->try_read_conn();
              if (!c) break;
              held.push_back(std::move(*c));
            }
            EXPECT_EQ(keyword_hits(*engine, *variants[variant], scope, b, split.rows_per_part, split.pivot), expected);
          }
        }
      }
    }
  }
}

// Several recalls' keyword reads at once, each started on one of the
// engine's kept threads as recall starts it and handing its ranges to more
// of them: more callers than threads are idle, so threads are added while
// others run, and every caller gets what the statements give one by one.
TEST_F(KeywordStore, ReadsOnKeptThreadsAtOnceGiveWhatTheStatementsGiveOneByOne) {
  open(false, true);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "meetings", "ran"};
  std::mt19937_64 rng(11);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (size_t w = 0, n = 1 + rng() % 4; w < n; ++w) text += (w ? " " : "") + pick(words);
    add({"m" + std::to_string(i), text, 0.2 + 0.1 * static_cast<double>(rng() % 8)});
  }
  std::vector<KeywordMatchTexts> queries;
  for (int q = 0; q < 6; ++q) {
    KeywordTerms terms;
    for (size_t w = 0, n = 1 + rng() % 3; w < n; ++w) terms.push_back(pick(words));
    auto texts = keyword_match_texts(terms);
    ASSERT_TRUE(texts.has_value());
    queries.push_back(*texts);
  }
  const KeywordBounds bounds{30, 0.5};
  std::vector<std::vector<std::string>> expected;
  for (const auto& texts : queries) expected.push_back(one_by_one(texts, {}, bounds));

  struct Case {
    const char* name;
    size_t callers;
    uint64_t rows_per_part;
  };
  const Case cases[] = {
      {"one caller, ranges on helpers", 1, 50},
      {"callers at once, whole reads", 4, kKeywordRowsPerPart},
      {"callers at once, ranges on helpers", 6, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> wrong(c.callers, 0);
    std::vector<std::thread> callers;
    for (size_t k = 0; k < c.callers; ++k) {
      callers.emplace_back([&, k] {
        for (int round = 0; round < 3; ++round) {
          for (size_t q = 0; q < queries.size(); ++q) {
            std::vector<std::string> hits;
            KeptThreads::Task task([&] { hits = keyword_hits(*engine, queries[q], {}, bounds, c.rows_per_part); });
            if (!engine->kept_threads().start(task)) ++wrong[k];
            task.wait();
            if (task.error() || hits != expected[q]) ++wrong[k];
          }
        }
      });
    }
    for (std::thread& t : callers) t.join();
    for (size_t k = 0; k < c.callers; ++k) EXPECT_EQ(wrong[k], 0) << "caller " << k;
  }
}

// The ids of the memories the stage returns come from the rowids the cache
// knows (from the table at open, or learnt from the stage's own look-ups)
// before any statement: whatever was written since, by this engine's writer
// or another engine on the file, a rowid gives the memory its row holds now.
// Each case writes to the file as the cases before it left it, then the stage
// runs twice (the second time with what the first learnt) and must give what
// the statements give one by one.
TEST_F(KeywordStore, RowidsTheCacheKnowsGiveTheMemoriesTheRowsHoldNow) {
  open(false, true);
  const std::string path = dir->file("keyword.db");
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "meetings"};
  const std::vector<double> importances = {0.2, 0.5, 0.5, 0.7, 0.9, 0.9};
  const std::vector<std::optional<std::string>> statuses = {"active", "active", "active", "consolidated",
                                                            std::nullopt};
  std::mt19937_64 rng(23);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < 160; ++i) {
    std::string text;
    for (size_t w = 0, n = 1 + rng() % 3; w < n; ++w) text += (w ? " " : "") + pick(words);
    add({"m" + std::to_string(i), text, pick(importances), 0, rng() % 3 ? "episodic" : "semantic",
         rng() % 4 ? "default" : "work", pick(statuses)});
  }
  // Memories every query finds and keeps, the last with the highest rowid.
  for (const char* rid : {"named1", "named2", "last"}) add({rid, "alpha beta gamma delta meetings", 0.95});
  // The highest rowid, which the next insert takes once its row is deleted.
  const auto last_rowid = [&](Keldarium& e) {
    auto c = e.conn();
    auto r = c->query_row("SELECT max(rowid) FROM memories", [](const sql::Stmt& st) { return st.get_int(0); });
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : int64_t{0};
  };
  const auto run = [](Keldarium& e, const std::string& sql) {
    auto c = e.conn();
    auto r = c->exec_batch(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
  };
  const std::string insert =
      "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, last_access) VALUES ";

  // Rows the cases before have left in place (two renamed), reinforced by
  // the cases that reinforce.
  const std::vector<std::string> kReinforced = {"renamed", "their_other_name", "m1", "m5", "m10", "m11"};
  struct Case {
    const char* name;
    bool by_other_engine;  // written by a second engine on the file, then looked at
    std::string sql;       // run after the rowid the last row holds is known
    bool looked_at = true;     // the other engine's commit seen before the stage
    bool cache_only = false;   // rows of the cache changed without a write
    // Reinforced as recall reinforces them, before `sql` runs: each row's
    // update under the cache's AccessWrite for its rowid, then note_access.
    std::vector<std::string> reinforced = {};
    // Run instead of the reinforcement's own update, under its hold.
    std::string under_hold = "";
  };
  const std::vector<Case> cases = {
      {"nothing written", false, ""},
      {"last row deleted, its rowid taken by a new memory", false,
       "DELETE FROM memories WHERE rowid = (SELECT max(rowid) FROM memories); " + insert +
           "('reused', 'episodic', 'alpha beta gamma delta meetings', 1000.0, 1000.0, 0.95, 1000.0)"},
      {"a row's id changed in place", false, "UPDATE memories SET rid = 'renamed' WHERE rid = 'named1'"},
      {"rows deleted and more inserted", false,
       "DELETE FROM memories WHERE rid IN ('m3', 'm77'); DELETE FROM memories WHERE rowid = (SELECT max(rowid) "
       "FROM memories); " +
           insert + "('again1', 'episodic', 'alpha meetings', 1000.0, 1000.0, 0.9, 1000.0), ('again2', 'semantic', "
                    "'beta delta', 1000.0, 1000.0, 0.5, 1000.0)"},
      {"another engine reuses the last rowid", true,
       "DELETE FROM memories WHERE rowid = (SELECT max(rowid) FROM memories); " + insert +
           "('theirs', 'episodic', 'alpha beta gamma delta meetings', 1000.0, 1000.0, 0.95, 1000.0)"},
      {"another engine changes a row's id", true, "UPDATE memories SET rid = 'their_name' WHERE rid = 'named2'"},
      // The new row is all the look at the file reads again: the cache keeps
      // the renamed row's old id.
      {"another engine changes a row's id and adds one", true,
       "UPDATE memories SET rid = 'their_other_name' WHERE rid = 'their_name'; " + insert +
           "('theirs_too', 'episodic', 'gamma', 1000.0, 1000.0, 0.3, 1000.0)"},
      // What the statements test of a memory, changed where the cache does
      // not see it: the stage reads it from the table.
      {"this engine's writer changes importance, status, type and namespace", false,
       "UPDATE memories SET importance = 0.05 WHERE rid = 'named1'; UPDATE memories SET consolidation_status = "
       "'abandoned' WHERE rid = 'named2'; UPDATE memories SET type = 'semantic', namespace = 'work' WHERE rid IN "
       "('m1', 'm2', 'm4', 'm8')"},
      {"another engine changes them, not looked at yet", true,
       "UPDATE memories SET importance = 0.05 WHERE rid = 'last'; UPDATE memories SET consolidation_status = "
       "'active' WHERE consolidation_status <> 'active'; UPDATE memories SET importance = 0.99, namespace = "
       "'work' WHERE rid IN ('m3', 'm6', 'm9')",
       false},
      {"rows of the cache changed without a write", false, "", true, true},
      // A reinforcement changes nothing the stage tests: the cache still
      // answers for its rows, until a write changes what it tests.
      {"rows reinforced", false, "", true, false, kReinforced},
      {"rows reinforced, then their importance, status and scope written", false,
       "UPDATE memories SET importance = 0.05 WHERE rid = 'renamed'; UPDATE memories SET consolidation_status = "
       "'abandoned' WHERE rid = 'their_other_name'; UPDATE memories SET type = 'semantic', namespace = 'work', "
       "importance = 0.99 WHERE rid IN ('m1', 'm5', 'm10', 'm11')",
       true, false, kReinforced},
      // Under the hold of the row first named named2, the one first named
      // named1 (the lower rowid) changes first: only the first change, and
      // only of the held row, is let through.
      {"another row changes under a reinforcement's hold", false, "", true, false, {"their_other_name"},
       "UPDATE memories SET last_access = 3000.0, importance = CASE rid WHEN 'renamed' THEN 0.9 ELSE importance "
       "END, consolidation_status = CASE rid WHEN 'their_other_name' THEN 'active' ELSE consolidation_status END "
       "WHERE rid IN ('renamed', 'their_other_name')"},
      // A trigger's change of the reinforced row under the hold is a second
      // change of it.
      {"a trigger changes what the stage tests at each reinforcement", false,
       "CREATE TRIGGER reinforce_demotes AFTER UPDATE OF last_access ON memories BEGIN UPDATE memories SET "
       "importance = 0.05, consolidation_status = 'abandoned', namespace = 'work' WHERE rowid = new.rowid; END",
       true, false, kReinforced},
  };
  const std::vector<KeywordScope> scopes = {{}, {"episodic", std::nullopt}, {std::nullopt, "work"}};
  const std::vector<KeywordBounds> bounds = {{30, 0.5}, {5, 0.8}};
  std::vector<KeywordMatchTexts> queries;
  for (const KeywordTerms& terms : std::vector<KeywordTerms>{
           {"alpha"}, {"alpha", "beta"}, {"gamma", "delta", "meetings"}, {"meetings", "alpha", "beta", "gamma"}}) {
    auto texts = keyword_match_texts(terms);
    ASSERT_TRUE(texts.has_value());
    queries.push_back(*texts);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened on the rows: the cache knows every rowid from the table.
    engine.reset();
    auto reopened = Keldarium::open(path, 4, std::nullopt);
    ASSERT_TRUE(reopened.ok()) << reopened.error().display();
    engine = std::move(reopened).value();
    {
      const int64_t last = last_rowid(*engine);
      std::vector<int64_t> rowids;
      for (int64_t r = 1; r <= last; ++r) rowids.push_back(r);
      std::vector<std::optional<std::string>> rids(rowids.size());
      ASSERT_GT(engine->scoring_cache().rids_of_rowids(rowids, rids), 0u);
    }
    if (c.by_other_engine) {
      auto other = Keldarium::open(path, 4, std::nullopt);
      ASSERT_TRUE(other.ok()) << other.error().display();
      run(**other, c.sql);
      ASSERT_TRUE(Keldarium::close(std::move(other).value()).ok());
      // As recall does before its stages.
      if (c.looked_at) {
        ASSERT_TRUE(engine->catch_up_other_writers().ok());
      }
    } else if (c.cache_only) {
      for (const char* rid : {"named1", "named2", "m1", "m2", "m3", "m5"}) {
        engine->scoring_cache().update(rid, [](ScoringRow& row) {
          row.importance = 0.01;
          row.consolidation_status = "consolidated";
          row.memory_type = "semantic";
          row.namespace_ = "work";
        });
      }
    } else if (!c.reinforced.empty()) {
      // The trigger, when there is one, is in place before the updates.
      if (c.sql.starts_with("CREATE TRIGGER")) run(*engine, c.sql);
      size_t held = 0;
      for (const std::string& rid : c.reinforced) {
        {
          auto conn = engine->conn();
          auto rowid = conn->query_row("SELECT rowid FROM memories WHERE rid = ?1",
                                       [](const sql::Stmt& st) { return st.get_int(0); }, rid);
          ASSERT_TRUE(rowid.ok()) << rid << ": " << rowid.error().display();
          ScoringCache::AccessWrite access(engine->scoring_cache(), *rowid);
          auto r = conn->exec_batch(c.under_hold.empty() ? "UPDATE memories SET last_access = 2000.0, half_life = "
                                                           "300.0, access_count = access_count + 1 WHERE rid = '" +
                                                               rid + "'"
                                                         : c.under_hold);
          ASSERT_TRUE(r.ok()) << r.error().display();
        }
        // A memory the cache holds no row of (one not active) has none to change.
        held += engine->scoring_cache().note_access(rid, 2000.0, 300.0) ? 1 : 0;
      }
      ASSERT_GT(held, 0u);
      if (!c.sql.empty() && !c.sql.starts_with("CREATE TRIGGER")) run(*engine, c.sql);
    } else if (!c.sql.empty()) {
      run(*engine, c.sql);
    }
    for (const auto& texts : queries) {
      for (const auto& scope : scopes) {
        for (const auto& b : bounds) {
          SCOPED_TRACE(texts.or_text);
          const auto expected = one_by_one(texts, scope, b);
          EXPECT_EQ(keyword_hits(*engine, texts, scope, b), expected) << "first";
          EXPECT_EQ(keyword_hits(*engine, texts, scope, b), expected) << "again";
        }
      }
    }
  }
}

// The cache tells what the stage tests of every row it read at open, for
// rowids asked in any order (ascending with gaps and runs, back again,
// repeated, past either end), as the table holds them; a row written or
// changed since is Unknown, a reinforced one is still told.
TEST_F(KeywordStore, CacheTellsTheTestsOfTheRowsItHoldsUnchanged) {
  open(false, true);
  const std::vector<std::optional<std::string>> statuses = {"active", "active", "consolidated", "archived"};
  std::mt19937_64 rng(31);
  for (int i = 0; i < 400; ++i) {
    add({"m" + std::to_string(i), "alpha", 0.05 * static_cast<double>(rng() % 20), 0,
         rng() % 3 ? "episodic" : "semantic", rng() % 4 ? "default" : "work", statuses[rng() % statuses.size()]});
  }
  {
    auto c = engine->conn();
    ASSERT_TRUE(c->exec_batch("DELETE FROM memories WHERE rid IN ('m7', 'm8', 'm200')").ok());
  }
  engine.reset();
  auto reopened = Keldarium::open(dir->file("keyword.db"), 4, std::nullopt);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  engine = std::move(reopened).value();
  // Reinforced rows stay told; rows written or changed since are not.
  for (const char* rid : {"m1", "m2", "m50"}) {
    auto c = engine->conn();
    auto rowid = c->query_row("SELECT rowid FROM memories WHERE rid = ?1",
                              [](const sql::Stmt& st) { return st.get_int(0); }, std::string(rid));
    ASSERT_TRUE(rowid.ok());
    ScoringCache::AccessWrite access(engine->scoring_cache(), *rowid);
    ASSERT_TRUE(c->exec_batch(std::string("UPDATE memories SET last_access = 2000.0, access_count = access_count + 1 "
                                          "WHERE rid = '") + rid + "'")
                    .ok());
  }
  for (const char* rid : {"m1", "m2", "m50"}) engine->scoring_cache().note_access(rid, 2000.0, 300.0);
  {
    auto c = engine->conn();
    ASSERT_TRUE(c->exec_batch("UPDATE memories SET importance = 0.99 WHERE rid IN ('m3', 'm60'); INSERT INTO "
                              "memories (rid, type, text, created_at, updated_at, importance, last_access) VALUES "
                              "('new', 'episodic', 'alpha', 1000.0, 1000.0, 0.5, 1000.0)")
                    .ok());
  }
  engine->scoring_cache().update("m90", [](ScoringRow& row) { row.importance = 0.01; });
  const std::set<std::string> unknown = {"m3", "m60", "new", "m90"};

  // What the table holds of each rowid, read plainly.
  struct Held {
    std::string rid;
    double importance;
    bool active;
    std::string type, ns;
  };
  std::map<int64_t, Held> table;
  {
    auto c = engine->conn();
    auto st = c->prepare("SELECT rowid, rid, importance, consolidation_status IS 'active', type, namespace FROM memories");
    ASSERT_TRUE(st.ok());
    for (;;) {
      auto has = st->step();
      ASSERT_TRUE(has.ok());
      if (!*has) break;
      table[st->get_int(0)] = {st->get_text(1), st->get_double(2), st->get_int(3) == 1, st->get_text(4),
                               st->get_text(5)};
    }
  }
  const int64_t top = table.rbegin()->first;
  std::vector<int64_t> ascending, every_third, back_and_forth;
  for (int64_t r = -2; r <= top + 3; ++r) ascending.push_back(r);
  for (int64_t r = 1; r <= top; r += 3) every_third.push_back(r);
  for (int64_t r = 1; r <= top; r += 40)
    for (int64_t k : {r, r + 1, r + 1, r + 17, r + 2}) back_and_forth.push_back(k);
  const std::vector<std::vector<int64_t>> asked = {ascending, every_third, back_and_forth, {top, 1}, {}};
  const std::vector<KeywordScope> scopes = {{}, {"semantic", std::nullopt}, {std::nullopt, "work"}, {"episodic", "default"}};
  for (size_t a = 0; a < asked.size(); ++a) {
    for (const KeywordScope& scope : scopes) {
      SCOPED_TRACE(a);
      std::vector<ScoringCache::RowTest> tests;
      std::vector<double> importance;
      ASSERT_TRUE(engine->scoring_cache().test_rowids(engine->scoring_cache().rowid_epoch(), asked[a],
                                                      scope.memory_type, scope.namespace_, tests, importance));
      ASSERT_EQ(tests.size(), asked[a].size());
      for (size_t i = 0; i < asked[a].size(); ++i) {
        SCOPED_TRACE(asked[a][i]);
        auto it = table.find(asked[a][i]);
        // Rows the cache holds are the active and consolidated ones.
        const bool told = it != table.end() && !unknown.contains(it->second.rid) &&
                          engine->scoring_cache().get(it->second.rid).has_value();
        if (!told) {
          EXPECT_EQ(tests[i], ScoringCache::RowTest::Unknown);
          continue;
        }
        const Held& h = it->second;
        const bool in = h.active && (!scope.memory_type || h.type == *scope.memory_type) &&
                        (!scope.namespace_ || h.ns == *scope.namespace_);
        EXPECT_EQ(tests[i], in ? ScoringCache::RowTest::In : ScoringCache::RowTest::Out);
        EXPECT_EQ(importance[i], h.importance);
      }
    }
  }
}

// Rows this engine writes itself are read again before the stage runs, and
// the cache then tells them as a fresh read of the table gives them: every
// kind of own write (records, corrections, forgets, recalibration,
// consolidation, reinforcement) leaves no row the cache cannot tell, while a
// write it does not follow (a plain statement, a trigger's, a rollback after
// the cache took the change) leaves that row unknown. Each case writes to the
// file as the cases before left it, on an engine opened afresh.
TEST_F(KeywordStore, RowsThisEngineWritesAreToldAsTheTableHoldsThem) {
  open(false, true);
  const std::string path = dir->file("keyword.db");
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "meetings"};
  const std::vector<std::optional<std::string>> statuses = {"active", "active", "active", "consolidated", "archived"};
  std::mt19937_64 rng(47);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < 120; ++i) {
    std::string text;
    for (size_t w = 0, n = 1 + rng() % 3; w < n; ++w) text += (w ? " " : "") + pick(words);
    // Old and never accessed: a recalibration lowers the high ones.
    add({"m" + std::to_string(i), text, 0.1 * static_cast<double>(rng() % 10) + 0.05, 0,
         rng() % 3 ? "episodic" : "semantic", rng() % 4 ? "default" : "work", pick(statuses)});
  }
  for (const char* rid : {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11", "w12", "w13"})
    add({rid, "alpha beta gamma delta meetings", 0.5});

  const auto sql = [](Keldarium& e, const std::string& text) {
    auto c = e.conn();
    auto r = c->exec_batch(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().display();
  };
  const auto recorded = [](Keldarium& e, const std::string& text, std::vector<float> v) {
    RecordInput in;
    in.text = text;
    in.embedding = std::move(v);
    auto rid = record(e, in);
    EXPECT_TRUE(rid.ok()) << rid.error().display();
    return rid.ok() ? *rid : std::string();
  };
  struct Case {
    const char* name;
    // The writes; the rids they name that the cache must tell afterwards,
    // and those it must not (its copy is not the table's).
    std::function<void(Keldarium&, std::set<std::string>& told, std::set<std::string>& unknown)> write;
  };
  const std::vector<Case> cases = {
      {"memories recorded",
       [&](Keldarium& e, auto& told, auto&) {
         for (int i = 0; i < 3; ++i) told.insert(recorded(e, "alpha beta recorded " + std::to_string(i), {1, 0, 0, 0}));
       }},
      // One read of the run of rowids, the middle one no longer a row.
      {"memories recorded, the middle one deleted",
       [&](Keldarium& e, auto& told, auto&) {
         std::vector<std::string> rids;
         for (int i = 0; i < 3; ++i) rids.push_back(recorded(e, "gamma run " + std::to_string(i), {0, 0, 1, 0}));
         sql(e, "DELETE FROM memories WHERE rid = '" + rids[1] + "'");
         e.scoring_cache().remove(rids[1]);
         told.insert({rids[0], rids[2]});
       }},
      {"a memory corrected: text, importance and valence",
       [&](Keldarium& e, auto& told, auto&) {
         CorrectionInput in;
         in.rid = "w1";
         in.new_text = "gamma delta corrected";
         in.new_importance = 0.85;
         in.new_valence = -0.25;
         in.reason = "fix";
         ASSERT_TRUE(correct(e, in).ok());
         told.insert("w1");
       }},
      {"memories forgotten",
       [&](Keldarium& e, auto& told, auto&) {
         for (const char* rid : {"w2", "m4", "m5"}) {
           auto done = forget(e, rid);
           ASSERT_TRUE(done.ok()) << done.error().display();
         }
         told.insert("w2");
       }},
      {"importances recalibrated",
       [&](Keldarium& e, auto&, auto&) {
         auto report = recalibrate_unused_importance(e, false);
         ASSERT_TRUE(report.ok()) << report.error().display();
         EXPECT_GT(report->adjusted, 0u);
       }},
      {"a cluster consolidated",
       [&](Keldarium& e, auto& told, auto&) {
         for (int i = 0; i < 3; ++i) told.insert(recorded(e, "meetings cluster " + std::to_string(i), {0, 1, 0, 0}));
         auto outcome = consolidate::consolidate(e, 0.9, 7.0, 2, 100, false, false);
         ASSERT_TRUE(outcome.ok()) << outcome.error().display();
         EXPECT_FALSE(outcome->empty());
       }},
      {"memories reinforced as recall reinforces them",
       [&](Keldarium& e, auto& told, auto&) {
         for (const char* rid : {"w3", "w4"}) {
           {
             auto conn = e.conn();
             auto rowid = conn->query_row("SELECT rowid FROM memories WHERE rid = ?1",
                                          [](const sql::Stmt& st) { return st.get_int(0); }, std::string(rid));
             ASSERT_TRUE(rowid.ok());
             ScoringCache::AccessWrite access(e.scoring_cache(), *rowid);
             ASSERT_TRUE(conn->exec_batch(std::string("UPDATE memories SET last_access = 2000.0, half_life = 300.0, "
                                                      "access_count = access_count + 1 WHERE rid = '") +
                                          rid + "'")
                             .ok());
           }
           e.scoring_cache().note_access(rid, 2000.0, 300.0);
           told.insert(rid);
         }
       }},
      {"a write rolled back before the cache took it",
       [&](Keldarium& e, auto& told, auto&) {
         sql(e, "BEGIN; UPDATE memories SET importance = 0.01, consolidation_status = 'archived' WHERE rid = 'w5'; "
                "ROLLBACK");
         told.insert("w5");
       }},
      {"a write rolled back after the cache took it",
       [&](Keldarium& e, auto&, auto& unknown) {
         sql(e, "BEGIN; UPDATE memories SET importance = 0.77 WHERE rid = 'w6'");
         e.scoring_cache().update("w6", [](ScoringRow& row) { row.importance = 0.77; });
         sql(e, "ROLLBACK");
         unknown.insert("w6");
       }},
      {"a savepoint rolled back inside a committed write",
       [&](Keldarium& e, auto& told, auto&) {
         sql(e, "BEGIN; SAVEPOINT inner; UPDATE memories SET importance = 0.11 WHERE rid = 'w7'; ROLLBACK TO inner; "
                "RELEASE inner; UPDATE memories SET importance = 0.12, type = 'semantic' WHERE rid = 'w8'; COMMIT");
         e.scoring_cache().update("w8", [](ScoringRow& row) {
           row.importance = 0.12;
           row.memory_type = "semantic";
         });
         told.insert({"w7", "w8"});
       }},
      {"writes the cache does not follow",
       [&](Keldarium& e, auto&, auto& unknown) {
         sql(e, "UPDATE memories SET consolidation_status = 'archived' WHERE rid = 'w9'");
         e.scoring_cache().update("w10", [](ScoringRow& row) { row.namespace_ = "work"; });
         unknown.insert({"w9", "w10"});
       }},
      // Equal as numbers, not as a fresh read gives them.
      {"the cache holds -0 where the table holds 0",
       [&](Keldarium& e, auto&, auto& unknown) {
         sql(e, "UPDATE memories SET importance = 0.0 WHERE rid = 'w11'");
         e.scoring_cache().update("w11", [](ScoringRow& row) { row.importance = -0.0; });
         unknown.insert("w11");
       }},
      {"a trigger changes another row at a correction",
       [&](Keldarium& e, auto& told, auto& unknown) {
         sql(e, "CREATE TRIGGER also_w13 AFTER UPDATE OF importance ON memories WHEN new.rid = 'w12' BEGIN UPDATE "
                "memories SET importance = 0.33, namespace = 'work' WHERE rid = 'w13'; END");
         CorrectionInput in;
         in.rid = "w12";
         in.new_importance = 0.6;
         in.reason = "fix";
         ASSERT_TRUE(correct(e, in).ok());
         sql(e, "DROP TRIGGER also_w13");
         told.insert("w12");
         unknown.insert("w13");
       }},
  };
  const std::vector<KeywordScope> scopes = {{}, {"episodic", std::nullopt}, {std::nullopt, "work"}};
  const std::vector<KeywordBounds> bounds = {{30, 0.5}, {5, 0.8}};
  std::vector<KeywordMatchTexts> queries;
  for (const KeywordTerms& terms : std::vector<KeywordTerms>{
           {"alpha"}, {"alpha", "beta"}, {"gamma", "delta", "meetings"}, {"meetings", "cluster"}}) {
    auto texts = keyword_match_texts(terms);
    ASSERT_TRUE(texts.has_value());
    queries.push_back(*texts);
  }
  const auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    auto reopened = Keldarium::open(path, 4, std::nullopt);
    ASSERT_TRUE(reopened.ok()) << reopened.error().display();
    engine = std::move(reopened).value();
    ASSERT_EQ(engine->scoring_cache().rows_changed_since_open(), 0u);
    std::set<std::string> told, unknown;
    c.write(*engine, told, unknown);
    if (::testing::Test::HasFatalFailure()) return;
    {
      auto writer = engine->conn();
      ASSERT_TRUE(engine->scoring_cache().vouch_for_written(*writer).ok());
    }
    // Only the rows whose copy is not the table's are left to look up (a
    // row both written and changed here counts twice).
    if (unknown.empty()) {
      EXPECT_EQ(engine->scoring_cache().rows_changed_since_open(), 0u);
    } else {
      EXPECT_GE(engine->scoring_cache().rows_changed_since_open(), unknown.size());
    }

    // What a fresh read of each row gives.
    struct Held {
      std::string rid;
      std::optional<ScoringRow> row;  // none: tombstoned
    };
    std::map<int64_t, Held> table;
    {
      auto conn = engine->conn();
      auto st = conn->prepare("SELECT rowid, rid FROM memories");
      ASSERT_TRUE(st.ok());
      for (;;) {
        auto has = st->step();
        ASSERT_TRUE(has.ok());
        if (!*has) break;
        table[st->get_int(0)].rid = st->get_text(1);
      }
      for (auto& [rowid, held] : table) {
        auto row = read_scoring_row(*conn, held.rid);
        ASSERT_TRUE(row.ok());
        held.row = *row;
      }
    }
    for (const auto& [rowid, held] : table) {
      if (!held.row) continue;
      // Whatever else the cache serves of a row it tells is the table's too.
      auto cached = engine->scoring_cache().get(held.rid);
      if (told.contains(held.rid)) {
        ASSERT_TRUE(cached.has_value()) << held.rid;
        EXPECT_EQ(*cached, *held.row) << held.rid;
      }
    }
    std::vector<int64_t> rowids;
    for (int64_t r = -1; r <= table.rbegin()->first + 2; ++r) rowids.push_back(r);
    for (const KeywordScope& scope : scopes) {
      std::vector<ScoringCache::RowTest> tests;
      std::vector<double> importance;
      ASSERT_TRUE(engine->scoring_cache().test_rowids(engine->scoring_cache().rowid_epoch(), rowids,
                                                      scope.memory_type, scope.namespace_, tests, importance));
      for (size_t i = 0; i < rowids.size(); ++i) {
        auto it = table.find(rowids[i]);
        if (it == table.end()) {
          EXPECT_EQ(tests[i], ScoringCache::RowTest::Unknown) << rowids[i];
          continue;
        }
        const Held& h = it->second;
        SCOPED_TRACE(h.rid);
        if (unknown.contains(h.rid)) {
          EXPECT_EQ(tests[i], ScoringCache::RowTest::Unknown);
          continue;
        }
        if (told.contains(h.rid)) {
          EXPECT_NE(tests[i], ScoringCache::RowTest::Unknown);
        }
        if (tests[i] == ScoringCache::RowTest::Unknown) continue;
        const bool in = h.row && h.row->consolidation_status == "active" &&
                        (!scope.memory_type || h.row->memory_type == *scope.memory_type) &&
                        (!scope.namespace_ || h.row->namespace_ == *scope.namespace_);
        EXPECT_EQ(tests[i], in ? ScoringCache::RowTest::In : ScoringCache::RowTest::Out);
        if (in) {
          EXPECT_EQ(bits(importance[i]), bits(h.row->importance));
        }
      }
    }
    for (const auto& texts : queries) {
      for (const auto& scope : scopes) {
        for (const auto& b : bounds) {
          SCOPED_TRACE(texts.or_text);
          const auto expected = one_by_one(texts, scope, b);
          EXPECT_EQ(keyword_hits(*engine, texts, scope, b), expected) << "first";
          EXPECT_EQ(keyword_hits(*engine, texts, scope, b), expected) << "again";
        }
      }
    }
  }
}

// Every alternative of every term, in order: the phrases of a query's OR
// and AND texts, as the full-text index numbers them.
std::vector<std::string> phrases_of(const KeywordTerms& terms) {
  std::vector<std::string> out;
  for (const auto& term : terms) {
    for (auto& alternative : fts_alternatives(term)) out.push_back(std::move(alternative));
  }
  return out;
}

// How many rows hold each phrase, each counted by its own statement: what
// the rank counts at the first row of every statement.
std::vector<int64_t> phrase_row_counts(sql::Connection& conn, const std::vector<std::string>& phrases) {
  std::vector<int64_t> out;
  for (const std::string& phrase : phrases) {
    auto st = conn.prepare("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH ?1");
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return out;
    st->bind(1, phrase);
    auto has = st->step();
    EXPECT_TRUE(has.ok() && *has);
    out.push_back(has.ok() && *has ? st->get_int(0) : -1);
  }
  return out;
}

// Every statistic of the rank is the whole table's: a match's rank read in
// any rowid range is the one the whole read gives, to the last bit, with
// ties across the ranges' ends and rows deleted between them. The same holds
// for the rank given the phrases' row counts once for all the stage's
// statements: counted at the snapshot, its ranks are the ones the rank gives
// counting for itself, for the OR and the AND text of any terms (stems,
// irregular forms, repeated terms, many terms), whole or in ranges.
TEST_F(KeywordStore, RankInARowidRangeIsTheWholeReadsRank) {
  open(false, true);
  const std::vector<std::string> texts = {"alpha beta",  "alpha",          "beta gamma alpha", "gamma gamma",
                                          "alphabet",    "meetings ran",   "running meeting notes",
                                          "we meet at noon", "notes on the release plan",
                                          "alpha beta gamma meet notes at noon: the release plan is running late"};
  for (int i = 0; i < 120; ++i) add({"m" + std::to_string(i), texts[static_cast<size_t>(i) % texts.size()] + " x"});
  {
    auto w = engine->conn();
    ASSERT_TRUE(w->execute("DELETE FROM memories WHERE rid IN ('m0', 'm59', 'm60', 'm119')").ok());
  }
  auto c = engine->read_conn();
  using Ranked = std::vector<std::pair<int64_t, double>>;
  auto read = [&](const std::string& match, int64_t low, int64_t high) {
    Ranked out;
    auto st = c->prepare(
        "SELECT rowid, rank FROM memories_fts WHERE memories_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3");
    EXPECT_TRUE(st.ok());
    st->bind(1, match).bind(2, low).bind(3, high);
    for (;;) {
      auto has = st->step();
      EXPECT_TRUE(has.ok());
      if (!has.ok() || !*has) break;
      out.emplace_back(st->get_int(0), st->get_double(1));
    }
    return out;
  };
  // The rows of a range with their hits, for ranks computed from counts.
  auto read_hits = [&](const std::string& match, int64_t low, int64_t high, sql::PhraseHits& hits) {
    std::vector<int64_t> out;
    auto st = c->prepare(
        "SELECT rowid, bm25_hits(memories_fts, ?4) FROM memories_fts WHERE memories_fts MATCH ?1 AND rowid >= ?2 AND "
        "rowid <= ?3");
    EXPECT_TRUE(st.ok());
    st->bind(1, match).bind(2, low).bind(3, high);
    EXPECT_EQ(sqlite3_bind_pointer(st->raw(), 4, &hits, sql::kPhraseHitsType, nullptr), SQLITE_OK);
    for (;;) {
      auto has = st->step();
      EXPECT_TRUE(has.ok());
      if (!has.ok() || !*has) break;
      out.push_back(st->get_int(0));
    }
    return out;
  };
  auto ranked_by = [](const std::vector<int64_t>& rowids, const sql::PhraseHits& hits,
                      const std::vector<int64_t>& counts) {
    std::vector<double> idf;
    for (int64_t n : counts) idf.push_back(sql::bm25_idf(hits.table_rows, n));
    const double avgdl = sql::bm25_avgdl(hits.table_rows, hits.table_tokens);
    Ranked out;
    for (size_t i = 0; i < rowids.size(); ++i) {
      out.emplace_back(rowids[i], sql::bm25_rank(idf.data(), hits.freq.data() + i * idf.size(),
                                                 static_cast<int>(idf.size()), hits.length[i], avgdl));
    }
    return out;
  };
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  const int64_t highest = std::numeric_limits<int64_t>::max();
  auto expect_same = [](const Ranked& got, const Ranked& whole) {
    ASSERT_EQ(got.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(got[i].first, whole[i].first);
      EXPECT_EQ(std::bit_cast<uint64_t>(got[i].second), std::bit_cast<uint64_t>(whole[i].second));
    }
  };
  const std::vector<std::vector<int64_t>> all_cuts = {{}, {60}, {1, 30, 59, 90}, {0, 7, 8, 200}};
  // Each range's rows ranked by `counts`, or by the range's own rank
  // without; the ranges' hits summed into `read_counts`.
  auto in_ranges = [&](const std::string& match, const std::vector<int64_t>& cuts,
                       const std::vector<int64_t>* counts, std::vector<int64_t>* read_counts = nullptr) {
    Ranked joined;
    int64_t low = lowest;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const int64_t high = i < cuts.size() ? cuts[i] : highest;
      Ranked part;
      if (counts) {
        sql::PhraseHits hits;
        const auto rowids = read_hits(match, low, high, hits);
        if (hits.phrases >= 0) {
          EXPECT_EQ(static_cast<size_t>(hits.phrases), counts->size());
          part = ranked_by(rowids, hits, *counts);
          if (read_counts) {
            read_counts->resize(hits.rows_with.size());
            for (size_t p = 0; p < hits.rows_with.size(); ++p) (*read_counts)[p] += hits.rows_with[p];
          }
        }
      } else {
        part = read(match, low, high);
      }
      joined.insert(joined.end(), part.begin(), part.end());
      low = high == highest ? high : high + 1;
    }
    return joined;
  };
  for (const std::string match : {R"("alpha")", R"("alpha" OR alpha* OR "gamma")", R"(("alpha" OR beta*) AND "x")"}) {
    SCOPED_TRACE(match);
    const Ranked whole = read(match, lowest, highest);
    ASSERT_GT(whole.size(), 20u);
    for (const auto& cuts : all_cuts) expect_same(in_ranges(match, cuts, nullptr), whole);
  }

  const std::vector<std::string> queries = {"alpha",
                                            "meetings",
                                            "I ran",
                                            "meeting notes",
                                            "alpha alpha gamma",
                                            "release plans running late",
                                            "alpha beta gamma meet notes noon plan release running"};
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    const KeywordTerms terms = keyword_terms(query);
    const auto match = keyword_match_texts(terms);
    ASSERT_TRUE(match.has_value());
    const std::vector<int64_t> counts = phrase_row_counts(*c, phrases_of(terms));
    // The OR text's rows hold every row that holds one of its phrases: read
    // in any ranges, they count what the phrases' own reads count.
    for (const auto& cuts : all_cuts) {
      std::vector<int64_t> read_counts;
      (void)in_ranges(match->or_text, cuts, &counts, &read_counts);
      EXPECT_EQ(read_counts, counts);
    }
    std::vector<std::string> both = {match->or_text};
    if (match->and_text) both.push_back(*match->and_text);
    for (const std::string& text : both) {
      SCOPED_TRACE(text);
      const Ranked whole = read(text, lowest, highest);
      ASSERT_FALSE(whole.empty());
      for (const auto& cuts : all_cuts) expect_same(in_ranges(text, cuts, &counts), whole);
      // The counts are what the ranks are computed from: others give others.
      std::vector<int64_t> wrong = counts;
      for (int64_t& n : wrong) n = n == 0 ? 1 : n - 1;
      const Ranked off = in_ranges(text, {}, &wrong);
      ASSERT_EQ(off.size(), whole.size());
      EXPECT_NE(std::bit_cast<uint64_t>(off.front().second), std::bit_cast<uint64_t>(whole.front().second));
    }
  }
  // An alternative with no token is still a phrase of the texts, one that
  // no row holds.
  KeywordMatchTexts odd;
  odd.or_text = R"("--" OR ("alpha" OR gam*))";
  const std::vector<int64_t> odd_counts = phrase_row_counts(*c, {R"("--")", R"("alpha")", R"(gam*)"});
  EXPECT_EQ(odd_counts.front(), 0);
  const Ranked whole = read(odd.or_text, lowest, highest);
  ASSERT_FALSE(whole.empty());
  for (const auto& cuts : all_cuts) {
    std::vector<int64_t> read_counts;
    expect_same(in_ranges(odd.or_text, cuts, &odd_counts, &read_counts), whole);
    EXPECT_EQ(read_counts, odd_counts);
  }
}

// The stage ranks the OR text's matches with lengths it reads from the
// full-text table's size records itself, and must read each record as the
// rank does: varints of one to nine bytes (those of four bytes or more cut
// to 31 bits) give the same length, and every record the rank finds
// corrupt (empty, NULL, cut short, a byte too many) gives none. On lengths
// that decide which rows the ranked list keeps, the stage then gives what
// the statements give one by one, whole and in rowid ranges.
TEST_F(KeywordStore, SizeRecordsAreReadAsTheRankReadsThem) {
  open(false, true);
  for (int i = 0; i < 12; ++i) add({"m" + std::to_string(i), "alpha beta gamma", 0.3});
  struct Case {
    std::optional<std::string> hex;  // none: NULL
    std::optional<int> tokens;       // none: corrupt
  };
  const std::vector<Case> cases = {
      {"02", 2},
      {"7F", 127},
      {"8100", 128},
      {"FF7F", 16383},
      {"818000", 16384},
      {"81808000", 2097152},
      {"FFFFFF7F", 0x0FFFFFFF},
      {"8880808000", 0},  // 2^31, whose low 31 bits are 0
      {"FFFFFFFF7F", 0x7FFFFFFF},
      {"FFFFFFFFFFFFFFFFFF", 0x7FFFFFFF},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"0200", std::nullopt},
      {"81", std::nullopt},
      {"FFFFFFFFFFFFFFFF", std::nullopt},
  };
  auto set_size = [&](const std::string& rid, const std::optional<std::string>& hex) {
    auto w = engine->conn();
    const std::string value = hex ? "X'" + *hex + "'" : "NULL";
    ASSERT_TRUE(w->execute("UPDATE memories_fts_docsize SET sz = " + value +
                           " WHERE id = (SELECT rowid FROM memories WHERE rid = ?1)",
                           rid)
                    .ok());
    // Written behind the index's back, which the lengths the stage holds
    // between recalls follow: they are let go of, as a reopen would.
    engine->store_fts_lengths(nullptr);
  };
  // The rank's own reading of the first row's length: none when it fails.
  auto rank_length = [&]() -> std::optional<double> {
    auto c = engine->read_conn();
    sql::PhraseHits hits;
    auto st = c->prepare(
        "SELECT rowid, bm25_hits(memories_fts, ?2) FROM memories_fts WHERE memories_fts MATCH ?1 AND rowid = "
        "(SELECT rowid FROM memories WHERE rid = 'm0')");
    EXPECT_TRUE(st.ok());
    st->bind(1, std::string(R"("alpha")"));
    EXPECT_EQ(sqlite3_bind_pointer(st->raw(), 2, &hits, sql::kPhraseHitsType, nullptr), SQLITE_OK);
    auto has = st->step();
    if (!has.ok()) return std::nullopt;
    EXPECT_TRUE(*has);
    EXPECT_EQ(hits.columns, 1);
    return hits.length.empty() ? std::nullopt : std::optional<double>(hits.length.front());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex.value_or("NULL"));
    set_size("m0", c.hex);
    std::string bytes;
    for (size_t i = 0; c.hex && i < c.hex->size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(c.hex->substr(i, 2), nullptr, 16)));
    const auto tokens =
        sql::docsize_tokens(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), 1);
    EXPECT_EQ(tokens, c.tokens);
    // Read whole, the record gives the same for the columns it holds, and
    // nothing for any other count.
    const auto whole = sql::docsize_record(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(bytes.size()));
    for (int columns = 0; columns <= 3; ++columns) {
      const auto counted =
          sql::docsize_tokens(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                              columns);
      EXPECT_EQ(whole && whole->varints == columns ? std::optional<int>(whole->tokens) : std::nullopt, counted)
          << columns;
    }
    const auto by_rank = rank_length();
    ASSERT_EQ(by_rank.has_value(), c.tokens.has_value());
    if (c.tokens) {
      EXPECT_EQ(*by_rank, static_cast<double>(*c.tokens));
    }
  }

  // Every row a length of its own, none of them its true one: the ranked
  // list (cut at 5 of 12 rows of the same words) is the rows of the
  // shortest, and a corrupt record leaves the ranked statements nothing.
  const std::vector<std::string> lengths = {"8100", "05", "818000", "02", "7F", "FF7F",
                                            "09", "03", "81808000", "FFFFFF7F", "04", "06"};
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt);
    for (size_t i = 0; i < lengths.size(); ++i) set_size("m" + std::to_string(i), lengths[i]);
    if (corrupt) set_size("m7", std::string("0300"));
    for (const KeywordTerms& terms : std::vector<KeywordTerms>{{"alpha"}, {"alpha", "gamma"}, {"beta", "delta"}}) {
      const auto texts = keyword_match_texts(terms);
      ASSERT_TRUE(texts.has_value());
      SCOPED_TRACE(texts->or_text);
      const auto expected = one_by_one(*texts, {}, {5, 0.95});
      EXPECT_EQ(expected.empty(), corrupt);
      for (uint64_t rows_per_part : {kKeywordRowsPerPart, uint64_t{4}}) {
        EXPECT_EQ(keyword_hits(*engine, *texts, {}, {5, 0.95}, rows_per_part), expected);
      }
    }
  }
}

// The rows' lengths are held between stages while the index is unchanged,
// and read again after any write to it: whatever changed, the ranks (and so
// the ranked lists, cut by them) are those of the rows as they are now.
// The rows' lengths and the phrases' reads held between stages are the
// index's: any write to it has them read again, and an answer from them is
// the statements' after every kind of write.
TEST_F(KeywordStore, HeldLengthsAndPhrasesFollowEveryWriteToTheIndex) {
  open(false, true);
  // Rows of the same words and importance, ranked by length alone.
  for (int i = 0; i < 12; ++i) {
    std::string text = "alpha beta";
    for (int k = 0; k < i; ++k) text += " filler" + std::to_string(k);
    add({"m" + std::to_string(i), text, 0.3});
  }
  std::string longest = "alpha beta";
  for (int k = 0; k < 40; ++k) longest += " x" + std::to_string(k);
  std::string m2_rowid;
  {
    auto c = engine->read_conn();
    auto st = c->prepare("SELECT rowid FROM memories WHERE rid = 'm2'");
    ASSERT_TRUE(st.ok());
    auto has = st->step();
    ASSERT_TRUE(has.ok() && *has);
    m2_rowid = std::to_string(st->get_int(0));
  }
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    bool index_changes;
  };
  const std::vector<Case> cases = {
      {"longest made shortest", {"UPDATE memories SET text = 'alpha beta' WHERE rid = 'm11'"}, true},
      {"shortest made longest", {"UPDATE memories SET text = '" + longest + "' WHERE rid = 'm0'"}, true},
      {"importance only", {"UPDATE memories SET importance = 0.31 WHERE rid = 'm5'"}, false},
      {"new short row",
       {"INSERT INTO memories (rid, type, text, created_at, updated_at, importance, last_access) VALUES ('n1', "
        "'episodic', 'alpha', 1000.0, 1000.0, 0.3, 1000.0)"},
       true},
      {"row deleted", {"DELETE FROM memories WHERE rid = 'm1'"}, true},
      {"row deleted, its rowid taken by a longer one",
       {"DELETE FROM memories WHERE rid = 'm2'",
        "INSERT INTO memories (rowid, rid, type, text, created_at, updated_at, importance, last_access) VALUES "
        "(" + m2_rowid + ", 'n2', 'episodic', 'alpha beta a b c d e f g h i j k l m n o p', 1000.0, 1000.0, 0.3, "
        "1000.0)"},
       true},
      {"index rebuilt", {"INSERT INTO memories_fts(memories_fts) VALUES ('rebuild')"}, true},
  };
  // Phrases the queries share are read once and held for the next.
  const std::vector<KeywordTerms> queries = {{"alpha"}, {"alpha", "beta"}, {"beta", "filler3"}, {"filler3", "alpha"}};
  const KeywordBounds bounds{3, 0.95};
  auto check = [&] {
    for (const KeywordTerms& terms : queries) {
      const auto texts = keyword_match_texts(terms);
      ASSERT_TRUE(texts.has_value());
      SCOPED_TRACE(texts->or_text);
      const auto expected = one_by_one(*texts, {}, bounds);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(keyword_hits(*engine, *texts, {}, bounds), expected);
    }
  };
  check();
  ASSERT_NE(engine->fts_lengths(), nullptr);
  ASSERT_NE(engine->fts_phrase_reads(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = engine->fts_lengths();
    const auto phrases_before = engine->fts_phrase_reads();
    for (const std::string& write : c.writes) {
      auto w = engine->conn();
      ASSERT_TRUE(w->execute(write).ok()) << write;
    }
    check();
    // An index left as it was keeps the lengths held; any other write has
    // them read again.
    EXPECT_EQ(engine->fts_lengths() == before, !c.index_changes);
    EXPECT_EQ(engine->fts_phrase_reads() == phrases_before, !c.index_changes);
    // The answers again, now from the phrases held.
    check();
  }
}

// Reads beside the stage's connection see the stage's snapshot, whatever
// commits after it was taken: the same rows as the stage's own connection,
// and none of the later write.
TEST_F(KeywordStore, ReadsBesideSeeTheStagesSnapshot) {
  open(false, true);
  for (int i = 0; i < 50; ++i) add({"m" + std::to_string(i), "alpha beta", 0.1 + 0.01 * i});
  const std::vector<std::string> later = {
      "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, last_access) "
      "VALUES ('late', 'episodic', 'alpha', 1.0, 1.0, 0.95, 1.0)",
      "UPDATE memories SET importance = 0.99 WHERE rid = 'm3'",
      "UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = 'm4'",
      "DELETE FROM memories WHERE rid = 'm5'"};
  auto rows_of = [](sql::Connection& conn) {
    std::vector<std::tuple<int64_t, double, std::string>> out;
    auto st = conn.prepare(
        "SELECT rowid, importance, consolidation_status FROM memories INDEXED BY idx_memories_importance");
    EXPECT_TRUE(st.ok());
    for (;;) {
      auto has = st->step();
      if (!has.ok() || !*has) break;
      out.emplace_back(st->get_int(0), st->get_double(1), st->get_text(2));
    }
    return out;
  };
  for (const auto& write : later) {
    SCOPED_TRACE(write);
    auto c = engine->read_conn();
    ASSERT_TRUE(c->exec_batch("BEGIN").ok());
    std::optional<SharedReadSnapshot> snapshot;
    snapshot.emplace(*c);
    ASSERT_TRUE(snapshot->shareable());
    {
      auto w = engine->conn();
      ASSERT_TRUE(w->execute(write).ok());
    }
    // A team of every free connection, more reads than connections: each
    // read, wherever it ran, sees the snapshot. Each connection's first
    // read waits until every connection has taken one, so that all of them
    // read, however fast the others' reads are.
    std::vector<std::vector<std::tuple<int64_t, double, std::string>>> team_rows(7);
    size_t team_size = 0;
    {
      ReadTeam team(*engine, *snapshot, engine->read_pool_size());
      team_size = team.connections();
      std::mutex mu;
      std::condition_variable all_in;
      size_t started = 0;
      std::vector<ReadTeam::Read> reads;
      for (size_t i = 0; i < team_rows.size(); ++i) {
        reads.push_back([&, i](sql::Connection& conn) {
          {
            std::unique_lock lock(mu);
            ++started;
            all_in.notify_all();
            all_in.wait(lock, [&] { return started >= team_size; });
          }
          team_rows[i] = rows_of(conn);
        });
      }
      team.run(*c, std::move(reads));
    }
    const auto own_rows = rows_of(*c);
    snapshot.reset();
    ASSERT_TRUE(c->exec_batch("COMMIT").ok());
    EXPECT_EQ(team_size, engine->read_pool_size());
    for (const auto& rows : team_rows) EXPECT_EQ(rows, own_rows);
    auto now = engine->read_conn();
    EXPECT_NE(rows_of(*now), own_rows);  // the write did change what a fresh read sees
  }
}

TEST_F(KeywordStore, ColdPassTakesOnlyNeverAccessedMemories) {
  add({"fresh", "most recent invoice", 0.4, 0});
  add({"seen", "most recent invoice", 0.9, 1});
  add({"other", "invoices archive", 0.6, 0});
  auto hits = cold_pass_hits(*engine, "the most invoices", {});
  // "most" is a term here; "invoices" brings the stem invoice*.
  EXPECT_EQ(hits, (std::vector<std::string>{"other", "fresh"}));
  EXPECT_TRUE(cold_pass_hits(*engine, "what is it", {}).empty());
  EXPECT_EQ(cold_pass_hits(*engine, "invoices", {std::nullopt, "default"}),
            (std::vector<std::string>{"other", "fresh"}));
  EXPECT_TRUE(cold_pass_hits(*engine, "invoices", {"semantic", std::nullopt}).empty());
}

TEST_F(KeywordStore, StageRunsOnlyWithoutEncryption) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    open(sealed);
    add({"m", "quarterly roadmap", 0.9, 0});
    EXPECT_EQ(keyword_stage_hits(*engine, "quarterly roadmap", {}).empty(), sealed);
    EXPECT_EQ(cold_pass_hits(*engine, "roadmap", {}).empty(), sealed);
  }
}

TEST_F(KeywordStore, PersonNamesAreDroppedUsingTheGraph) {
  {
    std::unique_lock lock(engine->graph_lock());
    engine->graph_index()->add_entity("Ann Lee", "person");
  }
  EXPECT_EQ(keyword_stage_terms(*engine, "Ann Lee deployment notes"), (KeywordTerms{"deployment", "notes"}));
  EXPECT_EQ(keyword_stage_terms(*engine, "Ann Lee?"), (KeywordTerms{"Ann", "Lee"}));
}

// A person's name from the graph may hold an apostrophe or a hyphen. Its stem
// goes into the match texts as a quoted prefix, so the statements still run
// and find the memory; a bare prefix would make FTS5 refuse every statement
// that carries it.
TEST_F(KeywordStore, StoredNameWithFtsSyntaxKeepsTheStageWorking) {
  {
    std::unique_lock lock(engine->graph_lock());
    auto* g = engine->graph_index();
    g->add_entity("Phoenix", "project");
    g->add_entity("Dara O'Brien-Smith's", "person");
    g->add_edge("Phoenix", "Dara O'Brien-Smith's", 1.0f);
  }
  add({"notes", "Phoenix team update from Dara O'Brien-Smith's desk", 0.3});
  add({"other", "Phoenix launch checklist", 0.3});

  const KeywordTerms terms = keyword_stage_terms(*engine, "Phoenix team update");
  EXPECT_EQ(terms, (KeywordTerms{"Phoenix", "team", "update", "Dara", "O'Brien-Smith's"}));
  const auto texts = keyword_match_texts(terms);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->groups.back(), R"(("O'Brien-Smith's" OR "o'brien-smith'"*))");

  auto hits = keyword_stage_hits(*engine, "Phoenix team update", {});
  EXPECT_EQ(std::set<std::string>(hits.begin(), hits.end()), (std::set<std::string>{"notes", "other"}));

  // What the quoting prevents.
  EXPECT_TRUE(ranked(R"("Dara" AND o'brien-smith'*)").empty());
  EXPECT_EQ(ranked(R"("Dara" AND "o'brien-smith'"*)"), (std::set<std::string>{"notes"}));
}

// ---- Boost ----

TEST(KeywordBoost, AppliedOncePerResult) {
  auto result = [](std::string rid, double sim, double score, std::vector<std::string> why) {
    RecallResult r;
    r.rid = std::move(rid);
    r.scores.similarity = sim;
    r.score = score;
    r.why_retrieved = std::move(why);
    return r;
  };
  std::vector<RecallResult> list = {result("close", 0.9, 1.0, {"recent"}), result("far", 0.1, 0.5, {}),
                                    result("tagged", 0.1, 0.5, {"keyword_match"}), result("miss", 0.1, 0.5, {})};
  const std::vector<std::string> hits = {"new-b", "close", "far", "close", "tagged", "new-a"};
  // What the list does not hold comes back, in hit order, as new candidates.
  EXPECT_EQ(apply_keyword_boost(list, hits, 0.31), (std::vector<std::string>{"new-b", "new-a"}));
  EXPECT_EQ(apply_keyword_boost(list, hits, 0.31), (std::vector<std::string>{"new-b", "new-a"}));
  EXPECT_DOUBLE_EQ(list[0].score, 1.0 + 0.2 * 0.31);  // the floor of the factor
  EXPECT_DOUBLE_EQ(list[1].score, 0.5 + 0.9 * 0.31);
  EXPECT_DOUBLE_EQ(list[2].score, 0.5);
  EXPECT_DOUBLE_EQ(list[3].score, 0.5);
  EXPECT_EQ(list[0].why_retrieved, (std::vector<std::string>{"recent", "keyword_match"}));
  EXPECT_EQ(list[1].why_retrieved, (std::vector<std::string>{"keyword_match"}));
  EXPECT_EQ(list[2].why_retrieved, (std::vector<std::string>{"keyword_match"}));
  EXPECT_TRUE(list[3].why_retrieved.empty());
}

}  // namespace

}  // namespace keyword_tests
