// Embedding blobs and their zstd form: the exact byte layout, bit-exact round
// trips of special values, and failures of corrupt or hostile frames.
#include <gtest/gtest.h>
#include <zstd.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/blob.hpp"

namespace blob_tests {

using namespace keldarium;

namespace {

// Sends float vectors through the plain byte form and the zstd form and back, and compares results
// as raw bits, because float equality would reject equal NaNs and accept a lost sign on zero.
// Inputs come from a fixed set of special values and a repeatable generator. Frames that
// compress_embedding does not produce, such as ones without a declared size or with a stray byte,
// are built here with the zstd API. Damaged frames must return an error, after which a good frame
// still decodes.
float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
  return out;
}

// Values whose bits must survive untouched: NaNs with payloads and sign,
// infinities, signed zero, the smallest subnormal and the largest finite.
std::vector<float> special_values() {
  return {from_bits(0x7FC00000), from_bits(0x7FA00001), from_bits(0xFFC00123), from_bits(0x7F800000),
          from_bits(0xFF800000), from_bits(0x80000000), from_bits(0x00000001), from_bits(0x7F7FFFFF)};
}

// A linear congruential generator whose unsigned arithmetic wraps modulo 2^32. The seed restarts
// at each call, so the same n gives the same values and a shorter vector is a prefix of a longer
// one.
std::vector<float> sample_vector(size_t n) {
  std::vector<float> v(n);
  uint32_t state = 12345;
  for (auto& x : v) {
    state = state * 1664525u + 1013904223u;
    // Reading the state as signed and dividing by 2^31 maps it to the range -1 to 1. The first
    // state is 87628868, which gives about 0.0408.
    x = static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
  }
  return v;
}

// Each component's four bytes, least significant first, one component after
// another: the layout spelled out byte by byte, for any length and any bits.
TEST(BlobTest, LittleEndianLayout) {
  const std::vector<float> v = {1.0f, -2.0f};
  EXPECT_EQ(serialize_f32(v), (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  auto byte_by_byte = [](const std::vector<float>& values) {
    Bytes out;
    for (float f : values) {
      const uint32_t bits = std::bit_cast<uint32_t>(f);
      // Shifts pick the bytes by value, not by address, so the expected layout is the same
      // whatever the byte order of the host.
      for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return out;
  };
  const std::vector<float> cases[] = {{}, {0.5f}, v, special_values(), sample_vector(7), sample_vector(384),
                                      sample_vector(1000)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size());
    EXPECT_EQ(serialize_f32(c), byte_by_byte(c));
  }
}

TEST(BlobTest, DecodingIgnoresATrailingRemainder) {
  const Bytes nine = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x7F};
  const struct {
    size_t len;
    std::vector<float> expected;
  } cases[] = {{0, {}}, {3, {}}, {4, {1.0f}}, {7, {1.0f}}, {8, {1.0f, -2.0f}}, {9, {1.0f, -2.0f}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // Just len / 4 whole components are decoded: 7 bytes give one and leave three unread, and 3
    // bytes give an empty vector, not an error.
    EXPECT_EQ(deserialize_f32(ByteView(nine.data(), c.len)), c.expected);
  }
}

TEST(BlobTest, SpecialValuesRoundTripBitForBit) {
  const auto values = special_values();
  // 0x7FA00001 is a signalling NaN, and arithmetic on it would set its quiet bit, so the round
  // trip has to move the bits without computing with them.
  EXPECT_EQ(bits_of(deserialize_f32(serialize_f32(values))), bits_of(values));
}

TEST(BlobTest, CompressionRoundTripsBitForBit) {
  const std::vector<float> cases[] = {{}, {0.5f}, sample_vector(384), special_values(), std::vector<float>(1024, 0.0f)};
  for (const auto& v : cases) {
    SCOPED_TRACE(v.size());
    auto compressed = compress_embedding(v);
    ASSERT_TRUE(compressed.ok());
    // One standard frame that says how much it holds.
    ASSERT_GE(compressed->size(), 4u);
    EXPECT_EQ(Bytes(compressed->begin(), compressed->begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
    // Four bytes for each float, so 384 components declare 1536. The empty vector declares 0,
    // which zstd keeps apart from an unknown size.
    EXPECT_EQ(ZSTD_getFrameContentSize(compressed->data(), compressed->size()), v.size() * 4);
    // The frame has to end where the buffer ends; padding or a second frame behind it would make
    // this size the smaller one.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed->data(), compressed->size()), compressed->size());

    auto back = decompress_embedding(*compressed);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(bits_of(*back), bits_of(v));
    auto blob = decompress_embedding_blob(*compressed);
    ASSERT_TRUE(blob.ok()) << blob.error().display();
    EXPECT_EQ(*blob, serialize_f32(v));
  }
}

TEST(BlobTest, DecompressedRemainderIsDroppedAlike) {
  // Nine bytes: two whole components and one stray byte.
  Bytes raw = serialize_f32(std::vector<float>{1.0f, -2.0f});
  raw.push_back(0x7F);
  // ZSTD_compressBound gives the worst-case size, so the single call has room for any input of
  // this length. The buffer is then cut to the n bytes written.
  Bytes frame(ZSTD_compressBound(raw.size()));
  const size_t n = ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  auto floats = decompress_embedding(frame);
  ASSERT_TRUE(floats.ok());
  EXPECT_EQ(*floats, (std::vector<float>{1.0f, -2.0f}));
  // The blob comes back with 8 bytes, not 9, so a caller sees the same component count from either
  // function.
  auto blob = decompress_embedding_blob(frame);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*blob, (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
}

TEST(BlobTest, ColdBlobIsNotAPlainBlob) {
  const auto v = sample_vector(64);
  auto compressed = compress_embedding(v);
  ASSERT_TRUE(compressed.ok());
  // deserialize_f32 does not report a wrong format; it turns the frame's bytes into other floats.
  // The caller must know which form it holds.
  EXPECT_NE(bits_of(deserialize_f32(*compressed)), bits_of(v));
}

TEST(BlobTest, FrameWithoutDeclaredSizeDecompresses) {
  const auto v = sample_vector(300);
  const Bytes blob = serialize_f32(v);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ASSERT_NE(cctx, nullptr);
  // ZSTD_compress2 sees the whole input at once and would write its size into the header, so the
  // flag has to be cleared before the call.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(blob.size()));
  const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), blob.data(), blob.size());
  ZSTD_freeCCtx(cctx);
  ASSERT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  auto back = decompress_embedding(frame);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(bits_of(*back), bits_of(v));
}

// The length a frame holds, from its header when it declares one (a damaged
// body is not looked at), else from decoding it.
TEST(BlobTest, CompressedBlobLengthReadsTheFrame) {
  const auto v = sample_vector(300);
  const Bytes blob = serialize_f32(v);
  auto compress = [](const Bytes& raw, bool declare_size) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
    Bytes frame(ZSTD_compressBound(raw.size()));
    const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), raw.data(), raw.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(n));
    frame.resize(ZSTD_isError(n) ? 0 : n);
    return frame;
  };
  Bytes stray = blob;
  // 1201 bytes in all; the expected length is 1200, the 300 whole components of four bytes.
  stray.push_back(0x7F);
  const Bytes declared = *compress_embedding(v);
  const Bytes damaged_body(declared.begin(), declared.end() - 1);
  // A declared size is not simply passed on: this header claims a terabyte and the call has to
  // fail.
  const Bytes hostile = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x00, 0x00};

