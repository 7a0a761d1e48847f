// Lowercase hexadecimal, two digits a byte: the text form of digests and of
// clock stamps kept in JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace keldarium {

std::string hex_encode(ByteView bytes);

// The bytes of an even run of lowercase hex digits; nullopt for anything
// else (odd length, uppercase, other characters).
std::optional<Bytes> hex_decode(std::string_view hex);

}  // namespace keldarium
