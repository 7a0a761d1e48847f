// Parsing and bounds checks of safetensors files. The header is JSON with one
// member per tensor plus an optional "__metadata__"; tensors must lie inside
// the data section, have the size their shape and type imply, and not overlap.
#include "embedder/safetensors.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>

namespace keldarium::embedder {
namespace {

// A header larger than this is not a tensor table but an attack on memory.
constexpr uint64_t kMaxHeaderBytes = 100ull << 20;

KeldariumError fault(const std::string& what) { return KeldariumError::model_loading("safetensors: " + what); }

// The match is exact and case-sensitive. *out is written only on success, so the caller must test
// the result before using the type.
bool parse_type(const std::string& s, TensorType* out) {
  static const std::pair<const char*, TensorType> kTypes[] = {
      {"F64", TensorType::F64}, {"F32", TensorType::F32}, {"F16", TensorType::F16},
      {"BF16", TensorType::BF16}, {"I64", TensorType::I64}, {"I32", TensorType::I32},
      {"I16", TensorType::I16}, {"I8", TensorType::I8},   {"U8", TensorType::U8},
      {"BOOL", TensorType::Bool}};
  for (const auto& [name, t] : kTypes) {
    if (s == name) {
      *out = t;
      return true;
    }
  }
  return false;
}

// Copies through memcpy because the data section starts after a header of arbitrary length, so an
// element may sit at an address that is not aligned for T.
template <typename T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  static_assert(std::endian::native == std::endian::little, "big-endian hosts need byte swaps here");
  return v;
}

// Widens a half to a float exactly: the exponent bias changes from 15 to 127 and the 10 mantissa
// bits move up 13 places to fill 23. For example, 0x3C00 has exponent 15, which becomes 127, and
// the result is 1.0.
float half_to_float(uint16_t h) {
  uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: renormalise into a float exponent.
      int e = -1;
      // Shifts until the implicit leading bit (0x400) appears, counting the shifts less one in e.
      // The smallest value, mant = 1, takes 10 shifts, so e = 9 and the exponent field is 103,
      // which is 2^-24.
      do {
        mant <<= 1;
        ++e;
      } while ((mant & 0x400) == 0);
      bits = sign | ((127 - 15 - e) << 23) | ((mant & 0x3FF) << 13);
    }
  } else if (exp == 0x1F) {
    // An all-ones exponent stays all ones: a zero mantissa gives infinity, any other a NaN that
    // keeps its payload bits.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

size_t tensor_type_size(TensorType t) {
  switch (t) {
    case TensorType::F64:
    case TensorType::I64: return 8;
    case TensorType::F32:
    case TensorType::I32: return 4;
    case TensorType::F16:
    case TensorType::BF16:
    case TensorType::I16: return 2;
    case TensorType::I8:
    case TensorType::U8:
    case TensorType::Bool: return 1;
  }
  // Reached only for a value outside the enum; a non-zero result keeps the division by the width
  // in parse valid.
  return 1;
}

// An empty shape gives 1, so a scalar tensor counts as one element.
uint64_t TensorInfo::elements() const {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;  // checked for overflow at parse time
  return n;
}

// Checks run from the outside in: the length prefix, the header text, each tensor alone, then the
// tensors against each other. The buffer is moved into the result last, because the header text
// and the sizes are read from it until then.
Result<SafetensorsFile> SafetensorsFile::parse(Bytes file) {
  if (file.size() < 8) return fault("file shorter than its 8-byte header length");
  uint64_t header_len = load_le<uint64_t>(file.data());
  if (header_len > kMaxHeaderBytes) return fault("header length " + std::to_string(header_len) + " too large");
  // The size test above keeps this subtraction from wrapping.
  if (header_len > file.size() - 8) return fault("header length " + std::to_string(header_len) + " exceeds the file");
  std::string_view text(reinterpret_cast<const char*>(file.data()) + 8, header_len);
  // With exceptions turned off, malformed JSON yields a discarded value, which the next line
  // tests.
  nlohmann::json header = nlohmann::json::parse(text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return fault("header is not a JSON object");

  SafetensorsFile out;
  out.data_start_ = 8 + header_len;
  const uint64_t data_len = file.size() - out.data_start_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const std::string& name = it.key();
    const auto& v = it.value();
    if (!v.is_object() || !v.contains("dtype") || !v.contains("shape") || !v.contains("data_offsets"))
      return fault("tensor \"" + name + "\" lacks dtype, shape or data_offsets");
    TensorInfo info;
    if (!v["dtype"].is_string() || !parse_type(v["dtype"].get<std::string>(), &info.type))
      return fault("tensor \"" + name + "\" has an unsupported dtype");
    if (!v["shape"].is_array()) return fault("tensor \"" + name + "\" shape is not a list");
    uint64_t elements = 1;
    for (const auto& d : v["shape"]) {
      if (!d.is_number_unsigned()) return fault("tensor \"" + name + "\" shape holds a non-count");
      uint64_t n = d.get<uint64_t>();
      // Tests before multiplying, since a wrapped product could match a small byte range. A zero
      // dimension skips the division and makes the count 0.
      if (n != 0 && elements > UINT64_MAX / n) return fault("tensor \"" + name + "\" shape overflows");
      elements *= n;
      info.shape.push_back(n);
    }
    const auto& off = v["data_offsets"];
    if (!off.is_array() || off.size() != 2 || !off[0].is_number_unsigned() || !off[1].is_number_unsigned())
      return fault("tensor \"" + name + "\" data_offsets is not a pair of offsets");
    info.begin = off[0].get<uint64_t>();
    info.end = off[1].get<uint64_t>();
    // Offsets count from the start of the data section, not of the file, hence the comparison with
    // data_len.
    if (info.begin > info.end || info.end > data_len)
      return fault("tensor \"" + name + "\" lies outside the data section");
    size_t width = tensor_type_size(info.type);
    // An F32 tensor of shape [2, 3] has 6 elements of 4 bytes, so its range must span exactly 24
    // bytes. The readers below depend on this equality and do no bounds checks of their own.
    if (elements > UINT64_MAX / width || elements * width != info.end - info.begin)
      return fault("tensor \"" + name + "\" byte range does not match its shape");
    // Empty tensors occupy no bytes and may share an offset with others, so they stay out of the
    // overlap test.
    if (info.end > info.begin) ranges.emplace_back(info.begin, info.end);
    out.tensors_.emplace(name, std::move(info));
  }
  std::sort(ranges.begin(), ranges.end());
  // Comparing neighbours is enough: in begin order, if no range starts before the previous one
  // ends, no two ranges can overlap. Touching ranges such as 0-8 and 8-24 pass.
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) return fault("tensors overlap in the data section");
  }
  out.file_ = std::make_shared<const Bytes>(std::move(file));
  return out;
}

