// Embedding blobs and their zstd compression. Byte order is spelled out by
// shifts rather than taken from memory, so a blob written on any host reads
// back the same on any other. Decompression streams into a buffer that grows
// only as output is actually produced and stops at a fixed cap: the content
// size a frame declares is untrusted and is used only as a bounded hint.
// Each thread keeps one decoder between calls: recall reads every archived
// vector it compares, and making a decoder costs more than decoding one.
#include "base/blob.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>

namespace keldarium {

namespace {

constexpr const char* kCompressFailed = "zstd compression failed";
constexpr const char* kDecompressFailed = "zstd decompression failed";
// A declared content size above this is not trusted for a single up-front
// allocation; the buffer then grows step by step instead.
constexpr size_t kMaxTrustedReserveBytes = size_t{16} << 20;
// Never hand the decoder a zero-sized buffer, even for an empty vector.
constexpr size_t kMinOutputBytes = 64;

// A kept decoder larger than this (one that took in a frame with a large
// window) is let go after its call rather than held by the thread.
constexpr size_t kMaxKeptDecoderBytes = size_t{1} << 20;

struct DStreamFree {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};
using DStreamPtr = std::unique_ptr<ZSTD_DStream, DStreamFree>;

thread_local DStreamPtr kept_decoder;

// The thread's kept decoder, or a new one.
DStreamPtr take_decoder() {
  if (kept_decoder) return std::move(kept_decoder);
  return DStreamPtr(ZSTD_createDStream());
}

// Kept for the thread's next call only after a clean decode and while it
// stays small; a failed call's decoder is dropped with whatever state the
// damaged frame left in it.
void keep_decoder(DStreamPtr stream) {
  if (ZSTD_sizeof_DStream(stream.get()) <= kMaxKeptDecoderBytes) kept_decoder = std::move(stream);
}

}  // namespace

Bytes serialize_f32(std::span<const float> values) {
  // Sized first and written by index: byte by byte through push_back, each
  // byte paid a capacity check, and a vector of 384 cost more than its row.
  Bytes out(values.size() * 4);
  uint8_t* p = out.data();
  for (size_t k = 0; k < values.size(); ++k) {
    const auto bits = std::bit_cast<uint32_t>(values[k]);
    p[4 * k] = static_cast<uint8_t>(bits);
    p[4 * k + 1] = static_cast<uint8_t>(bits >> 8);
    p[4 * k + 2] = static_cast<uint8_t>(bits >> 16);
    p[4 * k + 3] = static_cast<uint8_t>(bits >> 24);
  }
  return out;
}

std::vector<float> deserialize_f32(ByteView bytes) {
  std::vector<float> out;
  deserialize_f32_into(bytes, out);
  return out;
}

void deserialize_f32_into(ByteView bytes, std::vector<float>& out) {
  out.resize(bytes.size() / 4);
  for (size_t k = 0; k < out.size(); ++k) {
    const size_t i = 4 * k;
    const uint32_t bits = uint32_t{bytes[i]} | (uint32_t{bytes[i + 1]} << 8) | (uint32_t{bytes[i + 2]} << 16) |
                          (uint32_t{bytes[i + 3]} << 24);
    out[k] = std::bit_cast<float>(bits);
  }
}

Result<Bytes> compress_embedding(std::span<const float> values) {
  const Bytes blob = serialize_f32(values);
  Bytes out(ZSTD_compressBound(blob.size()));
  const size_t written = ZSTD_compress(out.data(), out.size(), blob.data(), blob.size(), kEmbeddingZstdLevel);
  if (ZSTD_isError(written)) return KeldariumError::invalid_input(kCompressFailed);
  out.resize(written);
  return out;
}

Result<std::vector<float>> decompress_embedding(ByteView compressed) {
  KD_TRY(Bytes blob, decompress_embedding_blob(compressed));
  return deserialize_f32(blob);
}

namespace {

// The length a frame declares (ZSTD_CONTENTSIZE_UNKNOWN when it declares
// none); an error for no frame, a damaged header or a length past the cap.
Result<unsigned long long> declared_blob_length(ByteView compressed) {
  if (compressed.empty()) return KeldariumError::invalid_input(kDecompressFailed);
  const unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR ||
      (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > kMaxDecompressedBlobBytes))
    return KeldariumError::invalid_input(kDecompressFailed);
  return declared;
}

}  // namespace

Result<Bytes> decompress_embedding_blob(ByteView compressed) {
  const auto fail = [] { return KeldariumError::invalid_input(kDecompressFailed); };
  KD_TRY(const unsigned long long declared, declared_blob_length(compressed));

  DStreamPtr stream = take_decoder();
  if (!stream || ZSTD_isError(ZSTD_DCtx_reset(stream.get(), ZSTD_reset_session_only))) return fail();

  Bytes out;
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    out.resize(ZSTD_DStreamOutSize());
  } else {
    const auto hint = static_cast<size_t>(std::min<unsigned long long>(declared, kMaxTrustedReserveBytes));
    out.resize(std::max(hint, kMinOutputBytes));
  }

  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  while (true) {
    // Zero once a frame is completely decoded and flushed.
    const size_t pending = ZSTD_decompressStream(stream.get(), &dst, &in);
    if (ZSTD_isError(pending)) return fail();
    const bool input_done = in.pos == in.size;
    // Done when all input is read and the decoder holds nothing back.
    if (input_done && pending == 0) break;
    if (dst.pos == dst.size) {
      if (out.size() >= kMaxDecompressedBlobBytes) return fail();
      out.resize(std::min(out.size() * 2, kMaxDecompressedBlobBytes));
      dst.dst = out.data();
      dst.size = out.size();
    } else if (input_done) {
      // Output room is left and no input remains, yet the frame is unfinished:
      // the data is truncated.
      return fail();
    }
  }
  out.resize(dst.pos - dst.pos % 4);
  keep_decoder(std::move(stream));
  return out;
}

Result<size_t> compressed_blob_length(ByteView compressed) {
  KD_TRY(const unsigned long long declared, declared_blob_length(compressed));
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    KD_TRY(Bytes blob, decompress_embedding_blob(compressed));
    return blob.size();
  }
  const auto bytes = static_cast<size_t>(declared);
  return bytes - bytes % 4;
}

}  // namespace keldarium
