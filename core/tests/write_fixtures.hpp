// Small fixtures shared by the tests of the write roads: engines on temp files
// or in memory, vectors, row counts and a sink that records diagnostics.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/crypto.hpp"
#include "base/diag.hpp"
#include "engine/mod.hpp"
#include "engine/record.hpp"

namespace write_fixtures {

using namespace keldarium;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kd-write-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

inline Key test_key() {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

inline std::shared_ptr<Keldarium> open_engine(const std::string& path, uint64_t dim, bool encrypted) {
  auto e = Keldarium::open(path, dim, encrypted ? std::optional<Key>(test_key()) : std::nullopt);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  return std::shared_ptr<Keldarium>(std::move(e).value());
}

// A distinct unit-ish vector per seed.
inline std::vector<float> test_vector(uint64_t dim, int seed) {
  std::vector<float> v(dim, 0.01f);
  v[static_cast<size_t>(seed) % dim] = 1.0f + static_cast<float>(seed) * 0.001f;
  return v;
}

inline RecordInput input(const std::string& text, uint64_t dim, int seed, const std::string& ns = "default") {
  RecordInput in;
  in.text = text;
  in.embedding = test_vector(dim, seed);
  in.namespace_ = ns;
  return in;
}

inline int64_t scalar(Keldarium& e, const std::string& sql) {
  auto c = e.conn();
  auto v = c->query_row(sql, [](const sql::Stmt& s) { return s.get_int(0); });
  EXPECT_TRUE(v.ok()) << sql;
  return v.ok() ? *v : -1;
}

inline std::string text_of(Keldarium& e, const std::string& sql, const std::string& arg) {
  auto c = e.conn();
  auto v = c->query_row(sql, [](const sql::Stmt& s) { return s.get_text(0); }, arg);
  EXPECT_TRUE(v.ok()) << sql << (v.ok() ? "" : v.error().display());
  return v.ok() ? *v : std::string();
}

// Makes `n` operations really pending in the file, as the pending cap counts
// them there: rows of a type that no worker applies, and the engine's count
// raised to match. `drop_pending_fill` takes them out again.
inline void fill_pending(Keldarium& e, int64_t n) {
  auto c = e.conn();
  auto added = c->execute("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
                          "INSERT INTO oplog (op_id, op_type, timestamp, payload, applied) "
                          "SELECT 'fill-' || i, 'test_fill', 0, '{}', 0 FROM k",
                          n);
  ASSERT_TRUE(added.ok()) << added.error().display();
  e.pending_ops_counter().fetch_add(*added);
}

inline void drop_pending_fill(Keldarium& e) {
  auto c = e.conn();
  auto gone = c->execute("DELETE FROM oplog WHERE op_type = 'test_fill'");
  ASSERT_TRUE(gone.ok());
  e.pending_ops_counter().fetch_sub(*gone);
}

// Every diagnostic event: target, message and fields as text.
struct RecordingSink : diag::Sink {
  struct Seen {
    std::string target, message;
    std::map<std::string, std::string> fields;
  };
  std::mutex mu;
  std::vector<Seen> events;
  void event(const diag::Event& e) override {
    Seen s{std::string(e.target), std::string(e.message), {}};
    for (const auto& field : *e.fields) {
      s.fields[std::string(field.name)] = std::visit(
          [](const auto& x) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) return x;
            else return std::to_string(x);
          },
          field.value);
    }
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(s));
  }
  std::vector<Seen> with_message(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Seen> out;
    for (const auto& e : events)
      if (e.message == message) out.push_back(e);
    return out;
  }
};

// Installs a recording sink for the life of the object.
class SinkScope {
 public:
  SinkScope() : sink(std::make_shared<RecordingSink>()) { diag::set_sink(sink, diag::Level::Trace); }
  ~SinkScope() { diag::set_sink(nullptr); }
  std::shared_ptr<RecordingSink> sink;
};

// Sets an environment variable for the life of the object.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~EnvScope() { unsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace write_fixtures
