// Consolidation of clusters into summary memories.
//
// A cluster is consolidated as one unit on the record road: the summary is
// recorded like any memory, and the consolidation joins the summary's unit as
// a `RecordUnitPart`, so the membership rows, the members' updates and the
// "consolidate" operation are committed in the summary's own transaction. A
// summary therefore never exists with its members still active (which the
// next pass would cluster again into a duplicate), and members are never
// consolidated without the operation that tells peers about it. Only the
// scoring-cache changes and the copies of the members' edges (each a logged
// relation of its own) come after the commit.
//
// Members are read before the unit, and another writer (a forget, a
// correction, a second consolidating process) may change one meanwhile. The
// unit therefore checks, on the held writer, that every member is still the
// active memory that was read, and each member's UPDATE names the status it
// read. A member that changed leaves the cluster and the cluster is written
// again without it: so a forget is never undone and no memory joins two
// summaries. What remains is still a cluster only while its seed (to which
// every other member was matched) remains and it keeps the minimum size;
// otherwise no summary is written and the survivors stay active for a later
// pass.
#include "cognition/consolidation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "engine/embedding_hash.hpp"
#include "engine/graph_ops.hpp"
#include "engine/importance.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/record.hpp"
#include "engine/sanitize.hpp"
#include "engine/write_router.hpp"
#include "id.hpp"

namespace keldarium::consolidate {

namespace {

constexpr double kSummaryImportanceBoost = 1.1;
constexpr double kSummaryHalfLifeFactor = 1.5;
constexpr double kSummaryCertainty = 0.8;
constexpr const char* kMixedDomain = "general";
constexpr const char* kMixedSource = "user";

// Wall-clock seconds with nanoseconds, taken once per pass.
double pass_timestamp() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::vector<std::string> rids_of(const std::vector<MemoryWithEmbedding>& members) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const MemoryWithEmbedding& m : members) out.push_back(m.rid);
  return out;
}

// The summary's scalar fields, before the record road calibrates importance.
struct SummaryFields {
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
};

// Every member's numbers are finite (a record refuses any other), and so
// must the summary's be: an infinite half-life or valence would be stored
// here while the operations carry it as null, which a peer reads as its
// default. So the half-life saturates at the largest finite number (a
// member kept "for ever" with it gives a summary kept as long), and a valence
// sum that overflows is taken again as a sum of shares.
SummaryFields summary_fields(const std::vector<MemoryWithEmbedding>& members) {
  double max_importance = 0.0, max_half_life = 0.0, valence_sum = 0.0;
  for (const MemoryWithEmbedding& m : members) {
    max_importance = std::fmax(max_importance, m.importance);
    max_half_life = std::fmax(max_half_life, m.half_life);
    valence_sum += m.valence;
  }
  const double count = static_cast<double>(members.size());
  SummaryFields f;
  f.importance = kSummaryImportanceBoost * max_importance;
  if (!(f.importance < 1.0)) f.importance = 1.0;
  f.valence = valence_sum / count;
  if (std::isinf(f.valence)) {
    double shares = 0.0;
    for (const MemoryWithEmbedding& m : members) shares += m.valence / count;
    f.valence = shares;
  }
  f.half_life = std::fmin(kSummaryHalfLifeFactor * max_half_life, std::numeric_limits<double>::max());
  return f;
}

// The members that are no longer the active memory the pass read: gone,
// not active, or with another text (corrected). Runs on the held writer.
Result<std::vector<std::string>> changed_members(const Keldarium& engine, sql::Connection& held,
                                                 const std::vector<MemoryWithEmbedding>& members) {
  std::vector<std::string> changed;
  for (const MemoryWithEmbedding& m : members) {
    KD_TRY(auto row, held.query_opt("SELECT consolidation_status = 'active', text FROM memories WHERE rid = ?1",
                                    [](const sql::Stmt& s) -> std::pair<bool, std::string> {
                                      return {s.get_int(0) != 0, s.get_text(1)};
                                    },
                                    m.rid));
    bool same = row && row->first;
    if (same) {
      auto text = engine.decrypt_text(row->second);
      same = text.ok() && *text == m.text;
    }
    if (!same) changed.push_back(m.rid);
  }
  return changed;
}

