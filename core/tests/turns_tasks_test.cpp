// Conversation turns (the per-namespace ring, chronological reads, clearing)
// and tasks (priority order, filters, updates), each with encryption on and
// off.
#include <gtest/gtest.h>

#include "engine/conversation.hpp"
#include "engine/mod.hpp"
#include "engine/tasks.hpp"

namespace turns_tasks_tests {

namespace {

using namespace keldarium;

// An empty key is what selects the unencrypted mode, so the Sealed and Plain runs of a test differ
// only in this argument.
std::unique_ptr<Keldarium> open_engine(bool sealed) {
  std::optional<Key> key;
  if (sealed) key = Key{7, 7, 7};
  auto e = Keldarium::open(":memory:", 4, key);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  return std::move(e).value();
}

std::vector<std::string> contents(const std::vector<Turn>& turns) {
  std::vector<std::string> out;
  for (const Turn& t : turns) out.push_back(t.content);
  return out;
}

std::vector<std::string> titles(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const Task& t : tasks) out.push_back(t.title);
  return out;
}

// Reads the stored column value over the engine's own connection, bypassing recent_turns and
// task_get, so a test can tell sealed text from clear text. A failing query also trips the EXPECT,
// so an empty result can't hide an SQL error.
std::vector<std::string> column(Keldarium& e, const std::string& sql) {
  std::vector<std::string> out;
  auto c = e.conn();
  EXPECT_TRUE(c->query_each(sql, [&](const sql::Stmt& s) { out.push_back(s.get_text(0)); }).ok());
  return out;
}

class TurnsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { e = open_engine(GetParam()); }
  // Ids must rise strictly across all appends of a test, whatever the namespace; last_id starts at
  // 0, so the first id must be positive. An ASSERT here leaves only this helper, not the calling
  // test.
  void append(const std::string& ns, const std::string& content, uint64_t max_turns, const std::string& role = "user") {
    auto id = record_turn(*e, ns, role, content, max_turns);
    ASSERT_TRUE(id.ok()) << id.error().display();
    EXPECT_GT(*id, last_id);
    last_id = *id;
  }
  std::vector<std::string> recent(const std::string& ns, uint64_t limit) {
    auto r = recent_turns(*e, ns, limit);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? contents(*r) : std::vector<std::string>{};
  }
  std::unique_ptr<Keldarium> e;
  int64_t last_id = 0;
};

TEST_P(TurnsTest, RingKeepsNewestAndReadsInOrder) {
  for (int i = 1; i <= 5; ++i) append("chat", "t" + std::to_string(i), 3);
  using V = std::vector<std::string>;
  EXPECT_EQ(recent("chat", 10), (V{"t3", "t4", "t5"}));
  EXPECT_EQ(recent("chat", 2), (V{"t4", "t5"}));
  // A read limit of 0 returns nothing, unlike a max_turns of 0, which keeps everything.
  EXPECT_EQ(recent("chat", 0), V{});

  // A larger limit later brings nothing back; a smaller one trims at once.
  append("chat", "t6", 10);
  // With a cap of 3, appending t5 had left t3 to t5. Adding t6 under a cap of 10 gives four rows,
  // which shows that t1 and t2 were deleted rather than hidden.
  EXPECT_EQ(recent("chat", 10), (V{"t3", "t4", "t5", "t6"}));
  append("chat", "t7", 1);
  EXPECT_EQ(recent("chat", 10), V{"t7"});

  // Zero keeps everything.
  for (int i = 8; i <= 12; ++i) append("chat", "t" + std::to_string(i), 0);
  // t7 survived the cap of 1, and t8 to t12 add five more, hence six.
  EXPECT_EQ(recent("chat", 100).size(), 6u);

  auto r = recent_turns(*e, "chat", 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].role, "user");
  // Unix time in seconds passed 1e9 in 2001, so an unset or relative timestamp fails here.
  EXPECT_GT((*r)[0].created_at, 1e9);
}

TEST_P(TurnsTest, NamespacesAreSeparate) {
  append("", "d1", 10);
  append("   ", "d2", 10);
  append("\t\n", "d3", 10);
  append(" work", "w1", 10);
  // The cap counts rows of one namespace only: the third append to "work" drops w2, while " work"
  // and the default rows stay untouched.
  append("work", "w2", 2);
  append("work", "w3", 2);
  append("work", "w4", 2);
  using V = std::vector<std::string>;
  // Blank namespaces all address "default"; untrimmed names stay distinct.
  EXPECT_EQ(recent("default", 10), (V{"d1", "d2", "d3"}));
  EXPECT_EQ(recent(" ", 10), (V{"d1", "d2", "d3"}));
  EXPECT_EQ(recent(" work", 10), V{"w1"});
  EXPECT_EQ(recent("work", 10), (V{"w3", "w4"}));

  // The result is the number of rows removed, here w3 and w4.
  auto cleared = clear_turns(*e, "work");
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(*cleared, 2u);
  EXPECT_EQ(recent(" work", 10), V{"w1"});
  // Clearing a namespace without rows succeeds with a count of 0; it isn't an error.
  auto none = clear_turns(*e, "nothing-here");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  // An empty name is mapped to "default" here as well, so d1 to d3 go and w1 is the one row left
  // in the table.
  auto blank = clear_turns(*e, "");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, 3u);
  EXPECT_EQ(column(*e, "SELECT namespace FROM conversation_turns"), V{" work"});
}

