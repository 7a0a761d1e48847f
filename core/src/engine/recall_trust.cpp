// Trust notes on recall results: before recall hands its results back it
// warns about old memories that recall has hardly ever confirmed and about
// memories that a newer record supersedes. Only reads the database.
#include <algorithm>
#include <cmath>

#include "base/scoring.hpp"
#include "engine/mod.hpp"
#include "engine/recall.hpp"
#include "engine/recall_filters.hpp"
#include "time.hpp"

namespace keldarium {

namespace {
constexpr double kStaleAfterDays = 90.0;
constexpr int64_t kConfirmedAccesses = 2;
}  // namespace

Status stamp_trust_metadata(Keldarium& engine, std::vector<RecallResult>& results) {
  if (results.empty()) return {};
  double now = now_secs();
  ConnGuard conn = engine.conn();
  // One read transaction around every note: the database's read locks are
  // taken once rather than twice per result. Where the connection is in a
  // transaction already, that one serves.
  sql::ReadTransaction read(*conn);
  // Both statements must prepare; after that a failing read only skips its
  // note. The prepared statements go back to the connection's cache, where
  // the readers below find them.
  {
    KD_TRY(sql::Stmt age, conn->prepare(kTrustAgeStatement));
    KD_TRY(sql::Stmt supersedes, conn->prepare(kInboundSupersedesStatement));
  }
  for (RecallResult& r : results) {
    if (auto row = read_trust_age_row(*conn, r.rid); row.ok()) {
      double age_days = std::fmax(now - row->first, 0.0) / scoring::kSecondsPerDay;
      if (age_days > kStaleAfterDays && row->second < kConfirmedAccesses) {
        r.why_retrieved.push_back("\u26A0 " + scoring::format_fixed(age_days, 0) +
                                  "d old, rarely confirmed \u2014 verify it is still current");
      }
    }
    if (auto count = count_inbound_supersedes(*conn, r.rid); count.ok() && *count > 0) {
      r.why_retrieved.emplace_back("\u26A0 superseded by a newer record \u2014 likely outdated");
    }
  }
  return {};
}

}  // namespace keldarium
