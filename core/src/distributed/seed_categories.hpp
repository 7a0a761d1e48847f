// The built-in reference rows written at every open: the substitution
// categories (groups of mutually exclusive alternatives such as databases or
// cloud providers) with their member tokens, and the vocabularies of move
// types and inference bases. Every row goes in with INSERT OR IGNORE, so a row
// that users or the conflict operations changed keeps its changes, and a
// deleted seed row comes back at the next open.
//
// Seed rows carry the zero clock stamp and the origin "seed", so the same row
// has the same id and stamp on every engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

inline constexpr std::string_view kSeedOrigin = "seed";
inline constexpr std::string_view kSeedIdPrefix = "seed_";
inline constexpr double kSeedMemberConfidence = 0.95;

struct SeedMember {
  std::string_view token_normalized;
  std::string_view token_display;
};

struct SeedCategory {
  std::string_view name;
  std::string_view conflict_mode;
  std::span<const SeedMember> members;
};

struct SeedContextHint {
  std::string_view category;
  std::string_view token_normalized;
  std::string_view hint;  // JSON array text
};

struct SeedMoveType {
  std::string_view move_type;
  std::string_view description;
  std::optional<int64_t> default_horizon_ms;
};

struct SeedInferenceBasis {
  std::string_view basis_type;
  std::string_view description;
};

// The eight categories, in seeding order, with their members in order.
std::span<const SeedCategory> seed_categories();
// The category of that name, or nullptr.
const SeedCategory* find_seed_category(std::string_view name);
std::span<const SeedContextHint> seed_context_hints();
// The hint of a member, looked up among its own category's hints only.
std::optional<std::string_view> seed_context_hint(std::string_view category, std::string_view token_normalized);
std::span<const SeedMoveType> seed_move_types();
std::span<const SeedInferenceBasis> seed_inference_bases();

// Writes the categories and their members.
Status populate_seed_categories(sql::Connection& conn);
// Writes the seed members of `category` into the category row `category_id`;
// a member already there, in whatever state, is left as it is.
Status write_seed_members(sql::Connection& conn, const SeedCategory& category, const std::string& category_id);
// Writes the move types and the inference bases.
Status seed_registries_inner(sql::Connection& conn);
// Both, in that order: the seeding step of open.
Status write_seed_rows(sql::Connection& conn);

}  // namespace keldarium
