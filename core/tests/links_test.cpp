// Record links: the text forms of link types, the write path of one link with
// its operation, removal, the neighbour read with its contradiction
// complement, and the conversion of legacy "supersedes" metadata.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "engine/links.hpp"
#include "engine/mod.hpp"

namespace links_tests {

namespace {

using namespace keldarium;
using Kind = LinkType::Kind;

// Each call opens its own in-memory database, so no rows carry over between tests. Passing a key
// gives an encrypting engine. The 4 is the vector dimension, which the link tests don't use.
std::unique_ptr<Keldarium> open_engine(std::optional<Key> key = std::nullopt) {
  auto e = Keldarium::open(":memory:", 4, key);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  return std::move(e).value();
}

// One oplog row. The payload is kept parsed, so comparing two of them ignores key order and
// spacing; a test that cares about the exact text has to read the column itself.
struct Op {
  std::string type;
  std::string target;
  nlohmann::json payload;
};

std::vector<Op> ops(Keldarium& e) {
  std::vector<Op> out;
  auto c = e.conn();
  // Sorting by hlc returns operations in the order they were logged, which lets tests address them
  // as log[0], log[1] and so on. op_id only settles ties.
  auto st = c->query_each("SELECT op_type, target_rid, payload FROM oplog ORDER BY hlc, op_id", [&](const sql::Stmt& s) {
    out.push_back({s.get_text(0), s.get_text(1), nlohmann::json::parse(s.get_text(2))});
  });
  EXPECT_TRUE(st.ok());
  return out;
}

// The hlc is reduced to its byte count because its value differs from run to run.
struct LinkRow {
  std::string link_id, source, target, type, status, actor;
  double created_at;
  size_t hlc_bytes;
};

std::vector<LinkRow> link_rows(Keldarium& e) {
  std::vector<LinkRow> out;
  auto c = e.conn();
  // Oldest link first, with link_id settling equal times, so rows[0] is the first link a test
  // made.
  auto st = c->query_each(
      "SELECT link_id, source_rid, target_rid, link_type, status, origin_actor, created_at, hlc FROM record_links "
      "ORDER BY created_at, link_id",
      [&](const sql::Stmt& s) {
        // The values are positional: the SELECT's column order and the field order of LinkRow must
        // change together.
        out.push_back({s.get_text(0), s.get_text(1), s.get_text(2), s.get_text(3), s.get_text(4), s.get_text(5),
                       s.get_double(6), s.get_blob(7).size()});
      });
  EXPECT_TRUE(st.ok());
  return out;
}

// A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
// the statement unapplied and the failure recorded.
void exec(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  ASSERT_TRUE(c->exec_batch(sql).ok()) << c->errmsg();
}

// Writes the row directly instead of going through the engine's record path, so metadata can be
// malformed and status can be anything. The metadata is stored exactly as given: with an
// encrypting engine the caller has to seal it first.
void insert_memory(Keldarium& e, const std::string& rid, const std::string& metadata,
                   const std::string& status = "active") {
  auto c = e.conn();
  auto n = c->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata, "
                      "consolidation_status) VALUES (?1, 'text', 1.0, 1.0, 1.0, ?2, ?3)",
                      rid, metadata, status);
  ASSERT_TRUE(n.ok()) << n.error().display();
}

// Covers parsing in both directions: text to kind and custom name, then the value back to its
// stored text. An unknown word is accepted as a custom type rather than refused.
TEST(LinkTypeTest, ParseTable) {
  struct Case {
    const char* text;
    Kind kind;
    const char* name;     // custom name
    const char* stored;   // as_str of the parsed value
  };
  const Case cases[] = {
      {"advances", Kind::Advances, "", "advances"},
      {"supersedes", Kind::Supersedes, "", "supersedes"},
      {"contradicts", Kind::Contradicts, "", "contradicts"},
      {"supports", Kind::Supports, "", "supports"},
      {"questions", Kind::Questions, "", "questions"},
      {"derived_from", Kind::DerivedFrom, "", "derived_from"},
      // Fixed words are matched byte for byte: other cases become custom.
      {"Supersedes", Kind::Custom, "Supersedes", "custom:Supersedes"},
      {"derived-from", Kind::Custom, "derived-from", "custom:derived-from"},
      {"advances ", Kind::Custom, "advances ", "custom:advances "},
      {"custom:cause", Kind::Custom, "cause", "custom:cause"},
      // The prefix names a custom type even when the rest is a fixed word.
      {"custom:supports", Kind::Custom, "supports", "custom:supports"},
      {"custom:", Kind::Custom, "", "custom:"},
      // Only one prefix is removed.
      {"custom:custom:x", Kind::Custom, "custom:x", "custom:custom:x"},
      {"custom", Kind::Custom, "custom", "custom:custom"},
      {"Custom:x", Kind::Custom, "Custom:x", "custom:Custom:x"},
      {"", Kind::Custom, "", "custom:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // For "custom:custom:x" the parse strips one prefix, leaving the name "custom:x", and as_str
    // puts one back, giving the original text. "Supersedes" has no prefix to strip, so it is
    // stored as "custom:Supersedes", and that form parses to the same value again.
    LinkType t = LinkType::from_str_lenient(c.text);
    EXPECT_EQ(t.kind(), c.kind);
    EXPECT_EQ(t.custom_name(), c.name);
    EXPECT_EQ(t.as_str(), c.stored);
    // The stored form parses back to the same value.
    EXPECT_EQ(LinkType::from_str_lenient(t.as_str()), t);
  }
  // The index depends on the kind alone: custom types share 6 whatever their name, one past
  // DerivedFrom at 5.
  EXPECT_EQ(LinkType(Kind::Custom).index(), 6u);
  EXPECT_EQ(LinkType::custom("x").index(), LinkType(Kind::Custom).index());
  EXPECT_EQ(LinkType(Kind::DerivedFrom).index(), 5u);
}

TEST(LinkTest, RefusalsWriteAndLogNothing) {
  struct Case {
    const char* source;
    const char* target;
    const char* text;
  };
  // The checks have an order. With both rids empty the source is the one reported, although the
  // target is empty too and the two are equal.
  const Case cases[] = {
      {"", "b", "link: source_rid must be non-empty"},
      {"", "", "link: source_rid must be non-empty"},
      {"a", "", "link: target_rid must be non-empty"},
      {"a", "a", "link: a record cannot link to itself"},
  };
  auto e = open_engine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = link(*e, c.source, RecordLink{c.target, Kind::Supports});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), c.text);
    // The list form refuses the whole list, naming the first refusal.
    auto p = prepare_links(c.source, {RecordLink{"other", Kind::Supports}, RecordLink{c.target, Kind::Supports}});
    // The valid link to "other" standing first does not rescue the list: one bad target refuses
    // all of it. With an empty source the expected message is the same whichever element is
    // refused.
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.text);
  }
  // The engine is shared by all the cases, so one look after the loop shows that no refusal left a
  // row or an operation behind.
  EXPECT_TRUE(link_rows(*e).empty());
  EXPECT_TRUE(ops(*e).empty());
}

