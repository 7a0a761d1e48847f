// Small stores for the trigger tests: the recall fixture's memory rows plus
// relations, conflicts, substitution categories and stored triggers written
// straight into their tables.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cognition/triggers.hpp"
#include "cognition/triggers_store.hpp"
#include "id.hpp"
#include "recall_fixture.hpp"

namespace trigger_test {

using namespace recall_test;

// ASSERT_TRUE returns from the function it stands in and so needs a void one. It leaves only this
// helper: after a failed statement the test itself carries on, with the SQL and the error in its
// log.
inline void exec(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  auto st = c->exec_batch(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().display();
}

// One relation as the `edges` view shows it.
inline void add_edge(Keldarium& e, const std::string& src, const std::string& rel, const std::string& dst,
                     bool tombstoned = false) {
  auto c = e.conn();
  // The arguments follow the column list, not the parameter order: dst is bound before rel, so
  // add_edge(e, "a", "knows", "b") stores src a, dst b and rel_type knows.
  auto n = c->execute("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, tombstoned) "
                      "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                      new_id(), src, dst, rel, tombstoned ? 1 : 0);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

// Both memories are the fixed names a and b, so rows differ only in id, priority, status and time;
// the fresh id lets the same call be repeated.
inline void add_conflict(Keldarium& e, const std::string& priority, double detected_at,
                         const std::string& status = "open") {
  auto c = e.conn();
  auto n = c->execute("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
                      "detected_at, detected_by, detection_reason, hlc, origin_actor) "
                      "VALUES (?1, 'minor', ?2, ?3, 'a', 'b', ?4, 'x', 'r', x'00', 'x')",
                      new_id(), priority, status, detected_at);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

// The caller picks the id, because add_member needs the same value to attach its rows.
inline void add_category(Keldarium& e, const std::string& id, const std::string& name,
                         const std::string& mode = "exclusive", const std::string& status = "active") {
  auto c = e.conn();
  auto n = c->execute("INSERT INTO substitution_categories (id, name, conflict_mode, status, created_at, updated_at, "
                      "hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, 0, 0, x'00', 'x')",
                      id, name, mode, status);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

// The token is stored as given and not normalized here, so pass it in the form a word of a text
// takes after normalizing, such as x for a display of X.
inline void add_member(Keldarium& e, const std::string& category_id, const std::string& token,
                       const std::string& display, double confidence = 0.95, const std::string& source = "seed",
                       const std::string& status = "active") {
  auto c = e.conn();
  auto n = c->execute("INSERT INTO substitution_members (id, category_id, token_normalized, token_display, "
                      "confidence, source, status, created_at, updated_at, hlc, origin_actor) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, x'00', 'x')",
                      new_id(), category_id, token, display, confidence, source, status);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

// Builds the value in memory and writes nothing; a field not set here, cooldown_key for one, keeps
// Trigger's own default.
inline Trigger make_trigger(const std::string& type, std::vector<std::string> rids = {}, double urgency = 0.5) {
  Trigger t;
  t.trigger_type = type;
  t.reason = "because";
  t.urgency = urgency;
  t.source_rids = std::move(rids);
  t.suggested_action = "act";
  t.context = {{"k", 1}};
  return t;
}

// Keeps order and repeats, so one comparison checks both the ranking and the number of triggers.
inline std::vector<std::string> types_of(const std::vector<Trigger>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.trigger_type);
  return out;
}

}  // namespace trigger_test
