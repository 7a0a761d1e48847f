// The episode split: a maintenance pass that turns oversized episodic
// memories into short semantic facts. Each qualifying episode is cut into
// pieces by the segmenter; every piece is recorded as a new memory embedded by
// the engine's embedder and linked to its episode ("derived_from"), and the
// episode is then marked consolidated, which takes it out of ordinary recall.
// One episode is one unit: its facts, their links and its consolidation are
// stored together or not at all, so a failed split leaves nothing that the
// next run would duplicate. The segmenter is also used with other limits by
// the drafting of memories from a session summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

// Byte budget of one fact of the split.
inline constexpr size_t kSplitSegmentBudgetBytes = 280;
inline constexpr size_t kSplitMaxFactsPerEpisode = 40;
// Pieces shorter than this many characters carry too little to stand alone.
inline constexpr size_t kSplitMinFactChars = 24;
// A fact never claims more importance than this, whatever its episode had.
inline constexpr double kSplitFactImportanceCap = 0.7;
inline constexpr double kSplitFactCertainty = 0.8;
inline constexpr size_t kSplitSampleLimit = 50;
// The minimum episode length the host's maintenance call uses by default.
inline constexpr uint64_t kSplitDefaultMinChars = 1500;

struct SplitReport {
  bool dry_run = false;
  // Episodes that qualified and cut into at least two facts.
  uint64_t episodes_scanned = 0;
  // Episodes whose facts were stored and that were marked consolidated.
  uint64_t episodes_split = 0;
  // A real run: facts of the episodes split; a dry run: facts it would store.
  uint64_t atomic_facts_created = 0;
  // The first episodes counted in `episodes_scanned`, in scan order.
  std::vector<std::string> sample_parent_rids;
  std::vector<std::string> errors;

  bool operator==(const SplitReport&) const = default;
};

// The report as a JSON object with its members in field order.
nlohmann::ordered_json split_report_json(const SplitReport& report);

// Cuts a text into sentences (ended by a newline, or by ".", "?" or "!"
// followed by white space or the end), packs consecutive sentences into
// pieces of at most `max_chars` bytes (a longer sentence stands alone, uncut),
// drops pieces of fewer than 24 characters, and folds everything past piece
// number `max_facts` into that last piece.
std::vector<std::string> segment_into_atomic_facts(std::string_view text, size_t max_chars, size_t max_facts);

// The facts of a text as the write roads would store them. Leaked tool-call
// markup is cut from the whole text before it is segmented: cut piece by
// piece, its closing tag would stay on the piece before the markup and the
// markup's own pieces would be stored as empty memories. A piece that the
// write road's sanitiser would still empty is left out.
std::vector<std::string> segment_clean_facts(std::string_view text, size_t max_chars, size_t max_facts);

// The facts the split stores for an episode's text: the facts of the text
// cleaned whole, or none when one of them holds markup that the write road's
// sanitiser would cut from the fact alone (the episode then stays whole).
std::vector<std::string> episode_facts(std::string_view plain);

// Splits every active, hot, episodic memory of at least `min_chars`
// characters that cuts into two facts or more. A dry run writes nothing and
// reports what a real run would store. Failures of one episode are reported
// in `errors` and leave that episode untouched; only a failure to read the
// candidates or to consolidate an episode ends the pass. An episode that
// another writer forgot, consolidated or corrected after it was read is left
// as it is now, without facts, and is not an error.
Result<SplitReport> split_oversized_episodes(Keldarium& engine, bool dry_run, uint64_t min_chars);

// Where an episode's split stands among the episode's other events. No
// operation carries the split: each of its facts' "record" stamps it, on the
// engine that split and on every replica that holds the fact and its
// "derived_from" link, so that the split and a consolidation, resolution or
// forget of the episode made elsewhere meanwhile are applied in the same
// order everywhere. An episode split again (on another engine before it heard
// of the first split, or after a forgotten summary gave the episode back)
// has the stamps of every split. `at` is the update time the split gives the
// episode. Kept in the engine's own meta table (it is not replicated: each
// replica finds the stamps from the facts it holds).
struct SplitStamp {
  Bytes hlc;
  std::string op_id;
  double at = 0.0;
};

// The stamps held for `episode`, in clock order.
Result<std::vector<SplitStamp>> read_split_stamps(sql::Connection& c, const std::string& episode);

// Adds the stamps not held yet; returns the earliest of them, if any.
Result<std::optional<SplitStamp>> note_split_stamps(sql::Connection& c, const std::string& episode,
                                                    std::vector<SplitStamp> stamps);

}  // namespace keldarium