// The domain and source of the summary: those its members share, so that a
// recall filtered by them finds the summary where it found the members (a
// member's own row leaves such a recall once it is consolidated). The
// candidate search clusters only members that share both; members of mixed
// domains or sources (relabelled since the search) give "general" and
// "user". The summary's certainty is no higher than its least certain
// member's: a recall with a minimum certainty must not find, in a summary,
// a text it would have left out.
struct SummaryLabels {
  std::string domain = kMixedDomain;
  std::string source = kMixedSource;
  double certainty = kSummaryCertainty;
};

Result<SummaryLabels> shared_labels(sql::Connection& held, const std::vector<MemoryWithEmbedding>& members) {
  std::vector<std::pair<std::string, std::string>> seen;
  double least_certain = kSummaryCertainty;
  for (const MemoryWithEmbedding& m : members) {
    struct Row {
      std::string domain, source;
      double certainty;
    };
    KD_TRY(auto row, held.query_opt("SELECT domain, source, certainty FROM memories WHERE rid = ?1",
                                    [](const sql::Stmt& s) {
                                      return Row{s.get_text(0), s.get_text(1), s.get_double(2)};
                                    },
                                    m.rid));
    if (!row) return SummaryLabels{};
    least_certain = std::fmin(least_certain, row->certainty);
    seen.emplace_back(std::move(row->domain), std::move(row->source));
  }
  SummaryLabels labels;
  labels.certainty = least_certain;
  if (seen.empty()) return labels;
  auto all_equal = [&](auto field) {
    return std::all_of(seen.begin(), seen.end(), [&](const auto& p) { return field(p) == field(seen.front()); });
  };
  if (all_equal([](const auto& p) { return p.first; })) labels.domain = seen.front().first;
  if (all_equal([](const auto& p) { return p.second; })) labels.source = seen.front().second;
  return labels;
}

// The consolidation's share of the summary's unit. When a member turns out
// to have changed, the unit is refused and `changed()` names the members.
class ConsolidationPart final : public RecordUnitPart {
 public:
  ConsolidationPart(const std::vector<MemoryWithEmbedding>& members, const std::vector<std::string>& member_rids,
                    double pass_time, nlohmann::json payload, Bytes hash)
      : members_(members),
        member_rids_(member_rids),
        pass_time_(pass_time),
        payload_(std::move(payload)),
        hash_(std::move(hash)) {}

  const std::vector<std::string>& changed() const { return changed_; }

  Status prepare(Keldarium& engine, const std::string& rid) override {
    nlohmann::json payload = payload_;
    payload["consolidated_rid"] = rid;
    KD_TRY(payload, seal_payload(engine.provider(), std::move(payload), kConsolidateSealedFields));
    KD_TRY(body_, payload_text(payload));
    return {};
  }

  Status write(Keldarium& engine, sql::Connection& held, const std::string& rid, uint64_t generation) override {
    // The summary's row is written, so this unit holds the file's write lock:
    // what it reads now stays true until it commits.
    KD_TRY(changed_, changed_members(engine, held, members_));
    if (!changed_.empty()) return members_changed();
    // Every membership row of the cluster carries the operation's own stamp,
    // the one a receiver gives them: a memory's events are replayed in stamp
    // order, so a stamp of its own would let a peer's event stamped between
    // the two sort before the membership here and after it everywhere else.
    KD_TRY(ticket_, draw_op_ticket(engine, held));
    for (const std::string& member : member_rids_) {
      // The member's importance before the factor, for a forget of the
      // summary to give back.
      KD_TRY(auto inserted, held.execute("INSERT OR IGNORE INTO consolidation_members (consolidation_rid, source_rid, "
                                         "hlc, actor_id, prior_importance) VALUES (?1, ?2, ?3, ?4, "
                                         "(SELECT importance FROM memories WHERE rid = ?2))",
                                         rid, member, ByteView(ticket_.stamp), engine.actor_id()));
      KD_TRY(auto updated, held.execute("UPDATE memories SET consolidation_status = 'consolidated', consolidated_into "
                                        "= ?1, updated_at = ?2, importance = importance * 0.3 WHERE rid = ?3 AND "
                                        "consolidation_status = 'active'",
                                        rid, pass_time_, member));
      (void)inserted;
      if (updated != 1) {
        changed_.push_back(member);
        return members_changed();
      }
    }
    return insert_op_held(engine, held, ticket_, kConsolidateOpType, rid, body_, hash_, generation);
  }

