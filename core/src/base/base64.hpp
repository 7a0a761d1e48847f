// Base64 in the standard alphabet (A-Z a-z 0-9 + /) with "=" padding: the
// text form of sealed values and of the wrapped data key. The decoder is
// strict on purpose: a sealed text has exactly one valid spelling, so any
// other spelling (missing padding, stray characters, non-zero bits after the
// last byte) is refused instead of being silently repaired.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace keldarium {

std::string base64_encode(ByteView bytes);

// Decodes canonical padded standard Base64. On failure the error is
// InvalidInput and its text() is the decoder's short message ("Invalid
// padding", "Invalid symbol 45, offset 3.", ...), which callers place after
// their own prefix such as "base64 decode: ".
Result<Bytes> base64_decode(std::string_view text);

}  // namespace keldarium
