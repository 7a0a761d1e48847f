// The episode split: the segmenter's cases, which episodes qualify, what a
// split stores, and that a split that fails anywhere leaves no trace of its
// facts, so that the next run does not store them twice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <utility>
#include <nlohmann/json.hpp>

#include "embedder/embedder.hpp"
#include "engine/env.hpp"
#include "engine/links.hpp"
#include "engine/mod.hpp"
#include "engine/payload.hpp"
#include "engine/search_state.hpp"
#include "engine/split.hpp"
#include "vector/delta.hpp"
#include "write_fixtures.hpp"

namespace split_tests {

namespace {

using namespace keldarium;
using V = std::vector<std::string>;

// The embedder below fills each component from one byte of a 32-bit hash, so four is the largest
// length it can serve: a fifth component would shift by 32 bits, which is undefined.
constexpr uint64_t kDim = 4;

// A deterministic embedder; refuses texts that contain "EMBEDFAIL".
class TestEmbedder : public Embedder {
 public:
  // Hashes the text to 32 bits and turns each byte into a component 1 + byte / 64, so a byte of 64
  // gives 2.0 and the range is 1.0 to just under 5.0. Equal texts get equal vectors, and no vector
  // is zero. The refusal quotes the first eight bytes of the text.
  EmbedResult<std::vector<float>> embed(const std::string& text) const override {
    if (text.find("EMBEDFAIL") != std::string::npos) return EmbedderError{"refused: " + text.substr(0, 8)};
    uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    std::vector<float> v(kDim);
    for (size_t i = 0; i < kDim; ++i) v[i] = 1.0f + static_cast<float>((h >> (i * 8)) & 0xff) / 64.0f;
    return v;
  }
  // Stops at the first refused text and returns its error, dropping the vectors made so far. It
  // calls embed virtually, so in the derived class below a batch triggers the hook as well.
  EmbedResult<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) const override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      auto v = embed(t);
      if (!v.ok()) return v.error();
      out.push_back(v.value());
    }
    return out;
  }
  size_t dim() const override { return kDim; }
};

// The test embedder, which first runs `hook` once: another writer acting
// while the split is embedding, after the episodes were read.
class HookedEmbedder : public TestEmbedder {
 public:
  explicit HookedEmbedder(std::function<void()> hook) : hook_(std::move(hook)) {}
  EmbedResult<std::vector<float>> embed(const std::string& text) const override {
    // The exchange empties hook_ before the hook is called, so it runs once even if the hook
    // itself leads to another embedding.
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    return TestEmbedder::embed(text);
  }

 private:
  // Mutable because embed is const in the interface, yet has to use up the hook.
  mutable std::function<void()> hook_;
};

// Passing false leaves the engine without an embedder, for tests that install their own or want
// none. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<Keldarium> open_engine(bool with_embedder = true, std::optional<Key> key = std::nullopt) {
  auto e = Keldarium::open(":memory:", kDim, key);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  if (with_embedder) {
    EXPECT_TRUE((*e)->set_embedder(std::make_shared<TestEmbedder>()).ok());
  }
  return std::move(e).value();
}

// A sentence of exactly `bytes` bytes ending in a full stop.
std::string sentence(int i, size_t bytes) {
  // Padding stops one byte short to leave room for the full stop, with a blank at every sixth
  // position. If the last padding byte is a blank it becomes a letter, as happens for 199 bytes,
  // where it falls on index 197. The length is exact only if `bytes` exceeds the length of the
  // opening words, 16 for a one-digit number.
  std::string s = "Sentence " + std::to_string(i) + " tells";
  while (s.size() + 1 < bytes) s += s.size() % 6 == 5 ? ' ' : 'a';
  if (s.back() == ' ') s.back() = 'b';
  return s + ".";
}

// An episode text of `n` sentences that cannot share a piece.
std::string episode_text(int n, const std::string& tag = "") {
  // Every sentence is 200 bytes including its tag, so two of them joined by a blank make 401, over
  // the 280 a piece may hold. An episode of n sentences therefore gives n facts: three sentences
  // are 602 bytes and three facts.
  std::string t;
  for (int i = 0; i < n; ++i) t += (i ? " " : "") + tag + sentence(i, 200 - tag.size());
  return t;
}

// A failed ASSERT leaves this helper only; the calling test goes on, with the failure recorded.
void exec(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  ASSERT_TRUE(c->exec_batch(sql).ok()) << c->errmsg();
}

