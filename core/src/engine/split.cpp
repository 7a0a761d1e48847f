// The episode split: the segmenter and the maintenance pass.
//
// Each fact is written as the record road writes a memory (cleaned text,
// calibrated importance, vector from the engine's embedder, row, session tag,
// "record" and pending "materialize_record_post" operations, vector in the
// delta index) and linked to its episode as the links area links (row and
// "link" operation). Unlike a run of single records, all of one episode's
// facts, their links and the episode's consolidation share one savepoint
// under one hold of the writer mutex, and the vectors are appended before it
// is released: a failure anywhere rolls the episode back whole, the pending
// count with it, and tombstones the vectors already appended. Everything that
// needs no writer (embedding, sealing, payloads, clock stamps) is done before
// the mutex is taken; the importance statistics are updated per fact before
// any check, as every write road does.
//
// The episode is read before its unit, so its UPDATE names what was read:
// still active, with the same stored text. An episode that another writer
// forgot, consolidated or corrected meanwhile is left as it is now, and its
// facts (made from the text read) are rolled back with the unit.
#include "engine/split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>

#include "base/diag.hpp"
#include "base/diag_targets.hpp"
#include "base/hex.hpp"
#include "base/unicode.hpp"
#include "embedder/embedder.hpp"
#include "engine/embedding_hash.hpp"
#include "engine/importance.hpp"
#include "engine/links.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "engine/record.hpp"
#include "engine/sanitize.hpp"
#include "engine/search_state.hpp"
#include "engine/session.hpp"
#include "engine/write_router.hpp"
#include "id.hpp"
#include "time.hpp"
#include "vector/delta.hpp"

