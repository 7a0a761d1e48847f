// The embedding hash: what the operation log carries instead of a vector.
// It is the BLAKE3 digest of the vector's embedding blob, so two engines that
// hold the same vector agree on its hash without shipping it.
#pragma once

#include <span>

#include "base/bytes.hpp"

namespace keldarium {

// 32 bytes: BLAKE3 of the little-endian binary32 components in order.
Bytes embedding_hash(std::span<const float> vector);
// The same hash from the vector's blob as serialize_f32 writes it, for a
// writer that holds the blob already.
Bytes embedding_hash_of_blob(ByteView blob);

}  // namespace keldarium
