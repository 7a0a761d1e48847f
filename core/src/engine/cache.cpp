#include "engine/cache.hpp"

namespace keldarium {

namespace {
// Typed column reads: a value of another type (a NULL in a required field,
// say) fails the load rather than becoming a silent zero.
bool typed(const sql::Stmt& s, int c, int type) { return s.column_type(c) == type; }
bool numeric(const sql::Stmt& s, int c) {
  int t = s.column_type(c);
  return t == SQLITE_FLOAT || t == SQLITE_INTEGER;
}
}  // namespace

Result<ScoringMap> load_scoring_cache(sql::Connection& conn) {
  KD_TRY(sql::Stmt st, conn.prepare(
                           "SELECT rid, created_at, importance, half_life, last_access, valence, "
                           "consolidation_status, type, namespace, access_count, certainty, domain, source, "
                           "emotional_state FROM memories WHERE consolidation_status != 'tombstoned'"));
  ScoringMap map;
  for (;;) {
    KD_TRY(bool row, st.step());
    if (!row) break;
    for (int c : {1, 2, 3, 4, 5, 10}) {
      if (!numeric(st, c)) {
        return KeldariumError::database(std::string("Invalid column type at index: ") + std::to_string(c) +
                                        ", name: " + st.column_name(c));
      }
    }
    for (int c : {0, 6, 7, 8, 11, 12}) {
      if (!typed(st, c, SQLITE_TEXT)) {
        return KeldariumError::database(std::string("Invalid column type at index: ") + std::to_string(c) +
                                        ", name: " + st.column_name(c));
      }
    }
    if (!typed(st, 9, SQLITE_INTEGER)) {
      return KeldariumError::database(std::string("Invalid column type at index: 9, name: ") + st.column_name(9));
    }
    if (!st.is_null(13) && !typed(st, 13, SQLITE_TEXT)) {
      return KeldariumError::database(std::string("Invalid column type at index: 13, name: ") +
                                      st.column_name(13));
    }
    ScoringRow r;
    r.created_at = st.get_double(1);
    r.importance = st.get_double(2);
    r.half_life = st.get_double(3);
    r.last_access = st.get_double(4);
    r.valence = st.get_double(5);
    r.consolidation_status = st.get_text(6);
    r.memory_type = st.get_text(7);
    r.namespace_ = st.get_text(8);
    r.access_count = static_cast<int32_t>(static_cast<uint32_t>(st.get_int(9)));
    r.certainty = st.get_double(10);
    r.domain = st.get_text(11);
    r.source = st.get_text(12);
    r.emotional_state = st.get_text_opt(13);
    map.insert_or_assign(st.get_text(0), std::move(r));
  }
  return map;
}

void ScoringCache::reset(ScoringMap rows) {
  std::unique_lock lock(mu_);
  rows_ = std::move(rows);
}

void ScoringCache::insert(const std::string& rid, ScoringRow row) {
  std::unique_lock lock(mu_);
  rows_.insert_or_assign(rid, std::move(row));
}

void ScoringCache::remove(const std::string& rid) {
  std::unique_lock lock(mu_);
  rows_.erase(rid);
}

void ScoringCache::mark_consolidated(const std::string& rid, double factor) {
  std::unique_lock lock(mu_);
  auto it = rows_.find(rid);
  if (it == rows_.end()) return;
  it->second.consolidation_status = "consolidated";
  it->second.importance *= factor;
}

std::optional<ScoringRow> ScoringCache::get(const std::string& rid) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(rid);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

size_t ScoringCache::size() const {
  std::shared_lock lock(mu_);
  return rows_.size();
}

}  // namespace keldarium