namespace keldarium {

namespace {

constexpr const char* kSplitAuditTarget = "keldarium::audit::split";
constexpr const char* kEpisodeSavepoint = "split_episode";
constexpr const char* kFactMemoryType = "semantic";
constexpr const char* kFactSource = "consolidation";

size_t char_count(std::string_view text) { return unicode::decode_utf8(text).size(); }

std::vector<std::string> split_sentences(std::string_view text) {
  const std::u32string cps = unicode::decode_utf8(text);
  std::vector<std::string> out;
  std::u32string current;
  auto finish = [&] {
    size_t b = 0, e = current.size();
    while (b < e && unicode::is_white_space(current[b])) ++b;
    while (e > b && unicode::is_white_space(current[e - 1])) --e;
    if (e > b) out.push_back(unicode::encode_utf8(std::u32string_view(current).substr(b, e - b)));
    current.clear();
  };
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    current.push_back(c);
    if (c == U'\n') {
      finish();
    } else if (c == U'.' || c == U'?' || c == U'!') {
      // Only a terminator followed by white space (which is dropped) or the
      // end closes a sentence, so "3.5" or "wait...what" stay whole.
      if (i + 1 == cps.size()) {
        finish();
      } else if (unicode::is_white_space(cps[i + 1])) {
        finish();
        ++i;
      }
    }
  }
  finish();
  return out;
}

struct Episode {
  std::string rid;
  std::string text;  // as stored
  double importance = 0.0;
  double half_life = 0.0;
  std::string ns;
  std::string domain;
  double certainty = 0.0;
};

// One fact with everything computed that needs no writer.
struct PreparedFact {
  RecordInput input;
  std::string text;  // cleaned
  double importance = 0.0;
  std::vector<float> vector;
  std::string rid;
  double now = 0.0;
  StoredMemoryForm form;
  nlohmann::json record_payload;
  std::string record_body;
  nlohmann::json post_payload;
  std::string post_body;
  Bytes hash;
  OpTicket record_ticket;
  OpTicket post_ticket;
  PreparedLink link;
  OpTicket link_ticket;
};

std::string child_failed(const Episode& ep, const KeldariumError& err) {
  return ep.rid + ": child record failed: " + err.display();
}

std::string link_failed(const std::string& fact_rid, const Episode& ep, const KeldariumError& err) {
  return fact_rid + ": link to " + ep.rid + " failed: " + err.display();
}

// The row and payloads of one fact, given its vector; runs before the writer
// mutex is taken. Its stamps are drawn in the unit (`draw_fact_tickets`).
Status prepare_fact(Keldarium& engine, const Episode& ep, PreparedFact& f) {
  f.rid = new_id();
  f.now = now_secs();
  KD_TRY(f.form, encode_memory_for_storage(engine, f.text, f.input.metadata, f.vector));
  f.record_payload = {{"rid", f.rid},
                                   {"type", f.input.memory_type},
                                   {"text", f.text},
                                   {"importance", f.importance},
                                   {"valence", f.input.valence},
                                   {"half_life", f.input.half_life},
                                   {"metadata", f.input.metadata},
                                   {"created_at", f.now},
                                   {"updated_at", f.now},
                                   {"namespace", f.input.namespace_},
                                   {"certainty", f.input.certainty},
                                   {"domain", f.input.domain},
                                   {"source", f.input.source},
                                   {"emotional_state", optional_text(f.input.emotional_state)}};
  KD_TRY(f.record_payload, seal_payload(engine.provider(), std::move(f.record_payload), kRecordSealedFields));
  KD_TRY(f.record_body, payload_text(f.record_payload));
  f.post_payload = {{"rid", f.rid},     {"text", f.form.text},      {"namespace", f.input.namespace_},
                    {"ts_secs", f.now}, {"domain", f.input.domain}, {"source", f.input.source}};
  KD_TRY(f.post_body, payload_text(f.post_payload));
  f.hash = embedding_hash(f.vector);
  KD_TRY(f.link, prepare_link(f.rid, RecordLink{ep.rid, LinkType::Kind::DerivedFrom}));
  return {};
}

// Stores the fact under the id `rid_after_stored` gives it on the held
// writer: everything prepared that names it follows.
Status settle_fact_rid(sql::Connection& held, PreparedFact& f) {
  KD_TRY(std::string rid, rid_after_stored(held, f.rid));
  if (rid == f.rid) return {};
  f.rid = std::move(rid);
  f.record_payload["rid"] = f.rid;
  KD_TRY(f.record_body, payload_text(f.record_payload));
  f.post_payload["rid"] = f.rid;
  KD_TRY(f.post_body, payload_text(f.post_payload));
  f.link.source_rid = f.rid;
  return {};
}

// A fact's stamps, drawn in its episode's unit under the file's write lock:
// the memory's operations, then its link's, whose row carries the same stamp
// as its operation.
Status draw_fact_tickets(Keldarium& engine, sql::Connection& held, PreparedFact& f) {
  KD_TRY(f.record_ticket, draw_op_ticket(engine, held));
  KD_TRY(f.post_ticket, draw_op_ticket(engine, held));
  KD_TRY(f.link_ticket, draw_op_ticket(engine, held));
  KD_TRY(f.link.stamp, HLC::from_bytes(f.link_ticket.stamp));
  return {};
}

// Changed: the episode is no longer the active memory that was read.
enum class StepFailure { Fact, Link, Consolidation, Changed };

struct UnitError {
  StepFailure where;
  std::string fact_rid;
  KeldariumError error;
};

// Writes one episode's unit on the held writer. On failure the savepoint is
// rolled back, the pending count lowered again and appended vectors
// tombstoned; the caller learns which step failed.
std::optional<UnitError> write_episode_unit(Keldarium& engine, sql::Connection& held, const Episode& ep,
                                            std::vector<PreparedFact>& facts, const SearchState& state) {
  if (Status room = check_pending_capacity(engine, held, static_cast<int64_t>(facts.size())); !room.ok()) {
    return UnitError{StepFailure::Fact, {}, std::move(room).error()};
  }
  auto unit = sql::Savepoint::begin(held, kEpisodeSavepoint);
  if (!unit.ok()) return UnitError{StepFailure::Fact, {}, std::move(unit).error()};
  int64_t counted = 0;
  std::vector<const std::string*> appended;
  auto undo = [&](StepFailure where, const std::string& fact_rid, KeldariumError err) {
    unit->rollback();
    uncount_pending(engine, counted);
    for (const std::string* rid : appended) state.delta->tombstone(*rid, engine.write_seq().fetch_add(1) + 1);
    return std::optional<UnitError>(UnitError{where, fact_rid, std::move(err)});
  };
  // The facts join the session the file holds now (see record).
  auto session = active_session_held(held, effective_namespace(ep.ns));
  if (!session.ok()) return undo(StepFailure::Fact, {}, std::move(session).error());
  const std::optional<std::string> session_id = std::move(session).value();

  const uint64_t generation = state.generation;
  for (PreparedFact& f : facts) {
    const std::string& ns = f.input.namespace_;
    if (auto st = settle_fact_rid(held, f); !st.ok()) return undo(StepFailure::Fact, f.rid, std::move(st).error());
    if (auto st = draw_fact_tickets(engine, held, f); !st.ok())
      return undo(StepFailure::Fact, f.rid, std::move(st).error());
    if (auto st = insert_memory_row(held, f.rid, f.input, f.form, f.now, f.importance, ns, generation); !st.ok())
      return undo(StepFailure::Fact, f.rid, std::move(st).error());
    if (session_id) {
      if (auto st = tag_memory_session(held, f.rid, *session_id); !st.ok())
        return undo(StepFailure::Fact, f.rid, std::move(st).error());
    }
    if (auto st = insert_op_held(engine, held, f.record_ticket, kRecordOpType, f.rid, f.record_body, f.hash,
                                 generation);
        !st.ok())
      return undo(StepFailure::Fact, f.rid, std::move(st).error());
    auto queued = insert_pending_op_held(engine, held, f.post_ticket, kRecordPostOpType, f.rid, f.post_body,
                                         std::nullopt, std::nullopt);
    if (!queued.ok()) return undo(StepFailure::Fact, f.rid, std::move(queued).error());
    counted += *queued ? 1 : 0;

    auto stored = insert_link_row(held, f.link, engine.actor_id());
    if (!stored.ok()) return undo(StepFailure::Link, f.rid, std::move(stored).error());
    auto link_body = payload_text(link_payload(f.link, *stored));
    if (!link_body.ok()) return undo(StepFailure::Link, f.rid, std::move(link_body).error());
    if (auto st = insert_op_held(engine, held, f.link_ticket, kLinkOpType, f.rid, *link_body, std::nullopt,
                                 generation);
        !st.ok())
      return undo(StepFailure::Link, f.rid, std::move(st).error());
  }

  // The episode's status change is not logged; peers receive the facts and
  // their links only, and place the split at its facts' stamps.
  auto consolidated = held.execute(
      "UPDATE memories SET consolidation_status = 'consolidated', updated_at = ?1 WHERE rid = ?2 AND "
      "consolidation_status = 'active' AND text = ?3",
      now_secs(), ep.rid, ep.text);
  if (!consolidated.ok()) return undo(StepFailure::Consolidation, {}, std::move(consolidated).error());
  if (*consolidated != 1) {
    return undo(StepFailure::Changed, {}, KeldariumError::not_found("episode " + ep.rid + " changed meanwhile"));
  }
  std::vector<SplitStamp> stamps;
  for (const PreparedFact& f : facts) {
    stamps.push_back(SplitStamp{Bytes(f.record_ticket.stamp.begin(), f.record_ticket.stamp.end()),
                                f.record_ticket.op_id, f.now});
  }
  auto noted = note_split_stamps(held, ep.rid, std::move(stamps));
  if (!noted.ok()) return undo(StepFailure::Consolidation, {}, std::move(noted).error());

  for (PreparedFact& f : facts) {
    const uint64_t seq = engine.write_seq().fetch_add(1) + 1;
    if (auto st = state.delta->append(f.rid, f.vector, seq); !st.ok())
      return undo(StepFailure::Fact, f.rid, std::move(st).error());
    appended.push_back(&f.rid);
  }
  if (auto st = unit->commit(); !st.ok()) return undo(StepFailure::Consolidation, {}, std::move(st).error());
  return std::nullopt;
}

// Splits one episode into the given facts. Failures that concern the episode
// alone are added to the report's errors and leave it untouched; the returned
// error (a failure to consolidate) ends the pass.
Status split_episode(Keldarium& engine, const Episode& ep, const std::vector<std::string>& pieces,
                     SplitReport& report) {
  std::vector<PreparedFact> facts(pieces.size());
  bool failed = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    PreparedFact& f = facts[i];
    f.input.text = pieces[i];
    f.input.memory_type = kFactMemoryType;
    f.input.importance = std::fmin(ep.importance, kSplitFactImportanceCap);
    f.input.valence = 0.0;
    f.input.half_life = ep.half_life;
    f.input.metadata = {{"derived_from", ep.rid}, {"kind", "atomic_fact"}};
    f.input.namespace_ = ep.ns;
    // A fact is no surer than the episode it was cut from: a recall with a
    // minimum certainty must not find in it what it left out of the episode.
    f.input.certainty = std::fmin(ep.certainty, kSplitFactCertainty);
    f.input.domain = ep.domain;
    f.input.source = kFactSource;
    f.input.emotional_state = std::nullopt;
    f.text = sanitize_tool_call_artifacts(f.input.text);
    // Facts keep the episode's namespace exactly, as `record_text` does.
    auto calibrated = calibrate_importance(engine, ep.ns, f.input.importance);
    if (!calibrated.ok()) {
      report.errors.push_back(child_failed(ep, calibrated.error()));
      failed = true;
      continue;
    }
    f.importance = *calibrated;
  }
  if (failed) return {};

