// Entity substitution classification: what kind of contradiction two texts
// about one entity are, judged by the words only one of them has. In a fixed
// order it looks for a change of time (temporal words or days of the month),
// a swap of two members of one curated substitution category, a swap of two
// known entities of one type, and otherwise nothing recognisable. A step
// names a substitution only when the words it names are all that differ,
// short and stop words aside; otherwise the next step is tried. The conflict
// scan calls it for each pair of shared-entity memories it records and puts
// the label into the conflict's reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/sqlite.hpp"
#include "engine/conflict.hpp"

namespace keldarium {

// A token is date-like when it is a day of the month as a number, with or
// without an ordinal ending that need not suit it ("21th" counts): 1 to 31,
// optionally after one "+".
bool is_date_like(std::string_view token);

// One of the 34 words of time (months, weekdays, parts of the day and
// relative days, the years 2024 to 2027, quarters), as a lower-cased token.
bool is_temporal_word(std::string_view token);

// A change of time between two texts: every meaningful word only one side
// has is a word of time or a day of the month, and each side has one. `kind`
// is "temporal" (a word of time on each side) or "date"; the words of each
// side are joined by ", ". The classification's first steps.
struct TimeChange {
  std::string kind, words_a, words_b;
};
std::optional<TimeChange> time_change(std::string_view a, std::string_view b);

// The conflict type and, when something was recognised, a label naming the
// substitution. Runs on the connection it is given (the caller holds its
// lock) through its statement cache; never fails: a statement that cannot be
// prepared or run counts as no match, so the worst case is (minor, none).
std::pair<ConflictType, std::optional<std::string>> classify_entity_substitution(sql::Connection& conn,
                                                                                  std::string_view a,
                                                                                  std::string_view b);

}  // namespace keldarium
