// Fixtures of the maintenance passes' tests: a deterministic embedder that
// can be told to refuse, and an engine with it attached.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "embedder/embedder.hpp"
#include "write_fixtures.hpp"

namespace maintenance_fixtures {

using namespace keldarium;

// Hashes the text into a vector of the given dimension; refuses texts that
// contain "EMBEDFAIL". `on_embed`, when set, runs first on every text (a test
// puts a concurrent write there).
class HashEmbedder : public Embedder {
 public:
  explicit HashEmbedder(size_t dim) : dim_(dim) {}
  std::function<void(const std::string&)> on_embed;
  EmbedResult<std::vector<float>> embed(const std::string& text) const override {
    if (on_embed) on_embed(text);
    if (text.find("EMBEDFAIL") != std::string::npos) return EmbedderError{"refused"};
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    std::vector<float> v(dim_);
    for (size_t i = 0; i < dim_; ++i) v[i] = 1.0f + static_cast<float>((h >> ((i * 8) % 64)) & 0xff) / 64.0f;
    return v;
  }
  EmbedResult<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) const override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      auto v = embed(t);
      if (!v.ok()) return v.error();
      out.push_back(v.value());
    }
    return out;
  }
  size_t dim() const override { return dim_; }

 private:
  size_t dim_;
};

inline std::shared_ptr<Keldarium> open_with_embedder(const std::string& path, uint64_t dim, bool encrypted,
                                                     std::shared_ptr<HashEmbedder>* embedder = nullptr) {
  auto e = write_fixtures::open_engine(path, dim, encrypted);
  auto attached = std::make_shared<HashEmbedder>(dim);
  EXPECT_TRUE(e->set_embedder(attached).ok());
  if (embedder) *embedder = attached;
  return e;
}

}  // namespace maintenance_fixtures