// Writes the episode's row directly, bypassing the record path: no operation is logged, nothing is
// queued and no vector enters the index. What a test later finds there comes from the split. The
// text passes through encrypt_text, so it is sealed in an engine opened with a key.
void insert_episode(Keldarium& e, const std::string& rid, const std::string& text, const std::string& type = "episodic",
                    const std::string& status = "active", const std::string& tier = "hot", double importance = 0.9) {
  auto stored = e.encrypt_text(text);
  ASSERT_TRUE(stored.ok());
  auto c = e.conn();
  auto n = c->execute(
      "INSERT INTO memories (rid, type, text, created_at, updated_at, last_access, importance, half_life, namespace, "
      "domain, consolidation_status, storage_tier) VALUES (?1, ?2, ?3, 1.0, 1.0, 1.0, ?4, 1234.0, 'proj', 'work', ?5, "
      "?6)",
      rid, type, *stored, importance, status, tier);
  ASSERT_TRUE(n.ok()) << n.error().display();
  // The cache is filled by hand to match the row, because the tests check that the split updates
  // it along with the table. The values are given by position, so a change in the field order of
  // ScoringRow has to be followed here.
  e.scoring_cache().insert(rid, ScoringRow{1.0, importance, 1234.0, 1.0, 0.0, status, type, "proj", 0, 0.8, "work",
                                           "user", std::nullopt});
}

// A failed query is reported and gives -1, a value that no count can have.
int64_t count(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  auto n = c->query_row(sql, [](const sql::Stmt& s) { return s.get_int(0); });
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : -1;
}

// Rows come back in the order the query gives them, so a caller that compares lists needs an ORDER
// BY.
V column(Keldarium& e, const std::string& sql) {
  V out;
  auto c = e.conn();
  EXPECT_TRUE(c->query_each(sql, [&](const sql::Stmt& s) { out.push_back(s.get_text(0)); }).ok());
  return out;
}

// Everything a split could leave behind, to compare before and after.
struct Trace {
  // The first three are row counts from the tables; pending is the engine's own counter of queued
  // operations.
  int64_t memories, links, ops, pending;
  V statuses;
  // Searchable is the number of vectors found in the delta index and cached the size of the
  // scoring cache. Both live outside the tables, so undoing the database work alone would not
  // bring them back.
  size_t searchable, cached;
  // Compares member by member, so a field added here joins the before and after checks without
  // further code.
  bool operator==(const Trace&) const = default;
};

Trace trace(Keldarium& e) {
  auto state = e.search_state();
  // The limit of 1000 is far above the number of vectors in these tests, so the hit count is the
  // number of vectors in the index. A failed search would read as 0, the same as an empty index.
  auto hits = state->delta->search(std::vector<float>(kDim, 1.0f), 1000);
  return Trace{count(e, "SELECT COUNT(*) FROM memories"),
               count(e, "SELECT COUNT(*) FROM record_links"),
               count(e, "SELECT COUNT(*) FROM oplog"),
               e.pending_ops(),
               column(e, "SELECT consolidation_status FROM memories ORDER BY rid"),
               hits.ok() ? hits->size() : 0,
               e.scoring_cache().size()};
}