 private:
  static KeldariumError members_changed() {
    return KeldariumError::invalid_input("consolidation: a member changed since the cluster was read");
  }

  const std::vector<MemoryWithEmbedding>& members_;
  const std::vector<std::string>& member_rids_;
  double pass_time_;
  nlohmann::json payload_;
  Bytes hash_;
  OpTicket ticket_;
  std::string body_;
  std::vector<std::string> changed_;
};

// Records the summary and consolidates the members in one unit. Returns the
// summary's rid; on a refusal `changed` names the members that changed, if
// that was the cause.
Result<std::string> consolidate_unit(Keldarium& engine, const std::vector<MemoryWithEmbedding>& members,
                                     const std::vector<std::string>& member_rids, const std::string& summary,
                                     const SummaryFields& f, const SummaryLabels& labels, double pass_time,
                                     std::vector<std::string>& changed) {
  nlohmann::json metadata = {{"cluster_size", members.size()},
                             {"consolidated_from", member_rids},
                             {"consolidation_time", pass_time}};
  RecordInput in;
  in.text = summary;
  in.memory_type = "semantic";
  in.importance = f.importance;
  in.valence = f.valence;
  in.half_life = f.half_life;
  in.metadata = metadata;
  in.embedding = mean_embedding(members);
  in.namespace_ = members.front().namespace_;
  in.certainty = labels.certainty;
  in.domain = labels.domain;
  in.source = labels.source;

  nlohmann::json payload = {{"cluster_size", members.size()},
                            {"half_life", f.half_life},
                            {"importance", f.importance},
                            {"metadata", metadata},
                            {"namespace", in.namespace_},
                            {"source_rids", member_rids},
                            {"summary_preview", utf8_prefix(summary, kSummaryPreviewBytes)},
                            {"text", summary},
                            {"valence", f.valence}};
  ConsolidationPart part(members, member_rids, pass_time, std::move(payload), embedding_hash(in.embedding));

  std::string rid = new_id();
  std::string text = sanitize_tool_call_artifacts(in.text);
  std::string ns = effective_namespace(in.namespace_);
  KD_TRY(double importance, calibrate_importance(engine, ns, in.importance));
  SyncWriteGuard guard(engine.write_router());
  auto written = record_under_guard_and_state(engine, engine.search_state(), std::move(guard), rid, text, importance,
                                              in, in.embedding, ns, &part);
  if (!written.ok()) changed = part.changed();
  return written;
}

// Copies every live edge of the members to the summary; returns the number
// of distinct names seen at either end of the edges fetched.
Result<size_t> repoint_edges(Keldarium& engine, const std::vector<std::string>& member_rids,
                             const std::string& summary_rid) {
  std::unordered_set<std::string> names;
  for (const std::string& member : member_rids) {
    KD_TRY(std::vector<Edge> edges, get_edges(engine, member));
    for (const Edge& e : edges) {
      names.insert(e.src);
      names.insert(e.dst);
      if (e.src == member) {
        KD_TRY(std::string id, restate_relation(engine, summary_rid, e.dst, e.rel_type, e.weight));
        (void)id;
      } else if (e.dst == member) {
        KD_TRY(std::string id, restate_relation(engine, e.src, summary_rid, e.rel_type, e.weight));
        (void)id;
      }
    }
  }
  return names.size();
}

