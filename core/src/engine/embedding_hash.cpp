// The embedding hash over the plain embedding blob.
#include "engine/embedding_hash.hpp"

#include "base/blob.hpp"
#include "base/digest.hpp"

namespace keldarium {

Bytes embedding_hash(std::span<const float> vector) { return embedding_hash_of_blob(serialize_f32(vector)); }

Bytes embedding_hash_of_blob(ByteView blob) {
  Digest d = blake3_digest(blob);
  return Bytes(d.begin(), d.end());
}

}  // namespace keldarium