TEST(SegmenterTest, CaseTable) {
  const std::string s1 = "The first sentence is right here.";     // 33 bytes
  const std::string s2 = "And the second sentence follows it!";   // 35 bytes
  const std::string line = "a line that has no terminator";       // 29 bytes
  // Joined by blanks this is 33 + 1 + 35 + 1 + 29 = 99 bytes, which fits in one piece of 280. With
  // a budget of 40 no two neighbours fit together, since the smaller pair already takes 65.
  const std::string three = s1 + " " + s2 + " " + line;
  std::string run;
  // Thirty words without a terminator, 199 bytes in all: one sentence far longer than the budget
  // of 40 it is tried with.
  for (int i = 0; i < 30; ++i) run += (i ? " word" : "word") + std::to_string(i);
  std::string e_acute_23, e_acute_22;
  // Each of these characters takes two bytes. With the full stop, 23 of them are 24 characters in
  // 47 bytes and survive; dropping one leaves 23 characters in 45 bytes, which do not. A minimum
  // counted in bytes would keep both.
  for (int i = 0; i < 23; ++i) e_acute_23 += "\xc3\xa9";
  e_acute_22 = e_acute_23.substr(2);
  V forty_five;
  std::string many;
  for (int i = 1; i <= 45; ++i) {
    // Each line has 30 or 31 characters, long enough to survive and too long for two to share a
    // budget of 40, so without the cap there would be 45 pieces.
    forty_five.push_back("Piece number " + std::to_string(i) + " is long enough.");
    many += forty_five.back() + "\n";
  }
  V capped(forty_five.begin(), forty_five.begin() + 40);
  // The cap of 40 loses no text: the first 39 pieces stand alone, and the fortieth takes in
  // numbers 41 to 45, joined by blanks, far beyond the budget.
  for (int i = 40; i < 45; ++i) capped[39] += " " + forty_five[i];

  struct Case {
    std::string name;
    std::string text;
    size_t max_chars, max_facts;
    V want;
  };
  // The budget limits how sentences are packed, not how long one may be, so a budget of 10 or 20
  // simply keeps them apart. That shows in "short pieces drop": "Too short." fits its budget of 10
  // but is under the 24-character minimum and goes, where a larger budget would have packed it
  // with its neighbour. The dots in "3.5" and "more...than" end nothing, because no white space
  // follows them.
  const std::vector<Case> cases = {
      {"sentences pack into one piece", three, 280, 40, {three}},
      {"a small budget keeps each alone", three, 40, 40, {s1, s2, line}},
      {"a newline ends a sentence", s1 + "\n" + line + "\n" + s2, 40, 40, {s1, line, s2}},
      {"terminator glued to text continues", "Version 3.5 costs more...than before? Yes indeed, it certainly does!", 20, 40,
       {"Version 3.5 costs more...than before?", "Yes indeed, it certainly does!"}},
      {"a terminator at the end closes", "Twenty four characters!!", 10, 40, {"Twenty four characters!!"}},
      {"24 characters survive", "abcdefghijklmnopqrstuvwx", 280, 40, {"abcdefghijklmnopqrstuvwx"}},
      {"23 characters are dropped, also alone", "abcdefghijklmnopqrstuvw", 280, 40, {}},
      {"23 characters in 45 bytes are dropped", e_acute_22 + ".", 280, 40, {}},
      {"24 characters in 47 bytes survive", e_acute_23 + ".", 280, 40, {e_acute_23 + "."}},
      {"short pieces drop, long ones stay", "Too short. " + s1, 10, 40, {s1}},
      {"blanks around sentences are trimmed", "  \t" + s1 + "   \n\n   " + s2 + "  ", 30, 40, {s1, s2}},
      {"terminator then any white space ends", s1 + "\u00a0" + s2, 40, 40, {s1, s2}},
      {"no terminator: one piece however long", run + "  ", 40, 40, {run}},
      {"a long sentence is never cut", run + ". " + s1, 40, 40, {run + ".", s1}},
      {"pieces past the cap fold into the last", many, 40, 40, capped},
      {"a cap of zero gives nothing", three, 40, 0, {}},
      {"empty text", "", 280, 40, {}},
      {"only blanks and terminators", " . ! \n ? ", 280, 40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment_into_atomic_facts(c.text, c.max_chars, c.max_facts), c.want);
  }
}

TEST(SplitReportTest, JsonInFieldOrder) {
  // The fields are given in declaration order, and the text must keep that order; a plain json
  // object would sort its keys and put "atomic_facts_created" first.
  SplitReport r{true, 3, 1, 7, {"a", "b"}, {"x: child record failed: boom"}};
  EXPECT_EQ(split_report_json(r).dump(),
            R"({"dry_run":true,"episodes_scanned":3,"episodes_split":1,"atomic_facts_created":7,)"
            R"("sample_parent_rids":["a","b"],"errors":["x: child record failed: boom"]})");
}

