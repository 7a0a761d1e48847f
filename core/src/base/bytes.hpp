// Byte strings as the engine passes them around.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace keldarium {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

}  // namespace keldarium