TEST(LinkTest, StoresRowAndLogsOperation) {
  auto e = open_engine();
  // link_core returns the link's id together with a flag that is true when a new row was written;
  // link returns the id alone.
  auto r = link_core(*e, "src", RecordLink{"dst", LinkType::custom("cause")});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->second);

  auto rows = link_rows(*e);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].link_id, r->first);
  // The id and the hlc are new on each run, so only their lengths can be fixed here.
  EXPECT_EQ(rows[0].link_id.size(), 36u);
  EXPECT_EQ(rows[0].source, "src");
  EXPECT_EQ(rows[0].target, "dst");
  EXPECT_EQ(rows[0].type, "custom:cause");
  EXPECT_EQ(rows[0].status, "active");
  EXPECT_EQ(rows[0].actor, e->actor_id());
  EXPECT_EQ(rows[0].hlc_bytes, 16u);
  // The bound only rules out a zero or unset time. The exact value is compared with the logged
  // payload below.
  EXPECT_GT(rows[0].created_at, 1e9);

  auto log = ops(*e);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].type, "link");
  // A link operation is filed under the source record; the other end appears only in the payload.
  EXPECT_EQ(log[0].target, "src");
  // The comparison is exact, so an extra key in the payload would fail it too. The link_id is not
  // among the keys, and created_at must equal the row's value to the last bit.
  nlohmann::json want = {{"source_rid", "src"}, {"target_rid", "dst"}, {"link_type", "custom:cause"},
                         {"created_at", rows[0].created_at}};
  EXPECT_EQ(log[0].payload, want);
  // Keys in byte order, compact.
  auto c = e->conn();
  auto text = c->query_row("SELECT payload FROM oplog", [](const sql::Stmt& s) { return s.get_text(0); });
  ASSERT_TRUE(text.ok());
  // rfind with position 0 is a prefix test. The time in the middle varies, so the text is checked
  // in two pieces, and the closing brace in the second one pins the end of the payload.
  EXPECT_EQ(text->rfind("{\"created_at\":", 0), 0u);
  EXPECT_NE(text->find("\"link_type\":\"custom:cause\",\"source_rid\":\"src\",\"target_rid\":\"dst\"}"),
            std::string::npos);
}