// The pointer refers into this object's map and must not outlive it; nullptr means that no tensor
// has that name.
const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

// Expects a TensorInfo that came from this same file, since its range was checked against this
// buffer only. The view borrows the shared buffer.
ByteView SafetensorsFile::data(const TensorInfo& t) const {
  return ByteView(file_->data() + data_start_ + t.begin, t.end - t.begin);
}

// Accepts the float types and I8; other types give an error. F64 values are narrowed and may lose
// precision.
Result<std::vector<float>> SafetensorsFile::to_f32(const TensorInfo& t) const {
  ByteView raw = data(t);
  const uint8_t* p = raw.data();
  size_t n = t.elements();
  std::vector<float> out(n);
  switch (t.type) {
    case TensorType::F32: std::memcpy(out.data(), p, n * 4); break;
    case TensorType::F64:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load_le<double>(p + 8 * i));
      break;
    case TensorType::F16:
      for (size_t i = 0; i < n; ++i) out[i] = half_to_float(load_le<uint16_t>(p + 2 * i));
      break;
    case TensorType::BF16:
      // A BF16 value is the upper half of a 32-bit float, so shifting by 16 restores it: 0x3F80
      // becomes 0x3F800000, which is 1.0.
      for (size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(uint32_t{load_le<uint16_t>(p + 2 * i)} << 16);
      break;
    case TensorType::I8:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<int8_t>(p[i]);
      break;
    default: return fault("tensor of this type cannot be read as floats");
  }
  return out;
}

// Accepts signed integers of each width and U8, which all fit in int64_t; float types and Bool
// give an error.
Result<std::vector<int64_t>> SafetensorsFile::to_i64(const TensorInfo& t) const {
  ByteView raw = data(t);
  const uint8_t* p = raw.data();
  size_t n = t.elements();
  std::vector<int64_t> out(n);
  switch (t.type) {
    case TensorType::I64:
      for (size_t i = 0; i < n; ++i) out[i] = load_le<int64_t>(p + 8 * i);
      break;
    case TensorType::I32:
      for (size_t i = 0; i < n; ++i) out[i] = load_le<int32_t>(p + 4 * i);
      break;
    case TensorType::I16:
      for (size_t i = 0; i < n; ++i) out[i] = load_le<int16_t>(p + 2 * i);
      break;
    case TensorType::I8:
      // The cast to int8_t restores the sign: byte 0xFF reads as -1, where the U8 case gives 255.
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<int8_t>(p[i]);
      break;
    case TensorType::U8:
      for (size_t i = 0; i < n; ++i) out[i] = p[i];
      break;
    default: return fault("tensor of this type cannot be read as integers");
  }
  return out;
}

}  // namespace keldarium::embedder
