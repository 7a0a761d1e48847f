// Procedural memories: how a task was done and how well it worked. One is an
// ordinary memory of type "procedural" written through the record road, so it
// is embedded, indexed, scored, recalled and replicated like any other; its
// effectiveness becomes its importance and certainty, and its context and
// raw effectiveness stay in the metadata. On top of that: surfacing the best
// ones for a query (recall restricted to the type, changing nothing),
// reinforcing one with the outcome of a new use (a moving blend of its
// importance), and a per-domain summary.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/recall_types.hpp"

namespace keldarium {

class Keldarium;

inline constexpr const char* kProceduralType = "procedural";
inline constexpr const char* kReinforceProceduralOpType = "reinforce_procedural";
// Procedures fade over four weeks rather than the episodic week.
inline constexpr double kProceduralHalfLifeSecs = 2419200.0;
// Reinforcement keeps this share of the old importance and takes the rest
// from the outcome.
inline constexpr double kProceduralKeep = 0.7;
inline constexpr double kProceduralTake = 0.3;

struct ProceduralStats {
  std::string domain;
  int64_t count = 0;
  double avg_importance = 0.0;

  bool operator==(const ProceduralStats&) const = default;
};

// `value` within [0, 1]; NaN stays NaN.
double clamp_unit(double value);

// 0.7 × old + 0.3 × outcome, within [0, 1] (NaN stays NaN).
double blend_procedural_importance(double old_importance, double outcome);

// The outcome as its operation carries it. JSON has no infinity, so an
// infinite outcome travels as the largest finite number of its sign, which
// blends to the same bound from any importance.
double logged_outcome(double outcome);

// The outcome a stored "reinforce_procedural" payload blends in, or none.
// Logs written before infinite outcomes were carried as finite numbers hold
// null there; the bound the outcome took the importance to tells its sign.
std::optional<double> outcome_of_payload(const nlohmann::json& payload);

// Records a procedure; returns the new memory id or the record road's error.
Result<std::string> record_procedural(Keldarium& engine, const std::string& text, std::span<const float> embedding,
                                      const std::string& domain, const std::string& task_context,
                                      double effectiveness, const std::string& ns);

// Recall limited to active procedural memories, entity expansion on exactly
// when a query text is given; nothing is reinforced or noted.
Result<std::vector<RecallResult>> surface_procedural(Keldarium& engine, std::span<const float> query_embedding,
                                                     const std::optional<std::string>& query_text,
                                                     const std::optional<std::string>& domain, size_t top_k,
                                                     const std::optional<std::string>& ns);

// Blends the outcome into an active procedural memory's importance and
// certainty and logs "reinforce_procedural"; false when there is no such
// memory. A logging failure is returned after the row and cache changed.
Result<bool> reinforce_procedural(Keldarium& engine, const std::string& rid, double outcome);

// Per domain: active procedural memories and their mean importance, most
// numerous first; the namespace, when given, is matched exactly.
Result<std::vector<ProceduralStats>> procedural_stats(Keldarium& engine, const std::optional<std::string>& ns);

}  // namespace keldarium
