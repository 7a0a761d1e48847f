// The maintenance cycle and the read of its stored report.
#include "engine/maintenance.hpp"

#include "engine/mod.hpp"
#include "engine/row_read.hpp"

namespace keldarium {

Result<std::optional<std::string>> last_maintenance_cycle(Keldarium& engine) {
  ConnGuard c = engine.conn();
  KD_TRY(sql::Stmt st, c->prepare("SELECT value FROM meta WHERE key = 'last_maintenance_cycle'"));
  KD_TRY(bool has, st.step());
  if (!has) return std::optional<std::string>{};
  KD_TRY(std::string value, row_read::text(st, 0));
  return std::optional<std::string>{std::move(value)};
}

}  // namespace keldarium
