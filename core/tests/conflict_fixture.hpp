// Small helpers shared by the conflict tests: the payloads an engine logged
// for one operation type, and single values read by SQL.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/mod.hpp"

namespace conflict_test {

using namespace keldarium;

// Payloads of the operations of one type, oldest first.
inline std::vector<nlohmann::json> payloads(Keldarium& e, const std::string& op_type) {
  std::vector<nlohmann::json> out;
  auto c = e.conn();
  auto st = c->query_each("SELECT payload FROM oplog WHERE op_type = ?1 ORDER BY hlc",
                          [&](const sql::Stmt& s) { out.push_back(nlohmann::json::parse(s.get_text(0))); }, op_type);
  EXPECT_TRUE(st.ok());
  return out;
}

// Every operation type logged, oldest first.
inline std::vector<std::string> op_types(Keldarium& e) {
  std::vector<std::string> out;
  auto c = e.conn();
  auto st = c->query_each("SELECT op_type FROM oplog ORDER BY hlc",
                          [&](const sql::Stmt& s) { out.push_back(s.get_text(0)); });
  EXPECT_TRUE(st.ok());
  return out;
}

inline std::string text_value(Keldarium& e, const std::string& sql, const std::string& arg) {
  auto c = e.conn();
  auto v = c->query_row(sql, [](const sql::Stmt& s) { return s.is_null(0) ? std::string("<null>") : s.get_text(0); },
                        arg);
  EXPECT_TRUE(v.ok()) << sql << (v.ok() ? "" : v.error().display());
  return v.ok() ? *v : std::string();
}

inline int64_t int_value(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  auto v = c->query_row(sql, [](const sql::Stmt& s) { return s.get_int(0); });
  EXPECT_TRUE(v.ok()) << sql << (v.ok() ? "" : v.error().display());
  return v.ok() ? *v : -1;
}

}  // namespace conflict_test
