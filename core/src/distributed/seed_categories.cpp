/*
 * Keeps the built-in reference data in compile-time arrays, hands out read-only views of them, and
 * inserts them into a SQLite database. Seeding runs from write_seed_rows: for each category it
 * writes the category row, then that category's members, each with its context hint if there is
 * one, and after all categories it fills the two registry tables. The arrays never change at run
 * time, so the functions share no mutable state. Rows are inserted only where they are missing,
 * which makes a repeated run harmless to existing rows but also means that editing an array does
 * not update a row already stored.
 */
#include "distributed/seed_categories.hpp"

#include <string>

#include "base/bytes.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// The first string of each pair is the key: it becomes part of the row id and is what hint lookups
// compare. The second is only the display form. Changing a key yields a new id, so a database
// seeded earlier would gain a second row and keep the old one.
constexpr SeedMember kDatabases[] = {
    {"postgresql", "PostgreSQL"}, {"mysql", "MySQL"},           {"mariadb", "MariaDB"},
    {"sqlite", "SQLite"},         {"mongodb", "MongoDB"},       {"redis", "Redis"},
    {"clickhouse", "ClickHouse"}, {"cassandra", "Cassandra"},   {"dynamodb", "DynamoDB"},
    {"cockroachdb", "CockroachDB"}, {"neo4j", "Neo4j"},         {"elasticsearch", "Elasticsearch"},
    {"firestore", "Firestore"},   {"supabase", "Supabase"},     {"planetscale", "PlanetScale"},
};

constexpr SeedMember kCloudProviders[] = {
    {"aws", "AWS"},       {"gcp", "GCP"},         {"azure", "Azure"},           {"digitalocean", "DigitalOcean"},
    {"vercel", "Vercel"}, {"netlify", "Netlify"}, {"cloudflare", "Cloudflare"}, {"hetzner", "Hetzner"},
};

// Keys keep their punctuation here, so "c++" gives the id "seed_programming_languages_c++".
constexpr SeedMember kProgrammingLanguages[] = {
    {"python", "Python"}, {"javascript", "JavaScript"}, {"typescript", "TypeScript"}, {"rust", "Rust"},
    {"go", "Go"},         {"java", "Java"},             {"kotlin", "Kotlin"},         {"swift", "Swift"},
    {"ruby", "Ruby"},     {"php", "PHP"},               {"c++", "C++"},               {"c#", "C#"},
    {"scala", "Scala"},   {"elixir", "Elixir"},         {"zig", "Zig"},
};

// Unlike "c++", the key "nextjs" drops the punctuation that its display form "Next.js" has.
constexpr SeedMember kFrameworks[] = {
    {"react", "React"},   {"vue", "Vue"},         {"angular", "Angular"}, {"svelte", "Svelte"},
    {"django", "Django"}, {"flask", "Flask"},     {"fastapi", "FastAPI"}, {"spring", "Spring"},
    {"express", "Express"}, {"nextjs", "Next.js"}, {"rails", "Rails"},    {"laravel", "Laravel"},
};

constexpr SeedMember kRoles[] = {
    {"backend", "backend"}, {"frontend", "frontend"}, {"fullstack", "fullstack"}, {"devops", "devops"},
    {"sre", "SRE"},         {"ml", "ML"},             {"data", "data"},           {"platform", "platform"},
    {"mobile", "mobile"},   {"qa", "QA"},
};

constexpr SeedMember kInfrastructure[] = {
    {"kubernetes", "Kubernetes"}, {"docker", "Docker"}, {"terraform", "Terraform"}, {"ansible", "Ansible"},
    {"nginx", "nginx"},           {"apache", "Apache"}, {"caddy", "Caddy"},         {"traefik", "Traefik"},
};

constexpr SeedMember kEditorsTools[] = {
    {"vscode", "VS Code"},    {"neovim", "Neovim"}, {"vim", "Vim"},
    {"intellij", "IntelliJ"}, {"cursor", "Cursor"}, {"windsurf", "Windsurf"},
};

constexpr SeedMember kLlmProviders[] = {
    {"openai", "OpenAI"},   {"anthropic", "Anthropic"}, {"google", "Google"},
    {"mistral", "Mistral"}, {"meta", "Meta"},           {"deepseek", "DeepSeek"},
};

