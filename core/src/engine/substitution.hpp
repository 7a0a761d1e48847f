// The substitution vocabulary: named categories of interchangeable tokens of
// which one fact can hold only one (one cloud provider, one database), kept in
// `substitution_categories` and `substitution_members`. The seed routine
// writes the built-in rows at every open; this area lists them, finds the
// category of a token, adds members (a host through `learn_category_members`,
// reclassification through `add_member_to_category`) and resets a category
// to its seed members. Nothing is cached: every look-up reads the database.
//
// A member written with the source "llm_suggested" starts "pending" and takes
// part in nothing until a reset removes it; every other member is "active".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

inline constexpr const char* kCategoryCreateOpType = "category_create";
inline constexpr const char* kMemberAddOpType = "member_add";
inline constexpr const char* kCategoryResetOpType = "category_reset";
// The source whose members start pending, and the default of the host method.
inline constexpr const char* kSuggestedMemberSource = "llm_suggested";
inline constexpr const char* kUserConfirmedSource = "user_confirmed";

struct SubstitutionCategory {
  std::string id;
  std::string name;
  std::string conflict_mode;
  std::string status;
  int64_t member_count = 0;  // active members only

  bool operator==(const SubstitutionCategory&) const = default;
};

struct SubstitutionMember {
  std::string id;
  std::string category_name;
  std::string token_normalized;
  std::string token_display;
  double confidence = 0.0;
  std::string source;
  std::string status;

  bool operator==(const SubstitutionMember&) const = default;
};

// Every category, whatever its status, by name.
Result<std::vector<SubstitutionCategory>> substitution_categories(Keldarium& engine);

// The members of the named category, of every status, highest confidence
// first; an unknown name gives an empty list.
Result<std::vector<SubstitutionMember>> substitution_members(Keldarium& engine, const std::string& category_name);

// (id, name) of a category that has an active member with exactly this
// normalised token (no lower-casing here), provisional categories included.
// Which one, when several do, is not defined. A failing look-up is none.
std::optional<std::pair<std::string, std::string>> find_member_category(Keldarium& engine, const std::string& token);
// The same on the writer connection the caller holds.
std::optional<std::pair<std::string, std::string>> find_member_category_held(sql::Connection& held,
                                                                            const std::string& token);

// Inserts one member unless the category already has the token (an existing
// row is left as it is); true when a row was inserted. A category id without
// a row is refused by the foreign key, and a confidence outside 0..1 (or NaN)
// by the table's check, tested here before the insert could skip it: both are
// database errors.
Result<bool> add_member_to_category(Keldarium& engine, const std::string& category_id,
                                    const std::string& token_normalized, const std::string& token_display,
                                    double confidence, const std::string& source, double now, ByteView hlc,
                                    const std::string& origin_actor);
// The same inside a unit the caller holds on the writer.
Result<bool> add_member_to_category_held(sql::Connection& held, const std::string& category_id,
                                         const std::string& token_normalized, const std::string& token_display,
                                         double confidence, const std::string& source, double now, ByteView hlc,
                                         const std::string& origin_actor);

// Adds the (token, confidence) pairs to the named category, creating it
// (exclusive, active) when no category has the name; returns how many rows
// were inserted. Logs "category_create" for a new category and one
// "member_add" for every call that gets through its inserts. No unit spans
// the call: members inserted before a failing one stay.
Result<uint64_t> learn_category_members(Keldarium& engine, const std::string& category_name,
                                        const std::vector<std::pair<std::string, double>>& members,
                                        const std::string& source);

// Deletes every member of the named category whose source is not "seed",
// puts a built-in category's seed members back (one a reclassification
// confirmed was among those deleted) and logs "category_reset"; returns the
// rows deleted. An unknown name is
// NotFound "category: {name}", with nothing deleted or logged.
Result<uint64_t> reset_category_to_seed(Keldarium& engine, const std::string& category_name);

}  // namespace keldarium
