// The substitution vocabulary's listings, look-up and writes. Learning members
// and resetting a category each write their rows and operations in one unit on
// the writer, so a failed call leaves nothing; the operations' tickets are
// drawn before the writer is taken.
#include "engine/substitution.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "base/unicode.hpp"
#include "distributed/seed_categories.hpp"
#include "engine/mod.hpp"
#include "engine/oplog.hpp"
#include "engine/row_read.hpp"
#include "engine/sanitize.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

Result<SubstitutionCategory> read_category(const sql::Stmt& st) {
  using namespace row_read;
  SubstitutionCategory c;
  KD_TRY(c.id, text(st, 0));
  KD_TRY(c.name, text(st, 1));
  KD_TRY(c.conflict_mode, text(st, 2));
  KD_TRY(c.status, text(st, 3));
  KD_TRY(c.member_count, i64(st, 4));
  return c;
}

Result<SubstitutionMember> read_member(const sql::Stmt& st) {
  using namespace row_read;
  SubstitutionMember m;
  KD_TRY(m.id, text(st, 0));
  KD_TRY(m.category_name, text(st, 1));
  KD_TRY(m.token_normalized, text(st, 2));
  KD_TRY(m.token_display, text(st, 3));
  KD_TRY(m.confidence, f64(st, 4));
  KD_TRY(m.source, text(st, 5));
  KD_TRY(m.status, text(st, 6));
  return m;
}

Result<std::optional<std::string>> category_id_by_name(sql::Connection& conn, const std::string& name) {
  KD_TRY(sql::Stmt st, conn.prepare("SELECT id FROM substitution_categories WHERE name = ?1"));
  st.bind(1, name);
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<std::string>{};
  KD_TRY(std::string id, row_read::text(st, 0));
  return std::optional<std::string>{std::move(id)};
}

}  // namespace

Result<std::vector<SubstitutionCategory>> substitution_categories(Keldarium& engine) {
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Stmt st, conn->prepare("SELECT c.id, c.name, c.conflict_mode, c.status, "
                                     "(SELECT COUNT(*) FROM substitution_members m WHERE m.category_id = c.id "
                                     "AND m.status = 'active') AS member_count "
                                     "FROM substitution_categories c ORDER BY c.name ASC"));
  return row_read::all<SubstitutionCategory>(st, read_category);
}

Result<std::vector<SubstitutionMember>> substitution_members(Keldarium& engine, const std::string& category_name) {
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Stmt st, conn->prepare("SELECT m.id, c.name, m.token_normalized, m.token_display, m.confidence, "
                                     "m.source, m.status FROM substitution_members m "
                                     "JOIN substitution_categories c ON c.id = m.category_id WHERE c.name = ?1 "
                                     "ORDER BY m.confidence DESC, m.token_normalized"));
  st.bind(1, category_name);
  return row_read::all<SubstitutionMember>(st, read_member);
}

std::optional<std::pair<std::string, std::string>> find_member_category(Keldarium& engine, const std::string& token) {
  ConnGuard conn = engine.conn();
  return find_member_category_held(*conn, token);
}

std::optional<std::pair<std::string, std::string>> find_member_category_held(sql::Connection& held,
                                                                            const std::string& token) {
  auto row = held.query_opt(
      "SELECT c.id, c.name FROM substitution_members m JOIN substitution_categories c ON c.id = m.category_id "
      "WHERE m.token_normalized = ?1 AND m.status = 'active' LIMIT 1",
      [](const sql::Stmt& st) -> std::optional<std::pair<std::string, std::string>> {
        auto id = row_read::text(st, 0);
        auto name = row_read::text(st, 1);
        if (!id.ok() || !name.ok()) return std::nullopt;
        return std::pair(std::move(id).value(), std::move(name).value());
      },
      token);
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return std::move(**row);
}