  // Embed every fact with one search state and check, once the write is
  // under way, that the state has not moved on meanwhile (a vector made by a
  // replaced embedder must not be stored under the new one).
  for (int attempt = 0;; ++attempt) {
    uint64_t generation;
    std::optional<std::string> digest;
    std::shared_ptr<Embedder> embedder;
    {
      std::shared_ptr<SearchState> before = engine.search_state();
      generation = before->generation;
      digest = before->digest;
      embedder = before->embedder;
    }
    for (PreparedFact& f : facts) {
      if (!embedder) {
        report.errors.push_back(child_failed(ep, KeldariumError::no_embedder()));
        failed = true;
        continue;
      }
      auto vector = embedder->embed(f.text);
      if (!vector.ok()) {
        report.errors.push_back(child_failed(ep, KeldariumError::inference(vector.error().display())));
        failed = true;
        continue;
      }
      f.vector = std::move(vector).value();
    }
    if (failed) return {};
    embedder.reset();

    SyncWriteGuard guard(engine.write_router());
    std::shared_ptr<SearchState> state = engine.search_state();
    if (state->generation != generation || state->digest != digest) {
      if (attempt == kRecordTextMaxRetries) {
        report.errors.push_back(child_failed(ep, KeldariumError::stale_search_generation(state->generation, generation)));
        return {};
      }
      KD_INFO(kEngineTarget, "record_text: SearchState advanced mid-embed, retrying",
              diag::Field{"gen_pre", generation}, diag::Field{"gen_post", state->generation});
      continue;
    }

    for (PreparedFact& f : facts) {
      if (auto st = prepare_fact(engine, ep, f); !st.ok()) {
        report.errors.push_back(child_failed(ep, st.error()));
        return {};
      }
    }
    std::optional<UnitError> err;
    {
      ConnGuard c = engine.conn();
      err = write_episode_unit(engine, *c, ep, facts, *state);
    }
    if (err) {
      switch (err->where) {
        case StepFailure::Fact:
          report.errors.push_back(child_failed(ep, err->error));
          return {};
        case StepFailure::Link:
          report.errors.push_back(link_failed(err->fact_rid, ep, err->error));
          return {};
        case StepFailure::Consolidation:
          return std::move(err->error);
        case StepFailure::Changed:
          KD_INFO(kEngineTarget, "split: episode changed since it was read, left as it is",
                  diag::Field{"rid", ep.rid});
          return {};
      }
    }
    // The scoring cache is touched only once the writer mutex is released.
    for (const PreparedFact& f : facts) {
      engine.scoring_cache().insert(f.rid, new_memory_scoring_row(f.input, f.now, f.importance, f.input.namespace_));
    }
    engine.scoring_cache().mark_consolidated(ep.rid, 1.0);
    report.episodes_split += 1;
    report.atomic_facts_created += facts.size();
    return {};
  }
}

}  // namespace