// Leaves out the members named in `changed`; false when what remains is no
// longer a cluster (its seed left, or fewer than the minimum remain).
bool drop_changed(std::vector<MemoryWithEmbedding>& members, const std::vector<std::string>& changed,
                  uint64_t min_cluster_size) {
  if (changed.empty()) return true;
  const std::unordered_set<std::string> gone(changed.begin(), changed.end());
  if (gone.count(members.front().rid)) return false;
  std::erase_if(members, [&](const MemoryWithEmbedding& m) { return gone.count(m.rid) > 0; });
  return !members.empty() && members.size() >= min_cluster_size;
}

// Consolidates one cluster, leaving out members that changed since it was
// read (see the top of this file). The outcome, or nothing when no summary
// was written.
Result<std::optional<nlohmann::json>> consolidate_cluster(Keldarium& engine, std::vector<MemoryWithEmbedding> members,
                                                          uint64_t min_cluster_size, double pass_time) {
  // Every refused attempt saw at least one member change, so a cluster is
  // tried at most once per member and once more.
  const size_t attempts = members.size() + 1;
  for (size_t attempt = 0; attempt < attempts; ++attempt) {
    std::vector<std::string> changed;
    SummaryLabels labels;
    {
      ConnGuard c = engine.conn();
      KD_TRY(changed, changed_members(engine, *c, members));
      if (!drop_changed(members, changed, min_cluster_size)) return std::optional<nlohmann::json>{};
      KD_TRY(labels, shared_labels(*c, members));
    }
    const std::vector<std::string> member_rids = rids_of(members);
    const std::string summary = extractive_summary(members);
    const SummaryFields f = summary_fields(members);
    changed.clear();
    auto written = consolidate_unit(engine, members, member_rids, summary, f, labels, pass_time, changed);
    if (!written.ok()) {
      if (changed.empty()) return std::move(written).error();
      continue;
    }
    const std::string& summary_rid = *written;
    for (const std::string& member : member_rids) {
      engine.scoring_cache().mark_consolidated(member, kMemberImportanceFactor);
    }
    KD_TRY(size_t entities_linked, repoint_edges(engine, member_rids, summary_rid));
    return std::optional<nlohmann::json>{nlohmann::json{{"cluster_size", members.size()},
                                                        {"consolidated_rid", summary_rid},
                                                        {"entities_linked", entities_linked},
                                                        {"importance", f.importance},
                                                        {"source_rids", member_rids},
                                                        {"summary", summary}}};
  }
  return std::optional<nlohmann::json>{};
}

}  // namespace

