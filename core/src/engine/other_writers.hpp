// What other writers of the file committed, taken into the scoring cache and
// the vector index (engine/other_writers.cpp).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

// How far the engine has looked at the file: the writer connection's data
// version, the highest rowids of `memories` and `oplog` it has read, the
// operations it saw still waiting to be applied (rowid, target), the count of
// unlogged memory writes it has taken in, the last artifact repair it has
// read, the count of vectors stored for received memories it has taken in,
// and the memories it found still waiting for such a vector.
struct OtherWriterMarks {
  int64_t data_version = 0;
  int64_t memories_rowid = 0;
  int64_t oplog_rowid = 0;
  std::vector<std::pair<int64_t, std::string>> pending;
  int64_t unlogged_writes = 0;
  int64_t repair_audit_id = 0;
  int64_t received_vectors = 0;
  std::set<std::string> awaiting_vector;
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

// Counts, inside the unit that gives a received memory its vector, one more
// such vector in the file. That write logs nothing and adds no row, so
// without the count another engine would never read the vector of a memory
// it took in before whichever engine embedded it got to it.
Status note_received_vector(sql::Connection& held);

// Sets the scoring-cache row and the searchable vector of each memory to what
// the file holds now, on the held writer: for a write of this engine that
// found another engine's change in its place. True when a compaction should
// fold what went in.
Result<bool> take_in_stored_memories(Keldarium& engine, sql::Connection& held, const std::set<std::string>& rids);

}  // namespace keldarium