nlohmann::ordered_json split_report_json(const SplitReport& r) {
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["episodes_scanned"] = r.episodes_scanned;
  j["episodes_split"] = r.episodes_split;
  j["atomic_facts_created"] = r.atomic_facts_created;
  j["sample_parent_rids"] = r.sample_parent_rids;
  j["errors"] = r.errors;
  return j;
}

std::vector<std::string> segment_into_atomic_facts(std::string_view text, size_t max_chars, size_t max_facts) {
  std::vector<std::string> pieces;
  std::string piece;
  for (std::string& sentence : split_sentences(text)) {
    if (piece.empty()) {
      piece = std::move(sentence);
    } else if (piece.size() + 1 + sentence.size() <= max_chars) {
      piece += ' ';
      piece += sentence;
    } else {
      pieces.push_back(std::move(piece));
      piece = std::move(sentence);
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));

  std::vector<std::string> kept;
  for (std::string& p : pieces) {
    // Pieces are built of trimmed sentences, so they need no trimming here.
    if (char_count(p) >= kSplitMinFactChars) kept.push_back(std::move(p));
  }
  if (kept.size() > max_facts) {
    if (max_facts == 0) return {};
    std::string& last = kept[max_facts - 1];
    for (size_t i = max_facts; i < kept.size(); ++i) {
      last += ' ';
      last += kept[i];
    }
    kept.resize(max_facts);
  }
  return kept;
}