namespace {

// The refusal the table's check would give, made before any write.
Status check_member_confidence(double confidence) {
  if (!(confidence >= 0.0 && confidence <= 1.0)) {
    return KeldariumError::database("CHECK constraint failed: confidence >= 0.0 AND confidence <= 1.0");
  }
  return {};
}

// One member row on the held writer; true when it was new.
Result<bool> insert_member_held(sql::Connection& held, const std::string& category_id,
                                const std::string& token_normalized, const std::string& token_display,
                                double confidence, const std::string& source, double now, ByteView hlc,
                                const std::string& origin_actor) {
  // INSERT OR IGNORE would skip a row that fails the table's check without a
  // word, and the caller would take the refusal for "already a member".
  KD_TRY_STATUS(check_member_confidence(confidence));
  const std::string id = new_id();
  const char* status = source == kSuggestedMemberSource ? "pending" : "active";
  KD_TRY(int64_t n, held.execute("INSERT OR IGNORE INTO substitution_members (id, category_id, token_normalized, "
                                 "token_display, confidence, source, status, context_hint, created_at, updated_at, "
                                 "hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8, ?9, ?10)",
                                 id, category_id, token_normalized, token_display, confidence, source, status, now,
                                 hlc, origin_actor));
  return n > 0;
}

}  // namespace

Result<bool> add_member_to_category(Keldarium& engine, const std::string& category_id,
                                    const std::string& token_normalized, const std::string& token_display,
                                    double confidence, const std::string& source, double now, ByteView hlc,
                                    const std::string& origin_actor) {
  ConnGuard conn = engine.conn();
  return insert_member_held(*conn, category_id, token_normalized, token_display, confidence, source, now, hlc,
                            origin_actor);
}

Result<bool> add_member_to_category_held(sql::Connection& held, const std::string& category_id,
                                         const std::string& token_normalized, const std::string& token_display,
                                         double confidence, const std::string& source, double now, ByteView hlc,
                                         const std::string& origin_actor) {
  return insert_member_held(held, category_id, token_normalized, token_display, confidence, source, now, hlc,
                            origin_actor);
}

Result<uint64_t> learn_category_members(Keldarium& engine, const std::string& category_name,
                                        const std::vector<std::pair<std::string, double>>& members,
                                        const std::string& source) {
  // A blank name or token, or a confidence the table refuses, fails the
  // call before anything is written: neither a new category nor the members
  // ahead of it stay. It is the caller's mistake, so the text names the
  // argument or the member rather than the table's check. (A blank word is
  // none that a text could hold; stored, it would only go to every peer.)
  if (is_blank(category_name)) {
    return KeldariumError::invalid_input("learn_category_members: category_name must not be blank");
  }
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string place = "learn_category_members: members[" + std::to_string(i) + "]: ";
    if (is_blank(members[i].first)) return KeldariumError::invalid_input(place + "token must not be blank");
    const double confidence = members[i].second;
    if (check_member_confidence(confidence).ok()) continue;
    char shown[32];
    const auto end = std::to_chars(shown, shown + sizeof shown, confidence).ptr;
    return KeldariumError::invalid_input(place + "confidence must be between 0 and 1, got " + std::string(shown, end));
  }
  const double now = now_secs();
  const std::string actor = engine.actor_id();
  // The category, its members and their operations are one unit: members
  // kept by a call that reported a failure would be counted as already
  // known by its retry.
  const uint64_t generation = engine.current_generation();
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*conn, "learn_category_members"));
  KD_TRY(HLC row_stamp, engine.tick_hlc_held(*conn));
  const auto stamp = row_stamp.to_bytes();
  KD_TRY(const OpTicket create_ticket, draw_op_ticket(engine, *conn));
  KD_TRY(const OpTicket add_ticket, draw_op_ticket(engine, *conn));
  KD_TRY(std::optional<std::string> found, category_id_by_name(*conn, category_name));
  std::string category_id;
  if (found) {
    category_id = std::move(*found);
  } else {
    category_id = new_id();
    KD_TRY(int64_t n, conn->execute("INSERT INTO substitution_categories (id, name, conflict_mode, status, "
                                    "created_at, updated_at, hlc, origin_actor) "
                                    "VALUES (?1, ?2, 'exclusive', 'active', ?3, ?3, ?4, ?5)",
                                    category_id, category_name, now, ByteView(stamp), actor));
    (void)n;
    nlohmann::json payload = {{"category_id", category_id}, {"name", category_name}, {"source", source}};
    KD_TRY(std::string body, payload_text(payload));
    KD_TRY_STATUS(
        insert_op_held(engine, *conn, create_ticket, kCategoryCreateOpType, std::nullopt, body, std::nullopt, generation));
  }
  uint64_t added = 0;
  for (const auto& [token, confidence] : members) {
    // Composed as the conflict code's tokens are, or a member typed
    // decomposed would never match a word of a memory.
    const std::string normalized = unicode::normalize(unicode::to_lower(token), unicode::NormalForm::NFC);
    KD_TRY(bool inserted, insert_member_held(*conn, category_id, normalized, token, confidence, source, now,
                                             ByteView(stamp), actor));
    if (inserted) ++added;
  }
  nlohmann::json payload = {{"category_id", category_id},
                            {"category_name", category_name},
                            {"members_added", added},
                            {"source", source},
                            {"total_submitted", static_cast<uint64_t>(members.size())}};
  KD_TRY(std::string body, payload_text(payload));
  KD_TRY_STATUS(insert_op_held(engine, *conn, add_ticket, kMemberAddOpType, std::nullopt, body, std::nullopt, generation));
  KD_TRY_STATUS(unit.commit());
  return added;
}

