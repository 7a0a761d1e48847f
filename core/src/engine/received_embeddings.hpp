// Vectors for memories received from a peer. Replication moves no vectors,
// so a received memory arrives with none: until it has one, recall finds it
// by its words only. An engine with its own embedder embeds such memories on
// its compactor thread; a host that embeds with its own object does it on
// its thread through the same two steps (read the memories, store each
// vector). The vector is stored in the memory's row, like any other, so a
// reopen keeps it, and joins the vector index through the delta index.
//
// A summary a consolidation made is not embedded from its text: on the
// engine that consolidated, its vector is the mean of its members' vectors,
// so here too it is the mean of its members' vectors (each as this engine
// holds or makes it), in the order the consolidation listed them. Recall by
// meaning then ranks it alike on every replica.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace keldarium {

class Keldarium;

// Summaries of summaries nest. Past this many memories in one summary's
// tree, or this many levels (which no consolidation pass builds; a peer's
// crafted operations could), the rest are embedded from their texts.
constexpr std::size_t kMaxRecipeMemories = 4096;
constexpr int kMaxSummaryDepth = 64;

// How one vector is made here: the one stored already, or the mean of the
// members' vectors for a summary, or else the text's embedding.
struct VectorRecipe {
  std::optional<std::vector<float>> stored;
  std::vector<VectorRecipe> mean_of;  // a summary's members, in cluster order
  std::string text;                   // plain, opened when the engine encrypts at rest
};

struct UnembeddedMemory {
  std::string rid;
  VectorRecipe recipe;
  // How many received consolidations this file had applied when the recipe
  // was read (`note_received_consolidation`).
  int64_t consolidations_seen = 0;
};

using EmbedText = std::function<Result<std::vector<float>>(const std::string&)>;

// The vector `recipe` gives, embedding the texts it needs with `embed`.
Result<std::vector<float>> vector_from_recipe(const VectorRecipe& recipe, const EmbedText& embed);

// Up to `limit` active or consolidated memories that have no vector (hot, or
// archived by their origin before this engine embedded them), each with how
// to make it: the embedding of the text it was recorded with, before any
// correction (a correction keeps a memory's vector); for a summary the mean
// of its members' vectors. A summary some of whose members have not arrived yet
// waits for them. With `cursor`, the memories are read in file order after
// the one it names, and it is left naming the last one read, or 0 once
// fewer than `limit` were left: a walk passes over the memories that wait
// instead of reading them again ahead of the others.
Result<std::vector<UnembeddedMemory>> memories_without_embedding(Keldarium& engine, std::size_t limit,
                                                                 int64_t* cursor = nullptr);

// Stores `vector`, made from `m.recipe`, as the memory's embedding and adds
// it to the vector index (a cold memory's in the cold form, out of the
// index), unless the memory got a vector meanwhile or is gone, or a
// consolidation was received since the recipe was read (false then): it may
// have turned the memory, or one of a summary's members, into a summary
// whose vector is a mean, so the vector is made again on the next pass.
// InvalidInput for a vector of the wrong length or with a non-finite
// component; IngestQueueFull, with nothing stored, when the delta index is
// full.
Result<bool> store_received_embedding(Keldarium& engine, const UnembeddedMemory& m, std::span<const float> vector);

// Counts, in the file, a received consolidation about to be applied in the
// caller's unit, so that a vector made from a recipe read before it is not
// stored (see above). Every process on the file sees the count.
Status note_received_consolidation(sql::Connection& c);

// Embeds up to `limit` memories without a vector with the engine's own
// embedder; returns how many memories were looked at (`limit` when more may
// be waiting), `cursor` as for `memories_without_embedding`. Nothing to do
// without an embedder of the engine's own.
Result<std::size_t> embed_received_memories(Keldarium& engine, std::size_t limit, int64_t* cursor = nullptr);

}  // namespace keldarium
