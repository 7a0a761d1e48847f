/*
 * Keeps the DDL for claim reasoning as a constant array and hands it out as one read-only span, in
 * the order it has to run. A table comes before its own indexes, because CREATE INDEX fails when
 * its table does not exist yet, and tables named in a REFERENCES clause come before those that
 * point at them. Each statement says IF NOT EXISTS, so on a file that already has the object it
 * does nothing: a column or CHECK edited here reaches new tables only, and existing files need a
 * migration for it. No rows are seeded here, so both registry tables are created empty.
 */
#include "engine/schema_claims.hpp"

namespace keldarium {

namespace {

// Propositions and the world-model tables, warrant and contest state, the
// cognitive-move tables with their two vocabularies, actor profiles and
// compression artifacts, each followed by its own indexes.
constexpr SchemaStatement kClaimStatements[] = {
    {"propositions", "propositions", R"sql(CREATE TABLE IF NOT EXISTS propositions (
    proposition_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    dst TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    created_at REAL NOT NULL,
    UNIQUE(src, rel_type, dst, namespace)
))sql"},
    {"idx_propositions_src", "propositions", "CREATE INDEX IF NOT EXISTS idx_propositions_src ON propositions(src)"},
    {"idx_propositions_dst", "propositions", "CREATE INDEX IF NOT EXISTS idx_propositions_dst ON propositions(dst)"},
    {"idx_propositions_rel", "propositions",
     "CREATE INDEX IF NOT EXISTS idx_propositions_rel ON propositions(rel_type)"},

    {"variables", "variables", R"sql(CREATE TABLE IF NOT EXISTS variables (
    variable_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    value_space TEXT NOT NULL,
    scope TEXT NOT NULL,
    context_dims TEXT NOT NULL DEFAULT '[]',
    manipulable INTEGER NOT NULL DEFAULT 0,
    actionability TEXT,
    created_at REAL NOT NULL,
    UNIQUE(name, namespace)
))sql"},
    {"idx_variables_ns", "variables", "CREATE INDEX IF NOT EXISTS idx_variables_ns ON variables(namespace)"},
    {"idx_variables_scope", "variables", "CREATE INDEX IF NOT EXISTS idx_variables_scope ON variables(scope)"},

