// What other writers of the file committed, taken into the scoring cache and
// the vector index (engine/other_writers.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

// How far the engine has looked at the file: the writer connection's data
// version, the highest rowids of `memories` and `oplog` it has read, the
// operations it saw still waiting to be applied (rowid, target), the count of
// unlogged memory writes it has taken in, and the last artifact repair it has
// read.
struct OtherWriterMarks {
  int64_t data_version = 0;
  int64_t memories_rowid = 0;
  int64_t oplog_rowid = 0;
  std::vector<std::pair<int64_t, std::string>> pending;
  int64_t unlogged_writes = 0;
  int64_t repair_audit_id = 0;
};

// Read on the writer connection before open loads the cache and builds the
// index, so that whatever another writer commits after this is looked at
// again (a row read twice is merely read twice).
Result<OtherWriterMarks> read_other_writer_marks(sql::Connection& c);

// Counts, inside the unit of a write that changes memory rows without logging
// an operation (an importance recalibration, an artifact repair), one more
// such write in the file. Nothing else tells another engine's next look which
// rows changed when the same commits also logged operations, so that look
// compares its whole cache with the table (and reads the repaired rows' vectors
// again).
Status note_unlogged_memory_write(sql::Connection& held);

}  // namespace keldarium