Result<uint64_t> reset_category_to_seed(Keldarium& engine, const std::string& category_name) {
  const uint64_t generation = engine.current_generation();
  ConnGuard conn = engine.conn();
  KD_TRY(sql::Savepoint unit, sql::Savepoint::begin(*conn, "reset_category_to_seed"));
  KD_TRY(const OpTicket ticket, draw_op_ticket(engine, *conn));
  // Any failure of the look-up reads as "no such category".
  auto found = category_id_by_name(*conn, category_name);
  if (!found.ok() || !found->has_value()) return KeldariumError::not_found("category: " + category_name);
  const std::string category_id = std::move(**found);
  KD_TRY(int64_t removed, conn->execute("DELETE FROM substitution_members WHERE category_id = ?1 AND source != 'seed'",
                                        category_id));
  // A seed member that a reclassification confirmed went with the rest; the
  // category is put back to its seed members at once, not at the next open.
  if (const SeedCategory* seed = find_seed_category(category_name)) {
    KD_TRY_STATUS(write_seed_members(*conn, *seed, category_id));
  }
  const auto count = static_cast<uint64_t>(removed);
  nlohmann::json payload = {
      {"category_id", category_id}, {"category_name", category_name}, {"members_removed", count}};
  KD_TRY(std::string body, payload_text(payload));
  KD_TRY_STATUS(
      insert_op_held(engine, *conn, ticket, kCategoryResetOpType, std::nullopt, body, std::nullopt, generation));
  KD_TRY_STATUS(unit.commit());
  return count;
}

// Engine forwards.
Result<std::vector<SubstitutionCategory>> Keldarium::substitution_categories() {
  return keldarium::substitution_categories(*this);
}
Result<std::vector<SubstitutionMember>> Keldarium::substitution_members(const std::string& category_name) {
  return keldarium::substitution_members(*this, category_name);
}
std::optional<std::pair<std::string, std::string>> Keldarium::find_member_category(const std::string& token) {
  return keldarium::find_member_category(*this, token);
}
Result<bool> Keldarium::add_member_to_category(const std::string& category_id, const std::string& token_normalized,
                                               const std::string& token_display, double confidence,
                                               const std::string& source, double now, ByteView hlc,
                                               const std::string& origin_actor) {
  return keldarium::add_member_to_category(*this, category_id, token_normalized, token_display, confidence, source,
                                           now, hlc, origin_actor);
}
Result<uint64_t> Keldarium::learn_category_members(const std::string& category_name,
                                                   const std::vector<std::pair<std::string, double>>& members,
                                                   const std::string& source) {
  return keldarium::learn_category_members(*this, category_name, members, source);
}
Result<uint64_t> Keldarium::reset_category_to_seed(const std::string& category_name) {
  return keldarium::reset_category_to_seed(*this, category_name);
}

}  // namespace keldarium
