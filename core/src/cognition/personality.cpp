// Personality derivation. Each statistic takes the writer mutex on its own,
// so other writers can land between them; the four trait updates then run
// under one hold. Each update reads its trait and writes it in a unit of its
// own under the file's write lock, so that two derivations at once (here or
// in another process) each count their sample; a failure leaves the traits
// before it written.
#include "cognition/personality.hpp"

#include <algorithm>
#include <cmath>

#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "time.hpp"

namespace keldarium::personality {

namespace {

// Weight of the stored score in the moving average.
constexpr double kKeepWeight = 0.85;
// With kKeepWeight this sums to 1, so blending two values in [0, 1] gives another one in that
// range. Change the two together.
constexpr double kTargetWeight = 0.15;
// Derivations after which a trait's confidence is 1.
constexpr double kFullConfidenceSamples = 20.0;
constexpr double kWeekSecs = 604800.0;

// A NaN passes through unchanged, because both comparisons with it are false.
// set_personality_trait therefore has to turn NaN away before calling this.
double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// The column numbers follow the SELECT list in get_personality, so a column added or moved there
// has to be changed here too.
Result<PersonalityTrait> trait_row_from_row(const sql::Stmt& s) {
  PersonalityTrait t;
  KD_TRY(t.trait_name, row_read::text(s, 0));
  KD_TRY(t.score, row_read::f64(s, 1));
  KD_TRY(t.confidence, row_read::f64(s, 2));
  KD_TRY(t.sample_count, row_read::i64(s, 3));
  KD_TRY(t.updated_at, row_read::f64(s, 4));
  return t;
}

template <typename... A>
Result<int64_t> count_of(Keldarium& engine, std::string_view sql, A&&... args) {
  ConnGuard c = engine.conn();
  // query_row wraps whatever the callback returns, and this callback returns a Result of its own.
  // KD_TRY takes off the outer layer, the query's failure, and v still carries the outcome of
  // reading the column.
  KD_TRY(auto v, c->query_row(sql, [](const sql::Stmt& s) { return row_read::i64(s, 0); }, std::forward<A>(args)...));
  return v;
}

}  // namespace

// With an empty table this succeeds with no traits and an updated_at of 0.0.
Result<PersonalityProfile> get_personality(Keldarium& engine) {
  PersonalityProfile p;
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare("SELECT trait_name, score, confidence, sample_count, updated_at FROM "
                                  "personality_traits ORDER BY trait_name"));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(PersonalityTrait t, trait_row_from_row(st));
    p.updated_at = std::fmax(p.updated_at, t.updated_at);
    p.traits.push_back(std::move(t));
  }
  return p;
}