Result<bool> release_member(sql::Connection& held, const std::string& summary, const std::string& member,
                            ByteView forget_hlc, const std::string& forget_op_id) {
  struct Held {
    bool consolidated_here = false;
    std::optional<double> prior;
  };
  KD_TRY(std::optional<Held> here,
         held.query_opt("SELECT m.consolidation_status = 'consolidated' AND m.consolidated_into = ?1, "
                        "cm.prior_importance FROM memories m LEFT JOIN consolidation_members cm "
                        "ON cm.consolidation_rid = ?1 AND cm.source_rid = m.rid WHERE m.rid = ?2",
                        [](const sql::Stmt& s) {
                          Held h;
                          h.consolidated_here = s.get_int(0) != 0;
                          if (!s.is_null(1)) h.prior = s.get_double(1);
                          return h;
                        },
                        summary, member));
  if (!here || !here->consolidated_here) return false;
  // Another summary that took the member in before the forget and was not
  // itself forgotten by then; by membership stamp (its consolidation's, as
  // replay orders memberships), then id.
  KD_TRY(std::optional<std::string> other,
         held.query_opt("SELECT cm.consolidation_rid FROM consolidation_members cm WHERE cm.source_rid = ?1 "
                        "AND cm.consolidation_rid != ?2 AND COALESCE((SELECT o.hlc FROM oplog o WHERE "
                        "o.target_rid = cm.consolidation_rid AND o.op_type = 'consolidate' AND o.hlc IS NOT NULL "
                        "ORDER BY o.hlc, o.op_id LIMIT 1), cm.hlc) < ?3 AND NOT EXISTS (SELECT 1 FROM oplog f "
                        "WHERE f.target_rid = cm.consolidation_rid AND f.op_type = 'forget' AND f.hlc IS NOT NULL "
                        "AND (f.hlc < ?3 OR (f.hlc = ?3 AND f.op_id < ?4))) "
                        "ORDER BY COALESCE((SELECT o.hlc FROM oplog o WHERE o.target_rid = cm.consolidation_rid "
                        "AND o.op_type = 'consolidate' AND o.hlc IS NOT NULL ORDER BY o.hlc, o.op_id LIMIT 1), "
                        "cm.hlc), cm.consolidation_rid LIMIT 1",
                        [](const sql::Stmt& s) { return s.get_text(0); }, member, summary, forget_hlc,
                        forget_op_id));
  if (other) {
    // The importance it had before its first consolidation goes with it.
    KD_TRY(int64_t moved, held.execute("UPDATE memories SET consolidated_into = ?1 WHERE rid = ?2", *other, member));
    KD_TRY(int64_t carried, held.execute("UPDATE consolidation_members SET prior_importance = ?1 "
                                         "WHERE consolidation_rid = ?2 AND source_rid = ?3",
                                         here->prior, *other, member));
    (void)carried;
    return moved > 0;
  }
  // The importance goes back only while it is still what consolidation left
  // (a correction since then stated the importance the caller wants); a
  // membership written before the prior value was kept undoes the factor.
  KD_TRY(int64_t released,
         held.execute("UPDATE memories SET consolidation_status = 'active', consolidated_into = NULL, importance = "
                      "CASE WHEN ?1 IS NULL THEN importance / 0.3 WHEN importance = ?1 * 0.3 THEN ?1 "
                      "ELSE importance END WHERE rid = ?2 AND consolidation_status = 'consolidated' "
                      "AND consolidated_into = ?3",
                      here->prior, member, summary));
  return released > 0;
}

Result<std::vector<std::string>> members_of(sql::Connection& held, const std::string& summary) {
  std::vector<std::string> out;
  KD_TRY_STATUS(held.query_each("SELECT source_rid FROM consolidation_members WHERE consolidation_rid = ?1 "
                                "ORDER BY source_rid",
                                [&](const sql::Stmt& s) { out.push_back(s.get_text(0)); }, summary));
  return out;
}

std::string utf8_prefix(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

Result<std::vector<nlohmann::json>> consolidate(Keldarium& engine, double sim_threshold, double time_window_days,
                                                uint64_t min_cluster_size, uint64_t limit, bool with_entities,
                                                bool dry_run) {
  KD_TRY(auto clusters, find_consolidation_candidates(engine, sim_threshold, time_window_days, min_cluster_size,
                                                      limit, with_entities));
  std::vector<nlohmann::json> out;
  out.reserve(clusters.size());
  if (dry_run) {
    for (const auto& members : clusters) {
      nlohmann::json texts = nlohmann::json::array();
      for (const MemoryWithEmbedding& m : members) texts.push_back(m.text);
      out.push_back({{"cluster_size", members.size()},
                     {"preview_summary", extractive_summary(members)},
                     {"source_rids", rids_of(members)},
                     {"texts", std::move(texts)}});
    }
    return out;
  }
  const double pass_time = pass_timestamp();
  for (auto& members : clusters) {
    KD_TRY(std::optional<nlohmann::json> outcome,
           consolidate_cluster(engine, std::move(members), min_cluster_size, pass_time));
    if (outcome) out.push_back(std::move(*outcome));
  }
  return out;
}

}  // namespace keldarium::consolidate