// A category name does double duty: with the seed prefix it forms the row id, and it is the key by
// which kHints refers to the category. Renaming one here without changing kHints would leave its
// members without hints, and databases seeded before would hold both the old and the new category.
constexpr SeedCategory kCategories[] = {
    {"databases", "exclusive", kDatabases},
    {"cloud_providers", "exclusive", kCloudProviders},
    {"programming_languages", "exclusive", kProgrammingLanguages},
    {"frameworks", "exclusive", kFrameworks},
    {"roles", "exclusive", kRoles},
    {"infrastructure", "exclusive", kInfrastructure},
    {"editors_tools", "exclusive", kEditorsTools},
    {"llm_providers", "exclusive", kLlmProviders},
};

// Words that tell a reading of an ambiguous token ("go", "spring", "data")
// as this category's member from an everyday one.
constexpr SeedContextHint kHints[] = {
    {"programming_languages", "rust", R"(["language","backend","compile","systems"])"},
    {"programming_languages", "go", R"(["language","backend","compile","golang"])"},
    {"programming_languages", "swift", R"(["language","ios","apple","mobile"])"},
    {"programming_languages", "ruby", R"(["language","rails","backend","scripting"])"},
    {"frameworks", "spring", R"(["java","boot","framework","dependency"])"},
    {"frameworks", "express", R"(["nodejs","javascript","backend","api"])"},
    {"frameworks", "flask", R"(["python","web","backend","api"])"},
    {"roles", "backend", R"(["engineer","developer","role","team"])"},
    {"roles", "frontend", R"(["engineer","developer","role","team"])"},
    {"roles", "data", R"(["engineer","scientist","analyst","role"])"},
    {"roles", "platform", R"(["engineer","team","infrastructure","role"])"},
    {"roles", "mobile", R"(["engineer","developer","ios","android","role"])"},
    {"infrastructure", "apache", R"(["webserver","httpd","proxy","server"])"},
    {"editors_tools", "cursor", R"(["editor","ide","ai","coding"])"},
    {"llm_providers", "google", R"(["ai","llm","gemini","model"])"},
    {"llm_providers", "meta", R"(["ai","llm","llama","model"])"},
};

constexpr int64_t kMinuteMs = 60'000;
// This comes to 86,400,000 ms. The 64-bit type matters for the multiples below: 30 days is
// 2,592,000,000 ms, more than a signed 32-bit integer can hold.
constexpr int64_t kDayMs = 24 * 60 * kMinuteMs;

