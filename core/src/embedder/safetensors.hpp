// Reader of the safetensors tensor-file format: an 8-byte little-endian header
// length, a JSON header naming each tensor's element type, shape and byte
// range, then the raw data. Every number in the header is checked against the
// file before a tensor view is handed out, so a damaged or hostile file gives
// an error text and never a read outside the buffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace keldarium::embedder {

enum class TensorType : uint8_t { F64, F32, F16, BF16, I64, I32, I16, I8, U8, Bool };

// Bytes per element of a type.
size_t tensor_type_size(TensorType t);

struct TensorInfo {
  TensorType type;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // byte range inside the data section
  uint64_t end = 0;
  uint64_t elements() const;
};

class SafetensorsFile {
 public:
  // Takes the whole file. Errors are ModelLoading with a text naming the fault.
  static Result<SafetensorsFile> parse(Bytes file);

  const TensorInfo* find(std::string_view name) const;
  // The tensor's raw little-endian bytes.
  ByteView data(const TensorInfo& t) const;
  // The tensor's elements converted to f32 / i64 (integer or float sources).
  Result<std::vector<float>> to_f32(const TensorInfo& t) const;
  Result<std::vector<int64_t>> to_i64(const TensorInfo& t) const;
  const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }

 private:
  std::shared_ptr<const Bytes> file_;
  size_t data_start_ = 0;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

}  // namespace keldarium::embedder
