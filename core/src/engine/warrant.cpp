// Warrant arithmetic and the contest state of a proposition.
//
// The claims of a proposition split into supports (polarity 1) and attacks
// (polarity -1). Within a side each claim gets a warrant weight ω that
// discounts evidence sharing lineage, extractor or self-generation with the
// rest of its side; masses and independences are sums over ω. The contest
// state adds five counters of how the two sides collide and a bit set of
// flags read off them, and is kept as one current row per (proposition,
// regime), rewritten only when the hash of the claim set, the derivation
// version or the row's status says it is out of date.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/digest.hpp"
#include "base/sqlite.hpp"
#include "engine/moves.hpp"
#include "engine/row_read.hpp"
#include "engine/warrant.hpp"
#include "engine/warrant_hash.hpp"

namespace keldarium {

namespace {

// The three factors are the terms of the denominator that compute_omegas builds. At their largest
// it is 1 + 0.5 + 0.3 + 0.7 = 2.5, so a weight ω stays between 0.4 and 1. Changing a factor
// changes stored masses, and a stored row is recomputed only when its claim hash, version or
// status differs, so kContestDerivationVersion has to be raised with it.
constexpr double kLineageShareFactor = 0.5;
constexpr double kExtractorShareFactor = 0.3;
constexpr double kSelfGenerationPenalty = 0.7;
constexpr double kDuplicationMassAbove = 2.0;
constexpr double kDuplicationIndependenceBelow = 2.0;
// Keeps token boundaries visible in a joined key: without it the lineages {"ab", "c"} and {"a",
// "bc"} would both become "abc".
constexpr char kLineageKeySeparator = '\x01';

// Reads columns by position, so the indices must follow the SELECT list in
// fetch_claims_for_mobility. The first column that fails to read ends the conversion with its
// error.
Result<ClaimRow> row_to_claim(const sql::Stmt& s) {
  ClaimRow r;
  KD_TRY(r.claim_id, row_read::text(s, 0));
  KD_TRY(r.polarity, row_read::i32(s, 1));
  KD_TRY(r.weight, row_read::f64(s, 2));
  KD_TRY(r.extractor, row_read::text(s, 3));
  KD_TRY(std::string lineage, row_read::text(s, 4));
  // Normalising at load is what lets compute_omegas count each token once per claim, and lets
  // lineage_key and the content hash ignore the order in which tokens were stored.
  r.source_lineage = normalize_lineage(lineage);
  KD_TRY(r.self_generated, row_read::boolean(s, 5));
  KD_TRY(r.modality_signal, row_read::text(s, 6));
  KD_TRY(r.source_memory_rid, row_read::text_opt(s, 7));
  KD_TRY(r.ns, row_read::text(s, 8));
  KD_TRY(r.valid_from, row_read::f64_opt(s, 9));
  KD_TRY(r.valid_to, row_read::f64_opt(s, 10));
  return r;
}

// The indices follow the SELECT list in read_contest_state; a column added there in the middle
// shifts all those after it.
Result<ContestState> row_to_contest_state(const sql::Stmt& s) {
  ContestState c;
  KD_TRY(c.proposition_id, row_read::text(s, 0));
  KD_TRY(c.regime, row_read::text(s, 1));
  KD_TRY(c.support_mass, row_read::f64(s, 2));
  KD_TRY(c.attack_mass, row_read::f64(s, 3));
  KD_TRY(c.support_effective_independence, row_read::f64(s, 4));
  KD_TRY(c.attack_effective_independence, row_read::f64(s, 5));
  KD_TRY(c.support_distinct_source_count, row_read::i64(s, 6));
  KD_TRY(c.attack_distinct_source_count, row_read::i64(s, 7));
  KD_TRY(c.same_source_opposite_polarity_count, row_read::i64(s, 8));
  KD_TRY(c.same_artifact_extractor_polarity_conflict_count, row_read::i64(s, 9));
  KD_TRY(c.temporal_overlap_conflict_count, row_read::i64(s, 10));
  KD_TRY(c.temporal_separable_opposition_count, row_read::i64(s, 11));
  KD_TRY(c.referent_schema_heterogeneity_count, row_read::i64(s, 12));
  KD_TRY(c.heuristic_flags, row_read::i64(s, 13));
  KD_TRY(c.derivation_version, row_read::i32(s, 14));
  KD_TRY(c.content_hash, row_read::text(s, 15));
  KD_TRY(c.live_claim_count, row_read::i64(s, 16));
  KD_TRY(c.state_status, row_read::text(s, 17));
  KD_TRY(c.computed_at, row_read::i64(s, 18));
  return c;
}

// Equal keys mean equal token sets only because normalize_lineage has sorted the tokens and
// removed repeats. The whole set has to match: {a, b} and {a} give different keys.
std::string lineage_key(const std::vector<std::string>& tokens) {
  std::string key;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) key.push_back(kLineageKeySeparator);
    key += tokens[i];
  }
  return key;
}

