// Entity substitution classification over the token difference lists of two
// texts. Look-ups go through the connection's statement cache, so repeated
// classifications within one scan prepare each statement once.
#include "distributed/substitution_classify.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "distributed/token_sets.hpp"
#include "engine/conflict_reclassify.hpp"

namespace keldarium {

namespace {

constexpr std::array<std::string_view, 34> kTemporalWords = {
    "january", "february", "march",     "april",   "may",      "june",     "july",     "august",   "september",
    "october", "november", "december",  "monday",  "tuesday",  "wednesday", "thursday", "friday",  "saturday",
    "sunday",  "morning",  "afternoon", "evening", "night",    "today",    "tomorrow", "yesterday", "2024",
    "2025",    "2026",     "2027",      "q1",      "q2",       "q3",       "q4"};

constexpr std::string_view kIdentityCategory = "cloud_providers";
constexpr uint32_t kLastDayOfMonth = 31;

constexpr const char* kCategorySql =
    "SELECT c.name, c.conflict_mode\n"
    "FROM substitution_members m1\n"
    "JOIN substitution_members m2 ON m1.category_id = m2.category_id\n"
    "JOIN substitution_categories c ON c.id = m1.category_id\n"
    "WHERE m1.token_normalized = ?1 AND m2.token_normalized = ?2\n"
    "AND m1.status = 'active' AND m2.status = 'active'\n"
    "AND m1.confidence >= 0.6 AND m2.confidence >= 0.6\n"
    "AND c.status = 'active'\n"
    "LIMIT 1";
// Names are compared in the form the token sets give their words: SQLite's
// LOWER folds the ASCII letters only, and no word of a text would then name
// "Örebro" or "Évora", nor an entity stored decomposed.
constexpr const char* kEntitySql = "SELECT name, entity_type FROM entities WHERE kd_lower(name) = ?1";

bool any_temporal(const std::vector<std::string>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return is_temporal_word(t); });
}

// An unsigned 32-bit decimal: an optional "+", then at least one ASCII digit.
std::optional<uint32_t> parse_day_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool is_day_number(std::optional<uint32_t> v) { return v && *v >= 1 && *v <= kLastDayOfMonth; }

std::string join_parts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string pair_label(std::string_view head, const std::string& a, const std::string& b) {
  return std::string(head) + ": {" + a + "} vs {" + b + "}";
}

// The name of the category in which both tokens are confident active
// members, if any; a statement that fails counts as no match.
std::optional<std::string> category_of_pair(sql::Connection& conn, const std::string& x, const std::string& y) {
  auto st = conn.prepare(kCategorySql);
  if (!st.ok()) return std::nullopt;
  st->bind(1, x).bind(2, y);
  auto has = st->step();
  if (!has.ok() || !*has || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
  return st->get_text(0);
}

ConflictType category_kind(const std::string& name) {
  return name == kIdentityCategory ? ConflictType::IdentityFact : ConflictType::Preference;
}

struct EntityHit {
  std::string name;
  std::string type;
};

std::optional<EntityHit> entity_of(sql::Connection& conn, const std::string& lowered) {
  auto st = conn.prepare(kEntitySql);
  if (!st.ok()) return std::nullopt;
  st->bind(1, lowered);
  auto has = st->step();
  if (!has.ok() || !*has) return std::nullopt;
  if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) return std::nullopt;
  return EntityHit{st->get_text(0), st->get_text(1)};
}

ConflictType entity_type_kind(std::string_view type) {
  if (type == "tech") return ConflictType::Preference;
  if (type == "place" || type == "person" || type == "organization") return ConflictType::IdentityFact;
  return ConflictType::Minor;
}

// Whether every differing word of one side that carries meaning (three bytes
// or more, not a stop word) is one the label names. A label says that one
// value replaced another; two true facts about one person ("Carol manages the
// Berlin office", "Alice lives in Berlin") share an entity and differ in far
// more than the pair a step happens to find among their words.
template <typename Named>
bool only_named_differ(const std::vector<std::string>& diff, Named&& named) {
  return std::all_of(diff.begin(), diff.end(),
                     [&](const std::string& t) { return named(t) || !is_meaningful_reclassify_word(t); });
}

