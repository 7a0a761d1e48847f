// Adversarial filing for reasoning moves. A contest flag that newly reports
// a same-source or same-artifact conflict puts every move that produced a
// claim of the proposition under suspicion; the filing records that as a
// "candidate" instance for a curator to confirm or reject. A move is filed
// through a contradiction at most once, whatever later became of the filing.
#include "engine/moves.hpp"

#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "engine/row_read.hpp"
#include "id.hpp"
#include "time.hpp"

namespace keldarium {

namespace {
constexpr const char* kDiscoveredVia = "contradiction";
}

Status auto_file_adversarial_for_proposition(sql::Connection& conn, std::string_view proposition_id) {
  double now = now_secs();
  std::vector<std::string> moves;
  {
    KD_TRY(sql::Stmt st, conn.prepare("SELECT DISTINCT moe.move_id FROM move_output_edge moe INNER JOIN claims c ON "
                                      "moe.claim_id = c.claim_id WHERE c.proposition_id = ?1"));
    st.bind(1, proposition_id);
    for (;;) {
      KD_TRY(bool has, st.step());
      if (!has) break;
      KD_TRY(std::string move_id, row_read::text(st, 0));
      moves.push_back(std::move(move_id));
    }
  }
  for (const std::string& move_id : moves) {
    // A failed check is taken as "not filed": the insert then decides.
    auto filed = conn.query_opt("SELECT 1 FROM move_adversarial_instance WHERE move_id = ?1 AND discovered_via = ?2 "
                                "LIMIT 1",
                                [](const sql::Stmt&) { return true; }, move_id, kDiscoveredVia);
    if (filed.ok() && filed->has_value()) continue;
    std::string cause = "auto-generated: proposition " + std::string(proposition_id) +
                        " contest flag transitioned for move " + move_id;
    KD_TRY(auto n, conn.execute("INSERT INTO move_adversarial_instance (instance_id, move_id, status, discovered_via, "
                                "traced_root_cause, discovered_at, created_at) VALUES (?1, ?2, 'candidate', ?3, ?4, "
                                "?5, ?5)",
                                new_id(), move_id, kDiscoveredVia, cause, now));
    (void)n;
  }
  return {};
}

}  // namespace keldarium
