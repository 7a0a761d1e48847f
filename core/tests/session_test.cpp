/*
 * Exercises engine sessions end to end: a test opens an engine, starts sessions, records memories
 * into their namespace, ends or abandons the sessions and checks what was returned and stored.
 * Session state lives in two places, the sessions table and an in-memory map from namespace to
 * session id, and the small helpers at the top read both so that they can be compared. The map
 * shows where the next record of a namespace goes, while the table holds the status, the counters
 * and the summary. Order matters: a record is tagged when it is written, so a session has to be
 * started before the memories it should count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <shared_mutex>

#include "engine/record.hpp"
#include "engine/session.hpp"
#include "write_fixtures.hpp"

namespace session_tests {

namespace {

using namespace keldarium;
using namespace write_fixtures;
using nlohmann::json;

// Passed both to the engine and to the fixture that builds records, so the two agree on the vector
// length.
constexpr uint64_t kDim = 4;

// Reads the map under its shared lock and returns a copy of the id, so the result stays valid once
// the lock is released. A namespace without an entry gives nullopt, which the tests take to mean
// that no session is mapped there.
std::optional<std::string> map_entry(Keldarium& e, const std::string& ns) {
  std::shared_lock lock(e.sessions_lock());
  auto it = e.active_sessions().find(ns);
  if (it == e.active_sessions().end()) return std::nullopt;
  return it->second;
}

// The star unwraps the query result, not the session: a row whose session_id is NULL still comes
// back as an empty optional, which is how a record written without a session shows.
std::optional<std::string> session_of(Keldarium& e, const std::string& rid) {
  auto c = e.conn();
  return *c->query_row("SELECT session_id FROM memories WHERE rid = ?1",
                       [](const sql::Stmt& s) { return s.get_text_opt(0); }, rid);
}

// Reads the counter kept in the session's row, not the number of memories tagged with it, so a
// record that was tagged but not counted would be noticed.
int64_t memory_count(Keldarium& e, const std::string& session_id) {
  auto c = e.conn();
  return *c->query_row("SELECT memory_count FROM sessions WHERE session_id = ?1",
                       [](const sql::Stmt& s) { return s.get_int(0); }, session_id);
}

TEST(SessionTest, OneActiveSessionPerNamespaceAndClient) {
  auto e = open_engine(":memory:", kDim, false);
  auto first = session_start(*e, "ns", "alice", json{{"z", 1}, {"a", 2}});
  ASSERT_TRUE(first.ok());
  // The metadata goes in as z, a and is stored as a, z, because a json object keeps its keys
  // sorted; the comparison is on the exact text.
  EXPECT_EQ(text_of(*e, "SELECT metadata FROM sessions WHERE session_id = ?1", *first), R"({"a":2,"z":1})");
  auto again = session_start(*e, "ns", "alice", json::object());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "session conflict: active session already exists for namespace=ns, client_id=alice");
  // The refused start must leave both places as they were: the map still names the first session
  // and the table has one row.
  EXPECT_EQ(map_entry(*e, "ns"), *first);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM sessions"), 1);

  ASSERT_TRUE(session_end(*e, *first, std::nullopt).ok());
  auto third = session_start(*e, "ns", "alice", json::object());
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, *first);
  // With a limit of -1.0 even a session started a moment ago counts as stale, so the third session
  // is abandoned without waiting. Its client can then start another, just as it could after an
  // ordinary end.
  ASSERT_EQ(*session_abandon_stale(*e, -1.0), 1u);
  EXPECT_TRUE(session_start(*e, "ns", "alice", json::object()).ok());
}

TEST(SessionTest, TwoClientsInOneNamespace) {
  auto e = open_engine(":memory:", kDim, false);
  auto a = *session_start(*e, "team", "client-a", json::object());
  auto b = *session_start(*e, "team", "client-b", json::object());
  EXPECT_TRUE((*active_session(*e, "team", "client-a")).has_value());
  EXPECT_TRUE((*active_session(*e, "team", "client-b")).has_value());

  // The map keeps the session started last; records of the namespace go there.
  auto r1 = *record(*e, input("one", kDim, 1, "team"));
  // Both sessions are active, but the record is counted once, in the session it was tagged with: b
  // goes to 1 and a stays at 0.
  EXPECT_EQ(session_of(*e, r1), b);
  EXPECT_EQ(memory_count(*e, b), 1);
  EXPECT_EQ(memory_count(*e, a), 0);

  auto summary = session_end(*e, b, std::string("done"));
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->memory_count, 1);
  // Ending the mapped session hands the namespace to the first client's
  // session, still active in the table: its memories are not left untagged.
  EXPECT_EQ(map_entry(*e, "team"), a);
  auto r2 = *record(*e, input("two", kDim, 2, "team"));
  EXPECT_EQ(session_of(*e, r2), a);
  auto still = active_session(*e, "team", "client-a");
  ASSERT_TRUE(still.ok() && still->has_value());
  EXPECT_EQ((*still)->session_id, a);
  EXPECT_EQ((*still)->status, "active");
  EXPECT_EQ(memory_count(*e, a), 1);

  // An abandon pass that changes a row rebuilds the map from the table.
  auto other = *session_start(*e, "other", "c", json::object());
  {
    // Moves the start back by two hours, past the limit of 1.0 used below, while the sessions of
    // "team" are only moments old. The connection handle is confined to this block and is gone
    // before the abandon pass runs.
    auto c = e->conn();
    ASSERT_TRUE(c->execute("UPDATE sessions SET started_at = started_at - 7200 WHERE session_id = ?1", other).ok());
  }
  ASSERT_EQ(*session_abandon_stale(*e, 1.0), 1u);
  // The rebuilt map must keep the namespace whose session is still active and drop the one whose
  // session was abandoned.
  EXPECT_EQ(map_entry(*e, "team"), a);
  EXPECT_EQ(map_entry(*e, "other"), std::nullopt);
  auto r3 = *record(*e, input("three", kDim, 3, "team"));
  EXPECT_EQ(session_of(*e, r3), a);
}

TEST(SessionTest, EndSummarisesAndLogs) {
  auto e = open_engine(":memory:", kDim, false);
  auto empty = *session_start(*e, "ns", "c1", json::object());
  // A session without memories has no mean to take: the summary gives 0.0, not the result of a
  // division by zero, and the topics are stored as an empty JSON list.
  auto s = session_end(*e, empty, std::nullopt);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->memory_count, 0);
  EXPECT_EQ(s->avg_valence, 0.0);
  EXPECT_TRUE(s->topics.empty());
  EXPECT_GE(s->duration_secs, 0.0);
  EXPECT_EQ(text_of(*e, "SELECT topics FROM sessions WHERE session_id = ?1", empty), "[]");

  auto full = *session_start(*e, "ns2", "c1", json::object());
  RecordInput in1 = input("one", kDim, 1, "ns2");
  in1.valence = 0.5;
  RecordInput in2 = input("two", kDim, 2, "ns2");
  in2.valence = -0.1;
  auto r1 = *record(*e, in1);
  ASSERT_TRUE(record(*e, in2).ok());
  {
    auto c = e->conn();
    // The entity and its link to the first memory are written by hand, so the expected topic does
    // not depend on what the engine extracts from the texts. One linked memory out of two is
    // enough for the topic to appear.
    ASSERT_TRUE(c->exec_batch("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('Oslo', 'unknown', 1, 1)").ok());
    ASSERT_TRUE(c->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, 'Oslo')", r1).ok());
  }
  auto sum = session_end(*e, full, std::string("a good day"));
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->memory_count, 2);
  // (0.5 + -0.1) / 2 = 0.2.
  EXPECT_DOUBLE_EQ(sum->avg_valence, 0.2);
  EXPECT_EQ(sum->topics, std::vector<std::string>{"Oslo"});
  auto row = *active_session(*e, "ns2", "c1");
  EXPECT_FALSE(row.has_value());
  auto history = *session_history(*e, "ns2", "c1", 10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "ended");
  EXPECT_EQ(history[0].summary, std::optional<std::string>("a good day"));
  EXPECT_EQ(history[0].topics, std::vector<std::string>{"Oslo"});
  // The stored mean is compared exactly with the returned one, so both must be the same double and
  // not two separate roundings.
  EXPECT_EQ(history[0].avg_valence, std::optional<double>(sum->avg_valence));

  // Ending again changes no row but logs another end with a fresh summary.
  double ended_at = *history[0].ended_at;
  auto again = session_end(*e, full, std::string("ignored"));
  ASSERT_TRUE(again.ok());
  // The summary is computed afresh from the memories, so it still counts 2, although the row keeps
  // its first end time and its first summary text.
  EXPECT_EQ(again->memory_count, 2);
  auto history2 = *session_history(*e, "ns2", "c1", 10);
  EXPECT_EQ(*history2[0].ended_at, ended_at);
  EXPECT_EQ(history2[0].summary, std::optional<std::string>("a good day"));
  // Three ends were logged: one for the empty session and two for the full one. The repeated end
  // is the one that adds a log entry without changing a row.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'session_end'"), 3);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'session_start'"), 2);
  auto payload = json::parse(text_of(*e, "SELECT payload FROM oplog WHERE op_type = 'session_start' AND target_rid = ?1", full));
  // The whole object is compared, so a further key in the logged start, such as the metadata,
  // would fail here.
  EXPECT_EQ(payload, (json{{"session_id", full}, {"namespace", "ns2"}, {"client_id", "c1"},
                           {"started_at", history[0].started_at}}));

  // An id that is not in the table is an error and logs nothing, so the number of logged ends
  // stays at 3.
  auto unknown = session_end(*e, "no-such-session", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "memory not found: session: no-such-session");
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'session_end'"), 3);
}

// What was forgotten during a session is left out of its summary; what was
// consolidated still belongs to it.
TEST(SessionTest, EndLeavesForgottenMemoriesOut) {
  auto e = open_engine(":memory:", kDim, false);
  auto sid = *session_start(*e, "ns", "c1", json::object());
  struct Case {
    std::string entity;
    double valence;
    std::string status;
  };
  // The first two count: (0.4 + 0.2) / 2 = 0.3, with two memories and two topics. If the
  // tombstoned one counted as well, the mean would be (0.4 + 0.2 - 0.9) / 3 = -0.1 and its entity
  // would be a third topic.
  const Case cases[] = {{"Oslo", 0.4, "active"}, {"Bergen", 0.2, "consolidated"}, {"Keller", -0.9, "tombstoned"}};
  int seed = 0;
  for (const Case& c : cases) {
    RecordInput in = input("about " + c.entity, kDim, ++seed, "ns");
    in.valence = c.valence;
    auto rid = *record(*e, in);
    auto conn = e->conn();
    // OR IGNORE lets the insert pass if the name is already in the table; the link below needs the
    // entity, not a new row.
    ASSERT_TRUE(conn->execute("INSERT OR IGNORE INTO entities (name, entity_type, first_seen, last_seen) VALUES "
                              "(?1, 'unknown', 1, 1)",
                              c.entity)
                    .ok());
    ASSERT_TRUE(conn->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)", rid, c.entity)
                    .ok());
    ASSERT_TRUE(conn->execute("UPDATE memories SET consolidation_status = ?1 WHERE rid = ?2", c.status, rid).ok());
  }
  auto sum = session_end(*e, sid, std::nullopt);
  ASSERT_TRUE(sum.ok()) << sum.error().display();
  EXPECT_EQ(sum->memory_count, 2);
  EXPECT_DOUBLE_EQ(sum->avg_valence, 0.3);
  // Sorted in a copy because the order of the topics is not what is tested here.
  auto topics = sum->topics;
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"Bergen", "Oslo"}));
  EXPECT_EQ(text_of(*e, "SELECT topics FROM sessions WHERE session_id = ?1", sid).find("Keller"), std::string::npos);
}

// A valence is an emotional weight in [-1, 1]; one recorded far outside it
// counts in the session's mean as recall weighs it, as its bound, so the
// summary, the stored row and the logged end all carry a finite mean.
TEST(SessionTest, MeanValenceCountsEachValenceWithinItsBound) {
  struct Case {
    const char* name;
    std::vector<double> valences;
    double want;
  };
  // In the first case the plain sum 1e308 + 1e308 overflows to infinity; taken at the bound it is
  // (1 + 1 + 0.5) / 3, about 0.83. The second gives 0.6 / 4 = 0.15. In the third 40 counts as 1,
  // so the mean is 0.4 and not 19.9. The last has nothing to bound and must come out unchanged.
  const Case cases[] = {
      {"two at the largest double", {1e308, 1e308, 0.5}, (1.0 + 1.0 + 0.5) / 3},
      {"far below and far above", {-1e308, 1e308, 1e308, -0.4}, (-1.0 + 1.0 + 1.0 - 0.4) / 4},
      {"just outside", {40.0, -0.2}, (1.0 - 0.2) / 2},
      {"all within", {0.25, -0.75}, -0.25},
  };
  for (bool encrypted : {false, true}) {
    for (const Case& c : cases) {
      const std::string label = std::string(c.name) + (encrypted ? " (encrypted)" : "");
      auto e = open_engine(":memory:", kDim, encrypted);
      auto sid = *session_start(*e, "ns", "c1", json::object());
      int seed = 0;
      for (double v : c.valences) {
        ++seed;
        RecordInput in = input("felt it " + std::to_string(seed - 1), kDim, seed, "ns");
        in.valence = v;
        ASSERT_TRUE(record(*e, in).ok()) << label;
      }
      auto sum = session_end(*e, sid, std::nullopt);
      ASSERT_TRUE(sum.ok()) << label;
      EXPECT_DOUBLE_EQ(sum->avg_valence, c.want) << label;
      auto history = *session_history(*e, "ns", "c1", 1);
      ASSERT_EQ(history.size(), 1u) << label;
      ASSERT_TRUE(history[0].avg_valence.has_value()) << label;
      EXPECT_DOUBLE_EQ(*history[0].avg_valence, c.want) << label;
      auto payload =
          json::parse(text_of(*e, "SELECT payload FROM oplog WHERE op_type = 'session_end' AND target_rid = ?1", sid));
      // A JSON dump writes infinity or NaN as null, so a mean that was not finite would reach the
      // log as null and fail this check before its value is read.
      ASSERT_TRUE(payload["avg_valence"].is_number()) << label << ": " << payload.dump();
      EXPECT_DOUBLE_EQ(payload["avg_valence"].get<double>(), c.want) << label;
    }
  }
}

TEST(SessionTest, AbandonAndHistory) {
  auto e = open_engine(":memory:", kDim, false);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(*session_start(*e, "ns", "c", json::object()));
    // The client can hold one active session in the namespace, so the first two are ended to let
    // the next start succeed. The third stays active for the abandon checks below.
    if (i < 2) {
      ASSERT_TRUE(session_end(*e, ids.back(), std::nullopt).ok());
    }
  }
  auto two = *session_history(*e, "ns", "c", 2);
  ASSERT_EQ(two.size(), 2u);
  // History comes newest first and is cut at the limit: of three sessions a limit of 2 returns the
  // third and the second, and a limit of 0 returns none.
  EXPECT_EQ(two[0].session_id, ids[2]);
  EXPECT_EQ(two[1].session_id, ids[1]);
  EXPECT_TRUE(session_history(*e, "ns", "c", 0)->empty());

  ASSERT_TRUE(session_start(*e, "ns", "d", json::object()).ok());
  // Two sessions are active now, the third of "c" and the one of "d". A limit of 24.0 leaves both
  // alone, 0.0 takes both, and a repeat finds nothing left, since an abandoned session is no
  // longer active.
  EXPECT_EQ(*session_abandon_stale(*e, 24.0), 0u);
  EXPECT_EQ(*session_abandon_stale(*e, 0.0), 2u);
  EXPECT_EQ(*session_abandon_stale(*e, 0.0), 0u);
  EXPECT_EQ(map_entry(*e, "ns"), std::nullopt);
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM sessions WHERE status = 'abandoned' AND ended_at IS NOT NULL"), 2);
  // Abandoning sets the status and the end time in the row but writes no operation to the log.
  EXPECT_EQ(scalar(*e, "SELECT COUNT(*) FROM oplog WHERE op_type LIKE 'session_abandon%'"), 0);
}

TEST(SessionTest, RowMappingToleratesBadJsonButNotBadTypes) {
  auto e = open_engine(":memory:", kDim, false);
  {
    auto c = e->conn();
    // Inserted by SQL, since these values are what the reader has to cope with: topics that are
    // valid JSON but not strings, metadata that is not JSON, and a start time that is text. The
    // first two fall back to an empty list and an empty object; the third is an error.
    ASSERT_TRUE(c->exec_batch("INSERT INTO sessions (session_id, namespace, client_id, status, started_at, topics, "
                              "metadata) VALUES ('s1', 'ns', 'c', 'active', 5.0, '[1, 2]', 'not json');"
                              "INSERT INTO sessions (session_id, namespace, client_id, status, started_at) "
                              "VALUES ('s2', 'ns', 'bad', 'active', 'yesterday')")
                    .ok());
  }
  auto s = active_session(*e, "ns", "c");
  ASSERT_TRUE(s.ok() && s->has_value());
  EXPECT_TRUE((*s)->topics.empty());
  EXPECT_EQ((*s)->metadata, json::object());
  EXPECT_EQ((*s)->started_at, 5.0);
  auto bad = active_session(*e, "ns", "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "database error: Invalid column type Text at index: 4, name: started_at");
}

TEST(SessionTest, MapIsLoadedAtOpen) {
  TempDir dir;
  std::string id;
  {
    auto e = open_engine(dir.file("s.db"), kDim, false);
    id = *session_start(*e, "ns", "c", json::object());
  }
  // The first engine was destroyed at the end of the block, so this map can come only from the
  // file. The record below shows that the loaded entry is also used for tagging.
  auto e = open_engine(dir.file("s.db"), kDim, false);
  EXPECT_EQ(map_entry(*e, "ns"), id);
  auto rid = *record(*e, input("after reopen", kDim, 1, "ns"));
  EXPECT_EQ(session_of(*e, rid), id);
}

// Whatever was started and ended, a record goes to the session a reopen
// would give it: of the namespace's active sessions, the one started last.
TEST(SessionTest, MapAfterEndsIsTheMapAfterReopen) {
  struct Case {
    std::string name;
    std::vector<std::string> clients;  // started in this order, in namespace "team"
    std::vector<size_t> ended;         // by place in `clients`, in this order
    std::optional<size_t> want;        // the session a record goes to
  };
  // In "middle then last" ending b leaves c mapped, and ending c must pass over b, which has
  // already ended, and go back to a. In "ended twice" the first end of c hands the namespace to b,
  // and the second must not move it again.
  const std::vector<Case> cases = {
      {"last ended", {"a", "b"}, {1}, 0},
      {"first ended", {"a", "b"}, {0}, 1},
      {"middle then last", {"a", "b", "c"}, {1, 2}, 0},
      {"all ended", {"a", "b"}, {1, 0}, std::nullopt},
      {"ended twice", {"a", "b", "c"}, {2, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the engines, so the directory outlives both of them.
    TempDir dir;
    std::vector<std::string> ids;
    std::string before, after;
    {
      auto e = open_engine(dir.file("s.db"), kDim, false);
      for (const std::string& client : c.clients) ids.push_back(*session_start(*e, "team", client, json::object()));
      for (size_t i : c.ended) ASSERT_TRUE(session_end(*e, ids[i], std::nullopt).ok());
      const std::optional<std::string> want = c.want ? std::optional(ids[*c.want]) : std::nullopt;
      EXPECT_EQ(map_entry(*e, "team"), want);
      before = *record(*e, input("before reopen", kDim, 1, "team"));
      // When all sessions have ended, the record is still stored, with no session, and the one
      // written after the reopen must match that too.
      EXPECT_EQ(session_of(*e, before), want);
    }
    auto e = open_engine(dir.file("s.db"), kDim, false);
    after = *record(*e, input("after reopen", kDim, 2, "team"));
    EXPECT_EQ(session_of(*e, after), session_of(*e, before));
  }
}

}  // namespace

}  // namespace session_tests
