// A few directions that most stored vectors lie close to, and each vector's
// short 8-bit code along them: the first and cheapest tier of a whole-store
// comparison with a query. Where the store's vectors span far fewer
// directions than they have components (clustered or topical data), the code
// plus two stored lengths give a sound upper bound of the cosine from a
// third of the bytes of the vector's 8-bit copy, so that most vectors are
// ruled out without reading anything else. The bound never depends on how
// good the directions are, only how tight it is does.
//
// The argument (every quantity real and exact unless marked computed). P is
// the k×d matrix of the directions, G = PPᵀ − I, ε ≥ ‖G‖₂. For a stored v,
// w = v/‖v‖, with an 8-bit code c and a scale σ (any values: they only have
// to be the ones stored), r = w − Pᵀ(σc). For the query, x = q/‖q‖, ŷ any
// vector (the computed P·x) and r_q = x − Pᵀŷ. Then
//   cos(q, v) = x·w = σ (Px)·c + x·r
//             = σ ŷ·c + σ (Px − ŷ)·c + ŷ·(Pr) + r_q·r,
// so that
//   cos(q, v) ≤ σ ŷ·c + σ‖c‖·‖Px − ŷ‖ + ‖ŷ‖·‖Pr‖ + ‖r_q‖·‖r‖.
// Pr = Pw − σc − Gσc, so ‖Pr‖ ≤ ‖p − σc‖ + ‖Pw − p‖ + ε‖σc‖ for the computed
// projection p of w (the stored `b`), and
//   ‖r‖² = 1 − 2σ c·Pw + σ² cᵀ(I + G)c ≤ 1 − 2σ c·p + 2σ‖c‖·‖Pw − p‖ + σ²‖c‖²(1 + ε)
// (the stored `a`); the query's ‖r_q‖² ≤ 1 − 2ŷ·Px + ‖ŷ‖²(1 + ε) likewise.
// ‖Pw − p‖ and ‖Px − ŷ‖ are the rounding of 64-bit sums, bounded by
// `slack`; ŷ·c is taken as step·Σⱼ mⱼcⱼ, the exact integer sum of the code
// with ŷ rounded to 16-bit integers mⱼ ≈ ŷⱼ/step, within `dot_err` of ŷ·c
// as |Σⱼ (ŷⱼ − step·mⱼ)·cⱼ| ≤ 128·Σⱼ |ŷⱼ − step·mⱼ| (see ProjectedQuery).
// Every stored length is rounded up, every 64-bit step of the bound is
// charged to the slack, and the bound holds under round-to-nearest without
// flushed subnormals; in any other floating-point environment no query is
// prepared and nothing is ruled out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace keldarium::vec {

// What a vector's code holds besides its k components. `scale` is NaN where
// the vector has no code (a zero or non-finite vector, another length).
struct ProjectedRow {
  float scale = 0.0f;  // σ
  float a = 0.0f;      // ≥ ‖r‖
  float b = 0.0f;      // ≥ ‖Pr‖
};

// The integer sum Σⱼ a[j]·c[j] over j < k of a query's 16-bit components
// with a code; a must hold zeros up to the next multiple of 16.
using ProjectedDotFn = int32_t (*)(const int16_t* a, const int8_t* c, size_t k);

// A query made ready for the bound.
struct ProjectedQuery {
  bool usable = false;
  // ŷ ≈ step·m, each |mⱼ| ≤ 32767 so that no sum with a code leaves 32
  // bits, padded with zeros to a multiple of 16.
  std::vector<int16_t> m;
  double step = 0.0;
  ProjectedDotFn dot = nullptr;
  double dot_err = 0.0;  // ≥ |ŷ·c − step·Σⱼ mⱼcⱼ| for any code c
  double y_norm = 0.0;   // ≥ ‖ŷ‖
  double r_norm = 0.0;   // ≥ ‖r_q‖
  double slack = 0.0;    // every other term of the bound, absolute
};

class Projection {
 public:
  // The k directions that best describe `sample` (each of length dim), found
  // by subspace iteration on the sample's second moment and made
  // orthonormal in 64-bit. Null when the sample is empty, k is 0 or not
  // below dim, or dim is not a multiple of 8.
  static std::shared_ptr<const Projection> fit(std::span<const std::span<const float>> sample, size_t dim,
                                               size_t k);
  // Directions given as they are (row-major, k×dim): any matrix keeps the
  // bound sound, as every defect of it is measured.
  static std::shared_ptr<const Projection> from_rows(std::vector<double> rows, size_t dim, size_t k);

  size_t dim() const { return dim_; }
  size_t rank() const { return k_; }

  // Writes v's code into out[0..rank()).
  ProjectedRow encode(std::span<const float> v, int8_t* out) const;
  // The query ready for bound(); unusable (nothing is ruled out) for a zero
  // or non-finite query, another length, or a floating-point environment in
  // which the argument does not hold.
  ProjectedQuery prepare(std::span<const float> q) const;
  // An upper bound of cos(q, v) from v's code, or +inf when there is none.
  double bound(const ProjectedQuery& q, const int8_t* code, const ProjectedRow& row) const;

  // The median of the sample's residual lengths ‖r‖: how much of a typical
  // vector the directions leave out (1: all of it).
  double typical_residual() const { return typical_residual_; }
  void set_typical_residual(double r) { typical_residual_ = r; }

 private:
  Projection(std::vector<double> rows, size_t dim, size_t k);
  // out[j] = Σᵢ v[i]·P[j][i] in 64-bit.
  void project(std::span<const float> v, double* out) const;

  size_t dim_ = 0, k_ = 0;
  std::vector<double> rows_;        // P, k×dim
  std::vector<double> transposed_;  // Pᵀ, dim×k
  double defect_ = 0.0;             // ε
  double slack_ = 0.0;              // ≥ ‖Pw − p‖ for any unit w
  double typical_residual_ = 1.0;
};

}  // namespace keldarium::vec
