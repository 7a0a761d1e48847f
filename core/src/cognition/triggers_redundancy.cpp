// The redundancy check and its substitution-pair look-up. The 30 newest
// active memories with a vector are compared pairwise, each with those of
// its own namespace: a near-duplicate pair about the same entities may
// contradict itself, a pair whose texts differ by two members of one
// exclusive substitution category (two cloud providers, two colours), or a
// near-duplicate pair that differs only in a time, is recorded as a
// conflict, and any other near-duplicate pair is redundant.
//
// The writer mutex is taken for single steps only (the candidate read, each
// pair's entity look-ups, each substitution look-up) and never while the
// conflict records are asked or written, which take it themselves.
#include <unordered_set>

#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "base/scoring.hpp"
#include "cognition/triggers.hpp"
#include "distributed/substitution_classify.hpp"
#include "distributed/token_sets.hpp"
#include "engine/conflict.hpp"
#include "engine/indices.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"

namespace keldarium::triggers {

namespace {


// Similarity bands: above kNearBand a pair is a near-duplicate; between
// kSubstitutionBand and kNearBand only a substitution makes it interesting;
// from kSameTextBand up shared entities no longer suggest a contradiction.
constexpr double kSubstitutionBand = 0.65;
constexpr double kNearBand = 0.85;
constexpr double kSameTextBand = 0.98;
constexpr size_t kMaxRedundancyTriggers = 5;
constexpr const char* kIdentityCategory = "cloud_providers";

struct Candidate {
  std::string rid;
  std::string ns;
  std::string text;
  std::vector<float> vec;
};

struct Substitution {
  std::string category, token_a, token_b;
  ConflictType type = ConflictType::Preference;
};

std::string percent(double similarity) { return scoring::format_fixed(similarity * 100.0, 0); }

nlohmann::json common_context(const Candidate& a, const Candidate& b, double s) {
  return {{"text_a", a.text},
          {"text_b", b.text},
          {"snippet_a", snippet_for_trigger(a.text)},
          {"snippet_b", snippet_for_trigger(b.text)},
          {"similarity", s},
          {"rid_a", a.rid},
          {"rid_b", b.rid}};
}

Trigger pair_trigger(const Candidate& a, const Candidate& b, double s, const char* type, std::string reason,
                     nlohmann::json context) {
  Trigger t;
  t.trigger_type = type;
  t.reason = std::move(reason);
  t.urgency = s;
  t.source_rids = {a.rid, b.rid};
  t.suggested_action = std::string_view(type) == "redundancy" ? "consolidate_or_forget" : "review_conflict";
  t.context = std::move(context);
  return t;
}

std::optional<Substitution> substitution_of(Keldarium& engine, const Candidate& a, const Candidate& b) {
  ConnGuard conn = engine.conn();
  auto hit = check_substitution_category_pair(*conn, a.text, b.text);
  if (!hit) return std::nullopt;
  const ConflictType type =
      std::get<0>(*hit) == kIdentityCategory ? ConflictType::IdentityFact : ConflictType::Preference;
  return Substitution{std::move(std::get<0>(*hit)), std::move(std::get<1>(*hit)), std::move(std::get<2>(*hit)), type};
}

// A near-identical pair whose only meaningful difference is a time ("is on
// Monday", "is on Friday") disagrees about when: the classification's change
// of time, with the words of each side as its two tokens ("temporal" or
// "date" as the category).
std::optional<Substitution> time_change_of(const Candidate& a, const Candidate& b) {
  auto change = time_change(a.text, b.text);
  if (!change) return std::nullopt;
  return Substitution{std::move(change->kind), std::move(change->words_a), std::move(change->words_b),
                      ConflictType::Temporal};
}

// Records the substitution as a conflict unless the pair already has one.
// The trigger goes out whatever happens here; a failure is reported, not
// passed on.
void record_substitution_conflict(Keldarium& engine, const Candidate& a, const Candidate& b, const Substitution& sub,
                                  const std::string& reason) {
  auto exists = conflict_exists(engine, a.rid, b.rid);
  if (!exists.ok()) {
    KD_WARN(kCognitionTarget, "check_redundancy: conflict look-up failed", diag::Field{"rid_a", a.rid},
            diag::Field{"rid_b", b.rid}, diag::Field{"error", exists.error().display()});
    return;
  }
  if (*exists) return;
  auto created = create_conflict(engine, sub.type, a.rid, b.rid, std::nullopt, std::nullopt, reason);
  if (!created.ok()) {
    KD_WARN(kCognitionTarget, "check_redundancy: recording the conflict failed", diag::Field{"rid_a", a.rid},
            diag::Field{"rid_b", b.rid}, diag::Field{"error", created.error().display()});
  }
}

Trigger substitution_trigger(Keldarium& engine, const Candidate& a, const Candidate& b, double s,
                             const Substitution& sub) {
  std::string reason = sub.category + " substitution: '" + sub.token_a + "' vs '" + sub.token_b +
                       "' (similarity=" + percent(s) + "%, rid_a=" + a.rid + ", rid_b=" + b.rid + ")";
  record_substitution_conflict(engine, a, b, sub, reason);
  nlohmann::json context = common_context(a, b, s);
  context["category"] = sub.category;
  context["token_a"] = sub.token_a;
  context["token_b"] = sub.token_b;
  return pair_trigger(a, b, s, "potential_conflict", std::move(reason), std::move(context));
}

Result<std::vector<std::string>> entity_names(sql::Connection& conn, const std::string& rid) {
  std::vector<std::string> names;
  KD_TRY(sql::Stmt st, conn.prepare("SELECT entity_name FROM memory_entities WHERE memory_rid = ?1"));
  st.bind(1, rid);
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) return names;
    KD_TRY(std::string name, row_read::text(st, 0));
    names.push_back(std::move(name));
  }
}