TEST(SplitTest, SelectsOnlyQualifyingEpisodes) {
  auto e = open_engine();
  // Made of 24-character sentences, so the length is exact.
  auto text_of = [](size_t chars) {
    std::string t;
    while (t.size() + 25 <= chars) t += "Exactly twenty-four ch. ";
    // Fills up with 1 to 24 letters, so the text reaches the exact length and does not end in a
    // blank that trimming could remove. For 1500 that is 62 units of 24 bytes, 1488 in all, and 12
    // letters.
    t.append(chars - t.size(), 'x');
    return t;
  };
  ASSERT_EQ(text_of(1500).size(), 1500u);
  // The rids are lettered so that rid order matches the order of insertion, which makes the sample
  // lists below predictable. The first episode sits exactly on the default minimum and the second
  // is one character short of it; the next four differ in tier, status or type.
  insert_episode(*e, "a-at-limit", text_of(1500));
  insert_episode(*e, "b-below-limit", text_of(1499));
  insert_episode(*e, "c-cold", text_of(1600), "episodic", "active", "cold");
  insert_episode(*e, "d-tombstoned", text_of(1600), "episodic", "tombstoned");
  insert_episode(*e, "e-consolidated", text_of(1600), "episodic", "consolidated");
  insert_episode(*e, "f-semantic", text_of(1600), "semantic");
  // Long enough to qualify but not divisible: an episode that would give a single fact is not even
  // counted as scanned.
  std::string one_fact(1600, 'y');  // no terminator: a single piece
  insert_episode(*e, "g-one-fact", one_fact);
  insert_episode(*e, "h-multibyte", std::string(1000, 'z') + "." + std::string(" \xc3\xa9") + std::string(250, 'w') +
                                        "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");  // 1257 characters, 1262 bytes

  Trace before = trace(*e);
  auto dry = split_oversized_episodes(*e, true, kSplitDefaultMinChars);
  ASSERT_TRUE(dry.ok()) << dry.error().display();
  EXPECT_TRUE(dry->dry_run);
  EXPECT_EQ(dry->episodes_scanned, 1u);
  EXPECT_EQ(dry->sample_parent_rids, V{"a-at-limit"});
  // The expected number comes from the segmenter itself, called with the piece size and the cap
  // that the pass uses.
  const size_t facts = segment_into_atomic_facts(text_of(1500), 280, 40).size();
  EXPECT_EQ(dry->atomic_facts_created, facts);
  // A dry run reports the facts it would create but counts no episode as split, and the trace
  // shows that it wrote nothing.
  EXPECT_EQ(dry->episodes_split, 0u);
  EXPECT_TRUE(dry->errors.empty());
  EXPECT_EQ(trace(*e), before);

  auto real = split_oversized_episodes(*e, false, kSplitDefaultMinChars);
  ASSERT_TRUE(real.ok()) << real.error().display();
  EXPECT_EQ(real->episodes_scanned, 1u);
  EXPECT_EQ(real->episodes_split, 1u);
  EXPECT_EQ(real->atomic_facts_created, facts);

  // The length test counts characters, not bytes.
  auto multibyte = split_oversized_episodes(*e, true, 1258);
  ASSERT_TRUE(multibyte.ok());
  // The minimum of 1258 lies between the 1257 characters and the 1262 bytes of "h-multibyte", so
  // counting bytes would select it here. "a-at-limit" is missing because the real run above
  // consolidated it.
  EXPECT_EQ(multibyte->sample_parent_rids, V{"b-below-limit"});
  // One less is exactly the episode's character count, so the minimum itself qualifies.
  auto at = split_oversized_episodes(*e, true, 1257);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->sample_parent_rids, (V{"b-below-limit", "h-multibyte"}));
}

// The parameter says whether the engine is opened with a key, so the same checks run on plain and
// on sealed storage.
class SplitStoreTest : public ::testing::TestWithParam<bool> {};

