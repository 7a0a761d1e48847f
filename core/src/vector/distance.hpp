// Cosine distance of all vector search. Components are 32-bit floats, but
// every product and sum is formed in 64-bit floating point: near-duplicate
// memories differ only past float precision, and recall must still rank them.
// The inner sums run on the widest SIMD unit the processor has (chosen once at
// run time); they may differ from the strictly sequential sum only in the last
// bits, because the partial sums are added in another order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Single-precision sums, in any order, for estimates whose rounding the
// caller bounds itself: a float vector with a float one, and with an 8-bit
// one (components taken as the integers they hold).
using F32DotFn = float (*)(const float* a, const float* b, std::size_t n);
using Q8DotFn = float (*)(const float* x, const int8_t* q, std::size_t n);
F32DotFn dot_f32_kernel();
Q8DotFn dot_q8_kernel();

// Two 8-bit vectors, as the exact integer Σ a[i]·b[i] over i < n. The first
// comes split: `mag` holds the magnitudes of its components (0..255) and
// `neg` one bit per component that is negative (bit i % 64 of word i / 64);
// both are padded with zeros to a multiple of 64 components. `b` holds
// components in -127..127 and is read only below n. n must stay at most
// kQ8IntMaxLength, so that no partial sum leaves 32 bits. Null when the
// processor has no fast form of it: the caller takes the float one.
inline constexpr std::size_t kQ8IntMaxLength = 65536;
using Q8IntDotFn = int32_t (*)(const uint8_t* mag, const uint64_t* neg, const int8_t* b, std::size_t n);
Q8IntDotFn dot_q8_int_kernel();
// Every form of it this processor can run, the dispatched one first (empty
// when there is none).
std::vector<Q8IntDotFn> dot_q8_int_kernels();
// The same integer sum with the first vector given whole, as signed 16-bit
// components (the magnitudes with their signs), padded with zeros to a
// multiple of 64 components. A scan that compares one query with many
// vectors widens the query once rather than in every comparison. Null when
// the processor has no fast form of it, or when the form above multiplies
// the bytes directly (the dot-product instruction) and is the faster.
using Q8WideDotFn = int32_t (*)(const int16_t* a, const int8_t* b, std::size_t n);
Q8WideDotFn dot_q8_wide_kernel();
// Every form of it this processor can run, the dispatched one first when
// there is one (empty when there is none).
std::vector<Q8WideDotFn> dot_q8_wide_kernels();

// Many sums at once over a column-major block: out[k] = Σᵢ x[i]·comp[i·stride + k]
// for every k < stride, or Σᵢ comp[i·stride + k]² with x null (stride a
// multiple of 8). Each sum is taken left to right, a multiply then an add,
// never fused, so every kernel gives the same values as a plain loop.
using ColumnDotsFn = void (*)(const float* x, const float* comp, std::size_t len, std::size_t stride, double* out);
ColumnDotsFn column_dots_kernel();
// Every form of it this processor can run, the dispatched one first.
std::vector<ColumnDotsFn> column_dots_kernels();

// Eight vectors at once: for k < 8, dot[k] = Σᵢ a[i]·b[k][i] and
// sq[k] = Σᵢ b[k][i]², each taken left to right over i < n, in 64-bit: the
// values of a plain sequential loop, bit for bit, whatever the kernel. The
// vectors sit in the lanes and the sums advance together, so the sequence of
// additions of each is untouched. (A float times a float is exact in a
// double, so a fused multiply-add rounds as the add alone does; with every
// component finite no sum can overflow either.) For scans that need the exact
// sequential similarity of many vectors; pass the same pointer again to fill
// lanes that are not needed.
inline constexpr std::size_t kRowDotsLanes = 8;
using RowDotsFn = void (*)(const float* a, const float* const* b, std::size_t n, double* dot, double* sq);
RowDotsFn row_dots_kernel();
// The plain loop the kernels agree with.
void row_dots_sequential(const float* a, const float* const* b, std::size_t n, double* dot, double* sq);
// Every form of it this processor can run, the dispatched one first.
std::vector<RowDotsFn> row_dots_kernels();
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