TEST(LinkTest, ExistingTripleReturnsStoredIdAndStillLogs) {
  auto e = open_engine();
  auto first = link(*e, "a", RecordLink{"b", Kind::Supports});
  ASSERT_TRUE(first.ok());
  // The same source, target and type again: no second row is written, the flag is false and the id
  // is that of the first call.
  auto again = link_core(*e, "a", RecordLink{"b", Kind::Supports});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->first, *first);
  EXPECT_FALSE(again->second);
  // Another type or the other direction is a different link.
  auto other_type = link_core(*e, "a", RecordLink{"b", Kind::Questions});
  auto reversed = link_core(*e, "b", RecordLink{"a", Kind::Supports});
  ASSERT_TRUE(other_type.ok() && reversed.ok());
  EXPECT_TRUE(other_type->second);
  EXPECT_TRUE(reversed->second);
  EXPECT_NE(other_type->first, *first);
  // Four calls made three rows, but the log below holds four operations, because the repeated link
  // is logged as well.
  EXPECT_EQ(link_rows(*e).size(), 3u);

  auto log = ops(*e);
  ASSERT_EQ(log.size(), 4u);
  // The repeated link carries the stored row's time.
  EXPECT_EQ(log[1].payload, log[0].payload);

  // A broken link blocks the triple and stays broken.
  exec(*e, "UPDATE record_links SET status = 'broken_target_forgotten' WHERE source_rid = 'a' AND "
           "link_type = 'supports'");
  // The uniqueness of a triple ignores status, so linking again neither revives the broken row nor
  // adds an active one beside it.
  auto blocked = link_core(*e, "a", RecordLink{"b", Kind::Supports});
  ASSERT_TRUE(blocked.ok());
  EXPECT_FALSE(blocked->second);
  EXPECT_EQ(blocked->first, *first);
  auto rows = link_rows(*e);
  // Row 0 is the first link made, the one the UPDATE above marked as broken.
  EXPECT_EQ(rows[0].status, "broken_target_forgotten");
}