TEST_P(SplitStoreTest, StoresLinkedFactsAndConsolidatesTheEpisode) {
  const bool sealed = GetParam();
  std::optional<Key> key;
  if (sealed) key = Key{4, 2};
  auto e = open_engine(true, key);
  exec(*e, "INSERT INTO sessions (session_id, namespace, client_id, started_at) VALUES ('s1', 'proj', 'c', 1.0)");
  // The session row was inserted after the engine had opened, so the map entry is set by hand; it
  // is what gives the new facts their session.
  e->active_sessions()["proj"] = "s1";
  const std::string text = episode_text(3);
  insert_episode(*e, "ep", text, "episodic", "active", "hot", 0.9);

  auto r = split_oversized_episodes(*e, false, 100);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, (SplitReport{false, 1, 1, 3, {"ep"}, {}}));

  // Episode: consolidated in the table and the cache, nothing else changed.
  EXPECT_EQ(column(*e, "SELECT consolidation_status FROM memories WHERE rid = 'ep'"), V{"consolidated"});
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories WHERE rid = 'ep' AND consolidated_into IS NULL "
                      "AND updated_at > 1.0"),
            1);
  EXPECT_EQ(e->scoring_cache().get("ep")->consolidation_status, "consolidated");
  // The cache entry is updated in place: the status changes while the importance given by
  // insert_episode stays.
  EXPECT_EQ(e->scoring_cache().get("ep")->importance, 0.9);

  struct Fact {
    std::string rid, type, source, ns, domain, session, text, metadata;
    double importance, certainty, valence, half_life;
  };
  std::vector<Fact> facts;
  {
    auto c = e->conn();
    // Sorted by rid so that fact i can be compared with piece i below; this relies on new rids
    // sorting in the order they were created.
    ASSERT_TRUE(c->query_each("SELECT rid, type, source, namespace, domain, session_id, text, metadata, importance, "
                              "certainty, valence, half_life FROM memories WHERE rid != 'ep' ORDER BY rid",
                              [&](const sql::Stmt& s) {
                                facts.push_back({s.get_text(0), s.get_text(1), s.get_text(2), s.get_text(3),
                                                 s.get_text(4), s.get_text(5), s.get_text(6), s.get_text(7),
                                                 s.get_double(8), s.get_double(9), s.get_double(10),
                                                 s.get_double(11)});
                              })
                    .ok());
  }
  const V pieces = segment_into_atomic_facts(text, 280, 40);
  ASSERT_EQ(facts.size(), 3u);
  for (size_t i = 0; i < facts.size(); ++i) {
    const Fact& f = facts[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(f.type, "semantic");
    EXPECT_EQ(f.source, "consolidation");
    EXPECT_EQ(f.ns, "proj");
    EXPECT_EQ(f.domain, "work");
    EXPECT_EQ(f.session, "s1");
    // The episode's importance of 0.9 is not passed on, whereas its namespace, domain and
    // half-life of 1234.0 are.
    EXPECT_EQ(f.importance, 0.7);
    EXPECT_EQ(f.certainty, 0.8);
    EXPECT_EQ(f.valence, 0.0);
    EXPECT_EQ(f.half_life, 1234.0);
    // The stored text equals the piece in a plain engine and differs from it in a sealed one.
    // Decrypting must return the piece in both, so decrypt_text is expected to pass plain text
    // through.
    EXPECT_EQ(sealed, f.text != pieces[i]);
    EXPECT_EQ(*e->decrypt_text(f.text), pieces[i]);
    EXPECT_EQ(nlohmann::json::parse(*e->decrypt_text(f.metadata)),
              (nlohmann::json{{"kind", "atomic_fact"}, {"derived_from", "ep"}}));
    // The link points from the fact to its episode, so the origin of a fact is found by following
    // its outbound links.
    auto links = linked_records(*e, f.rid, LinkDirection::Outbound, LinkType(LinkType::Kind::DerivedFrom));
    ASSERT_TRUE(links.ok());
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ((*links)[0].rid, "ep");
    EXPECT_EQ(e->scoring_cache().get(f.rid)->memory_type, "semantic");
  }
  EXPECT_EQ(count(*e, "SELECT memory_count FROM sessions WHERE session_id = 's1'"), 3);

  // Per fact: a record operation, a pending follow-up and a link operation.
  EXPECT_EQ(column(*e, "SELECT op_type FROM oplog ORDER BY hlc, op_id"),
            (V{"record", "materialize_record_post", "link", "record", "materialize_record_post", "link", "record",
               "materialize_record_post", "link"}));
  // Of the three operations logged for a fact, one is left pending, so three facts leave three.
  EXPECT_EQ(e->pending_ops(), 3);
  for (const std::string& body : column(*e, "SELECT payload FROM oplog WHERE op_type = 'record'")) {
    auto payload = nlohmann::json::parse(body);
    EXPECT_EQ(is_sealed_payload(payload), sealed);
    // The word "Sentence" occurs in every fact, so finding it in the body of a sealed payload
    // would mean that text was logged in the clear.
    EXPECT_EQ(sealed, body.find("Sentence") == std::string::npos);
    auto opened = open_payload(e->provider(), payload);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ((*opened)["metadata"]["kind"], "atomic_fact");
  }
  auto hits = e->search_state()->delta->search(std::vector<float>(kDim, 1.0f), 10);
  ASSERT_TRUE(hits.ok());
  // The episode itself was never put in the index, so the three hits are the three facts.
  EXPECT_EQ(hits->size(), 3u);

  // A consolidated episode is not selected again.
  Trace after = trace(*e);
  auto again = split_oversized_episodes(*e, false, 100);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->episodes_scanned, 0u);
  EXPECT_EQ(trace(*e), after);
}

