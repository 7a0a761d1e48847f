#include "engine/session.hpp"

namespace keldarium {

Result<ActiveSessionMap> load_active_sessions(sql::Connection& conn) {
  ActiveSessionMap map;
  KD_TRY_STATUS(conn.query_each("SELECT namespace, session_id FROM sessions WHERE status = 'active'",
                                [&](const sql::Stmt& s) { map[s.get_text(0)] = s.get_text(1); }));
  return map;
}

}  // namespace keldarium