// The entity types and names of one side's differing tokens: each token
// looked up alone, and, when none is known and there are several, the
// tokens joined as one phrase (named then as the entity is stored).
// `covered` tells whether the names account for every meaningful word.
void side_entities(sql::Connection& conn, const std::vector<std::string>& diff, std::vector<std::string>& types,
                   std::vector<std::string>& names, bool& covered) {
  for (const std::string& x : diff) {
    if (auto hit = entity_of(conn, x)) {
      types.push_back(std::move(hit->type));
      names.push_back(x);
    }
  }
  covered = only_named_differ(diff, [&](const std::string& t) {
    return std::find(names.begin(), names.end(), t) != names.end();
  });
  if (types.empty() && diff.size() >= 2) {
    if (auto hit = entity_of(conn, join_parts(diff, " "))) {
      types.push_back(std::move(hit->type));
      names.push_back(std::move(hit->name));
      covered = true;
    }
  }
}

}  // namespace

bool is_temporal_word(std::string_view token) {
  return std::find(kTemporalWords.begin(), kTemporalWords.end(), token) != kTemporalWords.end();
}


bool is_date_like(std::string_view token) {
  if (auto v = parse_day_digits(token)) return is_day_number(v);
  for (std::string_view ending : {"st", "nd", "rd", "th"}) {
    if (token.size() > ending.size() && token.ends_with(ending)) {
      return is_day_number(parse_day_digits(token.substr(0, token.size() - ending.size())));
    }
  }
  return false;
}

namespace {

// The differing words of each side of two texts.
struct Differences {
  std::vector<std::string> a, b;
};

Differences differences(std::string_view a, std::string_view b) {
  const TokenSet sa = token_set(a);
  const TokenSet sb = token_set(b);
  return {token_difference_sets(sa, sb), token_difference_sets(sb, sa)};
}

// A change of time only when, on both sides, every meaningful differing word
// is a word of time or a day of the month.
std::optional<TimeChange> time_change_of(const std::vector<std::string>& da, const std::vector<std::string>& db) {
  auto of_time = [](const std::string& t) { return is_temporal_word(t) || is_date_like(t); };
  if (!only_named_differ(da, of_time) || !only_named_differ(db, of_time)) return std::nullopt;
  if (any_temporal(da) && any_temporal(db)) return TimeChange{"temporal", join_parts(da, ", "), join_parts(db, ", ")};
  auto dated = [&](const std::vector<std::string>& d) { return std::any_of(d.begin(), d.end(), of_time); };
  if (dated(da) && dated(db)) return TimeChange{"date", join_parts(da, ", "), join_parts(db, ", ")};
  return std::nullopt;
}

}  // namespace

std::optional<TimeChange> time_change(std::string_view a, std::string_view b) {
  const Differences d = differences(a, b);
  return time_change_of(d.a, d.b);
}

std::pair<ConflictType, std::optional<std::string>> classify_entity_substitution(sql::Connection& conn,
                                                                                  std::string_view a,
                                                                                  std::string_view b) {
  const Differences d = differences(a, b);
  const std::vector<std::string>& da = d.a;
  const std::vector<std::string>& db = d.b;
  if (auto change = time_change_of(da, db)) {
    return {ConflictType::Temporal, pair_label(change->kind + " substitution", change->words_a, change->words_b)};
  }

  // A statement that does not prepare skips the category steps altogether.
  if (conn.prepare(kCategorySql).ok()) {
    for (const std::string& x : da) {
      if (!only_named_differ(da, [&](const std::string& t) { return t == x; })) continue;
      for (const std::string& y : db) {
        if (!only_named_differ(db, [&](const std::string& t) { return t == y; })) continue;
        if (auto name = category_of_pair(conn, x, y)) {
          return {category_kind(*name), pair_label(*name + " category substitution", x, y)};
        }
      }
    }
    if (da.size() >= 2 || db.size() >= 2) {
      const std::string pa = join_parts(da, " ");
      const std::string pb = join_parts(db, " ");
      if (auto name = category_of_pair(conn, pa, pb)) {
        return {category_kind(*name), pair_label(*name + " category substitution", pa, pb)};
      }
    }
  }

  std::vector<std::string> types_a, names_a, types_b, names_b;
  bool covered_a = false, covered_b = false;
  side_entities(conn, da, types_a, names_a, covered_a);
  side_entities(conn, db, types_b, names_b, covered_b);
  if (!covered_a || !covered_b) return {ConflictType::Minor, std::nullopt};
  for (const std::string& t : types_a) {
    if (std::find(types_b.begin(), types_b.end(), t) != types_b.end()) {
      return {entity_type_kind(t), pair_label(t + " substitution", join_parts(names_a, ", "), join_parts(names_b, ", "))};
    }
  }
  return {ConflictType::Minor, std::nullopt};
}

}  // namespace keldarium