// ---- screening ----
//
// Most neighbours a search looks at are too far to enter its result list.
// Each stored vector also keeps a half-precision copy (components scaled by a
// power of two, so the copy never overflows) and the exact size of what the
// copy lost, |v - copy|. A 32-bit sum of the query with the copy, half the
// bytes of the vector, proves most of those neighbours too far; only the
// rest get the exact 64-bit distance. The proof:
//   dot(q, v) = dot(q, copy) + dot(q, v - copy), |dot(q, v - copy)| <= |q| |v - copy|;
//   a computed inner product of n terms in any summation order is within
//   gamma_n * sum |a_i b_i| <= gamma_n |a| |b| of the exact one, with
//   gamma_n = n u / (1 - n u) for unit roundoff u, plus at most half the
//   smallest subnormal per product that underflows;
//   the exact 64-bit distance has its own gamma_n in 64-bit.
// All are charged with room to spare, so the screen never turns away a vector
// whose exact distance is below the bound. The bound holds under
// round-to-nearest without flushing subnormals; in any other floating-point
// environment no screen is made.

// What a half-precision copy holds besides its components.
struct HalfCopy {
  double scale = 1.0;  // power of two: the vector is scale * copy
  double loss = 0.0;   // upper bound of |v - scale * copy| / |v|; infinite when unusable
};

// Writes the copy of v (n halves) into out.
HalfCopy encode_half(const float* v, std::size_t n, uint16_t* out);
// The value of one half-precision component.
float decode_half(uint16_t h);

// Sum of q[i] * h[i] for i < n in 32-bit, h half-precision.
using ScreenDotFn = float (*)(const float* q, const uint16_t* h, std::size_t n);

struct Screen {
  ScreenDotFn dot = nullptr;  // null: no screening, every distance is exact
  double gamma32 = 0.0;       // gamma_n of the 32-bit sum
  double gamma64 = 0.0;       // gamma_n of the exact 64-bit sum
  double underflow = 0.0;     // bound on the underflow part of the 32-bit sum
};

// The screen for sums of n terms in the current floating-point environment.
Screen make_screen(std::size_t n);
// True under round-to-nearest with subnormals kept: the environment every
// rounding bound here is argued in.
bool default_float_environment();

// True only when the exact distance (cosine_from_parts of the 64-bit dot of
// q and v over n components, with the given norms) is certainly >= bound; a
// false says nothing. Zero norms, non-finite values and overflow give false.
inline bool screen_excludes(const Screen& s, const float* q, const uint16_t* copy, const HalfCopy& c,
                            std::size_t n, double q_norm, double q_sq, double v_norm, double v_sq, double bound) {
  if (v_sq == 0.0 || q_sq == 0.0) return false;
  float dot = s.dot(q, copy, n);
  // A finite 32-bit sum means no partial sum overflowed: an overflow is
  // infinite and stays non-finite to the end.
  if (!std::isfinite(dot)) return false;
  double den = v_norm * q_norm;
  // The factor covers the rounding of the norms in the denominator, the
  // constant the division and subtraction that form each distance.
  double margin = 1.01 * (s.gamma32 * (1.0 + c.loss) + c.loss + s.gamma64) + 1e-15 + c.scale * s.underflow / den;
  double lower = 1.0 - c.scale * static_cast<double>(dot) / den - margin;
  return lower > bound;
}

// Distance between a query and a vector: the dot product runs over the common
// prefix, each squared norm over its own components; an empty vector is at 1.0.
double cosine_distance(std::span<const float> q, std::span<const float> v);

// True when every component is finite (no NaN, no infinity).
bool all_finite(std::span<const float> v);

}  // namespace keldarium::vec
