#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <thread>

#include "id.hpp"
#include "time.hpp"

namespace id_time_tests {

namespace {

using keldarium::new_id;

bool well_formed(const std::string& id) {
  if (id.size() != 36 || id[14] != '7') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (id[i] == '-')) return false;
    if (!hyphen && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  // Variant bits 10xx.
  return id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b';
}

TEST(IdTest, ThousandIdsAreWellFormedDistinctAndSorted) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(new_id());
  for (const auto& id : ids) EXPECT_TRUE(well_formed(id)) << id;
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
}

TEST(IdTest, ConcurrentCallersGetDistinctIds) {
  std::vector<std::vector<std::string>> per(4);
  std::vector<std::thread> ts;
  for (auto& v : per)
    ts.emplace_back([&v] {
      for (int i = 0; i < 2000; ++i) v.push_back(new_id());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : per) {
    for (size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

TEST(IdTest, ForkedChildDoesNotRepeatParentIds) {
  std::string parent_first = new_id();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string id = new_id();
    (void)!write(fds[1], id.data(), id.size());
    _exit(0);
  }
  close(fds[1]);
  std::string parent_next = new_id();
  char buf[36];
  ASSERT_EQ(read(fds[0], buf, 36), 36);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  std::string child(buf, 36);
  EXPECT_TRUE(well_formed(child));
  EXPECT_NE(child, parent_next);
  EXPECT_NE(child.substr(19), parent_next.substr(19));
  EXPECT_GT(child, parent_first.substr(0, 8));
}

// The least id after a floor, whatever text the floor is: an id of this
// form that sorts after it, with no id of the form between the two.
TEST(IdTest, LeastIdAfterAFloor) {
  struct Case {
    const char* floor;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"01a27dfa-8197-7151-9c84-8f746966e260", "01a27dfa-8197-7151-9c84-8f746966e261"},
      {"01a27dfa-8197-7151-9c84-8f746966e26f", "01a27dfa-8197-7151-9c84-8f746966e270"},
      // The counter's end carries into the next millisecond, past the
      // version and variant places.
      {"01a27dfa-8197-7151-bfff-ffffffffffff", "01a27dfa-8197-7152-8000-000000000000"},
      {"01a27dfa-8197-7fff-bfff-ffffffffffff", "01a27dfa-8198-7000-8000-000000000000"},
      {"0fffffff-ffff-7fff-bfff-ffffffffffff", "10000000-0000-7000-8000-000000000000"},
      // Other versions and variants a peer's id may carry.
      {"01a27dfa-8197-4151-9c84-8f746966e260", "01a27dfa-8197-7000-8000-000000000000"},
      {"01a27dfa-8197-8151-9c84-8f746966e260", "01a27dfa-8198-7000-8000-000000000000"},
      {"01a27dfa-8197-7151-c000-000000000000", "01a27dfa-8197-7152-8000-000000000000"},
      {"01a27dfa-8197-7151-7fff-ffffffffffff", "01a27dfa-8197-7151-8000-000000000000"},
      // Texts that are no id: a start of one, one with more after it,
      // capitals, the empty text.
      {"01a2", "01a20000-0000-7000-8000-000000000000"},
      {"01a27dfa-8197-7151-9c84-8f746966e260x", "01a27dfa-8197-7151-9c84-8f746966e261"},
      {"01A27DFA", "01a00000-0000-7000-8000-000000000000"},
      {"", "00000000-0000-7000-8000-000000000000"},
      // Nothing of the form sorts after these.
      {"ffffffff-ffff-7fff-bfff-ffffffffffff", std::nullopt},
      {"memory-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floor);
    const std::optional<std::string> after = keldarium::least_id_after(c.floor);
    EXPECT_EQ(after, c.after);
    if (!after) continue;
    EXPECT_TRUE(well_formed(*after));
    EXPECT_GT(*after, std::string(c.floor));
  }
  // A fresh id when it sorts after the floor, else the least one after it.
  const std::string fresh = new_id();
  EXPECT_GT(keldarium::new_id_after(fresh), fresh);
  EXPECT_EQ(keldarium::new_id_after("0fffffff-ffff-7fff-bfff-fffffffffff0"), "0fffffff-ffff-7fff-bfff-fffffffffff1");
  EXPECT_TRUE(well_formed(keldarium::new_id_after("memory-1")));
}

TEST(TimeTest, NowSecsHasSubSecondResolution) {
  double a = keldarium::now_secs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double b = keldarium::now_secs();
  EXPECT_GT(b - a, 0.015);
  EXPECT_LT(b - a, 5.0);
  EXPECT_GT(a, 1.7e9);
  uint64_t ms = keldarium::now_ms();
  EXPECT_NEAR(static_cast<double>(ms) / 1000.0, b, 5.0);
}

}  // namespace

}  // namespace id_time_tests