  const struct {
    const char* name;
    Bytes frame;
    std::optional<size_t> length;  // none: fails
  } cases[] = {
      {"declared", declared, 1200},
      {"declared with a stray byte", compress(stray, true), 1200},
      {"not declared", compress(blob, false), 1200},
      {"not declared with a stray byte", compress(stray, false), 1200},
      {"declared, body damaged", damaged_body, 1200},
      {"not declared, body damaged", [&] {
         Bytes f = compress(blob, false);
         f.pop_back();
         return f;
       }(), std::nullopt},
      {"empty", {}, std::nullopt},
      {"garbage", {'n', 'o', 't', ' ', 'z', 's', 't', 'd'}, std::nullopt},
      {"hostile size", hostile, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto length = compressed_blob_length(c.frame);
    if (c.length) {
      ASSERT_TRUE(length.ok()) << length.error().display();
      EXPECT_EQ(*length, *c.length);
    } else {
      ASSERT_FALSE(length.ok());
      EXPECT_EQ(length.error().text(), "zstd decompression failed");
    }
  }
}

TEST(BlobTest, BadFramesFailWithoutEndingTheProcess) {
  auto good = compress_embedding(sample_vector(256));
  ASSERT_TRUE(good.ok());
  Bytes truncated(good->begin(), good->end() - 1);
  Bytes trailing = *good;
  // The frame itself is intact here, so the failure comes from what follows it: the input must be
  // one frame and nothing more.
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
  // A frame header that claims a terabyte of content.
  const Bytes hostile = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x00, 0x00};

  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", {'n', 'o', 't', ' ', 'z', 's', 't', 'd'}},
      {"magic only", {0x28, 0xB5, 0x2F, 0xFD}},
      {"truncated", truncated},
      {"trailing junk", trailing},
      {"hostile size", hostile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decompress_embedding(c.bytes);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(back.error().text(), "zstd decompression failed");
    // The next frame this thread decodes is not touched by the failure.
    auto after = decompress_embedding(*good);
    ASSERT_TRUE(after.ok()) << after.error().display();
    EXPECT_EQ(bits_of(*after), bits_of(sample_vector(256)));
  }
}

}  // namespace

}  // namespace blob_tests