// The facts take the episode's place in recall: a recall with a minimum
// certainty must not find in them what it would have left out of the
// episode, so a fact is no surer than the episode it was cut from.
TEST(SplitTest, FactsAreNoSurerThanTheirEpisode) {
  struct Case {
    double episode_certainty;
    double fact_certainty;
  };
  // The expected value is the smaller of the episode's certainty and 0.8: 0.95 is lowered to 0.8
  // and 0.3 is kept. The 0.0 must stay 0.0 and not be taken for a missing value.
  const Case cases[] = {{0.3, 0.3}, {0.8, 0.8}, {0.95, 0.8}, {0.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.episode_certainty);
    auto e = open_engine(true, std::nullopt);
    insert_episode(*e, "ep", episode_text(3));
    {
      auto conn = e->conn();
      // Changes the table only; the cache entry keeps the 0.8 from insert_episode. The facts get
      // the right certainty only if the split takes it from the row.
      ASSERT_TRUE(conn->execute("UPDATE memories SET certainty = ?1 WHERE rid = 'ep'", c.episode_certainty).ok());
    }
    auto r = split_oversized_episodes(*e, false, 100);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->atomic_facts_created, 3u);
    const V facts = column(*e, "SELECT rid FROM memories WHERE rid != 'ep' ORDER BY rid");
    ASSERT_EQ(facts.size(), 3u);
    for (const std::string& rid : facts) {
      auto conn = e->conn();
      auto stored = conn->query_row("SELECT certainty FROM memories WHERE rid = ?1",
                                    [](const sql::Stmt& s) { return s.get_double(0); }, rid);
      ASSERT_TRUE(stored.ok());
      EXPECT_DOUBLE_EQ(*stored, c.fact_certainty);
      EXPECT_DOUBLE_EQ(e->scoring_cache().get(rid)->certainty, c.fact_certainty);
    }
  }
}

