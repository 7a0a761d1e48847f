// Record links: the link vocabulary, the write path of one link, removal, the
// legacy "supersedes" conversion and the neighbour read. Every link row is
// written by `insert_link_row`, whether through `link_core` here or inside a
// larger unit of another area.
#include "engine/links.hpp"

#include <array>

#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/payload.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

constexpr std::string_view kCustomPrefix = "custom:";

// Text forms of the fixed kinds, in the order of LinkType::Kind.
constexpr std::array<std::string_view, 6> kFixedForms = {"advances",  "supersedes", "contradicts",
                                                         "supports",  "questions",  "derived_from"};

LinkedRecord linked_row(const sql::Stmt& s, const char* direction) {
  return LinkedRecord{s.get_text(0), s.get_text(1), s.get_double(2), direction};
}

}  // namespace

LinkType LinkType::from_str_lenient(std::string_view text) {
  for (size_t i = 0; i < kFixedForms.size(); ++i) {
    if (text == kFixedForms[i]) return LinkType(static_cast<Kind>(i));
  }
  if (text.size() >= kCustomPrefix.size() && text.substr(0, kCustomPrefix.size()) == kCustomPrefix) {
    return custom(std::string(text.substr(kCustomPrefix.size())));
  }
  return custom(std::string(text));
}

std::string LinkType::as_str() const {
  if (kind_ == Kind::Custom) return std::string(kCustomPrefix) + name_;
  return std::string(kFixedForms[static_cast<size_t>(kind_)]);
}

Status validate_link(const std::string& source_rid, const RecordLink& link) {
  if (source_rid.empty()) return KeldariumError::invalid_input("link: source_rid must be non-empty");
  if (link.target_rid.empty()) return KeldariumError::invalid_input("link: target_rid must be non-empty");
  if (link.target_rid == source_rid) return KeldariumError::invalid_input("link: a record cannot link to itself");
  return {};
}

Result<PreparedLink> prepare_link(const std::string& source_rid, const RecordLink& link) {
  KD_TRY_STATUS(validate_link(source_rid, link));
  PreparedLink p;
  p.link_id = new_id();
  p.source_rid = source_rid;
  p.target_rid = link.target_rid;
  p.link_type = link.link_type.as_str();
  p.created_at = now_secs();
  return p;
}

Result<std::vector<PreparedLink>> prepare_links(const std::string& source_rid, const std::vector<RecordLink>& links) {
  // Validate everything first, so that a refusal is the first one in the list.
  for (const RecordLink& l : links) KD_TRY_STATUS(validate_link(source_rid, l));
  std::vector<PreparedLink> out;
  out.reserve(links.size());
  for (const RecordLink& l : links) {
    KD_TRY(PreparedLink p, prepare_link(source_rid, l));
    out.push_back(std::move(p));
  }
  return out;
}

Result<StoredLink> insert_link_row(sql::Connection& conn, const PreparedLink& link, const std::string& actor_id) {
  auto stamp = link.stamp.to_bytes();
  KD_TRY(int64_t changed,
         conn.execute("INSERT OR IGNORE INTO record_links (link_id, source_rid, target_rid, link_type, status, "
                      "created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6, ?7)",
                      link.link_id, link.source_rid, link.target_rid, link.link_type, link.created_at,
                      ByteView(stamp), actor_id));
  if (changed != 0) return StoredLink{link.link_id, link.created_at, true};
  KD_TRY(auto existing, conn.query_opt("SELECT link_id, created_at FROM record_links "
                                       "WHERE source_rid = ?1 AND target_rid = ?2 AND link_type = ?3",
                                       [](const sql::Stmt& s) { return StoredLink{s.get_text(0), s.get_double(1), false}; },
                                       link.source_rid, link.target_rid, link.link_type));
  // Only a clash on the fresh link id could leave the triple unstored; ids
  // are unique per process, so this is the prepared row reported as not new.
  if (!existing) return StoredLink{link.link_id, link.created_at, false};
  return *existing;
}

nlohmann::json link_payload(const PreparedLink& link, const StoredLink& stored) {
  return nlohmann::json{{"source_rid", link.source_rid},
                        {"target_rid", link.target_rid},
                        {"link_type", link.link_type},
                        {"created_at", stored.created_at}};
}

Result<std::pair<std::string, bool>> link_core(Keldarium& engine, const std::string& source_rid,
                                               const RecordLink& link) {
  KD_TRY(PreparedLink p, prepare_link(source_rid, link));
  const uint64_t generation = engine.current_generation();
  StoredLink stored;
  {
    ConnGuard c = engine.conn();
    KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "link"));
    KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
    // The row and its operation carry one stamp, so that every engine orders
    // the link alike against a forget of either end.
    KD_TRY(p.stamp, HLC::from_bytes(ticket.stamp));
    KD_TRY(stored, insert_link_row(*c, p, engine.actor_id()));
    // Logged also when the triple was already there, so a peer that missed
    // the first operation still learns of the link.
    KD_TRY(std::string body, payload_text(link_payload(p, stored)));
    KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kLinkOpType, p.source_rid, body, std::nullopt, generation));
    KD_TRY_STATUS(unit.commit());
  }
  return std::pair<std::string, bool>(std::move(stored.link_id), stored.inserted);
}

Result<std::string> link(Keldarium& engine, const std::string& source_rid, const RecordLink& link) {
  KD_TRY(auto out, link_core(engine, source_rid, link));
  return std::move(out.first);
}

