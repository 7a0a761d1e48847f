// Write-tier mobility: the snapshot of how a proposition's warrant moves that
// a claim write can afford to compute. Of the thirteen components of a
// snapshot the write tier fills four (support and attack mass, modality
// consilience, local self-generation); the rest belong to read-time and
// background tiers and stay NULL. Snapshots accumulate in `mobility_state`,
// newest by `snapshot_ts` being current; an unchanged claim set adds none.
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/sqlite.hpp"
#include "engine/row_read.hpp"
#include "engine/warrant.hpp"
#include "engine/warrant_hash.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// Modality values the claims schema documents; more distinct values than
// this among the supports cannot raise consilience further.
constexpr double kDocumentedModalities = 6.0;

// The names are the JSON text stored in tier_write_components, so they must match the fields
// compute_write_tier_mobility_conn fills. A component added there without its name here would be
// stored but not listed. The vector is built at the first call and shared by reference afterwards.
const std::vector<std::string>& write_tier_components() {
  static const std::vector<std::string> names = {"support_mass", "attack_mass", "modality_consilience",
                                                 "self_gen_local"};
  return names;
}

// A stored component list; a text that is not a JSON array of strings reads
// as no components rather than failing the read.
std::vector<std::string> component_list(const sql::Stmt& s, int c) {
  if (s.column_type(c) != SQLITE_TEXT) return {};
  // With exceptions off, malformed text yields a discarded value, which is not an array and so
  // falls into the empty result below.
  nlohmann::json parsed = nlohmann::json::parse(s.get_text(c), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : parsed) {
    // One element of another type drops the whole list, including names already collected:
    // ["support_mass", 3] reads as no components, not as one.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// dump() throws on a string that is not valid UTF-8; the catch turns that into an error result so
// that no exception leaves the write path. An empty list becomes "[]", which component_list reads
// back as empty.
Result<std::string> component_text(const std::vector<std::string>& names) {
  try {
    return nlohmann::json(names).dump();
  } catch (const nlohmann::json::exception& ex) {
    return KeldariumError::serialization(ex.what());
  }
}

// Reads by position, so the indices here must follow the select list of read_latest_state: 0 to 2
// identify the snapshot, 3 to 15 are the components, 16 to 18 the tier lists, 19 to 23 the
// bookkeeping. Unlike the lenient tier lists, a failed read of any other column fails the whole
// row.
Result<MobilityState> row_to_mobility_state(const sql::Stmt& s) {
  MobilityState m;
  KD_TRY(m.proposition_id, row_read::text(s, 0));
  KD_TRY(m.regime, row_read::text(s, 1));
  KD_TRY(m.snapshot_ts, row_read::f64(s, 2));
  // The order is that of columns 3 to 15. All thirteen share one type, so a swapped pair would
  // compile and read without error while putting values in the wrong fields.
  std::optional<double>* components[] = {
      &m.support_mass,         &m.attack_mass,        &m.source_diversity,     &m.effective_independence,
      &m.temporal_coherence,   &m.transportability,   &m.mutability,           &m.load_bearingness,
      &m.modality_consilience, &m.self_gen_local,     &m.self_gen_ancestral,   &m.contamination_risk,
      &m.novelty_isolation};
  int col = 3;
  for (std::optional<double>* field : components) {
    KD_TRY(*field, row_read::f64_opt(s, col));
    ++col;
  }
  m.tier_write_components = component_list(s, 16);
  m.tier_read_components = component_list(s, 17);
  m.tier_bg_components = component_list(s, 18);
  KD_TRY(m.formula_version, row_read::i32(s, 19));
  KD_TRY(m.content_hash, row_read::text(s, 20));
  KD_TRY(m.live_claim_count, row_read::i64(s, 21));
  KD_TRY(m.state_status, row_read::text(s, 22));
  KD_TRY(m.computed_at, row_read::i64(s, 23));
  return m;
}

}  // namespace

// Fingerprints the claims so that an unchanged set can be recognised without recomputing. Every
// claim goes in, also one whose polarity is neither 1 nor -1. A claim field that starts to
// influence the snapshot must be added here, or a change to it would leave the old snapshot in
// use.
std::string mobility_content_hash(std::span<const ClaimRow> claims) {
  warrant_hash::Builder h("keldarium.warrant.v", static_cast<uint32_t>(kMobilityFormulaVersion));
  for (const ClaimRow* c : warrant_hash::by_claim_id(claims)) {
    h.text(c->claim_id).bar();
    h.i32(c->polarity).bar();
    h.byte(c->self_generated ? 1 : 0).bar();
    h.text(c->extractor).bar();
    h.text(c->modality_signal).bar();
    // The weight enters as an integer count of thousandths, 0.5 as 500, so a change too small to
    // move that count leaves the hash as it was.
    h.i64(to_thousandths(c->weight)).bar();
    h.lineage(c->source_lineage);
    h.nul();
  }
  return h.hex();
}

// Gives nullopt when the pair has no snapshot yet, which the caller treats as "compute one"; a row
// that cannot be read is an error instead.
Result<std::optional<MobilityState>> read_latest_state(sql::Connection& conn, std::string_view proposition_id,
                                                       std::string_view regime) {
  KD_TRY(sql::Stmt st,
         conn.prepare("SELECT proposition_id, regime, snapshot_ts, support_mass, attack_mass, source_diversity, "
                      "effective_independence, temporal_coherence, transportability, mutability, load_bearingness, "
                      "modality_consilience, self_gen_local, self_gen_ancestral, contamination_risk, "
                      "novelty_isolation, tier_write_components, tier_read_components, tier_bg_components, "
                      "formula_version, content_hash, live_claim_count, state_status, computed_at FROM "
                      "mobility_state WHERE proposition_id = ?1 AND regime = ?2 ORDER BY snapshot_ts DESC LIMIT 1"));
  st.bind_all(proposition_id, regime);
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<MobilityState>{};
  KD_TRY(MobilityState m, row_to_mobility_state(st));
  return std::optional<MobilityState>{std::move(m)};
}

Status upsert_mobility_state_inner(sql::Connection& conn, const MobilityState& m) {
  // All three lists are turned to text before the insert, so a serialization failure leaves the
  // table untouched.
  KD_TRY(std::string write_tier, component_text(m.tier_write_components));
  KD_TRY(std::string read_tier, component_text(m.tier_read_components));
  KD_TRY(std::string bg_tier, component_text(m.tier_bg_components));
  // The arguments bind by position to ?1 to ?24 and must keep the column order. On a conflict
  // every column outside the key is replaced, so a component that is empty in `m` also clears a
  // value stored under the same stamp.
  KD_TRY(auto n,
         conn.execute(
             "INSERT INTO mobility_state (proposition_id, regime, snapshot_ts, support_mass, attack_mass, "
             "source_diversity, effective_independence, temporal_coherence, transportability, mutability, "
             "load_bearingness, modality_consilience, self_gen_local, self_gen_ancestral, contamination_risk, "
             "novelty_isolation, tier_write_components, tier_read_components, tier_bg_components, formula_version, "
             "content_hash, live_claim_count, state_status, computed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
             "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24) ON "
             "CONFLICT(proposition_id, regime, snapshot_ts) DO UPDATE SET support_mass = excluded.support_mass, "
             "attack_mass = excluded.attack_mass, source_diversity = excluded.source_diversity, "
             "effective_independence = excluded.effective_independence, temporal_coherence = "
             "excluded.temporal_coherence, transportability = excluded.transportability, mutability = "
             "excluded.mutability, load_bearingness = excluded.load_bearingness, modality_consilience = "
             "excluded.modality_consilience, self_gen_local = excluded.self_gen_local, self_gen_ancestral = "
             "excluded.self_gen_ancestral, contamination_risk = excluded.contamination_risk, novelty_isolation = "
             "excluded.novelty_isolation, tier_write_components = excluded.tier_write_components, "
             "tier_read_components = excluded.tier_read_components, tier_bg_components = "
             "excluded.tier_bg_components, formula_version = excluded.formula_version, content_hash = "
             "excluded.content_hash, live_claim_count = excluded.live_claim_count, state_status = "
             "excluded.state_status, computed_at = excluded.computed_at",
             m.proposition_id, m.regime, m.snapshot_ts, m.support_mass, m.attack_mass, m.source_diversity,
             m.effective_independence, m.temporal_coherence, m.transportability, m.mutability, m.load_bearingness,
             m.modality_consilience, m.self_gen_local, m.self_gen_ancestral, m.contamination_risk,
             m.novelty_isolation, write_tier, read_tier, bg_tier, static_cast<int64_t>(m.formula_version),
             m.content_hash, m.live_claim_count, m.state_status, m.computed_at));
  (void)n;
  return {};
}

// Hashes the current claims, returns the newest snapshot if it still describes them, and otherwise
// computes and stores a new one. A reused snapshot keeps its old snapshot_ts and computed_at. No
// transaction is opened here, so grouping the reads with the write is up to the caller.
Result<MobilityState> compute_write_tier_mobility_conn(sql::Connection& conn, std::string_view proposition_id,
                                                       std::string_view regime) {
  KD_TRY(std::vector<ClaimRow> claims, fetch_claims_for_mobility(conn, proposition_id, regime));
  std::string hash = mobility_content_hash(claims);

  KD_TRY(std::optional<MobilityState> latest, read_latest_state(conn, proposition_id, regime));
  // A matching hash is not enough: a newest row with a status other than "fresh" is recomputed
  // even when its claims are the same.
  if (latest && latest->formula_version == kMobilityFormulaVersion && latest->content_hash == hash &&
      latest->state_status == "fresh") {
    return std::move(*latest);
  }

  // These point into `claims`, which must not grow or be moved from while they are in use.
  std::vector<const ClaimRow*> supports, attacks;
  for (const ClaimRow& c : claims) {
    // A claim of any other polarity adds to neither mass, yet still counts in the hash and in
    // live_claim_count.
    if (c.polarity == 1) supports.push_back(&c);
    else if (c.polarity == -1) attacks.push_back(&c);
  }

  MobilityState m;
  m.proposition_id = std::string(proposition_id);
  m.regime = std::string(regime);
  m.support_mass = accumulate_mass(supports);
  m.attack_mass = accumulate_mass(attacks);
  double consilience = 0.0, self_gen_local = 0.0;
  // Without supports both ratios stay 0.0 and are stored as such, not as NULL; the guard also
  // keeps the division by supports.size() from being 0/0.
  if (!supports.empty()) {
    std::unordered_set<std::string_view> modalities;
    size_t self_generated = 0;
    for (const ClaimRow* c : supports) {
      modalities.insert(c->modality_signal);
      self_generated += c->self_generated ? 1 : 0;
    }
    // Three distinct modalities give 3 / 6 = 0.5; eight would give 1.33 and are capped at 1.0.
    consilience = std::min(static_cast<double>(modalities.size()) / kDocumentedModalities, 1.0);
    // The share is by number of supports, not by weight: one self-generated claim among four gives
    // 0.25. Attacks play no part.
    self_gen_local = static_cast<double>(self_generated) / static_cast<double>(supports.size());
  }
  m.modality_consilience = consilience;
  m.self_gen_local = self_gen_local;
  // The newest stamp is the current snapshot. One stamped while the clock
  // stood ahead of this reading (a file from a machine whose clock ran fast,
  // a clock set back since) would otherwise stay current over every later
  // recompute, each adding a row that never becomes current: this one is
  // stamped just after it instead.
  m.snapshot_ts = now_secs();
  if (latest && latest->snapshot_ts > m.snapshot_ts) {
    // The next representable double is used because a fixed tiny step could be lost in rounding:
    // near 1.7e9 seconds, neighbouring doubles lie about 0.24 microseconds apart.
    m.snapshot_ts = std::nextafter(latest->snapshot_ts, std::numeric_limits<double>::infinity());
  }
  m.tier_write_components = write_tier_components();
  m.formula_version = kMobilityFormulaVersion;
  m.content_hash = std::move(hash);
  m.live_claim_count = static_cast<int64_t>(claims.size());
  // The reuse test above looks for exactly this text; another value would make each later call
  // recompute.
  m.state_status = "fresh";
  // Taken from the clock even when snapshot_ts was pushed forward, so it can lie before that
  // stamp.
  m.computed_at = unix_seconds_now();

  // A failed write returns its error in place of the snapshot, so a caller that receives one knows
  // it was stored.
  KD_TRY_STATUS(upsert_mobility_state_inner(conn, m));
  return m;
}

}  // namespace keldarium