// Names the two runs Sealed and Plain, so a failure shows which storage mode it came from.
INSTANTIATE_TEST_SUITE_P(Encryption, SplitStoreTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

// Sets an environment variable for the lifetime of the object and then puts back what was there.
// The setting holds for the whole process, so an engine meant to see it has to be opened while the
// object is alive.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // need not survive the change.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, not left behind as an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a constant does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SplitAtomicityTest, AFailedEpisodeLeavesNothingAndSplitsOnceLater) {
  struct Case {
    std::string name;
    std::function<void(Keldarium&)> inject;  // makes the split of "ep" fail
    // Removes the cause so that a second run can succeed. It is null where the cause is in the
    // episode's own text and cannot be taken away; that case ends after the first run.
    std::function<void(Keldarium&)> heal;
    std::string error_prefix;  // of the one error text
    std::string error_needle;
    // True where the failure makes the whole pass return an error; otherwise the failure is listed
    // in the report and the pass goes on.
    bool ends_pass;
  };
  // The delta index has eight slots: four fillers, the two facts of the
  // episode split first and three more do not fit.
  ScopedEnv small_delta(kEnvDeltaMax, "8");
  // Each cause is aimed so that "another", which is split first, gets through and only "ep" fails.
  // The full queue, for instance, is filled up to two free places: the two facts of "another" take
  // them, and the first fact of "ep" finds none.
  const std::vector<Case> cases = {
      {"a link is refused",
       [](Keldarium& e) {
         // The trigger is limited to links that point to "ep", so the links of the other episode
         // are stored. By then the fact's own row has been written, which makes this a test of
         // undoing it.
         exec(e, "CREATE TEMP TRIGGER refuse_link BEFORE INSERT ON record_links WHEN NEW.target_rid = 'ep' "
                 "BEGIN SELECT RAISE(ABORT, 'link refused'); END");
       },
       [](Keldarium& e) { exec(e, "DROP TRIGGER refuse_link"); }, "", ": link to ep failed: database error: link refused", false},
      {"a fact row is refused",
       [](Keldarium& e) {
         // Recognises the facts of "ep" by the origin in their metadata, which works because this
         // engine has no key and stores the metadata as plain text.
         exec(e, "CREATE TEMP TRIGGER refuse_fact BEFORE INSERT ON memories WHEN NEW.metadata LIKE '%\"ep\"%' "
                 "BEGIN SELECT RAISE(ABORT, 'fact refused'); END");
       },
       [](Keldarium& e) { exec(e, "DROP TRIGGER refuse_fact"); }, "ep: child record failed: ", "fact refused",
       false},
      {"the pending queue is full",
       [](Keldarium& e) { write_fixtures::fill_pending(e, kMaxPendingOps - 2 - e.pending_ops()); },
       [](Keldarium& e) { write_fixtures::drop_pending_fill(e); }, "ep: child record failed: ",
       "ingest queue full", false},
      {"the delta index is full",
       [](Keldarium& e) {
         for (int i = 0; i < 4; ++i) {
           ASSERT_TRUE(e.search_state()->delta->append("filler" + std::to_string(i), std::vector<float>(kDim, 2.0f),
                                                       100 + i).ok());
         }
       },
       [](Keldarium& e) { ASSERT_TRUE(e.search_state()->delta->compact().ok()); }, "ep: child record failed: ",
       "ingest queue full", false},
      {"one fact cannot be embedded", [](Keldarium&) {}, nullptr, "ep: child record failed: ", "refused", false},
      {"the episode cannot be consolidated",
       [](Keldarium& e) {
         // Fires at the last step, when the facts and links of "ep" have been stored and its
         // status is about to change, so the most work has to be undone here.
         exec(e, "CREATE TEMP TRIGGER refuse_consolidation BEFORE UPDATE OF consolidation_status ON memories "
                 "WHEN OLD.rid = 'ep' BEGIN SELECT RAISE(ABORT, 'consolidation refused'); END");
       },
       [](Keldarium& e) { exec(e, "DROP TRIGGER refuse_consolidation"); }, "", "consolidation refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = open_engine();
    std::string text = episode_text(3);
    // No terminator follows the marker, so it joins the last sentence as a fourth piece of 110
    // bytes, too long to share with the 200 before it. Three facts can be embedded and one cannot,
    // and the whole episode must still be left alone.
    if (!c.heal) text += " EMBEDFAIL " + sentence(9, 100);
    insert_episode(*e, "ep", text);
    // Split before "ep" in rid order, and not affected by its failure.
    insert_episode(*e, "another", episode_text(2, "Z"));
    // Done before the trace is taken, so the fillers and the queued operations belong to the
    // baseline and do not count as leftovers.
    c.inject(*e);
    Trace before = trace(*e);

    auto r = split_oversized_episodes(*e, false, 100);
    if (c.ends_pass) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Database);
      EXPECT_NE(r.error().display().find(c.error_needle), std::string::npos) << r.error().display();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      // One error although "ep" has several facts: after the first fact or link that cannot be
      // stored, the rest of the episode is not tried.
      ASSERT_EQ(r->errors.size(), 1u);
      const std::string& err = r->errors[0];
      // Searching backwards from position 0 can match only at the start, so this tests the prefix;
      // an empty prefix matches any text.
      EXPECT_EQ(err.rfind(c.error_prefix, 0), 0u) << err;
      EXPECT_NE(err.find(c.error_needle), std::string::npos) << err;
      EXPECT_EQ(r->episodes_scanned, 2u);
      EXPECT_EQ(r->episodes_split, 1u);
      EXPECT_EQ(r->atomic_facts_created, 2u);
    }
    // Only the other episode's facts, links and operations are there.
    EXPECT_EQ(column(*e, "SELECT consolidation_status FROM memories WHERE rid IN ('ep', 'another') ORDER BY rid"),
              (V{"consolidated", "active"}));
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM record_links WHERE target_rid = 'ep'"), 0);
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories WHERE metadata LIKE '%\"ep\"%'"), 0);
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), before.memories + 2);
    // Two facts from the other episode at three operations each: the record, its pending follow-up
    // and the link.
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog"), before.ops + 6);
    EXPECT_EQ(e->pending_ops(), before.pending + 2);
    EXPECT_EQ(e->scoring_cache().size(), before.cached + 2);
    // The cache must agree with the table that "ep" is still active.
    EXPECT_EQ(e->scoring_cache().get("ep")->consolidation_status, "active");
    auto hits = e->search_state()->delta->search(std::vector<float>(kDim, 1.0f), 100);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), before.searchable + 2);
    if (!c.heal) continue;

    // Once the cause is gone, the next run splits the episode exactly once.
    c.heal(*e);
    auto later = split_oversized_episodes(*e, false, 100);
    ASSERT_TRUE(later.ok()) << later.error().display();
    EXPECT_TRUE(later->errors.empty());
    EXPECT_EQ(later->episodes_split, 1u);
    // Five in all: two facts of the other episode from the first run and three of "ep" from this
    // one. Leftovers of the failed run would raise the number.
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories WHERE type = 'semantic'"), 5);
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM record_links WHERE target_rid = 'ep'"), 3);
    EXPECT_EQ(column(*e, "SELECT consolidation_status FROM memories WHERE rid = 'ep'"), V{"consolidated"});
  }
}

