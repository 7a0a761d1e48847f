// Helpers shared by the schema and migration tests: a connection set up the
// way open sets up its writer, and readable dumps of a database's layout and
// rows to compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/sqlite.hpp"

namespace keldarium::testing {

inline std::string data_path(const std::string& relative) {
  return std::string(KELDARIUM_TEST_DATA_DIR) + "/" + relative;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A connection set up as the engine's writer: foreign keys enforced, and a
// file in WAL mode with normal syncing.
inline std::unique_ptr<sql::Connection> open_db(const std::string& path = ":memory:") {
  auto c = sql::Connection::open(path);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
  auto conn = std::move(c).value();
  EXPECT_TRUE(conn->exec_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                               "PRAGMA busy_timeout=5000;")
                  .ok());
  return conn;
}

// One sqlite_master entry.
struct MasterEntry {
  std::string type, name, tbl_name, sql;  // sql "NULL" for automatic indexes
  bool operator==(const MasterEntry&) const = default;
};

// Keyed by "type name".
using MasterDump = std::map<std::string, MasterEntry>;

inline MasterDump dump_master(sql::Connection& db) {
  MasterDump out;
  auto st = db.query_each("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name",
                          [&](const sql::Stmt& s) {
                            MasterEntry e{s.get_text(0), s.get_text(1), s.get_text(2),
                                          s.get_text_opt(3).value_or("NULL")};
                            out[e.type + " " + e.name] = e;
                          });
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().display());
  return out;
}

// The golden file: "#" lines at the top, then blocks of a header line
// "type name tbl_name" and the SQL, separated by blank lines.
inline MasterDump parse_golden(const std::string& text) {
  MasterDump out;
  std::stringstream in(text);
  std::string line;
  std::vector<std::string> block;
  auto flush = [&] {
    if (block.empty()) return;
    std::stringstream head(block[0]);
    MasterEntry e;
    head >> e.type >> e.name >> e.tbl_name;
    for (size_t i = 1; i < block.size(); ++i) e.sql += (i > 1 ? "\n" : "") + block[i];
    out[e.type + " " + e.name] = e;
    block.clear();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    if (line.empty()) {
      flush();
    } else {
      block.push_back(line);
    }
  }
  flush();
  return out;
}

// Reports every entry that is missing, extra or different, one by one.
inline void expect_same_master(const MasterDump& expected, const MasterDump& actual) {
  for (const auto& [key, e] : expected) {
    auto it = actual.find(key);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing: " << key;
    } else {
      EXPECT_EQ(it->second.tbl_name, e.tbl_name) << key;
      EXPECT_EQ(it->second.sql, e.sql) << key;
    }
  }
  for (const auto& [key, e] : actual) {
    if (!expected.count(key)) ADD_FAILURE() << "unexpected: " << key << "\n" << e.sql;
  }
}

// A value as text with its storage class, so 1 and '1' and 1.0 differ.
inline std::string cell(const sql::Stmt& s, int c) {
  switch (s.column_type(c)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return "i:" + std::to_string(s.get_int(c));
    case SQLITE_FLOAT: {
      std::ostringstream o;
      o.precision(17);
      o << "r:" << s.get_double(c);
      return o.str();
    }
    case SQLITE_BLOB: {
      static const char* kHex = "0123456789abcdef";
      std::string out = "x:";
      for (uint8_t b : s.get_blob(c)) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return out;
    }
    default: return "t:" + s.get_text(c);
  }
}

using Row = std::map<std::string, std::string>;  // column -> cell

// Every row of a table; sorted by their cells unless an order is given.
inline std::vector<Row> table_rows(sql::Connection& db, const std::string& table,
                                   const std::string& order_by = "") {
  std::vector<Row> rows;
  std::string q = "SELECT * FROM " + table + (order_by.empty() ? "" : " ORDER BY " + order_by);
  auto st = db.query_each(q, [&](const sql::Stmt& s) {
    Row r;
    for (int c = 0; c < s.column_count(); ++c) r[s.column_name(c)] = cell(s, c);
    rows.push_back(std::move(r));
  });
  EXPECT_TRUE(st.ok()) << table << ": " << (st.ok() ? "" : st.error().display());
  if (order_by.empty()) std::sort(rows.begin(), rows.end());
  return rows;
}

inline int64_t count_rows(sql::Connection& db, const std::string& sql_text) {
  auto n = db.query_row(sql_text, [](const sql::Stmt& s) { return s.get_int(0); });
  EXPECT_TRUE(n.ok()) << sql_text << ": " << (n.ok() ? "" : n.error().display());
  return n.ok() ? *n : -1;
}

// Column layout of a table as (name, declared type, not null, default, pk,
// hidden), order ignored: fresh and upgraded files differ in column order.
using ColumnInfo = std::tuple<std::string, std::string, int64_t, std::string, int64_t, int64_t>;

inline std::set<ColumnInfo> table_columns(sql::Connection& db, const std::string& table) {
  std::set<ColumnInfo> cols;
  auto st = db.query_each("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1)",
                          [&](const sql::Stmt& s) {
                            cols.insert({s.get_text(0), s.get_text(1), s.get_int(2),
                                          s.get_text_opt(3).value_or("NULL"), s.get_int(4), s.get_int(5)});
                          },
                          table);
  EXPECT_TRUE(st.ok());
  return cols;
}

}  // namespace keldarium::testing