// A closed validity interval: two windows that merely touch at a bound count as overlapping.
struct Window {
  double start;
  double end;
};

// A missing bound is open, so a claim with neither bound overlaps every window whose own bounds
// are ordinary numbers.
Window window_of(const ClaimRow& c) {
  return {c.valid_from.value_or(-std::numeric_limits<double>::infinity()),
          c.valid_to.value_or(std::numeric_limits<double>::infinity())};
}

int64_t to_i64(size_t n) { return static_cast<int64_t>(n); }

}  // namespace

// ---- Claim rows ----

Result<std::vector<ClaimRow>> fetch_claims_for_mobility(sql::Connection& conn, std::string_view proposition_id,
                                                        std::string_view regime) {
  // Tombstoned claims are left out here, so tombstoning one changes the content hash and forces a
  // recompute. The fixed order also makes the floating-point sums over the claims repeatable.
  KD_TRY(sql::Stmt st, conn.prepare("SELECT claim_id, polarity, weight, extractor, source_lineage, self_generated, "
                                    "modality_signal, source_memory_rid, namespace, valid_from, valid_to FROM claims "
                                    "WHERE proposition_id = ?1 AND regime_tag = ?2 AND tombstoned = 0 "
                                    "ORDER BY claim_id ASC"));
  st.bind_all(proposition_id, regime);
  std::vector<ClaimRow> rows;
  for (;;) {
    // An error on a later row discards the rows already read, so callers never compute from part
    // of a claim set.
    KD_TRY(bool has, st.step());
    if (!has) break;
    KD_TRY(ClaimRow r, row_to_claim(st));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<std::string> normalize_lineage(std::string_view stored) {
  // Every claim the engine writes itself keeps the default.
  if (stored == "[]") return {};
  // With exceptions off, malformed text yields a discarded value, which is not an array and so
  // takes the same empty return as valid JSON of another kind.
  nlohmann::json parsed = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> tokens;
  tokens.reserve(parsed.size());
  for (const auto& v : parsed) {
    // One element that is not a string empties the whole lineage; the tokens read before it are
    // not kept.
    if (!v.is_string()) return {};
    tokens.push_back(v.get<std::string>());
  }
  // std::string orders by char_traits<char>, which compares as unsigned
  // bytes: the byte order the hashes are defined over.
  std::sort(tokens.begin(), tokens.end());
  // std::unique drops only neighbouring repeats, so it depends on the sort above: ["b","a","b"]
  // becomes a, b, b and then a, b.
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// Works in two passes: the first counts how many claims hold each token, use each extractor and
// are self-generated, the second turns those counts into one denominator per claim. For two claims
// with lineages {a, b} and {a}, the same extractor and no self-generation, each gets 1 + 0.5 × 1/2
// = 1.25 for lineage plus 0.3 for the extractor, so ω = 1/1.55 ≈ 0.645.
std::vector<double> compute_omegas(std::span<const ClaimRow* const> side) {
  const size_t n = side.size();
  // The keys are views into the claims' own strings, so the claims must stay alive and unchanged
  // until the function returns.
  std::unordered_map<std::string_view, size_t> holders;
  std::unordered_map<std::string_view, size_t> by_extractor;
  size_t self_generated = 0;
  for (const ClaimRow* c : side) {
    // Counts claims, not occurrences, provided tokens are unique within a claim; a repeated token
    // would otherwise look shared with another claim.
    for (const auto& t : c->source_lineage) ++holders[t];
    ++by_extractor[c->extractor];
    self_generated += c->self_generated ? 1 : 0;
  }
  const double distinct_tokens = static_cast<double>(holders.size());

  std::vector<double> omegas;
  omegas.reserve(n);
  for (const ClaimRow* c : side) {
    double lineage = 1.0;
    // A claim without lineage keeps the neutral 1.0, and the check also keeps distinct_tokens from
    // being a zero divisor.
    if (!holders.empty() && !c->source_lineage.empty()) {
      size_t shared = 0;
      for (const auto& t : c->source_lineage) shared += holders[t] >= 2 ? 1 : 0;
      // The divisor is the number of distinct tokens on the whole side, not in this claim. One
      // shared token among ten distinct ones gives 1.05, but as the side's only token it gives
      // 1.5.
      lineage = 1.0 + kLineageShareFactor * static_cast<double>(shared) / distinct_tokens;
    }
    double extractor = 0.0;
    // A lone claim has no others to compare with, and n - 1 would be zero. The claim itself is
    // subtracted from its extractor's count: if three of four claims share an extractor, each of
    // the three gets 0.3 × 2/3 = 0.2.
    if (n > 1) {
      size_t same = by_extractor[c->extractor] - 1;
      extractor = kExtractorShareFactor * static_cast<double>(same) / static_cast<double>(n - 1);
    }
    // A single self-generated claim on a side is not penalised; from the second one on, each of
    // them pays the full penalty.
    double self_gen = (c->self_generated && self_generated >= 2) ? kSelfGenerationPenalty : 0.0;
    omegas.push_back(1.0 / (lineage + extractor + self_gen));
  }
  return omegas;
}

// Gives the same sum as the mass computed by aggregate in derive_contest_state, which takes mass
// and independence from one ω pass. A change to either formula belongs in both.
double accumulate_mass(std::span<const ClaimRow* const> side) {
  std::vector<double> omegas = compute_omegas(side);
  double mass = 0.0;
  for (size_t i = 0; i < side.size(); ++i) mass += omegas[i] * side[i]->weight;
  return mass;
}

// A token held by several claims counts once and a claim without lineage adds nothing, so the
// result can be smaller or larger than the number of claims.
int64_t distinct_source_count(std::span<const ClaimRow* const> side) {
  std::unordered_set<std::string_view> tokens;
  for (const ClaimRow* c : side)
    for (const auto& t : c->source_lineage) tokens.insert(t);
  return to_i64(tokens.size());
}

// Brings doubles to a fixed step for hashing. Weights 0.8001 and 0.8004 both become 800, so a
// change that small leaves the hash, and with it the stored state, as it was.
int64_t to_thousandths(double value) {
  double r = std::round(value * 1000.0);
  // NaN and out-of-range values must be handled before the cast at the end, because converting
  // them to an integer is undefined behaviour. Infinities pass through the rounding and saturate
  // below.
  if (std::isnan(r)) return 0;
  // 2^63 is exact as a double; anything at or past it saturates.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return std::numeric_limits<int64_t>::max();
  // The comparison is strict because -2^63 itself fits in an int64_t, whereas +2^63 does not.
  if (r < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

// ---- Contest state ----

std::string contest_content_hash(std::span<const ClaimRow> claims) {
  // The version is part of the hashed bytes, so raising it changes the hash even for an unchanged
  // claim set. Any change to the fields or their order below makes stored hashes stop matching.
  warrant_hash::Builder h("keldarium.contest.v", static_cast<uint32_t>(kContestDerivationVersion));
  for (const ClaimRow* c : warrant_hash::by_claim_id(claims)) {
    h.text(c->claim_id).bar();
    h.i32(c->polarity).bar();
    h.text(c->extractor).bar();
    h.text(c->ns).bar();
    // An absent memory id adds no bytes, but its bar is still written, so the field keeps its
    // place.
    if (c->source_memory_rid) h.text(*c->source_memory_rid);
    h.bar();
    h.i64(to_thousandths(c->weight)).bar();
    h.lineage(c->source_lineage).bar();
    // An open bound hashes as the extreme that an infinite one saturates to, in line with
    // window_of, which treats the two alike. Both bounds are eight bytes wide, so no bar is needed
    // between them.
    h.i64(c->valid_from ? to_thousandths(*c->valid_from) : std::numeric_limits<int64_t>::min());
    h.i64(c->valid_to ? to_thousandths(*c->valid_to) : std::numeric_limits<int64_t>::max());
    h.nul();
  }
  return h.hex();
}

// Depends only on its arguments and touches no database. The side vectors and the string views
// used as keys point into `claims`, while the returned state owns its strings.
ContestState derive_contest_state(std::string_view proposition_id, std::string_view regime,
                                  std::span<const ClaimRow> claims) {
  ContestState s;
  s.proposition_id = std::string(proposition_id);
  s.regime = std::string(regime);
  s.live_claim_count = to_i64(claims.size());

  std::vector<const ClaimRow*> supports, attacks;
  for (const ClaimRow& c : claims) {
    // A claim with any other polarity joins neither side, yet it still counts in live_claim_count
    // and in the namespace count below.
    if (c.polarity == 1) supports.push_back(&c);
    else if (c.polarity == -1) attacks.push_back(&c);
  }
  // Adds to its outputs instead of assigning them, so it relies on the zero defaults in
  // ContestState and must run once per side.
  auto aggregate = [](const std::vector<const ClaimRow*>& side, double& mass, double& independence) {
    std::vector<double> omegas = compute_omegas(side);
    for (size_t i = 0; i < side.size(); ++i) {
      mass += omegas[i] * side[i]->weight;
      independence += omegas[i];
    }
  };
  aggregate(supports, s.support_mass, s.support_effective_independence);
  aggregate(attacks, s.attack_mass, s.attack_effective_independence);
  s.support_distinct_source_count = distinct_source_count(supports);
  s.attack_distinct_source_count = distinct_source_count(attacks);

  // With one side empty there are no pairs, so the four pair counters stay 0 and the flags read
  // off them stay clear.
  if (!supports.empty() && !attacks.empty()) {
    // A: supports and attacks that came down the same lineage.
    std::unordered_map<std::string, int64_t> supports_by_key;
    // Claims without lineage are skipped on both sides; otherwise they would all share the empty
    // key and count as one source.
    for (const ClaimRow* c : supports)
      if (!c->source_lineage.empty()) ++supports_by_key[lineage_key(c->source_lineage)];
    for (const ClaimRow* c : attacks) {
      if (c->source_lineage.empty()) continue;
      auto it = supports_by_key.find(lineage_key(c->source_lineage));
      // Counts pairs, not claims: two supports and three attacks with the same lineage add 2 three
      // times, giving 6.
      if (it != supports_by_key.end()) s.same_source_opposite_polarity_count += it->second;
    }

    // B: one source memory read both ways by different extractors.
    struct Extractors {
      int64_t total = 0;
      std::unordered_map<std::string_view, int64_t> by_name;
    };
    // Grouping the supports by memory first lets each attack be settled with two lookups instead
    // of a scan over all supports.
    std::unordered_map<std::string_view, Extractors> supports_by_memory;
    for (const ClaimRow* c : supports) {
      if (!c->source_memory_rid) continue;
      Extractors& e = supports_by_memory[*c->source_memory_rid];
      ++e.total;
      ++e.by_name[c->extractor];
    }
    for (const ClaimRow* c : attacks) {
      if (!c->source_memory_rid) continue;
      auto it = supports_by_memory.find(*c->source_memory_rid);
      if (it == supports_by_memory.end()) continue;
      auto same = it->second.by_name.find(c->extractor);
      // Adds the supports from the same memory whose extractor differs from this attack's. If x
      // supplied two supports and y one, an attack by x adds 3 - 2 = 1 and an attack by z adds 3.
      s.same_artifact_extractor_polarity_conflict_count +=
          it->second.total - (same == it->second.by_name.end() ? 0 : same->second);
    }

    // C and D: validity windows that overlap or are apart. A NaN bound makes
    // both comparisons false, which counts as overlapping.
    for (const ClaimRow* sup : supports) {
      Window ws = window_of(*sup);
      // Compares every support with every attack, so the work grows with the product of the two
      // sides. Each pair raises exactly one of the two counters, which therefore sum to that
      // product.
      for (const ClaimRow* att : attacks) {
        Window wa = window_of(*att);
        // Windows [0, 10] and [11, 20] are apart; [0, 10] and [10, 20] share the point 10 and
        // count as overlapping.
        if (wa.start > ws.end || ws.start > wa.end) ++s.temporal_separable_opposition_count;
        else ++s.temporal_overlap_conflict_count;
      }
    }
  }

  // Runs outside the two-sided check, so claims that all agree can still raise this counter. A
  // single namespace is reported as 0, not 1, which lets the flag test below be a plain comparison
  // with zero.
  std::unordered_set<std::string_view> namespaces;
  for (const ClaimRow& c : claims) namespaces.insert(c.ns);
  s.referent_schema_heterogeneity_count = namespaces.size() >= 2 ? to_i64(namespaces.size()) : 0;

  // The bits are rebuilt from zero each time, so a flag clears once its condition no longer holds
  // and counts as newly set if it returns later. Separable opposition sets no bit.
  int64_t flags = 0;
  // Only the support side is tested for duplication; attack mass and independence are stored but
  // set no flag.
  if (s.support_mass > kDuplicationMassAbove && s.support_effective_independence < kDuplicationIndependenceBelow)
    flags |= kFlagDuplicationRisk;
  if (s.same_source_opposite_polarity_count > 0) flags |= kFlagSameSourceConflict;
  if (s.referent_schema_heterogeneity_count > 0) flags |= kFlagReferentHeterogeneityPresent;
  if (s.same_artifact_extractor_polarity_conflict_count > 0) flags |= kFlagSameArtifactExtractorConflict;
  if (s.temporal_overlap_conflict_count > 0) flags |= kFlagPresentTenseConflict;
  s.heuristic_flags = flags;
  s.derivation_version = kContestDerivationVersion;
  return s;
}

Result<std::optional<ContestState>> read_contest_state(sql::Connection& conn, std::string_view proposition_id,
                                                       std::string_view regime) {
  KD_TRY(sql::Stmt st,
         conn.prepare("SELECT proposition_id, regime, support_mass, attack_mass, support_effective_independence, "
                      "attack_effective_independence, support_distinct_source_count, attack_distinct_source_count, "
                      "same_source_opposite_polarity_count, same_artifact_extractor_polarity_conflict_count, "
                      "temporal_overlap_conflict_count, temporal_separable_opposition_count, "
                      "referent_schema_heterogeneity_count, heuristic_flags, derivation_version, content_hash, "
                      "live_claim_count, state_status, computed_at FROM contest_state "
                      "WHERE proposition_id = ?1 AND regime = ?2"));
  st.bind_all(proposition_id, regime);
  // Having no row is a normal result, returned as an empty optional; errors are kept for failed
  // statements and unreadable columns.
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<ContestState>{};
  KD_TRY(ContestState c, row_to_contest_state(st));
  return std::optional<ContestState>{std::move(c)};
}

namespace {

// The conflict clause needs a unique key on (proposition_id, regime), and it overwrites every
// other column, so nothing of the older row survives. A new field has to be added to the column
// list, placeholders, update list and arguments here, and to the SELECT and row_to_contest_state.
Status upsert_contest_state(sql::Connection& conn, const ContestState& c) {
  KD_TRY(auto n,
         conn.execute(
             "INSERT INTO contest_state (proposition_id, regime, support_mass, attack_mass, "
             "support_effective_independence, attack_effective_independence, support_distinct_source_count, "
             "attack_distinct_source_count, same_source_opposite_polarity_count, "
             "same_artifact_extractor_polarity_conflict_count, temporal_overlap_conflict_count, "
             "temporal_separable_opposition_count, referent_schema_heterogeneity_count, heuristic_flags, "
             "derivation_version, content_hash, live_claim_count, state_status, computed_at) VALUES (?1, ?2, ?3, "
             "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) ON CONFLICT(proposition_id, "
             "regime) DO UPDATE SET support_mass = excluded.support_mass, attack_mass = excluded.attack_mass, "
             "support_effective_independence = excluded.support_effective_independence, "
             "attack_effective_independence = excluded.attack_effective_independence, "
             "support_distinct_source_count = excluded.support_distinct_source_count, "
             "attack_distinct_source_count = excluded.attack_distinct_source_count, "
             "same_source_opposite_polarity_count = excluded.same_source_opposite_polarity_count, "
             "same_artifact_extractor_polarity_conflict_count = "
             "excluded.same_artifact_extractor_polarity_conflict_count, temporal_overlap_conflict_count = "
             "excluded.temporal_overlap_conflict_count, temporal_separable_opposition_count = "
             "excluded.temporal_separable_opposition_count, referent_schema_heterogeneity_count = "
             "excluded.referent_schema_heterogeneity_count, heuristic_flags = excluded.heuristic_flags, "
             "derivation_version = excluded.derivation_version, content_hash = excluded.content_hash, "
             "live_claim_count = excluded.live_claim_count, state_status = excluded.state_status, computed_at = "
             "excluded.computed_at",
             c.proposition_id, c.regime, c.support_mass, c.attack_mass, c.support_effective_independence,
             c.attack_effective_independence, c.support_distinct_source_count, c.attack_distinct_source_count,
             c.same_source_opposite_polarity_count, c.same_artifact_extractor_polarity_conflict_count,
             c.temporal_overlap_conflict_count, c.temporal_separable_opposition_count,
             c.referent_schema_heterogeneity_count, c.heuristic_flags, static_cast<int64_t>(c.derivation_version),
             c.content_hash, c.live_claim_count, c.state_status, c.computed_at));
  (void)n;
  return {};
}

}  // namespace

Result<ContestState> compute_contest_state_conn(sql::Connection& conn, std::string_view proposition_id,
                                                std::string_view regime) {
  // The claims are loaded even when the stored row turns out to be usable, because the hash that
  // decides this is taken from them.
  KD_TRY(std::vector<ClaimRow> claims, fetch_claims_for_mobility(conn, proposition_id, regime));
  std::string hash = contest_content_hash(claims);

  KD_TRY(std::optional<ContestState> stored, read_contest_state(conn, proposition_id, regime));
  // All three conditions are needed. A row stored as "failed" may carry a matching hash and
  // version, and returning it here would mean its filing is never tried again.
  if (stored && stored->derivation_version == kContestDerivationVersion && stored->content_hash == hash &&
      stored->state_status == "fresh") {
    return std::move(*stored);
  }
  // Only a fresh row's flags were acted on. A row stored as "failed" (its
  // filing did not go through) or written by someone else counts as no prior
  // flags, so whatever it has set is filed again.
  int64_t prior_flags = (stored && stored->state_status == "fresh") ? stored->heuristic_flags : 0;

  ContestState next = derive_contest_state(proposition_id, regime, claims);
  next.content_hash = std::move(hash);
  next.computed_at = unix_seconds_now();

  // The filing runs before the row is stored so that the stored status can
  // say whether it went through. Filing is idempotent per move, so a repeat
  // after a failure adds only what is missing.
  int64_t newly_set = next.heuristic_flags & ~prior_flags;
  // Starts out as success, so a recompute with no new conflict bit is stored as "fresh". With
  // prior flags 2 and new flags 10, only bit 8 is newly set and only the second check below files.
  Status filed;
  if (newly_set & kFlagSameSourceConflict) filed = auto_file_adversarial_for_proposition(conn, proposition_id);
  // Skipped after a failed first filing, so that error is the one kept and returned.
  if (filed.ok() && (newly_set & kFlagSameArtifactExtractorConflict)) {
    filed = auto_file_adversarial_for_proposition(conn, proposition_id);
  }
  next.state_status = filed.ok() ? "fresh" : "failed";

  // The row must be stored before the filing error is returned, or the "failed" mark that triggers
  // the retry would be lost. If the store itself fails, its error is returned instead.
  KD_TRY_STATUS(upsert_contest_state(conn, next));
  if (!filed.ok()) return std::move(filed).error();
  return next;
}

}  // namespace keldarium
