/*
 * Builds a repeatable set of vectors topic by topic: each round draws a centre and a spread, then
 * adds points around it, near copies or exact copies of earlier vectors, until n are held.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace keldarium::test {

// Vectors shaped like sentences of real text: topics of very different
// sizes and spreads, phrases said again nearly alike, and exact copies.
inline std::vector<std::vector<float>> text_like(std::size_t n, std::size_t dim, float copy_share, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<std::vector<float>> out;
  while (out.size() < n) {
    std::vector<float> centre(dim);
    for (auto& x : centre) x = normal(gen);
    // Cubing the draw makes small topics common: 0.5 gives 1 + 25 = 26 vectors.
    const auto size = 1 + static_cast<std::size_t>(std::pow(uniform(gen), 3.0f) * 200);
    const float spread = 0.2f + 0.8f * uniform(gen);
    for (std::size_t i = 0; i < size && out.size() < n; ++i) {
      const float r = uniform(gen);
      // Nothing can be copied while out is empty. With a copy_share of 0.1, draws below 0.1 copy
      // exactly and those up to 0.3 nearly.
      if (r < copy_share && !out.empty()) {
        out.push_back(out[gen() % out.size()]);
        continue;
      }
      std::vector<float> v(dim);
      if (r < copy_share + 0.2f && !out.empty()) {
        const auto& base = out[gen() % out.size()];
        for (std::size_t d = 0; d < dim; ++d) v[d] = base[d] + 0.05f * normal(gen);
      } else {
        for (std::size_t d = 0; d < dim; ++d) v[d] = centre[d] + spread * normal(gen);
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace keldarium::test