TEST_P(TurnsTest, ContentSealedOnlyWithEncryption) {
  append("ns", "same text", 10, "assistant");
  append("ns", "same text", 10, "assistant");
  auto stored = column(*e, "SELECT content FROM conversation_turns ORDER BY id");
  ASSERT_EQ(stored.size(), 2u);
  if (GetParam()) {
    EXPECT_NE(stored[0], "same text");
    EXPECT_NE(stored[0], stored[1]);  // a fresh nonce each time
  } else {
    EXPECT_EQ(stored[0], "same text");
    EXPECT_EQ(stored[1], "same text");
  }
  // The role is stored readable in both modes; only the content is sealed.
  EXPECT_EQ(column(*e, "SELECT role FROM conversation_turns"), (std::vector<std::string>{"assistant", "assistant"}));
  EXPECT_EQ(recent("ns", 10), (std::vector<std::string>{"same text", "same text"}));
  // Turns are never logged.
  EXPECT_TRUE(column(*e, "SELECT op_id FROM oplog").empty());
}

// Bool() yields false and true, so each TurnsTest case runs twice, and the lambda turns the flag
// into the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Encryption, TurnsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

TEST(TurnsSealedTest, UnopenableContentFailsTheRead) {
  auto e = open_engine(true);
  ASSERT_TRUE(record_turn(*e, "ns", "user", "fine", 10).ok());
  {
    // Inserting by SQL skips the sealing that record_turn does, leaving a clear row beside a
    // sealed one. The braces release the connection handle before the read starts.
    auto c = e->conn();
    ASSERT_TRUE(c->execute("INSERT INTO conversation_turns (namespace, role, content, created_at) "
                           "VALUES ('ns', 'user', 'stored in the clear', 1.0)")
                    .ok());
  }
  // One row that can't be opened fails the whole read; the good "fine" turn isn't returned on its
  // own.
  auto r = recent_turns(*e, "ns", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Encryption);
}

class TasksTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { e = open_engine(GetParam()); }
  std::string add(const std::string& ns, const std::string& title, const std::string& priority,
                  std::optional<std::string> parent = std::nullopt) {
    auto id = task_add(*e, ns, title, priority, parent);
    EXPECT_TRUE(id.ok()) << id.error().display();
    return id.ok() ? *id : std::string();
  }
  std::vector<std::string> list(const std::string& ns, std::optional<std::string> status = std::nullopt) {
    auto r = task_list(*e, ns, status);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? titles(*r) : std::vector<std::string>{};
  }
  // Overwrites only created_at, so the order of a listing doesn't depend on how fast the clock
  // moved between two adds.
  void set_created(const std::string& id, double at) {
    auto c = e->conn();
    ASSERT_TRUE(c->execute("UPDATE tasks SET created_at = ?1 WHERE id = ?2", at, id).ok());
  }
  std::unique_ptr<Keldarium> e;
};

// Ranks run critical, high, medium, then everything else. The last group mixes "low" with unknown,
// empty and differently cased priorities, sorted by time alone: Critical-cased (16), unknown (14),
// low-old (10), empty (9). Matching is therefore case-sensitive, and "low" has no rank of its own.
TEST_P(TasksTest, ListsByPriorityRankThenNewestFirst) {
  struct Case {
    const char* title;
    const char* priority;
    double created_at;
  };
  const Case cases[] = {
      {"low-old", "low", 10.0},      {"medium-old", "medium", 11.0}, {"critical", "critical", 12.0},
      {"high", "high", 13.0},        {"unknown", "someday", 14.0},   {"medium-new", "medium", 15.0},
      {"Critical-cased", "Critical", 16.0}, {"empty", "", 9.0},
  };
  for (const Case& c : cases) set_created(add("proj", c.title, c.priority), c.created_at);
  EXPECT_EQ(list("proj"), (std::vector<std::string>{"critical", "high", "medium-new", "medium-old",
                                                     "Critical-cased", "unknown", "low-old", "empty"}));
}

