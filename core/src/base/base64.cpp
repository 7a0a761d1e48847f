// Standard padded Base64: encoder and strict decoder. The decoder checks the
// whole text before it writes a byte, in this order: characters outside the
// alphabet, padding followed by data, a length no padding could complete,
// padding that is missing or too long, and finally non-zero bits left over in
// the last symbol (which would let two texts decode to the same bytes).
#include "base/base64.hpp"

#include <array>

namespace keldarium {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNotInAlphabet;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

KeldariumError decode_error(std::string message) { return KeldariumError::invalid_input(std::move(message)); }

KeldariumError invalid_symbol(const char* what, uint8_t symbol, size_t offset) {
  return decode_error(std::string(what) + " " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.append(2, kPad);
  } else if (rest == 2) {
    uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kPad);
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  const size_t len = text.size();
  size_t first_pad = len;
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == kPad) {
      if (first_pad == len) first_pad = i;
    } else if (kDecode[c] == kNotInAlphabet) {
      return invalid_symbol("Invalid symbol", c, i);
    } else if (first_pad != len) {
      // Data after padding: the padding character is the one out of place.
      return invalid_symbol("Invalid symbol", static_cast<uint8_t>(kPad), first_pad);
    }
  }

  const size_t symbols = first_pad;
  const size_t pads = len - first_pad;
  // One symbol carries only six bits, never a whole byte.
  if (symbols % 4 == 1) return decode_error("Invalid input length: " + std::to_string(len));
  if (pads != (4 - symbols % 4) % 4) return decode_error("Invalid padding");

  if (symbols % 4 != 0) {
    // The last symbol of a short group carries bits beyond the final byte;
    // canonical text has them zero.
    const size_t last = symbols - 1;
    const uint8_t value = kDecode[static_cast<uint8_t>(text[last])];
    const uint8_t unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if (value & unused_mask) return invalid_symbol("Invalid last symbol", static_cast<uint8_t>(text[last]), last);
  }

  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | kDecode[static_cast<uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace keldarium