std::vector<std::string> segment_clean_facts(std::string_view text, size_t max_chars, size_t max_facts) {
  std::vector<std::string> facts =
      segment_into_atomic_facts(sanitize_tool_call_artifacts(std::string(text)), max_chars, max_facts);
  std::erase_if(facts, [](const std::string& fact) { return sanitize_tool_call_artifacts(fact).empty(); });
  return facts;
}

// The facts an episode is split into, or none when it is to stay whole.
// Markup that the episode's prose quotes (the write road kept it: it lies far
// from the end of the text, or prose follows it after a blank line) lands
// within the tail window of the short fact that holds it, so the write road's
// sanitiser would cut that fact at it, and the repair pass would cut it later
// if it were stored whole: the prose after the quote, or the whole fact, would
// be lost while the episode leaves recall. Such an episode stays whole.
std::vector<std::string> episode_facts(std::string_view plain) {
  std::vector<std::string> facts = segment_into_atomic_facts(sanitize_tool_call_artifacts(std::string(plain)),
                                                             kSplitSegmentBudgetBytes, kSplitMaxFactsPerEpisode);
  const bool quotes_markup =
      std::any_of(facts.begin(), facts.end(), [](const std::string& fact) { return artifact_cut_index(fact).has_value(); });
  if (quotes_markup) return {};
  return facts;
}

namespace {

constexpr std::string_view kSplitStampKeyPrefix = "split_at:";

std::string split_stamp_key(const std::string& episode) { return std::string(kSplitStampKeyPrefix) + episode; }

bool sorts_before(const SplitStamp& a, const SplitStamp& b) {
  return std::tie(a.hlc, a.op_id) < std::tie(b.hlc, b.op_id);
}

}  // namespace

