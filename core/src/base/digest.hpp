// Content digests: SHA-256 (OpenSSL) and BLAKE3 (the reference C code), both
// 32 bytes. Callers decide which digest a stored value uses; this file only
// computes them.
#pragma once

#include <array>
#include <cstddef>

#include "base/bytes.hpp"

namespace keldarium {

inline constexpr size_t kDigestBytes = 32;
using Digest = std::array<uint8_t, kDigestBytes>;

Digest sha256(ByteView bytes);
Digest blake3_digest(ByteView bytes);

}  // namespace keldarium
