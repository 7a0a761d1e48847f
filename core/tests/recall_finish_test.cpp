// Recall's finishing steps, hydration and reinforcement, as they go now
// against the way they went before, which each keeps as its fallback:
// hydration on the writer connection (whose page cache outlives this
// engine's own commits) against a pooled reader, and reinforcement finding
// each row at the rowid hydration read it from against a look-up by id.
// Over varied stores the results, the stored rows, the operations and the
// scoring cache come out the same, also when another writer deleted a row,
// gave its rowid to another memory or grew its half-life in between. The
// conflict notes, which now look once whether any conflict is open, against
// the look-up of each result's own.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <future>
#include <thread>

#include "engine/conflict.hpp"
#include "recall_fixture.hpp"
#include "write_fixtures.hpp"

namespace {

using namespace recall_test;
using nlohmann::json;

// Each memory stored up front has this same vector: the results are listed by hand, so how they
// would rank plays no part.
const std::vector<float> kE1{1, 0, 0, 0};

// One store's content, the results handed to the steps, and the points at which another writer
// steps in. The hooks do nothing by default, so the test can call them in every case.
struct FinishCase {
  std::string name;
  std::vector<MemorySpec> memories;
  std::vector<std::string> listed;  // the results handed to the steps, in order
  bool include_consolidated = false;
  // What another writer does before hydration.
  std::function<void(RecallStore&)> first = [](RecallStore&) {};
  // What another writer does between hydration and reinforcement.
  std::function<void(RecallStore&)> meanwhile = [](RecallStore&) {};
};

// Works on the tables directly, past the engine's own methods, as a change from elsewhere would. A
// failed ASSERT returns from this function only, not from the test.
void run_sql(RecallStore& s, const std::string& sql) {
  auto w = s.e().conn();
  ASSERT_EQ(sqlite3_exec(w->raw(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

std::vector<FinishCase> finish_cases() {
  std::vector<FinishCase> cases;
  // a is listed twice, so whatever its second listing does on top of the first, both ways have to
  // agree on it.
  cases.push_back({.name = "ties_and_a_result_listed_twice",
                   .memories = {{.rid = "a", .vec = kE1, .importance = 0.5, .text = "same"},
                                {.rid = "b", .vec = kE1, .importance = 0.5, .text = "same"},
                                {.rid = "c", .vec = kE1, .importance = 0.5, .half_life = 350 * kDay}},
                   .listed = {"b", "a", "c", "a"}});
  // Metadata that does not parse and text outside ASCII have to come out of both ways alike.
  cases.push_back({.name = "namespaces_domains_types_and_metadata",
                   .memories = {{.rid = "n1", .vec = kE1, .type = "semantic", .ns = "work", .metadata = "{\"k\":1}"},
                                {.rid = "n2", .vec = kE1, .ns = "home", .domain = "health", .metadata = "not json"},
                                {.rid = "n3", .vec = kE1, .type = "procedural", .source = "agent",
                                 .text = "\u00e9t\u00e9 \u2014 text", .emotional_state = "calm"}},
                   .listed = {"n3", "n1", "n2"}});
  // The same four statuses run with consolidated rows left out and let in, as hydration is given
  // the filters and may keep different rows.
  for (bool consolidated_too : {false, true}) {
    cases.push_back({.name = consolidated_too ? "statuses_consolidated_included" : "statuses",
                     .memories = {{.rid = "act", .vec = kE1},
                                  {.rid = "con", .vec = kE1, .status = "consolidated"},
                                  {.rid = "tomb", .vec = kE1, .status = "tombstoned"},
                                  {.rid = "sup", .vec = kE1, .status = "superseded"}},
                     .listed = {"con", "act", "tomb", "sup"},
                     .include_consolidated = consolidated_too});
  }
  cases.push_back({.name = "row_missing_before_hydration",
                   .memories = {{.rid = "here", .vec = kE1}, {.rid = "gone", .vec = kE1, .half_life = 1000.0}},
                   .listed = {"gone", "here"},
                   .first = [](RecallStore& s) { run_sql(s, "DELETE FROM memories WHERE rid = 'gone'"); }});
  // Hydration has read y and its rowid by the time the row goes, so reinforcement is handed a
  // rowid that leads nowhere.
  cases.push_back({.name = "row_deleted_meanwhile",
                   .memories = {{.rid = "x", .vec = kE1}, {.rid = "y", .vec = kE1, .half_life = 2000.0}},
                   .listed = {"y", "x"},
                   .meanwhile = [](RecallStore& s) { run_sql(s, "DELETE FROM memories WHERE rid = 'y'"); }});
  // z is the last row, and SQLite normally gives a new row the highest rowid plus one, so q takes
  // over the rowid z had. With p at 1 and z at 2, q lands on 2 and the new z on 3. Reinforcement
  // holding rowid 2 has to notice that the row there is not z; the half-lives 3000, 5000 and 7000
  // help to tell which row was changed.
  cases.push_back({.name = "rowid_given_to_another_memory_meanwhile",
                   .memories = {{.rid = "p", .vec = kE1}, {.rid = "z", .vec = kE1, .half_life = 3000.0}},
                   .listed = {"z", "p"},
                   .meanwhile = [](RecallStore& s) {
                     run_sql(s, "DELETE FROM memories WHERE rid = 'z'");
                     s.add({.rid = "q", .half_life = 5000.0, .indexed = false});
                     s.add({.rid = "z", .half_life = 7000.0, .indexed = false});
                   }});
  // The half-life is 1000 when hydration runs and 4321.5 when reinforcement does. A way that
  // worked from the earlier value would store something else than one that reads the row again.
  cases.push_back({.name = "half_life_grown_by_another_writer_meanwhile",
                   .memories = {{.rid = "g", .vec = kE1, .half_life = 1000.0}, {.rid = "h", .vec = kE1}},
                   .listed = {"g", "h"},
                   .meanwhile = [](RecallStore& s) {
                     run_sql(s, "UPDATE memories SET half_life = 4321.5 WHERE rid = 'g'");
                   }});
  return cases;
}

// The stored columns, but for the times: the creation time is the fixture's
// clock, the access time the reinforcement's (checked against the
// operation's payload instead).
std::vector<std::string> stored_rows(RecallStore& s) {
  std::vector<std::string> out;
  auto c = s.e().conn();
  // The rowid is both a column and the order, so a row that sits elsewhere in one store shows up
  // as a difference.
  EXPECT_TRUE(c->query_each("SELECT rowid, rid, type, importance, half_life, access_count, "
                            "consolidation_status, namespace, domain, source, certainty FROM memories ORDER BY rowid",
                            [&](const sql::Stmt& st) {
                              std::string row;
                              // 11 is the number of columns selected above and has to change with
                              // them.
                              for (int i = 0; i < 11; ++i) {
                                if (st.column_type(i) == SQLITE_FLOAT) {
                                  // Doubles are compared by their bits: std::to_string keeps six
                                  // decimals and would hide a small difference.
                                  row += std::to_string(std::bit_cast<uint64_t>(st.get_double(i)));
                                } else {
                                  row += st.get_text(i);
                                }
                                row += "|";
                              }
                              out.push_back(row);
                            })
                  .ok());
  return out;
}

// The reinforce operations in log order, each payload without its time,
// and whether each stored access time is the one its last operation gave.
std::vector<std::string> reinforce_ops(RecallStore& s) {
  std::vector<std::string> out;
  // The latest access time per memory: when a memory has several operations, a later one replaces
  // the time of the one before.
  std::map<std::string, double> last;
  {
    auto c = s.e().conn();
    EXPECT_TRUE(c->query_each("SELECT op_type, target_rid, payload, applied FROM oplog WHERE op_type = 'reinforce' "
                              "ORDER BY rowid",
                              [&](const sql::Stmt& st) {
                                json p = json::parse(st.get_text(2));
                                last[st.get_text(1)] = p["last_access"].get<double>();
                                // The two stores are reinforced at different moments, so the time
                                // is taken out before the payloads are compared.
                                p.erase("last_access");
                                out.push_back(st.get_text(0) + "|" + st.get_text(1) + "|" + p.dump() + "|" +
                                              std::to_string(st.get_int(3)));
                              })
                    .ok());
  }
  // std::map goes through the ids in sorted order, so both stores give these lines in the same
  // order. A memory whose row is gone gets no line.
  for (const auto& [rid, t] : last) {
    auto c = s.e().conn();
    auto stored = c->query_opt("SELECT last_access FROM memories WHERE rid = ?1",
                               [](const sql::Stmt& st) { return st.get_double(0); }, rid);
    EXPECT_TRUE(stored.ok());
    if (stored.ok() && *stored) out.push_back(rid + " access time " + (**stored == t ? "is" : "is not") + " the op's");
  }
  return out;
}

// An id missing from the cache gets a line too, so an entry that one way drops and the other keeps
// is seen.
std::vector<std::string> cache_rows(RecallStore& s, const std::vector<std::string>& rids) {
  std::vector<std::string> out;
  for (const std::string& rid : rids) {
    auto row = s.e().scoring_cache().get(rid);
    if (!row) {
      out.push_back(rid + " none");
      continue;
    }
    out.push_back(rid + " " + std::to_string(std::bit_cast<uint64_t>(row->half_life)) + " " +
                  std::to_string(row->access_count) + " " + row->consolidation_status.str());
  }
  return out;
}

// Includes the rowid, since reinforcement goes by it on the new way: hydration through either
// connection has to read the same one.
std::vector<std::string> results_of(const ResultList& list) {
  std::vector<std::string> out;
  for (const RecallResult& r : list) {
    out.push_back(r.rid + "|" + r.text + "|" + r.metadata.dump() + "|" +
                  (r.stored_rowid ? std::to_string(*r.stored_rowid) : "none"));
  }
  return out;
}

class FinishStepsTest : public ::testing::TestWithParam<bool> {};

TEST_P(FinishStepsTest, RewrittenStepsMatchTheFormerOnes) {
  for (const FinishCase& c : finish_cases()) {
    SCOPED_TRACE(c.name);
    write_fixtures::TempDir dir;
    // `now` goes the new way, `before` the former one.
    RecallStore now(GetParam(), 4, dir.file("now.db"));
    RecallStore before(GetParam(), 4, dir.file("before.db"));
    // Without a pool there would be no reader to turn to while the writer is held, and the former
    // way would not be tested.
    ASSERT_GT(before.e().read_pool_size(), 0u) << "a file store reads through a pool";
    now.add_all(c.memories);
    before.add_all(c.memories);
    std::vector<std::string> rids;
    for (const MemorySpec& m : c.memories) rids.push_back(m.rid);
    // q is added in one case only; in the others both stores should report none for it.
    rids.push_back("q");
    ResultList listed(c.listed.size());
    // Only the id is set; the text, metadata and rowid compared below come from hydration.
    for (size_t i = 0; i < c.listed.size(); ++i) listed[i].rid = c.listed[i];
    RecallFilters filters;
    filters.include_consolidated = c.include_consolidated;
    c.first(now);
    c.first(before);

    ResultList hydrated_now = listed;
    StageContext now_ctx(now.e(), kE1, 10, filters);
    ASSERT_TRUE(hydrate_results(now_ctx.ctx, hydrated_now).ok());
    // The writer busy elsewhere: hydration reads through a pooled reader.
    ResultList hydrated_before = listed;
    {
      // The writer is held on a thread of its own for as long as hydration runs: `held` says that
      // the thread has the connection, `done` lets it go.
      std::promise<void> held, done;
      std::thread holder([&] {
        auto w = before.e().conn();
        held.set_value();
        done.get_future().wait();
      });
      // Hydration must not start before the writer is taken, or it could get the writer itself,
      // and the new way would be compared with itself.
      held.get_future().wait();
      StageContext before_ctx(before.e(), kE1, 10, filters);
      auto hydrated = hydrate_results(before_ctx.ctx, hydrated_before);
      // The holder is released and joined before the ASSERT: a return with the thread still
      // joinable would end the program in std::terminate.
      done.set_value();
      holder.join();
      ASSERT_TRUE(hydrated.ok()) << hydrated.error().display();
    }
    EXPECT_EQ(results_of(hydrated_now), results_of(hydrated_before));
    // Checked before reinforcement as well, so that a difference made by hydration shows here.
    EXPECT_EQ(cache_rows(now, rids), cache_rows(before, rids));

    c.meanwhile(now);
    c.meanwhile(before);
    const std::vector<RecallResult> found_now(hydrated_now.begin(), hydrated_now.end());
    ASSERT_TRUE(reinforce_results(now.e(), found_now).ok());
    // Without the rowids hydration read, each row is looked up by its id.
    std::vector<RecallResult> found_before(hydrated_before.begin(), hydrated_before.end());
    for (RecallResult& r : found_before) r.stored_rowid.reset();
    ASSERT_TRUE(reinforce_results(before.e(), found_before).ok());

    // The call itself is only checked for success, so what reinforcement did is read from the
    // table, the log and the cache.
    EXPECT_EQ(stored_rows(now), stored_rows(before));
    EXPECT_EQ(reinforce_ops(now), reinforce_ops(before));
    EXPECT_EQ(cache_rows(now, rids), cache_rows(before, rids));
  }
}

// Each result's notes as the former step read them: its own statement, run
// for every result.
std::vector<std::vector<std::string>> notes_result_by_result(RecallStore& s, const std::vector<std::string>& rids) {
  std::vector<std::vector<std::string>> out;
  auto c = s.e().conn();
  for (const std::string& rid : rids) {
    std::vector<std::string> notes;
    // The CASE picks the other memory of the conflict, whichever side this result is on, and the
    // conflict is skipped if that memory is tombstoned. One with no row at all is not skipped, as
    // NOT EXISTS looks for a tombstoned row. Priorities other than critical, high and medium sort
    // last.
    EXPECT_TRUE(c->query_each("SELECT conflict_type, priority, memory_a, memory_b FROM conflicts c "
                              "WHERE status = 'open' AND (memory_a = ?1 OR memory_b = ?1) "
                              "AND NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = CASE WHEN "
                              "c.memory_a = ?1 THEN c.memory_b ELSE c.memory_a END AND "
                              "m.consolidation_status = 'tombstoned') "
                              "ORDER BY CASE priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 "
                              "WHEN 'medium' THEN 2 ELSE 3 END LIMIT 3",
                              [&](const sql::Stmt& st) {
                                const std::string a = st.get_text(2), b = st.get_text(3);
                                notes.push_back("\u26A0 unresolved " + st.get_text(1) + " conflict (" +
                                                st.get_text(0) + ") with " + (a == rid ? b : a) +
                                                " \u2014 verify before relying");
                              },
                              rid)
                    .ok());
    out.push_back(std::move(notes));
  }
  return out;
}

TEST_P(FinishStepsTest, ConflictNotesMatchTheLookUpOfEachResult) {
  struct Conflict {
    std::string a, b;
    std::string status = "open";
    std::string priority = "medium";
  };
  struct Case {
    std::string name;
    std::vector<Conflict> conflicts;
  };
  // For r1 in the case of five conflicts, critical o2, high r3 and medium o3 fill the three
  // places; low o1 and the unlisted priority urgent both rank 3 and are cut. The last case has
  // open conflicts but none that touch a result, so finding that one is open does not yet mean
  // there is a note to add.
  const std::vector<Case> cases = {
      {"no_conflict", {}},
      {"only_resolved_and_dismissed", {{"r1", "r2", "resolved"}, {"r2", "r3", "dismissed", "high"}}},
      {"open_between_two_results", {{"r1", "r2"}, {"r3", "r1", "resolved"}}},
      {"open_with_a_tombstoned_memory", {{"r1", "tomb"}, {"tomb", "r2", "open", "critical"}}},
      {"more_than_three_by_priority",
       {{"r1", "o1", "open", "low"}, {"o2", "r1", "open", "critical"}, {"r1", "o3"}, {"r1", "r3", "open", "high"},
        {"r1", "o4", "open", "urgent"}}},
      {"open_only_among_others", {{"o1", "o2"}, {"o3", "tomb", "open", "high"}}},
  };
  const std::vector<std::string> results = {"r1", "r2", "r3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecallStore store(GetParam());
    std::vector<MemorySpec> memories;
    for (std::string rid : {"r1", "r2", "r3", "o1", "o2", "o3", "o4"}) memories.push_back({.rid = rid, .vec = kE1});
    memories.push_back({.rid = "tomb", .vec = kE1, .status = "tombstoned"});
    store.add_all(memories);
    for (size_t i = 0; i < c.conflicts.size(); ++i) {
      const Conflict& k = c.conflicts[i];
      auto w = store.e().conn();
      ASSERT_TRUE(w->execute("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
                             "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) "
                             "VALUES (?1, 'contradiction', ?2, ?3, ?4, ?5, ?6, 'test', 'test', X'00', 'test')",
                             "c" + std::to_string(i), k.priority, k.status, k.a, k.b, static_cast<double>(i))
                      .ok());
    }
    std::vector<RecallResult> stamped(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      stamped[i].rid = results[i];
      // An entry is there beforehand, so that notes replacing it instead of following it would be
      // seen.
      stamped[i].why_retrieved = {"similarity"};
    }
    ASSERT_TRUE(stamp_open_conflicts(store.e(), stamped).ok());
    const auto want = notes_result_by_result(store, results);
    for (size_t i = 0; i < results.size(); ++i) {
      std::vector<std::string> expected = {"similarity"};
      expected.insert(expected.end(), want[i].begin(), want[i].end());
      EXPECT_EQ(stamped[i].why_retrieved, expected) << results[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Encryption, FinishStepsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