// The last field is the default evaluation horizon in milliseconds, for example 15 * kMinuteMs =
// 900,000. std::nullopt marks a move type that has no default, which is different from a horizon
// of zero.
constexpr SeedMoveType kMoveTypes[] = {
    {"analogy", "Cross-domain pattern transfer from known claims to a target", kMinuteMs},
    {"decomposition", "Split a claim into case-wise sub-claims", 30'000},
    {"aggregate_back", "Recombine case-wise sub-claims into an aggregate (dual of decomposition)", 30'000},
    {"negate_and_test", "Generate the negation of a claim and actively seek disconfirming evidence", 5 * kMinuteMs},
    {"source_audit", "Inspect and reweight claims from a shared source (requires ψ_ancestral < 1.0)",
     15 * kMinuteMs},
    {"ladder_up", "Abstract a specific claim to a more general proposition", kMinuteMs},
    {"contradiction_triage", "Structured evaluation of a Γ(c) contest signature", 2 * kMinuteMs},
    {"source_downgrade", "Reduce the weight of claims from a specific source", std::nullopt},
    {"source_upgrade", "Increase the weight of claims from a specific source", std::nullopt},
    {"regime_transfer", "Transport a claim/mobility state across regimes", 5 * kMinuteMs},
    {"compression", "Consolidate a source span into a compressed artifact", 7 * kDayMs},
    {"hypothesis_generation", "Escrow a candidate explanation (stress-residual minimization)", 30 * kDayMs},
    {"quarantine", "Flag a claim-neighborhood for isolation from downstream reasoning", std::nullopt},
};

constexpr SeedInferenceBasis kInferenceBases[] = {
    {"structural_pattern_match", "Output claims match the structural signature of a known move type"},
    {"temporal_correlation", "Time-proximity between a trigger and observed effects suggests a move"},
    {"source_lineage_inference", "Source lineage patterns imply a move was applied"},
    {"operator_signature_match", "Operator-specific side effects (e.g. compression artifact shape) were observed"},
    {"human_annotation", "A curator declared the move retrospectively"},
};

// The stamp is the same constant on every engine, unlike the created_at and updated_at values,
// which come from the local clock.
Bytes zero_stamp() { return Bytes(16, 0); }

}  // namespace

std::span<const SeedCategory> seed_categories() { return kCategories; }

// The match is exact and case-sensitive: "databases" is found, "Databases" gives nullptr. The
// pointer leads into the static table, so it stays valid for the whole run and must not be freed.
const SeedCategory* find_seed_category(std::string_view name) {
  for (const SeedCategory& c : kCategories) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::span<const SeedContextHint> seed_context_hints() { return kHints; }

// Both keys must match, so ("frameworks", "spring") finds a hint while ("roles", "spring") does
// not. The token is compared as given, so callers have to normalize it first. Most members have no
// entry, and an empty result is the ordinary case for them.
std::optional<std::string_view> seed_context_hint(std::string_view category, std::string_view token_normalized) {
  for (const SeedContextHint& h : kHints) {
    if (h.category == category && h.token_normalized == token_normalized) return h.hint;
  }
  return std::nullopt;
}

std::span<const SeedMoveType> seed_move_types() { return kMoveTypes; }

std::span<const SeedInferenceBasis> seed_inference_bases() { return kInferenceBases; }

// The hint lookup uses category.name while the row ids use category_id, so hints are still found
// when a caller passes an id that differs from the seeded one.
Status write_seed_members(sql::Connection& conn, const SeedCategory& category, const std::string& category_id) {
  const double now = now_secs();
  const Bytes hlc = zero_stamp();
  for (const SeedMember& member : category.members) {
    // With category_id "seed_databases" and token "redis" the id is "seed_databases_redis". Being
    // derived rather than random, it is the same on each run, which lets the insert recognize a
    // member already present.
    const std::string member_id = category_id + "_" + std::string(member.token_normalized);
    // The confidence and the "seed" origin are literals in the SQL, so a change to
    // kSeedMemberConfidence or kSeedOrigin must be repeated here. ?6 is used twice, so a new row
    // starts with equal creation and update times.
    KD_TRY_STATUS(conn.execute(
        "INSERT OR IGNORE INTO substitution_members\n"
        "                 (id, category_id, token_normalized, token_display, confidence,\n"
        "                  source, status, context_hint, created_at, updated_at, hlc, origin_actor)\n"
        "                 VALUES (?1, ?2, ?3, ?4, 0.95, 'seed', 'active', ?5, ?6, ?6, ?7, 'seed')",
        member_id, category_id, member.token_normalized, member.token_display,
        seed_context_hint(category.name, member.token_normalized), now, hlc));
  }
  return {};
}

// Opens no transaction of its own; grouping the inserts into one unit is up to the caller.
Status populate_seed_categories(sql::Connection& conn) {
  const double now = now_secs();
  const Bytes hlc = zero_stamp();
  for (const SeedCategory& category : kCategories) {
    const std::string category_id = std::string(kSeedIdPrefix) + std::string(category.name);
    KD_TRY_STATUS(conn.execute("INSERT OR IGNORE INTO substitution_categories\n"
                               "             (id, name, conflict_mode, status, created_at, updated_at, hlc, "
                               "origin_actor)\n"
                               "             VALUES (?1, ?2, ?3, 'active', ?4, ?4, ?5, 'seed')",
                               category_id, category.name, category.conflict_mode, now, hlc));
    // Runs after the category insert so that the members refer to a category row written before
    // them. It runs even when that insert was ignored, which is how members added to the arrays
    // later reach an existing database.
    KD_TRY_STATUS(write_seed_members(conn, category, category_id));
  }
  return {};
}

Status seed_registries_inner(sql::Connection& conn) {
  const double now = now_secs();
  for (const SeedMoveType& m : kMoveTypes) {
    // Since an existing row is left alone, introduced_at keeps the time of the run that first
    // inserted the move type.
    KD_TRY_STATUS(conn.execute("INSERT OR IGNORE INTO move_type_registry (move_type, status, description, "
                               "introduced_at, default_expected_evaluation_horizon_ms) VALUES (?1, 'active', ?2, "
                               "?3, ?4)",
                               m.move_type, m.description, now, m.default_horizon_ms));
  }
  for (const SeedInferenceBasis& b : kInferenceBases) {
    KD_TRY_STATUS(conn.execute(
        "INSERT OR IGNORE INTO inference_basis_registry (basis_type, description, status) VALUES (?1, ?2, 'active')",
        b.basis_type, b.description));
  }
  return {};
}

Status write_seed_rows(sql::Connection& conn) {
  KD_TRY_STATUS(populate_seed_categories(conn));
  // Reached only once the categories are written; the status of the registry step becomes the
  // result of the whole seeding.
  return seed_registries_inner(conn);
}

}  // namespace keldarium