// The names of a's list (in its order, repeats kept) that b's list also has.
Result<std::vector<std::string>> shared_entities(Keldarium& engine, const Candidate& a, const Candidate& b) {
  std::vector<std::string> of_a, of_b;
  {
    ConnGuard conn = engine.conn();
    KD_TRY(of_a, entity_names(*conn, a.rid));
    KD_TRY(of_b, entity_names(*conn, b.rid));
  }
  std::unordered_set<std::string> in_b(of_b.begin(), of_b.end());
  std::vector<std::string> shared;
  for (std::string& n : of_a)
    if (in_b.count(n)) shared.push_back(std::move(n));
  return shared;
}

Result<std::vector<Candidate>> read_candidates(Keldarium& engine) {
  std::vector<Candidate> out;
  ConnGuard conn = engine.conn();
  // The tier comes along so that an archived memory is compared by its
  // vector, not by the bytes of its compressed frame. The unary plus makes
  // the newest thirty a walk down the creation-time index instead of a sort
  // of every active memory.
  KD_TRY(sql::Stmt st, conn->prepare("SELECT rid, text, embedding, storage_tier = 'cold' AS cold, namespace "
                                     "FROM memories "
                                     "WHERE +consolidation_status = 'active' AND embedding IS NOT NULL "
                                     "ORDER BY created_at DESC LIMIT 30"));
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    Candidate c;
    KD_TRY(c.rid, row_read::text(st, 0));
    KD_TRY(std::string stored, row_read::text(st, 1));
    if (st.column_type(2) != SQLITE_BLOB) return row_read::wrong_type(st, 2);
    KD_TRY(bool cold, row_read::boolean(st, 3));
    KD_TRY(c.ns, row_read::text(st, 4));
    KD_TRY(c.text, engine.decrypt_text(stored));
    auto vec = decode_stored_vector(engine.provider(), st.get_blob(2), cold);
    // A damaged vector (an archived frame that does not decode, a sealed
    // blob that does not decrypt) leaves its memory out of the comparison
    // rather than failing the whole check.
    if (!vec.ok()) {
      KD_WARN(kCognitionTarget, cold ? "archived embedding does not decode; left out"
                                     : "stored embedding does not decrypt; left out",
              diag::Field{"rid", c.rid}, diag::Field{"error", vec.error().display()});
      continue;
    }
    c.vec = std::move(vec).value();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::optional<std::tuple<std::string, std::string, std::string>> check_substitution_category_pair(
    sql::Connection& conn, std::string_view a, std::string_view b) {
  const TokenSet set_a = token_set(a);
  const TokenSet set_b = token_set(b);
  const std::vector<std::string> only_a = token_difference_sets(set_a, set_b);
  const std::vector<std::string> only_b = token_difference_sets(set_b, set_a);
  if (only_a.empty() || only_b.empty()) return std::nullopt;
  for (const std::string& ta : only_a) {
    for (const std::string& tb : only_b) {
      auto name = conn.query_row(
          "SELECT c.name FROM substitution_members m1\n"
          "                 JOIN substitution_members m2 ON m1.category_id = m2.category_id\n"
          "                 JOIN substitution_categories c ON c.id = m1.category_id\n"
          "                 WHERE m1.token_normalized = ?1 AND m2.token_normalized = ?2\n"
          "                   AND m1.status = 'active' AND m2.status = 'active'\n"
          "                   AND m1.confidence >= 0.6 AND m2.confidence >= 0.6\n"
          "                   AND c.status = 'active' AND c.conflict_mode = 'exclusive'\n"
          "                 LIMIT 1",
          [](const sql::Stmt& st) { return row_read::text(st, 0); }, ta, tb);
      // A failing look-up, like an empty one, is a miss for this pair only.
      if (name.ok() && name->ok()) return std::tuple(std::move(**name), ta, tb);
    }
  }
  return std::nullopt;
}

Result<std::vector<Trigger>> check_redundancy(Keldarium& engine) {
  KD_TRY(std::vector<Candidate> cands, read_candidates(engine));
  std::vector<Trigger> out;
  const size_t n = cands.size();
  // Norms once per candidate; the similarity is the same value as the
  // two-vector form computes.
  std::vector<double> norms(n);
  for (size_t i = 0; i < n; ++i) norms[i] = scoring::sequential_norm(cands[i].vec);
  // Only memories of one namespace are compared: another namespace saying
  // something else is no contradiction, nor a copy to consolidate, and a
  // conflict between the two would let one namespace's resolution forget
  // the other's memory.
  auto similarity = [&](size_t i, size_t j) {
    if (cands[i].ns != cands[j].ns) return 0.0;
    return scoring::cosine_similarity_with_norm(cands[i].vec, norms[i], cands[j].vec);
  };

  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const double s = similarity(i, j);
      if (!(s > kNearBand)) continue;
      const Candidate& a = cands[i];
      const Candidate& b = cands[j];
      KD_TRY(std::vector<std::string> shared, shared_entities(engine, a, b));
      const bool about_one = s < kSameTextBand && !shared.empty();
      // A named substitution is recorded whether or not the two share an
      // entity; sharing one makes the swap no less a contradiction.
      std::optional<Substitution> sub = substitution_of(engine, a, b);
      if (!sub) sub = time_change_of(a, b);
      if (sub) {
        Trigger t = substitution_trigger(engine, a, b, s, *sub);
        if (about_one) t.context["shared_entities"] = shared;
        out.push_back(std::move(t));
        continue;
      }
      if (about_one) {
        std::string joined;
        for (size_t k = 0; k < shared.size(); ++k) joined += (k ? ", " : "") + shared[k];
        nlohmann::json context = common_context(a, b, s);
        context["shared_entities"] = shared;
        out.push_back(pair_trigger(a, b, s, "potential_conflict",
                                   "Two memories about '" + joined + "' are " + percent(s) +
                                       "% similar but may contradict each other (rid_a=" + a.rid +
                                       ", rid_b=" + b.rid + ")",
                                   std::move(context)));
        continue;
      }
      const std::string snippet_a = snippet_for_trigger(a.text);
      const std::string snippet_b = snippet_for_trigger(b.text);
      out.push_back(pair_trigger(a, b, s, "redundancy",
                                 "Two memories are " + percent(s) + "% similar and may be redundant (rid_a=" + a.rid +
                                     ", rid_b=" + b.rid + "): '" + snippet_a + "' vs '" + snippet_b + "'",
                                 common_context(a, b, s)));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const double s = similarity(i, j);
      if (!(s > kSubstitutionBand && s <= kNearBand)) continue;
      if (auto sub = substitution_of(engine, cands[i], cands[j]))
        out.push_back(substitution_trigger(engine, cands[i], cands[j], s, *sub));
    }
  }
  if (out.size() > kMaxRedundancyTriggers) out.resize(kMaxRedundancyTriggers);
  return out;
}

}  // namespace keldarium::triggers