Result<PersonalityProfile> derive_personality(Keldarium& engine) {
  // One time stamps all four rows and the returned profile. The one-week window below reads the
  // clock again.
  const double now = now_secs();
  double v;
  {
    // The braces end this hold before count_of takes a guard of its own.
    ConnGuard c = engine.conn();
    // AVG over no rows is NULL. COALESCE turns it into 0.0, so a store without active memories
    // gets a neutral warmth target of 0.5.
    KD_TRY(auto r, c->query_row("SELECT COALESCE(AVG(valence), 0.0) FROM (\n            SELECT valence FROM "
                                "memories\n            WHERE consolidation_status = 'active'\n            ORDER BY "
                                "created_at DESC LIMIT 100\n        )",
                                [](const sql::Stmt& s) { return row_read::f64(s, 0); }));
    KD_TRY(v, std::move(r));
  }
  KD_TRY(int64_t d, count_of(engine, "SELECT COUNT(DISTINCT domain) FROM (\n            SELECT domain FROM memories\n "
                                     "           WHERE consolidation_status = 'active'\n            ORDER BY created_at "
                                     "DESC LIMIT 100\n        )"));
  KD_TRY(int64_t e, count_of(engine, "SELECT COUNT(*) FROM entities"));
  KD_TRY(int64_t r, count_of(engine,
                             "SELECT COUNT(*) FROM memories WHERE created_at > ?1 AND consolidation_status = 'active'",
                             now_secs() - kWeekSecs));
  KD_TRY(int64_t p, count_of(engine, "SELECT COUNT(*) FROM patterns WHERE status = 'active' AND confidence > 0.5"));
  KD_TRY(int64_t conflicts, count_of(engine, "SELECT COUNT(*) FROM conflicts"));
  KD_TRY(int64_t resolved, count_of(engine, "SELECT COUNT(*) FROM conflicts WHERE status = 'resolved'"));

  // Maps -1..1 onto 0..1, so an average valence of 0.2 gives 0.6. Nothing is clamped here; the
  // clamp after blending bounds the stored score.
  const double warmth = (v + 1.0) * 0.5;
  // Three domains and 25 entities give 0.5 * 0.7 + 0.2 = 0.55 plus 0.15, so 0.70. The domain part
  // reaches its ceiling of 0.9 at five domains and the entity part its 0.3 at 50 entities; the
  // outer clamp cuts their sum to 1.
  const double depth =
      clamp(clamp(((static_cast<double>(d) - 1.0) * 0.25) * 0.7 + 0.2, 0.1, 0.9) +
                std::min((static_cast<double>(e) / 50.0) * 0.3, 0.3),
            0.0, 1.0);
  // Takes the daily average of the week against ten a day: 35 memories give 5 a day and 0.5, and
  // from 70 on the result stays at 0.9.
  const double energy = clamp(((static_cast<double>(r) / 7.0) / 10.0) * 0.8 + 0.1, 0.1, 0.9);
  // Without conflicts the share is 0, which also avoids dividing by zero. Three resolved out of
  // four add 0.15. The two counts come from separate holds, so the outer clamp below also covers a
  // resolved count that has overtaken the total.
  const double resolved_share =
      conflicts >= 1 ? (static_cast<double>(resolved) / static_cast<double>(conflicts)) * 0.2 : 0.0;
  const double attentiveness =
      clamp(clamp((static_cast<double>(p) / 5.0) * 0.7 + 0.2, 0.2, 0.9) + resolved_share, 0.0, 1.0);

  const std::pair<const char*, double> targets[] = {
      {"warmth", warmth}, {"depth", depth}, {"energy", energy}, {"attentiveness", attentiveness}};
  PersonalityProfile profile;
  profile.updated_at = now;
  ConnGuard c = engine.conn();
  for (const auto& [name, target] : targets) {
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "derive_personality"));
    // The score and count are read inside the savepoint that also covers the UPDATE, so the new
    // average is built on the values it replaces.
    KD_TRY(auto state, c->query_row("SELECT score, sample_count FROM personality_traits WHERE trait_name = ?1",
                                    [](const sql::Stmt& s) -> Result<std::pair<double, int64_t>> {
                                      KD_TRY(double score, row_read::f64(s, 0));
                                      KD_TRY(int64_t n, row_read::i64(s, 1));
                                      return std::pair<double, int64_t>(score, n);
                                    },
                                    name));
    KD_TRY(auto current, std::move(state));
    const auto [score, n] = current;
    // The first derivation takes the target whole, so whatever score the row held before, even one
    // set by hand, has no weight. Later ones move gradually: a stored 0.6 and a target of 0.8 give
    // 0.51 + 0.12 = 0.63.
    const double blended = n == 0 ? target : kKeepWeight * score + kTargetWeight * target;
    PersonalityTrait t;
    t.trait_name = name;
    t.score = clamp(blended, 0.0, 1.0);
    t.confidence = std::min(static_cast<double>(n + 1) / kFullConfidenceSamples, 1.0);
    t.sample_count = n + 1;
    t.updated_at = now;
    KD_TRY(auto changed, c->execute("UPDATE personality_traits SET score = ?1, confidence = ?2, sample_count = ?3, "
                                    "updated_at = ?4 WHERE trait_name = ?5",
                                    t.score, t.confidence, t.sample_count, now, t.trait_name));
    (void)changed;
    KD_TRY_STATUS(unit.commit());
    // Added only after the commit, so the profile lists no trait whose write is still pending.
    profile.traits.push_back(std::move(t));
  }
  return profile;
}

// Leaves confidence and sample_count alone, so a score set by hand does not count as a derivation.
// The next derivation keeps 85% of it, or none if the trait has no samples yet.
Result<bool> set_personality_trait(Keldarium& engine, const std::string& trait_name, double score) {
  // Any other number is clamped into [0, 1]; a NaN has no place there, and
  // bound as NULL it would fail the NOT NULL score with the database's words.
  if (std::isnan(score)) return KeldariumError::invalid_input("set_personality_trait: score must be a number, got nan");
  const double now = now_secs();
  const double clamped = clamp(score, 0.0, 1.0);
  ConnGuard c = engine.conn();
  KD_TRY(int64_t changed, c->execute("UPDATE personality_traits SET score = ?1, updated_at = ?2 WHERE trait_name = ?3",
                                     clamped, now, trait_name));
  return changed > 0;
}

}  // namespace keldarium::personality