Result<std::vector<SplitStamp>> read_split_stamps(sql::Connection& c, const std::string& episode) {
  std::vector<SplitStamp> out;
  KD_TRY(std::optional<std::string> text,
         c.query_opt("SELECT value FROM meta WHERE key = ?1", [](const sql::Stmt& s) { return s.get_text(0); },
                     split_stamp_key(episode)));
  if (!text) return out;
  const nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_array()) return out;
  for (const nlohmann::json& e : v) {
    if (!e.is_object() || !e.contains("hlc") || !e["hlc"].is_string() || !e.contains("op_id") ||
        !e["op_id"].is_string() || !e.contains("at") || !e["at"].is_number()) {
      continue;
    }
    std::optional<Bytes> hlc = hex_decode(e["hlc"].get<std::string>());
    if (hlc) out.push_back(SplitStamp{std::move(*hlc), e["op_id"].get<std::string>(), e["at"].get<double>()});
  }
  std::sort(out.begin(), out.end(), sorts_before);
  return out;
}

Result<std::optional<SplitStamp>> note_split_stamps(sql::Connection& c, const std::string& episode,
                                                    std::vector<SplitStamp> stamps) {
  KD_TRY(std::vector<SplitStamp> held, read_split_stamps(c, episode));
  std::optional<SplitStamp> earliest;
  for (SplitStamp& stamp : stamps) {
    const bool known = std::any_of(held.begin(), held.end(), [&](const SplitStamp& h) {
      return h.op_id == stamp.op_id && h.hlc == stamp.hlc;
    });
    if (known) continue;
    if (!earliest || sorts_before(stamp, *earliest)) earliest = stamp;
    held.push_back(std::move(stamp));
  }
  if (!earliest) return earliest;
  std::sort(held.begin(), held.end(), sorts_before);
  nlohmann::json v = nlohmann::json::array();
  for (const SplitStamp& h : held) v.push_back({{"at", h.at}, {"hlc", hex_encode(h.hlc)}, {"op_id", h.op_id}});
  KD_TRY(int64_t n, c.execute("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                              "value = excluded.value",
                              split_stamp_key(episode), v.dump()));
  (void)n;
  return earliest;
}

Result<SplitReport> split_oversized_episodes(Keldarium& engine, bool dry_run, uint64_t min_chars) {
  std::vector<Episode> episodes;
  {
    ConnGuard c = engine.conn();
    KD_TRY_STATUS(c->query_each(
        "SELECT rid, text, importance, half_life, namespace, domain, certainty FROM memories WHERE "
        "consolidation_status = 'active' AND storage_tier = 'hot' AND type = 'episodic' AND length(text) >= ?1 "
        "ORDER BY rid",
        [&](const sql::Stmt& s) {
          episodes.push_back(
              Episode{s.get_text(0), s.get_text(1), s.get_double(2), s.get_double(3), s.get_text(4), s.get_text(5),
                      s.get_double(6)});
        },
        sql::count(min_chars)));
  }

  SplitReport report;
  report.dry_run = dry_run;
  for (Episode& ep : episodes) {
    // With encryption on, the length test above ran on the ciphertext; the
    // real test is on the opened text.
    auto plain = engine.decrypt_text(ep.text);
    if (!plain.ok()) {
      report.errors.push_back(ep.rid + ": decrypt failed: " + plain.error().display());
      continue;
    }
    if (char_count(*plain) < min_chars) continue;
    std::vector<std::string> pieces = episode_facts(*plain);
    if (pieces.size() < 2) continue;
    report.episodes_scanned += 1;
    if (report.sample_parent_rids.size() < kSplitSampleLimit) report.sample_parent_rids.push_back(ep.rid);
    if (dry_run) {
      report.atomic_facts_created += pieces.size();
      continue;
    }
    KD_TRY_STATUS(split_episode(engine, ep, pieces, report));
  }

  KD_INFO(kSplitAuditTarget, "mega-blob split pass complete", diag::Field{"episodes_scanned", report.episodes_scanned},
          diag::Field{"episodes_split", report.episodes_split},
          diag::Field{"atomic_facts_created", report.atomic_facts_created},
          diag::Field{"errors", static_cast<uint64_t>(report.errors.size())});
  return report;
}

}  // namespace keldarium
