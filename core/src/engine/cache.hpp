// The scoring cache: the per-memory attributes recall scores with, mirrored in
// memory so that scoring a candidate costs a hash look-up and no query. The
// `memories` table stays the source of truth; every writer of one of these
// attributes updates the cache as well.
#pragma once

#include <cstdint>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

struct ScoringRow {
  double created_at = 0.0;
  double importance = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;
  double valence = 0.0;
  std::string consolidation_status;
  std::string memory_type;
  std::string namespace_;
  int32_t access_count = 0;
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;

  bool operator==(const ScoringRow&) const = default;
};

using ScoringMap = std::unordered_map<std::string, ScoringRow>;

// Reads every memory that is not tombstoned (NULL status excluded too).
Result<ScoringMap> load_scoring_cache(sql::Connection& conn);

class ScoringCache {
 public:
  ScoringCache() = default;
  explicit ScoringCache(ScoringMap rows) : rows_(std::move(rows)) {}

  // Replaces every row (open fills the cache this way).
  void reset(ScoringMap rows);
  void insert(const std::string& rid, ScoringRow row);
  void remove(const std::string& rid);
  void mark_consolidated(const std::string& rid, double factor);
  std::optional<ScoringRow> get(const std::string& rid) const;
  size_t size() const;

  // Direct access for readers that score many rows under one shared lock and
  // for writers that change single fields in place.
  template <typename Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(static_cast<const ScoringMap&>(rows_));
  }
  template <typename Fn>
  auto write(Fn&& fn) {
    std::unique_lock lock(mu_);
    return fn(rows_);
  }

 private:
  mutable std::shared_mutex mu_;
  ScoringMap rows_;
};

}  // namespace keldarium
