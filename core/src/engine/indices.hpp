// Index builds from the database: the HNSW index from stored embeddings (at
// open and on an explicit rebuild), the graph index, and the reader of stored
// embeddings by memory id that recall uses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "vector/hnsw.hpp"

namespace keldarium {

class Keldarium;

// InvalidInput, in the delta index's own words, for a vector of `what`
// ("embedding" or "query") whose length is not `dim`: callers check before
// the index sees the vector, so that a bad one costs no write.
Status check_vector_dimension(std::span<const float> v, uint64_t dim, const char* what);
// The same, and then for a NaN or infinite component.
Status check_vector(std::span<const float> v, uint64_t dim, const char* what);

// Builds a fresh index from the hot active and consolidated memories; vectors
// of another length, or with a non-finite component, are skipped.
// `expected_rows`, when known (the scoring cache's size), sizes the buffer
// the vectors are read into before they are linked.
Result<HnswIndex> build_vec_index_with_enc(sql::Connection& conn, uint64_t dim,
                                           const std::optional<EncryptionProvider>& provider,
                                           size_t expected_rows = 0);

// One stored `embedding` value as its plain embedding blob: opened when the
// engine encrypts at rest, then decompressed when the memory is in the cold
// tier. A value that does not open fails with the Encryption error, a frame
// that does not decompress with InvalidInput; the caller decides whether that
// skips the row or fails its operation.
Result<Bytes> decode_stored_embedding(const std::optional<EncryptionProvider>& provider, Bytes stored, bool cold);
// The same as a vector, without serialising a decompressed vector again.
Result<std::vector<float>> decode_stored_vector(const std::optional<EncryptionProvider>& provider, Bytes stored,
                                                bool cold);

// Stored vectors of the given memories as plain embedding blobs (a cold,
// compressed blob is decompressed here) with their generation. Memories
// without a vector, and unknown ids, are absent.
struct StoredEmbedding {
  Bytes blob;
  int64_t generation = 0;
};
Result<std::map<std::string, StoredEmbedding>> read_embeddings_for_rids(Keldarium& engine,
                                                                        const std::vector<std::string>& rids);

}  // namespace keldarium
