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
// version, the highest rowids of `memories` and `oplog` it has read, and the
// operations it saw still waiting to be applied (rowid, target).
struct OtherWriterMarks {
  int64_t data_version = 0;
  int64_t memories_rowid = 0;
  int64_t oplog_rowid = 0;
  std::vector<std::pair<int64_t, std::string>> pending;
};

// Read on the writer connection before open loads the cache and builds the
// index, so that whatever another writer commits after this is looked at
// again (a row read twice is merely read twice).
Result<OtherWriterMarks> read_other_writer_marks(sql::Connection& c);

}  // namespace keldarium
