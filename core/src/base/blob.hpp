// The byte form of vectors as the database stores them. An embedding blob is
// the components in order as little-endian IEEE 754 binary32, 4 bytes each, no
// header; a compressed blob (cold storage tier) is that blob in one zstd frame
// at level 3. Encryption, when on, is applied after compression and removed
// before decompression by the callers.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace keldarium {

inline constexpr int kEmbeddingZstdLevel = 3;
// Upper bound on a decompressed blob. Far above any real vector (a
// 65536-component vector is 256 KiB), low enough that a corrupt or hostile
// frame cannot make the engine allocate without limit.
inline constexpr size_t kMaxDecompressedBlobBytes = size_t{1} << 30;

Bytes serialize_f32(std::span<const float> values);
// Reads the bytes four at a time; a trailing remainder of 1 to 3 bytes is
// ignored, so every byte string decodes.
std::vector<float> deserialize_f32(ByteView bytes);
// The same into a caller-kept vector (replacing its contents).
void deserialize_f32_into(ByteView bytes, std::vector<float>& out);

// Failures are InvalidInput with the texts "zstd compression failed" and
// "zstd decompression failed": a stored blob that does not decompress is bad
// input to the reader, and the reader decides whether to skip the row or fail
// its operation.
Result<Bytes> compress_embedding(std::span<const float> values);
Result<std::vector<float>> decompress_embedding(ByteView compressed);
// The embedding blob a compressed blob holds: its decompressed bytes cut to
// whole components, the bytes `serialize_f32` gives for its vector.
Result<Bytes> decompress_embedding_blob(ByteView compressed);
// The length of the embedding blob a compressed blob holds, cut to whole
// components: the content size its frame header declares, without decoding
// it; a frame that declares none is decoded and measured. The declared size
// is only as good as the frame, so it serves as a hint (such as a store's
// vector length), never as a size to allocate. Fails as decompression does.
Result<size_t> compressed_blob_length(ByteView compressed);

}  // namespace keldarium
