// The embedding hash over the plain embedding blob.
#include "engine/embedding_hash.hpp"

#include "base/blob.hpp"
#include "base/digest.hpp"

namespace keldarium {

Bytes embedding_hash(std::span<const float> vector) {
  Digest d = blake3_digest(serialize_f32(vector));
  return Bytes(d.begin(), d.end());
}

}  // namespace keldarium