    {"state_assertions", "state_assertions", R"sql(CREATE TABLE IF NOT EXISTS state_assertions (
    state_id TEXT PRIMARY KEY,
    variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    value TEXT NOT NULL,
    valid_from REAL NOT NULL,
    valid_to REAL,
    context_values TEXT NOT NULL DEFAULT '{}',
    confidence_band TEXT NOT NULL DEFAULT 'medium',
    source TEXT NOT NULL,
    source_memory_rid TEXT,
    namespace TEXT NOT NULL,
    created_at REAL NOT NULL
))sql"},
    {"idx_state_var", "state_assertions", "CREATE INDEX IF NOT EXISTS idx_state_var ON state_assertions(variable_id)"},
    {"idx_state_valid", "state_assertions",
     "CREATE INDEX IF NOT EXISTS idx_state_valid ON state_assertions(valid_from, valid_to)"},
    {"idx_state_ns", "state_assertions", "CREATE INDEX IF NOT EXISTS idx_state_ns ON state_assertions(namespace)"},

    {"rule_edges", "rule_edges", R"sql(CREATE TABLE IF NOT EXISTS rule_edges (
    rule_id TEXT PRIMARY KEY,
    parent_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    child_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    edge_type TEXT NOT NULL CHECK (edge_type IN ('causal_promotes', 'causal_inhibits', 'requires')),
    direction_confidence TEXT NOT NULL,
    lag_min_seconds REAL,
    lag_max_seconds REAL,
    persistence TEXT NOT NULL,
    scope TEXT NOT NULL,
    context_qualifier TEXT,
    source TEXT NOT NULL,
    source_evidence_rids TEXT NOT NULL DEFAULT '[]',
    namespace TEXT NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL
))sql"},
    {"idx_rule_parent", "rule_edges", "CREATE INDEX IF NOT EXISTS idx_rule_parent ON rule_edges(parent_variable_id)"},
    {"idx_rule_child", "rule_edges", "CREATE INDEX IF NOT EXISTS idx_rule_child ON rule_edges(child_variable_id)"},
    {"idx_rule_type", "rule_edges", "CREATE INDEX IF NOT EXISTS idx_rule_type ON rule_edges(edge_type)"},

    {"scenario_specs", "scenario_specs", R"sql(CREATE TABLE IF NOT EXISTS scenario_specs (
    spec_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    namespace TEXT NOT NULL,
    assumptions TEXT NOT NULL,
    created_by TEXT,
    engine_version TEXT,
    created_at REAL NOT NULL,
    UNIQUE(name, namespace)
))sql"},
    {"idx_scenario_ns", "scenario_specs", "CREATE INDEX IF NOT EXISTS idx_scenario_ns ON scenario_specs(namespace)"},

    {"mobility_state", "mobility_state", R"sql(CREATE TABLE IF NOT EXISTS mobility_state (
    proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
    regime TEXT NOT NULL DEFAULT 'default',
    snapshot_ts REAL NOT NULL,
    support_mass REAL,
    attack_mass REAL,
    source_diversity REAL,
    effective_independence REAL,
    temporal_coherence REAL,
    transportability REAL,
    mutability REAL,
    load_bearingness REAL,
    modality_consilience REAL,
    self_gen_local REAL,
    self_gen_ancestral REAL,
    contamination_risk REAL,
    novelty_isolation REAL,
    tier_write_components TEXT NOT NULL DEFAULT '[]',
    tier_read_components TEXT NOT NULL DEFAULT '[]',
    tier_bg_components TEXT NOT NULL DEFAULT '[]',
    formula_version INTEGER NOT NULL DEFAULT 1,
    content_hash TEXT NOT NULL DEFAULT '',
    live_claim_count INTEGER NOT NULL DEFAULT 0,
    state_status TEXT NOT NULL DEFAULT 'stale_formula' CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula')),
    computed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (proposition_id, regime, snapshot_ts)
))sql"},
    {"idx_mobility_prop", "mobility_state",
     "CREATE INDEX IF NOT EXISTS idx_mobility_prop ON mobility_state(proposition_id)"},
    {"idx_mobility_regime", "mobility_state", "CREATE INDEX IF NOT EXISTS idx_mobility_regime ON mobility_state(regime)"},
    {"idx_mobility_status", "mobility_state",
     "CREATE INDEX IF NOT EXISTS idx_mobility_status ON mobility_state(state_status)"},

    {"contest_state", "contest_state", R"sql(CREATE TABLE IF NOT EXISTS contest_state (
    proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
    regime TEXT NOT NULL DEFAULT 'default',
    support_mass REAL NOT NULL DEFAULT 0.0,
    attack_mass REAL NOT NULL DEFAULT 0.0,
    support_effective_independence REAL NOT NULL DEFAULT 0.0,
    attack_effective_independence REAL NOT NULL DEFAULT 0.0,
    support_distinct_source_count INTEGER NOT NULL DEFAULT 0,
    attack_distinct_source_count INTEGER NOT NULL DEFAULT 0,
    same_source_opposite_polarity_count INTEGER NOT NULL DEFAULT 0,
    same_artifact_extractor_polarity_conflict_count INTEGER NOT NULL DEFAULT 0,
    temporal_overlap_conflict_count INTEGER NOT NULL DEFAULT 0,
    temporal_separable_opposition_count INTEGER NOT NULL DEFAULT 0,
    referent_schema_heterogeneity_count INTEGER NOT NULL DEFAULT 0,
    heuristic_flags INTEGER NOT NULL DEFAULT 0,
    derivation_version INTEGER NOT NULL DEFAULT 1,
    content_hash TEXT NOT NULL DEFAULT '',
    live_claim_count INTEGER NOT NULL DEFAULT 0,
    state_status TEXT NOT NULL DEFAULT 'stale_formula' CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula')),
    computed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (proposition_id, regime)
))sql"},
    {"idx_contest_flags", "contest_state",
     "CREATE INDEX IF NOT EXISTS idx_contest_flags ON contest_state(heuristic_flags)"},
    {"idx_contest_status", "contest_state",
     "CREATE INDEX IF NOT EXISTS idx_contest_status ON contest_state(state_status)"},

    {"move_events", "move_events", R"sql(CREATE TABLE IF NOT EXISTS move_events (
    move_id TEXT PRIMARY KEY,
    move_type TEXT NOT NULL,
    operator_version TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    context_regime TEXT NOT NULL DEFAULT 'default',
    observability TEXT NOT NULL CHECK (observability IN ('observed', 'self_reported', 'inferred')),
    inference_confidence REAL,
    inference_basis_json TEXT,
    dependencies_json TEXT NOT NULL DEFAULT '[]',
    cost_tokens INTEGER,
    cost_latency_ms INTEGER,
    cost_memory_reads INTEGER,
    yield_json TEXT NOT NULL DEFAULT '{}',
    posthoc_outcome TEXT CHECK (posthoc_outcome IN ('corroborated', 'retracted', 'harmful_side_effect') OR posthoc_outcome IS NULL),
    posthoc_recorded_at REAL,
    expected_evaluation_horizon_ms INTEGER,
    mobility_state_hash_at_move TEXT,
    contest_state_hash_at_move TEXT,
    created_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
))sql"},
    {"idx_move_type_time", "move_events",
     "CREATE INDEX IF NOT EXISTS idx_move_type_time ON move_events(move_type, created_at)"},
    {"idx_move_actor_time", "move_events",
     "CREATE INDEX IF NOT EXISTS idx_move_actor_time ON move_events(actor_id, created_at)"},
    {"idx_move_regime_time", "move_events",
     "CREATE INDEX IF NOT EXISTS idx_move_regime_time ON move_events(context_regime, created_at)"},

    {"move_input_edge", "move_input_edge", R"sql(CREATE TABLE IF NOT EXISTS move_input_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    input_role TEXT NOT NULL DEFAULT 'input',
    ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (move_id, claim_id, input_role)
))sql"},
    {"idx_move_input_claim", "move_input_edge",
     "CREATE INDEX IF NOT EXISTS idx_move_input_claim ON move_input_edge(claim_id)"},

    {"move_output_edge", "move_output_edge", R"sql(CREATE TABLE IF NOT EXISTS move_output_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    output_role TEXT NOT NULL DEFAULT 'output',
    ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (move_id, claim_id, output_role)
))sql"},
    {"idx_move_output_claim", "move_output_edge",
     "CREATE INDEX IF NOT EXISTS idx_move_output_claim ON move_output_edge(claim_id)"},

    {"move_side_effect_edge", "move_side_effect_edge", R"sql(CREATE TABLE IF NOT EXISTS move_side_effect_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    effect_kind TEXT NOT NULL,
    PRIMARY KEY (move_id, claim_id, effect_kind)
))sql"},
    {"idx_move_side_effect_claim", "move_side_effect_edge",
     "CREATE INDEX IF NOT EXISTS idx_move_side_effect_claim ON move_side_effect_edge(claim_id)"},

    {"move_correction_event", "move_correction_event", R"sql(CREATE TABLE IF NOT EXISTS move_correction_event (
    correction_id TEXT PRIMARY KEY,
    original_move_id TEXT NOT NULL REFERENCES move_events(move_id),
    corrected_move_type TEXT,
    corrected_operator_version TEXT,
    corrected_context_regime TEXT,
    correction_reason TEXT NOT NULL,
    corrected_by_actor_id TEXT NOT NULL,
    corrected_at REAL NOT NULL
))sql"},
    {"idx_correction_original", "move_correction_event",
     "CREATE INDEX IF NOT EXISTS idx_correction_original ON move_correction_event(original_move_id)"},

    {"move_adversarial_instance", "move_adversarial_instance",
     R"sql(CREATE TABLE IF NOT EXISTS move_adversarial_instance (
    instance_id TEXT PRIMARY KEY,
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    status TEXT NOT NULL CHECK (status IN ('candidate', 'confirmed', 'rejected')),
    discovered_via TEXT NOT NULL CHECK (discovered_via IN ('contradiction', 'retraction', 'calibration_signal', 'human_audit')),
    traced_root_cause TEXT,
    generalized_lesson TEXT,
    lesson_scope_json TEXT,
    curation_actor_id TEXT,
    discovered_at REAL NOT NULL,
    created_at REAL NOT NULL
))sql"},
    {"idx_adv_move", "move_adversarial_instance",
     "CREATE INDEX IF NOT EXISTS idx_adv_move ON move_adversarial_instance(move_id)"},
    {"idx_adv_status", "move_adversarial_instance",
     "CREATE INDEX IF NOT EXISTS idx_adv_status ON move_adversarial_instance(status)"},
    {"idx_adv_discovered_via", "move_adversarial_instance",
     "CREATE INDEX IF NOT EXISTS idx_adv_discovered_via ON move_adversarial_instance(discovered_via)"},

    {"move_type_registry", "move_type_registry", R"sql(CREATE TABLE IF NOT EXISTS move_type_registry (
    move_type TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated')),
    description TEXT,
    introduced_at REAL NOT NULL,
    deprecated_at REAL,
    default_expected_evaluation_horizon_ms INTEGER
))sql"},

    {"inference_basis_registry", "inference_basis_registry", R"sql(CREATE TABLE IF NOT EXISTS inference_basis_registry (
    basis_type TEXT PRIMARY KEY,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated'))
))sql"},

    {"move_composition_rule", "move_composition_rule", R"sql(CREATE TABLE IF NOT EXISTS move_composition_rule (
    rule_id TEXT PRIMARY KEY,
    left_move_type TEXT NOT NULL,
    right_move_type TEXT NOT NULL,
    left_operator_version TEXT,
    right_operator_version TEXT,
    context_regime TEXT,
    rule_kind TEXT NOT NULL CHECK (rule_kind IN ('commutative', 'non_commutative', 'idempotent', 'precondition_violation', 'approx_identity')),
    precondition_json TEXT,
    evidence_basis_json TEXT,
    provenance TEXT NOT NULL CHECK (provenance IN ('empirical', 'user_declared', 'inferred')),
    confidence REAL NOT NULL DEFAULT 0.5,
    created_at REAL NOT NULL,
    superseded_at REAL
))sql"},
    {"idx_comp_rule_types", "move_composition_rule",
     "CREATE INDEX IF NOT EXISTS idx_comp_rule_types ON move_composition_rule(left_move_type, right_move_type)"},
    {"idx_comp_rule_regime", "move_composition_rule",
     "CREATE INDEX IF NOT EXISTS idx_comp_rule_regime ON move_composition_rule(context_regime)"},

    {"move_type_profile", "move_type_profile", R"sql(CREATE TABLE IF NOT EXISTS move_type_profile (
    move_type TEXT NOT NULL,
    operator_version TEXT NOT NULL,
    context_regime TEXT NOT NULL,
    uses_count INTEGER NOT NULL DEFAULT 0,
    resolved_count INTEGER NOT NULL DEFAULT 0,
    corroborated_count INTEGER NOT NULL DEFAULT 0,
    retracted_count INTEGER NOT NULL DEFAULT 0,
    harmful_side_effect_count INTEGER NOT NULL DEFAULT 0,
    contradiction_introduction_rate REAL,
    avg_mobility_shift REAL,
    predictive_gain_avg REAL,
    calibration_gain_avg REAL,
    last_updated REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (move_type, operator_version, context_regime)
))sql"},

    {"actor_profile", "actor_profile", R"sql(CREATE TABLE IF NOT EXISTS actor_profile (
    actor_id TEXT NOT NULL,
    actor_type TEXT NOT NULL,
    regime TEXT NOT NULL DEFAULT 'default',
    corroboration_rate REAL,
    contradiction_hazard REAL,
    independence_contribution REAL,
    latency_p50_ms REAL,
    latency_p99_ms REAL,
    repairability REAL,
    bias_signature TEXT,
    value_alignment_risk REAL,
    last_updated REAL NOT NULL,
    update_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (actor_id, regime),
    CHECK (actor_type IN ('source', 'extractor', 'summarizer', 'cognitive_move', 'self_mode', 'agent'))
))sql"},
    {"idx_actor_type", "actor_profile", "CREATE INDEX IF NOT EXISTS idx_actor_type ON actor_profile(actor_type)"},
    {"idx_actor_updated", "actor_profile", "CREATE INDEX IF NOT EXISTS idx_actor_updated ON actor_profile(last_updated)"},

    {"compression_artifact", "compression_artifact", R"sql(CREATE TABLE IF NOT EXISTS compression_artifact (
    artifact_id TEXT PRIMARY KEY,
    source_span_json TEXT NOT NULL,
    abstraction_operator TEXT NOT NULL,
    operator_version TEXT,
    known_omissions TEXT NOT NULL DEFAULT '[]',
    uncertainty_distortion REAL,
    dependency_impact REAL,
    reversibility_pointer TEXT NOT NULL,
    compression_drift_score REAL NOT NULL DEFAULT 0.0,
    status TEXT NOT NULL DEFAULT 'active',
    namespace TEXT NOT NULL,
    created_at REAL NOT NULL,
    last_drift_check_at REAL,
    CHECK (status IN ('active', 'demoted', 'expired', 'rebuilding'))
))sql"},
    {"idx_compression_ns", "compression_artifact",
     "CREATE INDEX IF NOT EXISTS idx_compression_ns ON compression_artifact(namespace)"},
    {"idx_compression_status", "compression_artifact",
     "CREATE INDEX IF NOT EXISTS idx_compression_status ON compression_artifact(status)"},
};

}  // namespace

// The span points straight at the constant array, whose text is string literals, so it stays valid
// for the whole run and its length follows the entries. A new entry needs its `name` equal to the
// object its SQL creates, since lookups go by that name. Keys differ between similar tables:
// mobility_state includes snapshot_ts, so snapshots at 100 and 200 of one proposition and regime
// are two rows, while contest_state holds one row per pair and a second plain insert fails. In
// both, a row inserted without a state_status starts as 'stale_formula', not as fresh.
std::span<const SchemaStatement> claim_schema_statements() { return kClaimStatements; }

}  // namespace keldarium