Result<bool> unlink(Keldarium& engine, const std::string& source_rid, const std::string& target_rid,
                    const LinkType& link_type) {
  std::string type_text = link_type.as_str();
  nlohmann::json payload{{"source_rid", source_rid}, {"target_rid", target_rid}, {"link_type", type_text}};
  KD_TRY(std::string body, payload_text(payload));
  // The removal and its operation commit together: a removal whose
  // operation failed (a full disk) would stay here, and a retry, finding no
  // row, would log nothing, so peers would keep the link for good.
  const uint64_t generation = engine.current_generation();
  ConnGuard c = engine.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*c, "unlink"));
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *c));
  KD_TRY(int64_t deleted, c->execute("DELETE FROM record_links WHERE source_rid = ?1 AND target_rid = ?2 AND "
                                     "link_type = ?3",
                                     source_rid, target_rid, type_text));
  if (deleted == 0) return false;
  KD_TRY_STATUS(insert_op_held(engine, *c, ticket, kUnlinkOpType, source_rid, body, std::nullopt, generation));
  KD_TRY_STATUS(unit.commit());
  return true;
}

Result<uint64_t> reify_supersedes_links(Keldarium& engine) {
  struct Candidate {
    std::string rid;
    std::optional<std::string> metadata;
    std::string ns;
  };
  std::vector<Candidate> rows;
  {
    ConnGuard c = engine.conn();
    KD_TRY_STATUS(c->query_each("SELECT rid, metadata, namespace FROM memories WHERE consolidation_status = 'active'",
                                [&](const sql::Stmt& s) {
                                  rows.push_back({s.get_text(0), s.get_text_opt(1), s.get_text(2)});
                                }));
  }
  uint64_t count = 0;
  for (const Candidate& row : rows) {
    if (!row.metadata) continue;
    KD_TRY(std::string plain, engine.decrypt_text(*row.metadata));
    nlohmann::json meta = nlohmann::json::parse(plain, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) continue;
    auto it = meta.find("supersedes");
    if (it == meta.end() || !it->is_string()) continue;
    const std::string& target = it->get_ref<const std::string&>();
    if (target.empty() || target == row.rid) continue;
    // A memory's metadata speaks for its own namespace: it does not mark a
    // memory of another namespace outdated there. A target not held here is
    // linked all the same.
    {
      ConnGuard c = engine.conn();
      KD_TRY(std::optional<std::string> target_ns,
             c->query_opt("SELECT namespace FROM memories WHERE rid = ?1",
                          [](const sql::Stmt& s) { return s.get_text(0); }, target));
      if (target_ns && *target_ns != row.ns) continue;
    }
    KD_TRY(auto made, link_core(engine, row.rid, RecordLink{target, LinkType::Kind::Supersedes}));
    (void)made;
    ++count;
  }
  return count;
}

Result<std::vector<LinkedRecord>> linked_records(Keldarium& engine, const std::string& rid, LinkDirection direction,
                                                 const std::optional<LinkType>& filter) {
  std::optional<std::string> filter_text;
  if (filter) filter_text = filter->as_str();
  // Contradiction is symmetric in meaning though stored one way, so a
  // one-sided read also takes the other side's "contradicts" links.
  const bool with_complement = !filter || filter->kind() == LinkType::Kind::Contradicts;

  std::vector<LinkedRecord> out;
  ConnGuard c = engine.conn();
  auto outbound = [&]() -> Status {
    return c->query_each("SELECT target_rid, link_type, created_at FROM record_links WHERE source_rid = ?1 "
                         "AND status = 'active' AND (?2 IS NULL OR link_type = ?2) ORDER BY created_at ASC",
                         [&](const sql::Stmt& s) { out.push_back(linked_row(s, "outbound")); }, rid, filter_text);
  };
  auto inbound = [&]() -> Status {
    return c->query_each("SELECT source_rid, link_type, created_at FROM record_links WHERE target_rid = ?1 "
                         "AND status = 'active' AND (?2 IS NULL OR link_type = ?2) ORDER BY created_at ASC",
                         [&](const sql::Stmt& s) { out.push_back(linked_row(s, "inbound")); }, rid, filter_text);
  };
  // `col` and `where` are the only text formatted into the statement.
  auto complement = [&](const char* col, const char* where, const char* dir) -> Status {
    std::string sql = std::string("SELECT ") + col + ", link_type, created_at FROM record_links WHERE " + where +
                      " = ?1 AND status = 'active' AND link_type = 'contradicts' AND (?2 IS NULL OR link_type = ?2) "
                      "ORDER BY created_at ASC";
    return c->query_each(sql, [&](const sql::Stmt& s) { out.push_back(linked_row(s, dir)); }, rid, filter_text);
  };

  switch (direction) {
    case LinkDirection::Outbound:
      KD_TRY_STATUS(outbound());
      if (with_complement) KD_TRY_STATUS(complement("source_rid", "target_rid", "inbound"));
      break;
    case LinkDirection::Inbound:
      KD_TRY_STATUS(inbound());
      if (with_complement) KD_TRY_STATUS(complement("target_rid", "source_rid", "outbound"));
      break;
    case LinkDirection::Both:
      KD_TRY_STATUS(outbound());
      KD_TRY_STATUS(inbound());
      break;
  }
  return out;
}

}  // namespace keldarium
