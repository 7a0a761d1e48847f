// The gossip check: substitution categories with enough trusted members, at
// least one confirmed by a user, are proposed for vocabulary expansion. Each
// trigger carries its own cooldown key "gossip_{name}", under which the store
// files it, so one category's suggestion never silences another's.
#include "cognition/triggers.hpp"
#include "engine/mod.hpp"
#include "engine/row_read.hpp"
#include "time.hpp"

namespace keldarium::triggers {

namespace {

constexpr double kGossipCooldownSecs = 604800.0;
constexpr double kGossipUrgency = 0.3;

struct EligibleCategory {
  std::string id;
  std::string name;
  std::vector<std::string> members;
};

}  // namespace

Result<std::vector<Trigger>> check_gossip_triggers(Keldarium& engine) {
  std::vector<Trigger> out;
  ConnGuard conn = engine.conn();
  // The members come as a JSON array, so a display token that itself holds
  // ", " stays one member.
  KD_TRY(sql::Stmt st,
         conn->prepare("SELECT c.id, c.name, COUNT(*) as confirmed_count, json_group_array(m.token_display) as "
                       "member_list FROM substitution_categories c JOIN substitution_members m ON m.category_id = "
                       "c.id WHERE c.status IN ('active', 'provisional') AND m.status = 'active' AND m.source IN "
                       "('seed', 'user_confirmed') GROUP BY c.id HAVING confirmed_count >= 3 AND SUM(CASE WHEN "
                       "m.source != 'seed' THEN 1 ELSE 0 END) >= 1"));
  std::vector<EligibleCategory> eligible;
  for (;;) {
    KD_TRY(bool has, st.step());
    if (!has) break;
    EligibleCategory c;
    KD_TRY(c.id, row_read::text(st, 0));
    KD_TRY(c.name, row_read::text(st, 1));
    KD_TRY(int64_t confirmed, row_read::i64(st, 2));
    (void)confirmed;
    KD_TRY(std::string list, row_read::text(st, 3));
    nlohmann::json parsed = nlohmann::json::parse(list, nullptr, false);
    if (!parsed.is_array()) return KeldariumError::database("Invalid member list of category " + c.name);
    for (const auto& m : parsed) {
      if (!m.is_string()) return KeldariumError::database("Invalid member list of category " + c.name);
      c.members.push_back(m.get<std::string>());
    }
    eligible.push_back(std::move(c));
  }
  for (EligibleCategory& c : eligible) {
    std::string key = "gossip_" + c.name;
    const double now = now_secs();
    // A failing look-up does not cost the category its suggestion.
    auto cooling = conn->query_row("SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1 AND created_at > ?2",
                                   [](const sql::Stmt& s) { return s.get_int(0) != 0; }, key,
                                   now - kGossipCooldownSecs);
    if (cooling.ok() && *cooling) continue;
    Trigger t;
    t.trigger_type = "gossip_expand_category";
    t.reason = "Category '" + c.name + "' has " + std::to_string(c.members.size()) +
               " confirmed members and is ready for vocabulary expansion";
    t.suggested_action = "Ask LLM to suggest additional members for the '" + c.name + "' category";
    t.context = {{"category_id", c.id}, {"category_name", c.name}, {"confirmed_members", c.members}};
    t.urgency = kGossipUrgency;
    t.cooldown_key = std::move(key);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace keldarium::triggers
