// Diagnostic targets that more than one source file logs under.
#pragma once

namespace keldarium {

inline constexpr const char* kEngineTarget = "keldarium::engine";
inline constexpr const char* kRecordTarget = "keldarium::engine::record";
inline constexpr const char* kCognitionTarget = "keldarium::engine::cognition";
inline constexpr const char* kReplicationTarget = "keldarium::distributed::replication";
inline constexpr const char* kExtractionAuditTarget = "keldarium::audit::extraction";

}  // namespace keldarium
