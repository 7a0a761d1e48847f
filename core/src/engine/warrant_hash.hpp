// The byte layout shared by the contest and mobility content hashes: a domain
// text, a version, a "claims" marker, then fields of every claim in claim-id
// order, hashed with plain BLAKE3 and written as lowercase hex. Integers are
// little-endian; texts are their bytes with no length or terminator, which is
// why every field is followed by a separator byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"
#include "engine/warrant.hpp"

namespace keldarium::warrant_hash {

class Builder {
 public:
  Builder(std::string_view domain, uint32_t version) {
    text(domain);
    le(version, 4);
    nul().text("claims").nul();
  }
  Builder& text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Builder& bar() { return byte('|'); }
  Builder& nul() { return byte(0); }
  Builder& byte(uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  Builder& i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
  Builder& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  // Each token followed by ",".
  Builder& lineage(const std::vector<std::string>& tokens) {
    for (const auto& t : tokens) text(t).byte(',');
    return *this;
  }
  std::string hex() const { return hex_encode(blake3_digest(ByteView(bytes_))); }

 private:
  Builder& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes bytes_;
};

// The claims in ascending byte order of claim id, equal ids keeping their
// order. Loads already come in this order; hashing does not rely on it.
inline std::vector<const ClaimRow*> by_claim_id(std::span<const ClaimRow> claims) {
  std::vector<const ClaimRow*> order;
  order.reserve(claims.size());
  for (const ClaimRow& c : claims) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const ClaimRow* a, const ClaimRow* b) { return a->claim_id < b->claim_id; });
  return order;
}

}  // namespace keldarium::warrant_hash