TEST_P(TasksTest, FiltersNamespacesAndUpdates) {
  // No task has the id "parent-1"; the add must still succeed, so a parent id isn't checked for
  // existence.
  std::string a = add("  ", "blank ns", "high", std::string("parent-1"));
  std::string b = add("default", "default ns", "low");
  add("other", "elsewhere", "critical");
  using V = std::vector<std::string>;
  // The critical task in "other" would come first if the namespace filter leaked.
  EXPECT_EQ(list(""), (V{"blank ns", "default ns"}));

  auto fresh = task_get(*e, a);
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  // Must be checked before set_created moves created_at. Exact equality requires that a new task
  // gets the same timestamp in both fields.
  EXPECT_EQ((*fresh)->created_at, (*fresh)->updated_at);
  set_created(a, 1.0);
  set_created(b, 2.0);
  auto got = task_get(*e, a);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  // Refers into got, which is left unchanged, so it serves as the state before the updates in the
  // comparisons further down.
  const Task& t = **got;
  EXPECT_EQ(t.id, a);
  EXPECT_EQ(t.namespace_, "default");
  EXPECT_EQ(t.title, "blank ns");
  EXPECT_EQ(t.status, "open");
  EXPECT_EQ(t.priority, "high");
  EXPECT_EQ(t.parent_id, std::optional<std::string>("parent-1"));
  auto listed = task_list(*e, "default", std::nullopt);
  ASSERT_TRUE(listed.ok());
  // Listing and single lookup must build an equal Task from the same row, field by field.
  EXPECT_EQ(listed->front(), t);

  struct Update {
    std::string id;
    std::optional<std::string> status, priority;
    bool changed;
  };
  // An update with no fields and one for an unknown id both report false without an error. Setting
  // one field is enough for true, and priority text isn't validated, as "whenever" shows.
  const Update updates[] = {
      {b, std::nullopt, std::nullopt, false},
      {"no-such-id", std::string("done"), std::string("high"), false},
      {b, std::string("done"), std::nullopt, true},
      {a, std::string("in_progress"), std::string("whenever"), true},
  };
  for (const Update& u : updates) {
    auto r = task_update(*e, u.id, u.status, u.priority);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, u.changed) << u.id;
  }
  EXPECT_EQ(list("default", std::string("open")), V{});
  EXPECT_EQ(list("default", std::string("done")), V{"default ns"});
  // "low" and "whenever" share the last rank, so created_at decides: b has 2.0 and a has 1.0.
  EXPECT_EQ(list("default"), (V{"default ns", "blank ns"}));  // both rank 3 now, newest first
  auto after = task_get(*e, a);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ((*after)->status, "in_progress");
  EXPECT_EQ((*after)->priority, "whenever");
  // Not strictly greater, since both readings may fall on the same clock tick.
  EXPECT_GE((*after)->updated_at, t.updated_at);
  EXPECT_EQ((*after)->created_at, t.created_at);

  auto d1 = task_delete(*e, a);
  // Deleting an id that is already gone succeeds and reports false.
  auto d2 = task_delete(*e, a);
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_TRUE(*d1);
  EXPECT_FALSE(*d2);
  auto gone = task_get(*e, a);
  // A missing task is a successful lookup with an empty optional, distinct from an error.
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // Adding, updating and deleting tasks leaves no oplog entry.
  EXPECT_TRUE(column(*e, "SELECT op_id FROM oplog").empty());
}

TEST_P(TasksTest, TitleSealedOnlyWithEncryption) {
  std::string a = add("ns", "same title", "medium");
  add("ns", "same title", "medium");
  auto stored = column(*e, "SELECT title FROM tasks ORDER BY id");
  ASSERT_EQ(stored.size(), 2u);
  if (GetParam()) {
    EXPECT_NE(stored[0], "same title");
    // Equal titles must not produce equal stored values, or the table would reveal which tasks
    // share a title.
    EXPECT_NE(stored[0], stored[1]);
  } else {
    EXPECT_EQ(stored[0], "same title");
    EXPECT_EQ(stored[1], "same title");
  }
  EXPECT_EQ(column(*e, "SELECT priority FROM tasks"), (std::vector<std::string>{"medium", "medium"}));
  auto got = task_get(*e, a);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->title, "same title");
  EXPECT_EQ(list("ns"), (std::vector<std::string>{"same title", "same title"}));
}

INSTANTIATE_TEST_SUITE_P(Encryption, TasksTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

TEST(TasksSealedTest, UnopenableTitleFailsReads) {
  auto e = open_engine(true);
  {
    auto c = e->conn();
    // Leaves out status and priority, so the insert relies on the table accepting a row without
    // them.
    ASSERT_TRUE(c->execute("INSERT INTO tasks (id, namespace, title, created_at, updated_at) "
                           "VALUES ('t1', 'default', 'plain title', 1.0, 1.0)")
                    .ok());
  }
  auto one = task_get(*e, "t1");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind(), ErrorKind::Encryption);
  // As with turns, one title that can't be opened fails the entire listing rather than being
  // skipped.
  auto all = task_list(*e, "default", std::nullopt);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind(), ErrorKind::Encryption);
}

}  // namespace

}  // namespace turns_tasks_tests