TEST(LinkTest, UnlinkRemovesAnyStatusAndLogsOnlyRemovals) {
  auto e = open_engine();
  ASSERT_TRUE(link(*e, "a", RecordLink{"b", Kind::Advances}).ok());
  ASSERT_TRUE(link(*e, "a", RecordLink{"c", Kind::Advances}).ok());
  exec(*e, "UPDATE record_links SET status = 'broken_source_forgotten' WHERE target_rid = 'c'");

  struct Case {
    const char* source;
    const char* target;
    LinkType type;
    bool removed;
  };
  // The cases run in order on one store. The first two must miss while a->b still exists, the
  // third removes it, and the fourth repeats the call to show that removing a missing link returns
  // false without an error.
  const Case cases[] = {
      {"a", "b", Kind::Supports, false},  // another type
      {"b", "a", Kind::Advances, false},  // the other direction
      {"a", "b", Kind::Advances, true},
      {"a", "b", Kind::Advances, false},  // already gone
      {"a", "c", Kind::Advances, true},   // broken rows go too
  };
  size_t removals = 0;
  for (const Case& c : cases) {
    auto r = unlink(*e, c.source, c.target, c.type);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.removed) << c.source << "->" << c.target;
    // A bool adds 0 or 1. Two cases remove a row, so the log must hold 2 + 2 = 4 operations: the
    // two links made at the start and one unlink for each removal.
    removals += c.removed;
  }
  EXPECT_TRUE(link_rows(*e).empty());
  auto log = ops(*e);
  ASSERT_EQ(log.size(), 2u + removals);
  // Entries 0 and 1 are the link operations, so the first removal is at 2. Its payload names the
  // triple only, without the created_at that a link carries.
  EXPECT_EQ(log[2].type, "unlink");
  EXPECT_EQ(log[2].target, "a");
  EXPECT_EQ(log[2].payload, (nlohmann::json{{"source_rid", "a"}, {"target_rid", "b"}, {"link_type", "advances"}}));
  EXPECT_EQ(log[3].payload["target_rid"], "c");
}

