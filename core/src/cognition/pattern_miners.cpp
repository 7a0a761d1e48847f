// The five core pattern miners: co-occurring graph nodes, hours of the week
// in which episodic memories gather, a shift of emotional tone, recurring
// topics, and hub entities. Each holds the writer mutex for its one query and
// its computation, and writes nothing. The topic miner clusters hot memories
// only: an archived memory's column holds a compressed vector.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/scoring.hpp"
#include "cognition/clustering.hpp"
#include "cognition/patterns.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "time.hpp"

namespace keldarium::patterns {

namespace {

// Seven days of 24 hours; it sizes the bucket array and bounds every index that week_label
// receives.
constexpr size_t kHoursPerWeek = 168;
// No hour is examined until the total number of episodic memories reaches this multiple of
// min_events, 9 with the default of 3.
constexpr size_t kEventThresholdFactor = 3;
// Weekday of each day of the Unix week, which began on a Thursday.
constexpr const char* kWeekdayFromEpoch[] = {"Thursday", "Friday",  "Saturday", "Sunday",
                                             "Monday",   "Tuesday", "Wednesday"};
// 35 days in seconds, the same span as kValenceWeeks weeks; change the two together.
constexpr double kValenceWindowSecs = 3024000.0;
constexpr size_t kValenceWeeks = 5;
constexpr size_t kValenceMinValues = 3;
constexpr size_t kTopicMinMembers = 5;
constexpr uint64_t kTopicMaxMembers = 20;
constexpr double kTopicMinSpanDays = 7.0;

// Counts whole hours since the epoch in UTC and wraps them at 168, so bucket 0 is Thursday 0:00.
// For example, 90000 seconds is hour 25, which is Friday 1:00. The negated test sends NaN as well
// as times before the epoch to bucket 0.
size_t hour_of_week(double created_at) {
  double hours = std::floor(created_at / 3600.0);
  if (!(hours >= 0.0)) hours = 0.0;
  return static_cast<size_t>(std::fmod(hours, static_cast<double>(kHoursPerWeek)));
}

std::string week_label(size_t bucket) {
  return std::string(kWeekdayFromEpoch[bucket / 24]) + " " + std::to_string(bucket % 24) + ":00";
}

// The vector must not be empty, or the result is 0/0, a NaN; the one caller checks for at least
// three values first.
double mean_of(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// Takes the list by value so that sorting leaves the caller's order alone. The same names in any
// order give the same key, which is what lets a later run find the pattern again.
std::string joined_sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

Result<std::vector<RawPattern>> mine_co_occurrence(Keldarium& engine, uint64_t min_shared) {
  std::vector<RawPattern> out;
  ConnGuard c = engine.conn();
  // The condition e1.src < e2.src yields each pair once and never pairs a node with itself.
  // DISTINCT counts a shared target once even when several edges lead to it. Only outgoing edges
  // are compared.
  KD_TRY(sql::Stmt st, c->prepare("SELECT e1.src, e2.src, COUNT(DISTINCT e1.dst) as shared FROM edges e1 JOIN edges e2 "
                                  "ON e1.dst = e2.dst AND e1.src < e2.src WHERE e1.tombstoned = 0 AND e2.tombstoned = 0 "
                                  "GROUP BY e1.src, e2.src HAVING shared >= ?1 ORDER BY shared DESC LIMIT 20"));
  st.bind(1, sql::count(min_shared));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string a, row_read::text(st, 0));
    KD_TRY(std::string b, row_read::text(st, 1));
    KD_TRY(int64_t shared, row_read::i64(st, 2));
    RawPattern p;
    p.pattern_type = "co_occurrence";
    p.description = "'" + a + "' and '" + b + "' frequently appear together (" + std::to_string(shared) +
                    " shared connections)";
    p.entity_names = {a, b};
    p.dedup_key = "co_occurrence:" + joined_sorted({a, b});
    p.context = {{"shared_count", shared}};
    // Ten shared targets or more give full confidence; four give 0.4.
    p.confidence = std::min(static_cast<double>(shared) / 10.0, 1.0);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<RawPattern>> mine_temporal_clusters(Keldarium& engine, uint64_t min_events) {
  std::vector<RawPattern> out;
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare("SELECT rid, created_at, valence FROM memories WHERE type = 'episodic' AND "
                                  "consolidation_status = 'active'"));
  const int rid_col = st.column_index("rid");
  const int created_col = st.column_index("created_at");
  const int valence_col = st.column_index("valence");
  std::vector<std::vector<std::pair<std::string, double>>> buckets(kHoursPerWeek);
  size_t rows = 0;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string rid, row_read::text(st, rid_col));
    KD_TRY(double created_at, row_read::f64(st, created_col));
    KD_TRY(double valence, row_read::f64(st, valence_col));
    buckets[hour_of_week(created_at)].emplace_back(std::move(rid), valence);
    ++rows;
  }
  // Saturating: a huge setting means no temporal pattern, not an overflow.
  const uint64_t needed =
      min_events > UINT64_MAX / kEventThresholdFactor ? UINT64_MAX : min_events * kEventThresholdFactor;
  if (rows < needed) return out;
  double total = 0.0;
  for (const auto& b : buckets) total += static_cast<double>(b.size());
  const double mean = total / static_cast<double>(kHoursPerWeek);
  double spread = 0.0;
  for (const auto& b : buckets) spread += (static_cast<double>(b.size()) - mean) * (static_cast<double>(b.size()) - mean);
  // Mean plus two population standard deviations over all 168 hours, empty ones included. With 12
  // memories all in one hour, the mean is about 0.07 and the deviation about 0.92, so the
  // threshold is about 1.92 and that hour passes. If every hour held the same number, the
  // threshold would equal the mean and none would pass.
  const double threshold = mean + 2.0 * std::sqrt(spread / static_cast<double>(kHoursPerWeek));
  for (size_t i = 0; i < kHoursPerWeek; ++i) {
    const auto& b = buckets[i];
    const double count = static_cast<double>(b.size());
    // The strict comparison also drops empty hours when min_events is 0, because the threshold is
    // never below zero; the divisions by count below rely on that.
    if (b.size() < min_events || !(count > threshold)) continue;
    double valence_sum = 0.0;
    for (const auto& e : b) valence_sum += e.second;
    const double avg = valence_sum / count;
    const std::string label = week_label(i);
    RawPattern p;
    p.pattern_type = "temporal_cluster";
    p.description = "Memories cluster around " + label + " (" + std::to_string(b.size()) + " events)";
    if (std::fabs(avg) > 0.3) p.description += std::string(" with ") + (avg > 0 ? "positive" : "negative") + " emotional tone";
    for (const auto& e : b) p.evidence_rids.push_back(e.first);
    p.context = {{"event_count", b.size()}, {"hour_of_week", i}, {"label", label}, {"mean_valence", avg}};
    p.dedup_key = "temporal_cluster:" + std::to_string(i);
    // The part of this hour's count that lies above the average hour: 12 events against a mean of
    // 0.07 give about 0.99.
    p.confidence = std::min((count - mean) / count, 1.0);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<RawPattern>> mine_valence_trend(Keldarium& engine, double shift_threshold) {
  std::vector<RawPattern> out;
  const double now = now_secs();
  // Slot 0 holds the last seven days, slot 1 the seven before, and so on, by age and not by
  // calendar week.
  std::vector<double> weeks[kValenceWeeks];
  {
    // The guard's scope ends with this block, so the averaging below runs without it, unlike in
    // the other miners.
    ConnGuard c = engine.conn();
    KD_TRY(sql::Stmt st, c->prepare("SELECT valence, created_at FROM memories WHERE consolidation_status = 'active' AND "
                                    "created_at > ?1 ORDER BY created_at"));
    st.bind(1, now - kValenceWindowSecs);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      KD_TRY(double valence, row_read::f64(st, 0));
      KD_TRY(double created_at, row_read::f64(st, 1));
      double week = std::floor((now - created_at) / 86400.0 / 7.0);
      // A memory stamped later than now has a negative age and counts as the current week.
      if (!(week >= 0.0)) week = 0.0;
      // Keeps the index below inside the array whatever the division yields.
      if (week >= static_cast<double>(kValenceWeeks)) continue;
      weeks[static_cast<size_t>(week)].push_back(valence);
    }
  }
  // Memories up to 14 days old form the recent side and the three weeks before them the baseline.
  // The values are pooled, so each memory weighs the same and a busy week counts for more.
  std::vector<double> recent = weeks[0];
  recent.insert(recent.end(), weeks[1].begin(), weeks[1].end());
  std::vector<double> baseline = weeks[2];
  for (size_t w = 3; w < kValenceWeeks; ++w) baseline.insert(baseline.end(), weeks[w].begin(), weeks[w].end());
  if (recent.size() < kValenceMinValues || baseline.size() < kValenceMinValues) return out;
  // A recent mean of 0.5 against a baseline of 0.1 gives d = 0.4, which passes a threshold of 0.3
  // as a positive shift with confidence 0.4.
  const double r = mean_of(recent), b = mean_of(baseline), d = r - b;
  if (!(std::fabs(d) > shift_threshold)) return out;
  const std::string direction = d > 0 ? "positive" : "negative";
  RawPattern p;
  p.pattern_type = "valence_trend";
  p.description =
      "Emotional tone has shifted " + direction + " by " + scoring::format_fixed(std::fabs(d), 2) + " over recent weeks";
  p.context = {{"baseline_avg", b}, {"delta", d}, {"direction", direction}, {"recent_avg", r}};
  // Only the direction is in the key, so a later shift the same way confirms the stored row.
  // upsert_pattern then leaves its description and context as first written, including the
  // averages.
  p.dedup_key = "valence_trend:" + direction;
  p.confidence = std::min(std::fabs(d), 1.0);
  out.push_back(std::move(p));
  return out;
}

Result<std::vector<RawPattern>> mine_topic_clusters(Keldarium& engine, double sim_threshold, double window_days) {
  std::vector<RawPattern> out;
  ConnGuard c = engine.conn();
  std::vector<MemoryWithEmbedding> mems;
  // Only the 200 newest qualifying memories are read, which bounds the work of clustering.
  KD_TRY(sql::Stmt st, c->prepare("SELECT rid, type, text, embedding, created_at, importance, valence, half_life, "
                                  "last_access, metadata, namespace FROM memories WHERE consolidation_status = 'active' "
                                  "AND storage_tier = 'hot' AND embedding IS NOT NULL ORDER BY created_at DESC LIMIT "
                                  "200"));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(StoredMemoryRow row, consolidate::read_stored_memory_row(st));
    KD_TRY(std::optional<MemoryWithEmbedding> m,
           consolidate::decode_memory_row_unless_damaged(std::move(row), engine.provider()));
    // A row that decodes to no memory is left out, so cluster positions refer to mems and not to
    // query rows.
    if (m) mems.push_back(std::move(*m));
  }
  if (mems.size() < kTopicMinMembers) return out;
  auto clusters =
      consolidate::find_clusters(mems, nullptr, kTopicMinMembers, kTopicMaxMembers, sim_threshold, window_days);
  // Taken over all returned clusters, before the size and span checks. If a cluster of 10 is
  // dropped for its short span, a remaining one of 5 still gets confidence 0.5.
  size_t largest = 0;
  for (const auto& cl : clusters) largest = std::max(largest, cl.size());
  for (const auto& cl : clusters) {
    if (cl.size() < kTopicMinMembers) continue;
    double oldest = mems[cl.front()].created_at, newest = oldest;
    for (size_t pos : cl) {
      // fmin and fmax pass over a NaN when the other value is a number, which std::min and
      // std::max do not promise.
      oldest = std::fmin(oldest, mems[pos].created_at);
      newest = std::fmax(newest, mems[pos].created_at);
    }
    const double span = (newest - oldest) / 86400.0;
    // Similar memories made within less than a week are one burst, not a recurring topic.
    if (span < kTopicMinSpanDays) continue;
    size_t rep = cl.front();
    for (size_t pos : cl) {
      // The most important member supplies the quoted text; on a tie the earlier one in the
      // cluster stays.
      if (mems[pos].importance > mems[rep].importance) rep = pos;
    }
    RawPattern p;
    p.pattern_type = "topic_cluster";
    p.description = "Recurring topic (" + std::to_string(cl.size()) + " memories over " +
                    scoring::format_fixed(span, 0) + " days): " + mems[rep].text;
    std::vector<std::string> ids;
    for (size_t pos : cl) ids.push_back(mems[pos].rid);
    // Must copy, because ids is moved into the key two statements later.
    p.evidence_rids = ids;
    p.context = {{"cluster_size", cl.size()}, {"span_days", span}, {"summary", mems[rep].text}};
    // The key names every member, so a cluster that gains or loses one memory is stored as a new
    // pattern, and the old row goes stale once it has gone unconfirmed long enough.
    p.dedup_key = "topic_cluster:" + joined_sorted(std::move(ids));
    p.confidence = static_cast<double>(cl.size()) / static_cast<double>(largest);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<RawPattern>> mine_entity_hubs(Keldarium& engine, uint64_t min_degree) {
  std::vector<RawPattern> out;
  ConnGuard c = engine.conn();
  // Degree counts outgoing edge rows, so an entity that is only ever a target is not found, and
  // several edges to one target each count.
  KD_TRY(sql::Stmt st, c->prepare("SELECT src, COUNT(*) as degree FROM edges WHERE tombstoned = 0 GROUP BY src HAVING "
                                  "degree >= ?1 ORDER BY degree DESC LIMIT 10"));
  st.bind(1, sql::count(min_degree));
  int64_t top = 0;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(std::string src, row_read::text(st, 0));
    KD_TRY(int64_t degree, row_read::i64(st, 1));
    // Rows come in descending degree, so the first holds the maximum and later ones are scaled by
    // it: degrees 20 and 5 give 1.0 and 0.25. Without that ORDER BY, confidence could exceed 1.
    if (out.empty()) top = degree;
    RawPattern p;
    p.pattern_type = "entity_hub";
    p.description = "'" + src + "' is a central entity with " + std::to_string(degree) + " connections";
    p.entity_names = {src};
    p.context = {{"degree", degree}, {"entity", src}};
    p.dedup_key = "entity_hub:" + src;
    p.confidence = static_cast<double>(degree) / static_cast<double>(top);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace keldarium::patterns
