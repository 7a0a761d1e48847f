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

namespace keldarium {

class Keldarium;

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
};

using EmbedText = std::function<Result<std::vector<float>>(const std::string&)>;

// The vector `recipe` gives, embedding the texts it needs with `embed`.
Result<std::vector<float>> vector_from_recipe(const VectorRecipe& recipe, const EmbedText& embed);

// Up to `limit` active or consolidated memories that have no vector (hot, or
// archived by their origin before this engine embedded them), each with how
// to make it: the embedding of the text it was recorded with, before any
// correction (a correction keeps a memory's vector); for a summary the mean
// of its members' vectors. A summary some of whose members have not arrived yet
// waits for them.
Result<std::vector<UnembeddedMemory>> memories_without_embedding(Keldarium& engine, std::size_t limit);

// Stores `vector` as the memory's embedding and adds it to the vector index
// (a cold memory's in the cold form, out of the index), unless the memory
// got a vector meanwhile or is gone (false then).
// InvalidInput for a vector of the wrong length or with a non-finite
// component; IngestQueueFull, with nothing stored, when the delta index is
// full.
Result<bool> store_received_embedding(Keldarium& engine, const std::string& rid, std::span<const float> vector);

// Embeds up to `limit` memories without a vector with the engine's own
// embedder; returns how many memories were looked at (`limit` when more may
// be waiting). Nothing to do without an embedder of the engine's own.
Result<std::size_t> embed_received_memories(Keldarium& engine, std::size_t limit);

}  // namespace keldarium
