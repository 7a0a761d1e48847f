// Sessions: one stretch of a host's conversation in one namespace, on behalf
// of one client. While a namespace has an active session, the write roads tag
// every memory recorded there with the session's id and count it on the
// session. The table allows one active session per (namespace, client id);
// a namespace's memories go to the one of them started last. The write roads
// read it from the table on the held writer, so that a session another engine
// of the file started or ended counts at once; the engine's in-memory map
// keeps the same choice for the readers that need no writer. Starting and
// ending are logged; abandoning stale sessions is not.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

using ActiveSessionMap = std::unordered_map<std::string, std::string>;

struct Session {
  std::string session_id;
  std::string namespace_;
  std::string client_id;
  std::string status;  // "active", "ended" or "abandoned"
  double started_at = 0.0;
  std::optional<double> ended_at;
  std::optional<std::string> summary;
  std::optional<double> avg_valence;
  int64_t memory_count = 0;
  std::vector<std::string> topics;
  nlohmann::json metadata = nlohmann::json::object();

  bool operator==(const Session&) const = default;
};

struct SessionSummary {
  std::string session_id;
  double duration_secs = 0.0;
  int64_t memory_count = 0;
  double avg_valence = 0.0;
  std::vector<std::string> topics;

  bool operator==(const SessionSummary&) const = default;
};

inline constexpr const char* kSessionStartOpType = "session_start";
inline constexpr const char* kSessionEndOpType = "session_end";
// Most entity names an ended session keeps as its topics.
inline constexpr int64_t kSessionTopicLimit = 20;

// A namespace -> session id map of the active sessions, from the table.
Result<ActiveSessionMap> load_active_sessions(sql::Connection& conn);

// The session a memory recorded now in the (effective) namespace belongs to:
// of the namespace's active sessions in the file, the one started last, as
// `load_active_sessions` chooses it. Read on the held writer, in the unit of
// the write that tags the memory.
Result<std::optional<std::string>> active_session_held(sql::Connection& held, const std::string& ns);

// Starts a session; SessionConflict when the (namespace, client id) pair
// already has an active one. The namespace becomes the session's in the map.
Result<std::string> session_start(Keldarium& engine, const std::string& ns, const std::string& client_id,
                                  const nlohmann::json& metadata);
// Ends a session with its counted memories, mean valence and topics. Ending an
// ended session recomputes the summary and changes no row.
Result<SessionSummary> session_end(Keldarium& engine, const std::string& session_id,
                                   const std::optional<std::string>& summary);
// The pair's active session as the table holds it (the map is not consulted).
Result<std::optional<Session>> active_session(Keldarium& engine, const std::string& ns,
                                              const std::string& client_id);
// The pair's sessions of every status, newest first.
Result<std::vector<Session>> session_history(Keldarium& engine, const std::string& ns, const std::string& client_id,
                                             uint64_t limit);
// Abandons every active session that started more than `max_age_hours` ago
// and rebuilds the map when any did; returns how many.
Result<uint64_t> session_abandon_stale(Keldarium& engine, double max_age_hours);

// One row of the eleven session columns, in the order of `Session`, the
// summary and metadata opened when they are sealed.
Result<Session> row_to_session(const sql::Stmt& row, const std::optional<EncryptionProvider>& provider);

}  // namespace keldarium