TEST(LinkedRecordsTest, DirectionsFiltersAndContradictionComplement) {
  auto e = open_engine();
  // Rows with fixed times so the order within each statement is known.
  exec(*e,
       "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, created_at, hlc, origin_actor) "
       "VALUES "
       "('l1', 'm', 'x', 'supports', 'active', 3.0, x'00', 'a'),"
       "('l2', 'm', 'y', 'contradicts', 'active', 1.0, x'00', 'a'),"
       "('l3', 'p', 'm', 'contradicts', 'active', 2.0, x'00', 'a'),"
       "('l4', 'q', 'm', 'supersedes', 'active', 4.0, x'00', 'a'),"
       "('l5', 'm', 'z', 'advances', 'broken_target_forgotten', 0.5, x'00', 'a'),"
       "('l6', 'r', 'm', 'contradicts', 'broken_source_forgotten', 0.5, x'00', 'a'),"
       "('l7', 'y', 'm', 'contradicts', 'active', 5.0, x'00', 'a'),"
       "('l8', 'm', 'w', 'custom:cause', 'active', 6.0, x'00', 'a')");
  using R = LinkedRecord;
  // The expected list is compared element by element, so order counts. An entry holds the record
  // at the other end, the type, the time and the direction as seen from "m".
  struct Case {
    const char* name;
    LinkDirection dir;
    std::optional<LinkType> filter;
    std::vector<R> want;
  };
  // In the first case the own rows are l2, l1 and l8 at times 1, 3 and 6, followed by the
  // complement l3 and l7 at 2 and 5. The two lists are sorted separately and joined, not merged,
  // so 2 comes after 6. l5 and l6 have the earliest times but are left out as broken. "y" appears
  // twice because l2 and l7 are separate rows.
  const std::vector<Case> cases = {
      {"outbound, no filter: own rows, then inbound contradictions",
       LinkDirection::Outbound,
       std::nullopt,
       {{"y", "contradicts", 1.0, "outbound"},
        {"x", "supports", 3.0, "outbound"},
        {"w", "custom:cause", 6.0, "outbound"},
        {"p", "contradicts", 2.0, "inbound"},
        {"y", "contradicts", 5.0, "inbound"}}},
      {"outbound contradicts: both sides",
       LinkDirection::Outbound,
       LinkType(Kind::Contradicts),
       {{"y", "contradicts", 1.0, "outbound"},
        {"p", "contradicts", 2.0, "inbound"},
        {"y", "contradicts", 5.0, "inbound"}}},
      {"outbound supports: no complement", LinkDirection::Outbound, LinkType(Kind::Supports),
       {{"x", "supports", 3.0, "outbound"}}},
      {"custom filter compares the stored form", LinkDirection::Outbound, LinkType::custom("cause"),
       {{"w", "custom:cause", 6.0, "outbound"}}},
      {"inbound, no filter: own rows, then outbound contradictions",
       LinkDirection::Inbound,
       std::nullopt,
       {{"p", "contradicts", 2.0, "inbound"},
        {"q", "supersedes", 4.0, "inbound"},
        {"y", "contradicts", 5.0, "inbound"},
        {"y", "contradicts", 1.0, "outbound"}}},
      {"inbound supersedes", LinkDirection::Inbound, LinkType(Kind::Supersedes),
       {{"q", "supersedes", 4.0, "inbound"}}},
      {"both: outbound then inbound, no complement",
       LinkDirection::Both,
       std::nullopt,
       {{"y", "contradicts", 1.0, "outbound"},
        {"x", "supports", 3.0, "outbound"},
        {"w", "custom:cause", 6.0, "outbound"},
        {"p", "contradicts", 2.0, "inbound"},
        {"q", "supersedes", 4.0, "inbound"},
        {"y", "contradicts", 5.0, "inbound"}}},
      {"both contradicts", LinkDirection::Both, LinkType(Kind::Contradicts),
       {{"y", "contradicts", 1.0, "outbound"},
        {"p", "contradicts", 2.0, "inbound"},
        {"y", "contradicts", 5.0, "inbound"}}},
      {"no match", LinkDirection::Outbound, LinkType(Kind::Questions), {}},
  };
  // The complement applies only to a one-sided read whose filter is absent or contradicts. Reading
  // both sides already finds contradictions in either direction, and adding it there would list
  // them twice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = linked_records(*e, "m", c.dir, c.filter);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, c.want);
  }
  // A record without links, even one the store has no row for, gives an empty list and not an
  // error.
  auto none = linked_records(*e, "unknown", LinkDirection::Both, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The parameter says whether the engine has a key, so the same table runs over sealed and plain
// metadata.
class ReifyTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReifyTest, TurnsSupersedesMetadataIntoLinks) {
  std::optional<Key> key;
  if (GetParam()) key = Key{1, 2, 3};
  auto e = open_engine(key);
  struct Row {
    const char* rid;
    const char* metadata;
    const char* status;
    bool qualifies;
  };
  // m3 to m8 fail on the metadata: an empty target, the memory itself, a value that is not a
  // string, text that is not JSON, or JSON that is not an object. They are skipped without ending
  // the pass. m9 and m10 carry the same metadata as m1, so only their status rules them out. The
  // targets old1 and old2 have no rows here and are linked all the same.
  const Row rows[] = {
      {"m1", R"({"supersedes":"old1"})", "active", true},
      {"m2", R"({"supersedes":"old2","other":1})", "active", true},
      {"m3", R"({"supersedes":""})", "active", false},
      {"m4", R"({"supersedes":"m4"})", "active", false},
      {"m5", R"({"supersedes":7})", "active", false},
      {"m6", R"({"supersedes":["old1"]})", "active", false},
      {"m7", "not json", "active", false},
      {"m8", R"(["supersedes"])", "active", false},
      {"m9", R"({"supersedes":"old1"})", "consolidated", false},
      {"m10", R"({"supersedes":"old1"})", "tombstoned", false},
      {"m11", R"({})", "active", false},
  };
  uint64_t want = 0;
  for (const Row& r : rows) {
    // insert_memory stores what it is given, so the text goes through the engine's encryption
    // first and the pass can open it again.
    auto stored = e->encrypt_text(r.metadata);
    ASSERT_TRUE(stored.ok());
    insert_memory(*e, r.rid, *stored, r.status);
    want += r.qualifies;
  }
  auto n = reify_supersedes_links(*e);
  ASSERT_TRUE(n.ok()) << n.error().display();
  // The result counts qualifying memories, not new rows, which is why the second run below returns
  // the same number although it adds nothing.
  EXPECT_EQ(*n, want);
  auto links = link_rows(*e);
  ASSERT_EQ(links.size(), 2u);
  // Compared as a set because the order in which the pass visits memories is not part of the
  // contract.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& l : links) {
    EXPECT_EQ(l.type, "supersedes");
    got.insert({l.source, l.target});
  }
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"m1", "old1"}, {"m2", "old2"}}));

  // Running again adds no row but logs each qualifying memory again.
  auto again = reify_supersedes_links(*e);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, want);
  EXPECT_EQ(link_rows(*e).size(), 2u);
  EXPECT_EQ(ops(*e).size(), 2 * want);
}