// An episode forgotten, consolidated or corrected after the pass read it is
// left as that writer left it: none of its facts, links or operations stay.
// A corrected episode is split from its new text by the next run.
TEST(SplitAtomicityTest, AnEpisodeChangedAfterTheReadIsLeftAsItIs) {
  struct Case {
    std::string name;
    std::string change;  // SET clause of the other writer's UPDATE of "ep"
    std::string status;  // what "ep" keeps
  };
  // Two sentences in place of the original three, and tagged, so facts cut from the new text can
  // be told from old ones by both number and wording.
  const std::string corrected = episode_text(2, "N");
  const Case cases[] = {
      {"forgotten", "consolidation_status = 'tombstoned'", "tombstoned"},
      {"consolidated elsewhere", "consolidation_status = 'consolidated'", "consolidated"},
      {"corrected", "text = '" + corrected + "'", "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = open_engine(false);
    Keldarium* engine = e.get();
    // The embedder is handed to the engine, so the hook captures a plain pointer to the engine and
    // not an owner. The case is captured by reference, which holds because the engine ends with
    // the loop body, before the case does.
    ASSERT_TRUE(e->set_embedder(std::make_shared<HookedEmbedder>([engine, &c] {
                    exec(*engine, "UPDATE memories SET " + c.change + " WHERE rid = 'ep'");
                  }))
                    .ok());
    insert_episode(*e, "ep", episode_text(3));
    Trace before = trace(*e);
    auto r = split_oversized_episodes(*e, false, 100);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Losing to another writer is no failure: the episode counts as scanned but not as split, and
    // no error is reported.
    EXPECT_TRUE(r->errors.empty());
    EXPECT_EQ(r->episodes_scanned, 1u);
    EXPECT_EQ(r->episodes_split, 0u);
    EXPECT_EQ(r->atomic_facts_created, 0u);
    Trace after = trace(*e);
    EXPECT_EQ(after.statuses, V{c.status});
    // The status is the one difference the other writer may cause. Once it has been checked it is
    // set back, so that the remaining fields can be compared as a whole.
    after.statuses = before.statuses;
    EXPECT_EQ(after, before);
    // The other two cases leave a status that the pass does not select, so a second run has
    // nothing to do.
    if (c.status != "active") continue;
    // The hook has been used up, so this run embeds undisturbed and commits the two facts of the
    // corrected text.
    auto later = split_oversized_episodes(*e, false, 100);
    ASSERT_TRUE(later.ok()) << later.error().display();
    EXPECT_EQ(later->episodes_split, 1u);
    EXPECT_EQ(later->atomic_facts_created, 2u);
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories WHERE type = 'semantic' AND text LIKE 'NSentence%'"), 2);
  }
}

TEST(SplitFailureTest, WithoutEmbedderEveryFactFailsAndNothingSplits) {
  auto e = open_engine(false);
  insert_episode(*e, "ep", episode_text(3));
  Trace before = trace(*e);
  auto r = split_oversized_episodes(*e, false, 100);
  ASSERT_TRUE(r.ok());
  // One error for each of the three facts, unlike a failure to store, which gives one for the
  // episode: embedding is tried for every piece before the episode is given up.
  EXPECT_EQ(r->errors, V(3, "ep: child record failed: " + KeldariumError::no_embedder().display()));
  EXPECT_EQ(r->episodes_scanned, 1u);
  EXPECT_EQ(r->episodes_split, 0u);
  EXPECT_EQ(r->atomic_facts_created, 0u);
  EXPECT_EQ(trace(*e), before);
}

TEST(SplitFailureTest, UnopenableEpisodeIsReportedAndSkipped) {
  auto e = open_engine(true, Key{5});
  {
    auto c = e->conn();
    // The text is stored in the clear in an engine that has a key, so decrypting it fails. The row
    // leaves out type, status and tier, so it is the column defaults that make it a candidate for
    // the split.
    ASSERT_TRUE(c->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                           "VALUES ('bad', ?1, 1.0, 1.0, 1.0)",
                           episode_text(3))
                    .ok());
  }
  insert_episode(*e, "good", episode_text(2));
  auto r = split_oversized_episodes(*e, false, 100);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].rfind("bad: decrypt failed: ", 0), 0u) << r->errors[0];
  // The pass goes on after the episode it could not open, and the sample lists only the one that
  // was split.
  EXPECT_EQ(r->episodes_split, 1u);
  EXPECT_EQ(r->sample_parent_rids, V{"good"});
}

}  // namespace

}  // namespace split_tests
