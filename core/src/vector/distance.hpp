// Cosine distance of all vector search. Components are 32-bit floats, but
// every product and sum is formed in 64-bit floating point: near-duplicate
// memories differ only past float precision, and recall must still rank them.
// The inner sums run on the widest SIMD unit the processor has (chosen once at
// run time); they may differ from the strictly sequential sum only in the last
// bits, because the partial sums are added in another order.
#pragma once

#include <cstddef>
#include <span>

namespace keldarium::vec {

using DotFn = double (*)(const float* a, const float* b, std::size_t n);

// Sum of a[i] * b[i] for i < n, in 64-bit, on the dispatched kernel.
double dot_f64(const float* a, const float* b, std::size_t n);
// The dispatched kernel itself, for loops that call it many times.
DotFn dot_kernel();

// The same sum with `a` already widened to 64-bit: a query compared with many
// vectors is converted once instead of once per vector. The terms are the
// same as dot_f64's (widening a float is exact).
using MixedDotFn = double (*)(const double* a, const float* b, std::size_t n);
MixedDotFn mixed_dot_kernel();
void widen(const float* src, std::size_t n, double* dst);
// The same sum strictly left to right, one component at a time.
double dot_f64_sequential(const float* a, const float* b, std::size_t n);
// Sum of a[i] * a[i] for i < n, in 64-bit.
inline double sq_norm_f64(const float* a, std::size_t n) { return dot_f64(a, a, n); }

// Name of the kernel dot_f64 dispatches to ("avx512", "avx2" or "portable").
const char* dot_kernel_name();

// 1 - dot / (sqrt(v_sq) * sqrt(q_sq)) clamped to [0, 2]; 1.0 when either
// squared norm is zero. A NaN stays NaN. The norms are passed already rooted
// so that callers holding them do not take the roots again.
inline double cosine_from_parts(double dot, double v_norm, double q_norm, double v_sq, double q_sq) {
  if (v_sq == 0.0 || q_sq == 0.0) return 1.0;
  double d = 1.0 - dot / (v_norm * q_norm);
  if (d < 0.0) return 0.0;
  if (d > 2.0) return 2.0;
  return d;
}

// Distance between a query and a vector: the dot product runs over the common
// prefix, each squared norm over its own components; an empty vector is at 1.0.
double cosine_distance(std::span<const float> q, std::span<const float> v);

// True when every component is finite (no NaN, no infinity).
bool all_finite(std::span<const float> v);

}  // namespace keldarium::vec