INSTANTIATE_TEST_SUITE_P(Encryption, ReifyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

// A memory's metadata speaks for its own namespace: naming a memory of
// another namespace in "supersedes" must not mark that memory outdated in
// the other namespace's recall. A target not held here is linked as before.
TEST(ReifyNamespaceTest, SupersedesStaysWithinTheNamespace) {
  auto e = open_engine();
  struct Row {
    const char* rid;
    const char* ns;
    const char* metadata;
  };
  // "other" and "same" name the same target, but only "same" shares the namespace of "old".
  // "dangling" names a record that is not in the store, so there is no other namespace to conflict
  // with.
  const Row rows[] = {
      {"old", "team", "{}"},
      {"same", "team", R"({"supersedes":"old"})"},
      {"other", "rival", R"({"supersedes":"old"})"},
      {"dangling", "rival", R"({"supersedes":"not-held"})"},
  };
  for (const Row& r : rows) {
    insert_memory(*e, r.rid, r.metadata);
    auto c = e->conn();
    // insert_memory does not set a namespace, so it is assigned here, before the pass runs.
    ASSERT_TRUE(c->execute("UPDATE memories SET namespace = ?1 WHERE rid = ?2", r.ns, r.rid).ok());
  }
  auto n = reify_supersedes_links(*e);
  ASSERT_TRUE(n.ok()) << n.error().display();
  // "same" and "dangling" count; the refused "other" is left out of the number as well as of the
  // links.
  EXPECT_EQ(*n, 2u);
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& l : link_rows(*e)) got.insert({l.source, l.target});
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"same", "old"}, {"dangling", "not-held"}}));
}

TEST(ReifyFailureTest, UnopenableMetadataEndsThePass) {
  auto e = open_engine(Key{9});
  // Stored without encrypt_text, so an engine with a key cannot open it. This differs from "not
  // json" in the table above, which opens properly, fails to parse and is merely skipped.
  insert_memory(*e, "m1", "not-sealed");
  auto n = reify_supersedes_links(*e);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), ErrorKind::Encryption);
}

TEST(LinkHeldTest, InsertOnHeldConnectionReportsExistingRow) {
  auto e = open_engine();
  // Preparing takes no engine: it checks the links and gives each one its id and time, and nothing
  // is written until insert_link_row.
  auto prepared = prepare_links("s", {RecordLink{"t1", Kind::Supports}, RecordLink{"t2", Kind::Advances}});
  ASSERT_TRUE(prepared.ok());
  ASSERT_EQ(prepared->size(), 2u);
  EXPECT_NE((*prepared)[0].link_id, (*prepared)[1].link_id);
  // Prepared separately for the same triple as the first link, so its insert has to run into the
  // existing row.
  auto again = prepare_link("s", RecordLink{"t1", Kind::Supports});
  ASSERT_TRUE(again.ok());
  {
    // Both inserts run on one connection held by the caller. The block ends before link_rows asks
    // for a connection of its own.
    auto c = e->conn();
    auto a = insert_link_row(*c, (*prepared)[0], e->actor_id());
    auto b = insert_link_row(*c, *again, e->actor_id());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(a->inserted);
    EXPECT_FALSE(b->inserted);
    // On a conflict the result carries the stored row's id and time in place of those prepared for
    // the second link.
    EXPECT_EQ(b->link_id, (*prepared)[0].link_id);
    EXPECT_EQ(b->created_at, (*prepared)[0].created_at);
    // The payload takes its time from the insert result, not from the prepared link. This is how a
    // repeated link comes to log the stored row's time.
    EXPECT_EQ(link_payload(*again, *b)["created_at"], (*prepared)[0].created_at);
  }
  // t2 was prepared but not inserted, so the one row is t1.
  EXPECT_EQ(link_rows(*e).size(), 1u);
}

}  // namespace

}  // namespace links_tests
