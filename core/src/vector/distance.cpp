// The 64-bit dot-product kernels behind cosine distance, the single-precision
// ones behind screens and estimates, and the choice among them. A float times a float is exact in a double (24 + 24 significant bits
// fit in 53), so fused multiply-add and multiply-then-add give the same terms;
// only the order in which the partial sums are added differs from kernel to
// kernel.
#include "vector/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set on both 32-bit and 64-bit x86. The vector kernels under it carry their own target
// attributes, so the rest of the file needs no special instruction flags; whether a kernel may run
// is decided at run time by the CPU tests further down.
#define KD_VEC_X86 1
#endif

namespace keldarium::vec {

namespace {

// Four independent accumulators keep the adder busy without SIMD.
double dot_portable(const float* a, const float* b, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  // With n = 10 this loop takes the blocks at 0 and 4 and stops at i = 8, so the last loop adds
  // components 8 and 9 to the joined sum. With n below 4 that last loop does all the work, and n =
  // 0 gives 0.
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    s1 += static_cast<double>(a[i + 1]) * static_cast<double>(b[i + 1]);
    s2 += static_cast<double>(a[i + 2]) * static_cast<double>(b[i + 2]);
    s3 += static_cast<double>(a[i + 3]) * static_cast<double>(b[i + 3]);
  }
  // The partial sums are joined in a fixed pairwise order. Floating-point addition is not
  // associative, so changing the grouping can change the last bits of the result.
  double s = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

// The first vector is already in double here. A 53-bit value times a 24-bit one need not fit in a
// double, so unlike in dot_portable a product may itself be rounded, and the fused kernels can
// differ from this one in the terms as well as in the order of addition.
double mixed_portable(const double* a, const float* b, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * static_cast<double>(b[i]);
    s1 += a[i + 1] * static_cast<double>(b[i + 1]);
    s2 += a[i + 2] * static_cast<double>(b[i + 2]);
    s3 += a[i + 3] * static_cast<double>(b[i + 3]);
  }
  double s = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) s += a[i] * static_cast<double>(b[i]);
  return s;
}

// Sums q[i] times the half-precision value coded in h[i], all in single precision. A 24-bit by
// 11-bit product can need 35 bits, so products are rounded as well as sums; make_screen derives
// the bounds that go with this rounding.
float screen_portable(const float* q, const uint16_t* h, std::size_t n) {
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += q[i] * decode_half(h[i]);
    s1 += q[i + 1] * decode_half(h[i + 1]);
    s2 += q[i + 2] * decode_half(h[i + 2]);
    s3 += q[i + 3] * decode_half(h[i + 3]);
  }
  float s = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) s += q[i] * decode_half(h[i]);
  return s;
}

#ifdef KD_VEC_X86
// Loads eight 16-bit halves, with no alignment needed, and widens them to floats, which is exact.
// The conversion is an F16C instruction, which is why pick_kernel tests for that feature
// separately.
__attribute__((target("avx2,fma,f16c"))) inline __m256 half8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Same sum as screen_portable, with four registers of eight lanes. The registers are independent,
// so one fused multiply-add need not wait for the one before it to finish.
__attribute__((target("avx2,fma,f16c"))) float screen_avx2(const float* q, const uint16_t* h, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), half8(h + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), half8(h + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 16), half8(h + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 24), half8(h + i + 24), acc3);
  }
  // At most three whole blocks of eight remain. With n = 45 the main loop covers 32 components,
  // this one the next 8, and the scalar loop the last 5.
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), half8(h + i), acc0);
  __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  // Folds eight lanes to four, then to two, then to one: the upper half is added to the lower,
  // movehl brings lanes 2 and 3 down onto 0 and 1, and movehdup brings lane 1 onto lane 0.
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  float s = _mm_cvtss_f32(x);
  // The scalar tail is fused too, so each of its terms is rounded once, as in the vector lanes.
  for (; i < n; ++i) s = std::fma(q[i], decode_half(h[i]), s);
  return s;
}

// Four doubles of `a` meet four floats of `b` widened exactly to double. Sixteen components go
// through per step, so the pointers advance by the same count although the elements differ in
// size.
__attribute__((target("avx2,fma"))) double mixed_avx2(const double* a, const float* b, std::size_t n) {
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  __m256d acc2 = _mm256_setzero_pd(), acc3 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_cvtps_pd(_mm_loadu_ps(b + i)), acc0);
    acc1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4)), acc1);
    acc2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 8), _mm256_cvtps_pd(_mm_loadu_ps(b + i + 8)), acc2);
    acc3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 12), _mm256_cvtps_pd(_mm_loadu_ps(b + i + 12)), acc3);
  }
  // Takes up to three whole groups of four into acc0. It must run before the registers are joined
  // below, or those products would be left out of the result.
  for (; i + 4 <= n; i += 4)
    acc0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_cvtps_pd(_mm_loadu_ps(b + i)), acc0);
  __m256d acc = _mm256_add_pd(_mm256_add_pd(acc0, acc1), _mm256_add_pd(acc2, acc3));
  // The upper two lanes are added to the lower two, then the upper one of that pair to the lower,
  // leaving the total in the lowest lane.
  __m128d lo = _mm256_castpd256_pd128(acc), hi = _mm256_extractf128_pd(acc, 1);
  __m128d pair = _mm_add_pd(lo, hi);
  double s = _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
  for (; i < n; ++i) s += a[i] * static_cast<double>(b[i]);
  return s;
}

// Both inputs are widened before they are multiplied, which keeps each product exact. Multiplying
// as floats and widening afterwards would round every term to 24 bits first.
__attribute__((target("avx2,fma"))) double dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  __m256d acc2 = _mm256_setzero_pd(), acc3 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i)), acc0);
    acc1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)), _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4)),
                           acc1);
    acc2 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 8)), _mm256_cvtps_pd(_mm_loadu_ps(b + i + 8)),
                           acc2);
    acc3 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 12)),
                           _mm256_cvtps_pd(_mm_loadu_ps(b + i + 12)), acc3);
  }
  for (; i + 4 <= n; i += 4)
    acc0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i)), acc0);
  __m256d acc = _mm256_add_pd(_mm256_add_pd(acc0, acc1), _mm256_add_pd(acc2, acc3));
  __m128d lo = _mm256_castpd256_pd128(acc), hi = _mm256_extractf128_pd(acc, 1);
  __m128d pair = _mm_add_pd(lo, hi);
  double s = _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
  for (; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

// GCC 12's AVX-512 headers seed some intrinsics from a self-initialised
// "undefined" register, which its own -Wuninitialized then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) double dot_avx512(const float* a, const float* b, std::size_t n) {
  __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
  __m512d acc2 = _mm512_setzero_pd(), acc3 = _mm512_setzero_pd();
  std::size_t i = 0;
  // Eight floats fill a 256-bit load and widen to one 512-bit register of doubles, so four
  // registers cover 32 components a step.
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i)), _mm512_cvtps_pd(_mm256_loadu_ps(b + i)), acc0);
    acc1 = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i + 8)),
                           _mm512_cvtps_pd(_mm256_loadu_ps(b + i + 8)), acc1);
    acc2 = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i + 16)),
                           _mm512_cvtps_pd(_mm256_loadu_ps(b + i + 16)), acc2);
    acc3 = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i + 24)),
                           _mm512_cvtps_pd(_mm256_loadu_ps(b + i + 24)), acc3);
  }
  for (; i + 8 <= n; i += 8)
    acc0 = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(a + i)), _mm512_cvtps_pd(_mm256_loadu_ps(b + i)), acc0);
  // The last 1..7 components go through a masked load so that short vectors
  // (and dimensions that are not a multiple of 8) stay on the vector unit.
  if (i < n) {
    // Between 1 and 7 components remain, one mask bit for each: with 3 left, (1 << 3) - 1 = 7
    // selects lanes 0 to 2. Lanes masked off are not read from memory and come out as zero, so
    // nothing is touched past n and they add nothing to the sum. The load is 512 bits wide and
    // then cut to its lower half because the 256-bit masked form needs AVX-512VL, which this
    // target does not name.
    __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
    __m256 va = _mm512_castps512_ps256(_mm512_maskz_loadu_ps(mask, a + i));
    __m256 vb = _mm512_castps512_ps256(_mm512_maskz_loadu_ps(mask, b + i));
    acc1 = _mm512_fmadd_pd(_mm512_cvtps_pd(va), _mm512_cvtps_pd(vb), acc1);
  }
  return _mm512_reduce_add_pd(_mm512_add_pd(_mm512_add_pd(acc0, acc1), _mm512_add_pd(acc2, acc3)));
}

__attribute__((target("avx512f"))) double mixed_avx512(const double* a, const float* b, std::size_t n) {
  __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
  __m512d acc2 = _mm512_setzero_pd(), acc3 = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i), _mm512_cvtps_pd(_mm256_loadu_ps(b + i)), acc0);
    acc1 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i + 8), _mm512_cvtps_pd(_mm256_loadu_ps(b + i + 8)), acc1);
    acc2 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i + 16), _mm512_cvtps_pd(_mm256_loadu_ps(b + i + 16)), acc2);
    acc3 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i + 24), _mm512_cvtps_pd(_mm256_loadu_ps(b + i + 24)), acc3);
  }
  for (; i + 8 <= n; i += 8)
    acc0 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i), _mm512_cvtps_pd(_mm256_loadu_ps(b + i)), acc0);
  if (i < n) {
    // The doubles are loaded under an 8-lane mask and the floats under a 16-lane one. Copying the
    // first into the second leaves the upper eight bits clear, so both loads stop at the same
    // component.
    __mmask8 mask8 = static_cast<__mmask8>((1u << (n - i)) - 1u);
    __mmask16 mask16 = mask8;
    __m512d va = _mm512_maskz_loadu_pd(mask8, a + i);
    __m256 vb = _mm512_castps512_ps256(_mm512_maskz_loadu_ps(mask16, b + i));
    acc1 = _mm512_fmadd_pd(va, _mm512_cvtps_pd(vb), acc1);
  }
  return _mm512_reduce_add_pd(_mm512_add_pd(_mm512_add_pd(acc0, acc1), _mm512_add_pd(acc2, acc3)));
}
// Widens sixteen halves at once. The 512-bit conversion belongs to AVX-512F itself, so the kernel
// that uses it needs no separate F16C test.
__attribute__((target("avx512f"))) inline __m512 half16(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

__attribute__((target("avx512f"))) float screen_avx512(const float* q, const uint16_t* h, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), half16(h + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 16), half16(h + i + 16), acc1);
    acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 32), half16(h + i + 32), acc2);
    acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 48), half16(h + i + 48), acc3);
  }
  for (; i + 16 <= n; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), half16(h + i), acc0);
  float s = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
  // Up to 15 components are left for the scalar loop. A masked load of 16-bit elements would need
  // AVX-512BW, and this target names only AVX-512F.
  for (; i < n; ++i) s = std::fma(q[i], decode_half(h[i]), s);
  return s;
}
#pragma GCC diagnostic pop
#endif

// Single-precision sums for estimates whose error the caller bounds itself.
float dot_f32_portable(const float* a, const float* b, std::size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Both the product and the addition happen in single precision, unlike in dot_portable. The
    // result therefore carries rounding error in each term, not only in the order of the sums.
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  float s = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

#ifdef KD_VEC_X86
// Same shape as screen_avx2, but both inputs are plain floats, so no conversion is needed and AVX2
// with FMA is enough.
__attribute__((target("avx2,fma"))) float dot_f32_avx2(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  // All four registers are joined even when n is too short to have used them; they start at zero,
  // so an unused one does not change the value.
  __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  __m128 v = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_movehdup_ps(v));
  float s = _mm_cvtss_f32(v);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) float dot_f32_avx512(const float* a, const float* b, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), acc2);
    acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), acc3);
  }
  for (; i + 16 <= n; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
  if (i < n) {
    // Here 1 to 15 components can be left, which still fits a 16-bit mask: 15 left gives 0x7FFF.
    // The masked-off lanes are neither read nor added.
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
}
#pragma GCC diagnostic pop
#endif

// A float vector against an 8-bit one, in single precision.
float dot_q8_portable(const float* x, const int8_t* q, std::size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // An 8-bit integer converts to float exactly, so rounding comes only from the product and the
    // sum.
    s0 += x[i] * static_cast<float>(q[i]);
    s1 += x[i + 1] * static_cast<float>(q[i + 1]);
    s2 += x[i + 2] * static_cast<float>(q[i + 2]);
    s3 += x[i + 3] * static_cast<float>(q[i + 3]);
  }
  float s = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) s += x[i] * static_cast<float>(q[i]);
  return s;
}

#ifdef KD_VEC_X86
// Takes 16 signed bytes a step, sign-extends them to 32-bit integers and converts those to floats
// before multiplying.
__attribute__((target("avx2,fma"))) float dot_q8_avx2(const float* x, const int8_t* q, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
    __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
    // The widening instruction looks only at the lowest eight bytes of its source, so the register
    // is shifted down by eight bytes to expose the second half.
    __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(b, 8)));
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), lo, acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), hi, acc1);
  }
  __m256 acc = _mm256_add_ps(acc0, acc1);
  __m128 v = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_movehdup_ps(v));
  float s = _mm_cvtss_f32(v);
  // There is no eight-wide loop here, so up to 15 components are added one by one; with n = 30
  // that is components 16 to 29.
  for (; i < n; ++i) s += x[i] * static_cast<float>(q[i]);
  return s;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Two registers of sixteen lanes, 32 components a step. The tail has neither a 16-wide step nor a
// mask, so up to 31 components go through the scalar loop: n = 100 takes three steps and leaves 4.
__attribute__((target("avx512f"))) float dot_q8_avx512(const float* x, const int8_t* q, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512 a = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i))));
    __m512 b =
        _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i + 16))));
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i), a, acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(x + i + 16), b, acc1);
  }
  float s = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
  for (; i < n; ++i) s += x[i] * static_cast<float>(q[i]);
  return s;
}
#pragma GCC diagnostic pop
#endif

#ifdef KD_VEC_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 64 components a step: the second vector's components take the first's
// signs, then one instruction multiplies unsigned magnitudes with signed
// bytes and adds each four adjacent products into a 32-bit lane. No product
// exceeds 255·127, and with n ≤ kQ8IntMaxLength no sum leaves 32 bits.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) int32_t dot_q8_int_vnni(const uint8_t* mag,
                                                                              const uint64_t* neg,
                                                                              const int8_t* b, std::size_t n) {
  // The first vector arrives split: `mag` holds absolute values as unsigned bytes and `neg` one
  // sign bit per component, 64 to a word. The split exists because the instruction used here
  // multiplies unsigned bytes by signed ones.
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc0 = zero, acc1 = zero;
  std::size_t i = 0, w = 0;
  for (; i + 128 <= n; i += 128, w += 2) {
    __m512i b0 = _mm512_loadu_si512(b + i), b1 = _mm512_loadu_si512(b + i + 64);
    // Where a sign bit is set, the byte of `b` becomes 0 - b. A magnitude of 200 with its bit set
    // and b = 5 gives 200 · (-5) = -1000, the same as (-200) · 5. The negation stays within a
    // byte, where -128 has no positive counterpart, so this kernel needs components of `b` in
    // [-127, 127].
    b0 = _mm512_mask_sub_epi8(b0, neg[w], zero, b0);
    b1 = _mm512_mask_sub_epi8(b1, neg[w + 1], zero, b1);
    acc0 = _mm512_dpbusd_epi32(acc0, _mm512_loadu_si512(mag + i), b0);
    acc1 = _mm512_dpbusd_epi32(acc1, _mm512_loadu_si512(mag + i + 64), b1);
  }
  // Handles what is left in blocks of 64, the last possibly partial. It loads 64 full bytes of
  // `mag` each time, so that array must be readable up to the next multiple of 64, while `b` is
  // read only below n. With n = 130 one step remains, with two live components.
  for (; i < n; i += 64, ++w) {
    // The full block is a separate case because shifting a 64-bit value by 64 is undefined in C++.
    __mmask64 in = n - i >= 64 ? ~__mmask64{0} : (__mmask64{1} << (n - i)) - 1;
    // Bytes of `b` past n come back as zero, so whatever the padding of `mag` holds is multiplied
    // by zero and cannot change the sum.
    __m512i b0 = _mm512_maskz_loadu_epi8(in, b + i);
    b0 = _mm512_mask_sub_epi8(b0, neg[w], zero, b0);
    acc0 = _mm512_dpbusd_epi32(acc0, _mm512_loadu_si512(mag + i), b0);
  }
  return _mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1));
}

// The same integer sum without the dot-product instruction: 32 components a
// step, the magnitudes widened to 16 bits and given their signs there (so
// every product is exact, whatever the second vector holds), then one
// instruction multiplies pairs of 16-bit lanes and adds each pair into a
// 32-bit lane. A pair sums to at most 2·255·127 in magnitude, and with
// n ≤ kQ8IntMaxLength no lane's sum leaves 32 bits; integer sums do not
// depend on their order, so the value is the other kernel's.
__attribute__((target("avx512f,avx512bw"))) int32_t dot_q8_int_avx512bw(const uint8_t* mag, const uint64_t* neg,
                                                                        const int8_t* b, std::size_t n) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc0 = zero, acc1 = zero;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    // A step covers exactly 64 components, so one word of `neg` serves it all: the low 32 bits go
    // with the first half and the high 32 with the second.
    const uint64_t signs = neg[i / 64];
    __m512i m0 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mag + i)));
    __m512i m1 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mag + i + 32)));
    // Negating after widening is what keeps this exact: a magnitude of 255 becomes -255, which
    // fits 16 bits but would not fit a signed byte.
    m0 = _mm512_mask_sub_epi16(m0, static_cast<__mmask32>(signs), zero, m0);
    m1 = _mm512_mask_sub_epi16(m1, static_cast<__mmask32>(signs >> 32), zero, m1);
    __m512i b0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    __m512i b1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32)));
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(m0, b0));
    acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(m1, b1));
  }
  // Runs at most twice, for up to 63 remaining components in steps of 32.
  for (; i < n; i += 32) {
    // The magnitudes are padded to whole 64-component words; `b` ends at n.
    const std::size_t left = n - i;
    // The mask has 64 bits, yet only the low 32 bytes of the load are kept, so it never selects
    // more than 32. With n = 100 the step at i = 64 has 36 left and takes a full 32, and the step
    // at i = 96 takes the last 4 with mask 0xF.
    const __mmask64 in = left >= 32 ? __mmask64{0xFFFFFFFF} : (__mmask64{1} << left) - 1;
    // In this loop i % 64 is either 0 or 32, so the shift picks the lower or the upper half of the
    // current sign word.
    const __mmask32 signs = static_cast<__mmask32>(neg[i / 64] >> (i % 64));
    __m512i m0 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mag + i)));
    m0 = _mm512_mask_sub_epi16(m0, signs, zero, m0);
    __m512i b0 = _mm512_cvtepi8_epi16(_mm512_castsi512_si256(_mm512_maskz_loadu_epi8(in, b + i)));
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(m0, b0));
  }
  return _mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1));
}

// The same sum with the first vector already widened and signed: each step
// widens only the second vector's bytes, half the work of the kernel above
// on the port both share. The tail reads `b` only below n; `a` is padded.
__attribute__((target("avx512f,avx512bw"))) int32_t dot_q8_wide_avx512bw(const int16_t* a, const int8_t* b,
                                                                         std::size_t n) {
  // No sign words are needed, as `a` already holds signed 16-bit values. Its 32 lanes pair up
  // directly with 32 widened bytes of `b`.
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc0 = zero, acc1 = zero;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m512i b0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    __m512i b1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32)));
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(_mm512_loadu_si512(a + i), b0));
    acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(_mm512_loadu_si512(a + i + 32), b1));
  }
  // Each step loads 32 whole values of `a`, so `a` must be readable to the next multiple of 32.
  // With n = 70 the single step here reads a[64] to a[95], while the mask keeps `b` to its last
  // six components.
  for (; i < n; i += 32) {
    const std::size_t left = n - i;
    const __mmask64 in = left >= 32 ? __mmask64{0xFFFFFFFF} : (__mmask64{1} << left) - 1;
    __m512i b0 = _mm512_cvtepi8_epi16(_mm512_castsi512_si256(_mm512_maskz_loadu_epi8(in, b + i)));
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(_mm512_loadu_si512(a + i), b0));
  }
  return _mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1));
}
#pragma GCC diagnostic pop

// The same integer sums on 256-bit registers, for processors without the
// 512-bit byte instructions: 16-bit lanes multiplied in pairs into 32-bit
// lanes as above (no pair leaves 2·255·127 in magnitude, so nothing
// saturates), then the last components one at a time.
__attribute__((target("avx2"))) int32_t add_lanes_avx2(__m256i acc) {
  // Folds eight 32-bit lanes into one. After the two halves are added, 0x4E swaps the 64-bit
  // halves of the register and 0xB1 swaps neighbours, so each step adds a lane to the one that has
  // not been counted yet.
  __m128i v = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return _mm_cvtsi128_si32(v);
}

// 16 magnitudes of the split first vector from component `at` on, widened,
// and negated where their sign bits say so (each lane tests its own bit).
__attribute__((target("avx2"))) __m256i signed_mags_avx2(const uint8_t* mag, const uint64_t* neg, std::size_t at) {
  const __m256i lane_bits = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192,
                                              0x4000, static_cast<int16_t>(0x8000));
  __m256i m = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mag + at)));
  // Takes the 16 sign bits that belong to these components: at = 80 reads word 1 shifted down by
  // 16. `at` must be a multiple of 16, because otherwise the 16 bits could straddle two words and
  // the upper ones would be lost.
  const auto bits = static_cast<int16_t>(static_cast<uint16_t>(neg[at / 64] >> (at % 64)));
  // Every lane receives all 16 bits and keeps only its own; the comparison turns a set bit into a
  // lane of ones and a clear bit into zero.
  __m256i flip = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(bits), lane_bits), lane_bits);
  // Two's complement negation without a branch. Where flip is all ones, xor gives ~m and
  // subtracting -1 adds one: 5 becomes -6 and then -5. Where flip is zero, m passes through
  // unchanged.
  return _mm256_sub_epi16(_mm256_xor_si256(m, flip), flip);
}

// Unlike the 512-bit kernels this one loads whole blocks only where they end at or before n, so it
// does not touch padding in either array.
__attribute__((target("avx2"))) int32_t dot_q8_int_avx2(const uint8_t* mag, const uint64_t* neg, const int8_t* b,
                                                        std::size_t n) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    __m256i b1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(signed_mags_avx2(mag, neg, i), b0));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(signed_mags_avx2(mag, neg, i + 16), b1));
  }
  // After the main loop fewer than 32 components remain, so one block of 16 at most; an `if` is
  // enough, and i must move on so that the scalar loop does not count the block twice.
  if (i + 16 <= n) {
    __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(signed_mags_avx2(mag, neg, i), b0));
    i += 16;
  }
  int32_t s = add_lanes_avx2(_mm256_add_epi32(acc0, acc1));
  for (; i < n; ++i) {
    // The same sign rule as in the vector part, one bit at a time: bit i % 64 of word i / 64
    // negates the magnitude.
    const int m = ((neg[i / 64] >> (i % 64)) & 1) != 0 ? -int{mag[i]} : int{mag[i]};
    s += m * int{b[i]};
  }
  return s;
}

// The first vector already widened and signed: only `b` is widened.
__attribute__((target("avx2"))) int32_t dot_q8_wide_avx2(const int16_t* a, const int8_t* b, std::size_t n) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    __m256i b1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), b0));
    acc1 = _mm256_add_epi32(acc1,
                            _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16)), b1));
  }
  // As in dot_q8_int_avx2, at most one block of 16 is left before the scalar tail, and here too
  // neither array is read past n.
  if (i + 16 <= n) {
    __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), b0));
    i += 16;
  }
  int32_t s = add_lanes_avx2(_mm256_add_epi32(acc0, acc1));
  for (; i < n; ++i) s += int{a[i]} * int{b[i]};
  return s;
}
#endif

// out[k] = Σᵢ x[i]·comp[i][k] for every k < stride; with x null, Σᵢ comp[i][k]².
void column_dots_portable(const float* x, const float* comp, std::size_t len, std::size_t stride, double* out) {
  // The sums are built in place in `out`, so they must be cleared first, and `out` must not
  // overlap the inputs. With len = 0 the result is all zeros.
  std::fill(out, out + stride, 0.0);
  for (std::size_t i = 0; i < len; ++i) {
    // Component i of all the columns lies side by side in one row, so walking a row advances every
    // column's sum by one term. Each column thus adds its terms in the order of i, and the vector
    // versions keep that order.
    const float* row = comp + i * stride;
    for (std::size_t k = 0; k < stride; ++k) {
      double y = static_cast<double>(row[k]);
      out[k] += (x ? static_cast<double>(x[i]) : y) * y;
    }
  }
}

#ifdef KD_VEC_X86
// A multiply and then an add, never fused: the fused form rounds once and
// would differ from the two-step sum in the last bit. (GCC's conversion
// intrinsic reads an undefined register on purpose; its warning is noise.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void column_dots_avx512(const float* x, const float* comp, std::size_t len, std::size_t stride, double* out) {
  constexpr std::size_t kLanes = 8, kRegs = 8;
  for (std::size_t k0 = 0; k0 < stride; k0 += kLanes * kRegs) {
    // The last group may use fewer registers: stride 72 gives a group of 8 registers and then one
    // of 1. The division drops a remainder below 8, and those columns would never be written, so
    // the stride has to be a multiple of 8.
    std::size_t regs = std::min(kRegs, (stride - k0) / kLanes);
    __m512d acc[kRegs];
    for (std::size_t r = 0; r < kRegs; ++r) acc[r] = _mm512_setzero_pd();
    for (std::size_t i = 0; i < len; ++i) {
      const float* row = comp + i * stride + k0;
      // With x null the zero is only a placeholder; the multiplication below then uses y on both
      // sides, and x is never dereferenced.
      __m512d xi = x ? _mm512_set1_pd(static_cast<double>(x[i])) : _mm512_setzero_pd();
      for (std::size_t r = 0; r < regs; ++r) {
        __m512d y = _mm512_cvtps_pd(_mm256_loadu_ps(row + r * kLanes));
        acc[r] = _mm512_add_pd(acc[r], _mm512_mul_pd(x ? xi : y, y));
      }
    }
    // The sums stay in registers until the whole walk down the rows is done, and this store
    // overwrites `out`, so the caller need not clear it.
    for (std::size_t r = 0; r < regs; ++r) _mm512_storeu_pd(out + k0 + r * kLanes, acc[r]);
  }
}
#pragma GCC diagnostic pop

// One block of 4·R columns, its R sums held in registers across the whole
// walk down the rows (a count known only at run time would keep them in
// memory, a load and a store for every step).
template <std::size_t R, bool kSquares>
__attribute__((target("avx2"), always_inline)) inline void column_block_avx2(const float* x, const float* comp,
                                                                            std::size_t len, std::size_t stride,
                                                                            double* out) {
  __m256d acc[R];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) acc[r] = _mm256_setzero_pd();
  for (std::size_t i = 0; i < len; ++i) {
    // `comp` already points at the block's first column, but rows are still a full stride apart,
    // not 4·R.
    const float* row = comp + i * stride;
    // kSquares is a template argument, so the choice costs nothing inside the loop, and in the
    // squares form x is not read, which allows it to be null.
    __m256d xi = kSquares ? _mm256_setzero_pd() : _mm256_set1_pd(static_cast<double>(x[i]));
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(row + r * 4));
      acc[r] = _mm256_add_pd(acc[r], _mm256_mul_pd(kSquares ? y : xi, y));
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) _mm256_storeu_pd(out + r * 4, acc[r]);
}

template <bool kSquares>
__attribute__((target("avx2"))) void column_blocks_avx2(const float* x, const float* comp, std::size_t len,
                                                        std::size_t stride, double* out) {
  std::size_t k0 = 0;
  // A block of 32 columns uses eight registers of four doubles. Each block walks all the rows
  // again from the top.
  for (; k0 + 32 <= stride; k0 += 32) column_block_avx2<8, kSquares>(x, comp + k0, len, stride, out + k0);
  // The rest: 8, 16 or 24 columns.
  switch ((stride - k0) / 8) {
    // The number of registers is twice the number of groups of eight: stride 56 does one block of
    // 32 above, then has 24 columns left, which is case 3 with six registers. As in the AVX-512
    // version, the stride must be a multiple of 8.
    case 1:
      column_block_avx2<2, kSquares>(x, comp + k0, len, stride, out + k0);
      break;
    case 2:
      column_block_avx2<4, kSquares>(x, comp + k0, len, stride, out + k0);
      break;
    case 3:
      column_block_avx2<6, kSquares>(x, comp + k0, len, stride, out + k0);
      break;
    default:
      break;
  }
}

// Tests x for null once and turns the answer into a template argument, so the loops underneath
// never repeat the test.
__attribute__((target("avx2"))) void column_dots_avx2(const float* x, const float* comp, std::size_t len, std::size_t stride, double* out) {
  if (x) {
    column_blocks_avx2<false>(x, comp, len, stride, out);
  } else {
    column_blocks_avx2<true>(x, comp, len, stride, out);
  }
}
#endif

// The exact sequential sums of eight vectors, one vector per lane. Each
// step takes eight components of every vector, widens them and transposes
// the 8×8 block, so that register j holds component i + j of the eight
// vectors; the sums then advance one component at a time, in order.
#ifdef KD_VEC_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One component of the eight vectors (`c`) into the sums; x is the query's.
#define KD_ROW_STEP(c, x)                                                 \
  do {                                                                    \
    __m512d c_ = (c);                                                     \
    d = _mm512_fmadd_pd(_mm512_set1_pd(static_cast<double>(x)), c_, d); \
    s = _mm512_fmadd_pd(c_, c_, s);                                       \
  } while (0)
// `b` must hold eight pointers to at least n floats each; `dot` and `sq` each receive eight
// doubles, in the order of those pointers. KD_ROW_STEP updates the locals d and s by name, so
// renaming them here breaks the macro. Since the products are exact in double, the fused steps
// give the same sums as row_dots_sequential.
__attribute__((target("avx512f"))) void row_dots_avx512(const float* a, const float* const* b, std::size_t n,
                                                         double* dot, double* sq) {
  __m512d d = _mm512_setzero_pd(), s = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Written out: a loop over an array of registers goes through the stack.
    __m512d r0 = _mm512_cvtps_pd(_mm256_loadu_ps(b[0] + i)), r1 = _mm512_cvtps_pd(_mm256_loadu_ps(b[1] + i));
    __m512d r2 = _mm512_cvtps_pd(_mm256_loadu_ps(b[2] + i)), r3 = _mm512_cvtps_pd(_mm256_loadu_ps(b[3] + i));
    __m512d r4 = _mm512_cvtps_pd(_mm256_loadu_ps(b[4] + i)), r5 = _mm512_cvtps_pd(_mm256_loadu_ps(b[5] + i));
    __m512d r6 = _mm512_cvtps_pd(_mm256_loadu_ps(b[6] + i)), r7 = _mm512_cvtps_pd(_mm256_loadu_ps(b[7] + i));
    // Pairs of rows interleaved, then 128-bit lanes gathered twice over.
    __m512d t0 = _mm512_unpacklo_pd(r0, r1), t1 = _mm512_unpackhi_pd(r0, r1);
    // After this stage t0 holds components 0, 2, 4 and 6 of vectors 0 and 1 in alternation, and t1
    // their components 1, 3, 5 and 7. The other pairs of vectors follow the same pattern.
    __m512d t2 = _mm512_unpacklo_pd(r2, r3), t3 = _mm512_unpackhi_pd(r2, r3);
    __m512d t4 = _mm512_unpacklo_pd(r4, r5), t5 = _mm512_unpackhi_pd(r4, r5);
    __m512d t6 = _mm512_unpacklo_pd(r6, r7), t7 = _mm512_unpackhi_pd(r6, r7);
    // 0x88 picks 128-bit lanes 0 and 2 of each source and 0xDD lanes 1 and 3. So u0 holds
    // components 0 and 4 of vectors 0 to 3, u1 components 2 and 6, u2 components 1 and 5, and u3
    // components 3 and 7.
    __m512d u0 = _mm512_shuffle_f64x2(t0, t2, 0x88), u1 = _mm512_shuffle_f64x2(t0, t2, 0xDD);
    __m512d u2 = _mm512_shuffle_f64x2(t1, t3, 0x88), u3 = _mm512_shuffle_f64x2(t1, t3, 0xDD);
    __m512d u4 = _mm512_shuffle_f64x2(t4, t6, 0x88), u5 = _mm512_shuffle_f64x2(t4, t6, 0xDD);
    __m512d u6 = _mm512_shuffle_f64x2(t5, t7, 0x88), u7 = _mm512_shuffle_f64x2(t5, t7, 0xDD);
    // The final shuffle joins vectors 0 to 3 with vectors 4 to 7. The order u0, u2, u1, u3 is what
    // brings out components 0, 1, 2, 3; each must meet the matching a[i + j], and the steps must
    // run in this order to keep the sums sequential.
    KD_ROW_STEP(_mm512_shuffle_f64x2(u0, u4, 0x88), a[i]);
    KD_ROW_STEP(_mm512_shuffle_f64x2(u2, u6, 0x88), a[i + 1]);
    KD_ROW_STEP(_mm512_shuffle_f64x2(u1, u5, 0x88), a[i + 2]);
    KD_ROW_STEP(_mm512_shuffle_f64x2(u3, u7, 0x88), a[i + 3]);
    KD_ROW_STEP(_mm512_shuffle_f64x2(u0, u4, 0xDD), a[i + 4]);
    KD_ROW_STEP(_mm512_shuffle_f64x2(u2, u6, 0xDD), a[i + 5]);
    KD_ROW_STEP(_mm512_shuffle_f64x2(u1, u5, 0xDD), a[i + 6]);
    KD_ROW_STEP(_mm512_shuffle_f64x2(u3, u7, 0xDD), a[i + 7]);
  }
  // For the last components the eight values are gathered one by one. The set intrinsic lists
  // lanes from the highest down, so b[7] comes first for b[0] to land in lane 0.
  for (; i < n; ++i)
    KD_ROW_STEP(_mm512_set_pd(b[7][i], b[6][i], b[5][i], b[4][i], b[3][i], b[2][i], b[1][i], b[0][i]), a[i]);
  _mm512_storeu_pd(dot, d);
  _mm512_storeu_pd(sq, s);
}
#undef KD_ROW_STEP
#pragma GCC diagnostic pop

// Two groups of four vectors, four components a step.
__attribute__((target("avx2,fma"))) void row_dots_avx2(const float* a, const float* const* b, std::size_t n,
                                                        double* dot, double* sq) {
  __m256d d[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  __m256d s[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t g = 0; g < 2; ++g) {
      const float* const* bg = b + 4 * g;
      __m256d r0 = _mm256_cvtps_pd(_mm_loadu_ps(bg[0] + i)), r1 = _mm256_cvtps_pd(_mm_loadu_ps(bg[1] + i));
      __m256d r2 = _mm256_cvtps_pd(_mm_loadu_ps(bg[2] + i)), r3 = _mm256_cvtps_pd(_mm_loadu_ps(bg[3] + i));
      // A 4×4 transpose: t0 holds components 0 and 2 of vectors 0 and 1, t1 components 1 and 3.
      // The permutation 0x20 then joins low halves, giving components 0 and 1, and 0x31 joins high
      // halves, giving 2 and 3, so c[j] is component i + j of the four vectors.
      __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      __m256d c[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                      _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
      // j must rise from 0 to 3: each lane then adds its vector's terms in index order, which
      // keeps the result equal to the sequential sum.
      for (std::size_t j = 0; j < 4; ++j) {
        d[g] = _mm256_fmadd_pd(_mm256_set1_pd(static_cast<double>(a[i + j])), c[j], d[g]);
        s[g] = _mm256_fmadd_pd(c[j], c[j], s[g]);
      }
    }
  }
  for (; i < n; ++i) {
    __m256d x = _mm256_set1_pd(static_cast<double>(a[i]));
    for (std::size_t g = 0; g < 2; ++g) {
      const float* const* bg = b + 4 * g;
      // Arguments run from the highest lane to the lowest, which puts the group's first vector in
      // lane 0 and matches the order of the stores below.
      __m256d c = _mm256_set_pd(bg[3][i], bg[2][i], bg[1][i], bg[0][i]);
      d[g] = _mm256_fmadd_pd(x, c, d[g]);
      s[g] = _mm256_fmadd_pd(c, c, s[g]);
    }
  }
  for (std::size_t g = 0; g < 2; ++g) {
    _mm256_storeu_pd(dot + 4 * g, d[g]);
    _mm256_storeu_pd(sq + 4 * g, s[g]);
  }
}
#endif

// One complete set of routines for a processor level. pick_kernel fills it by position, so a field
// added or moved here must be added or moved in each of its three lists too.
struct Kernel {
  DotFn fn;
  MixedDotFn mixed;
  ScreenDotFn screen;
  F32DotFn f32;
  Q8DotFn q8;
  ColumnDotsFn columns;
  RowDotsFn rows;
  const char* name;
};

Kernel pick_kernel() {
#ifdef KD_VEC_X86
  // Fills in the processor data the tests below read. It may be called repeatedly, and it is
  // needed when this code is reached before the runtime's own start-up has done it.
  __builtin_cpu_init();
  // The widest set is tried first, as a processor with AVX-512F would normally also pass the AVX2
  // test below.
  if (__builtin_cpu_supports("avx512f")) return {dot_avx512,         mixed_avx512,  screen_avx512, dot_f32_avx512,
            dot_q8_avx512,      column_dots_avx512, row_dots_avx512, "avx512"};
  // FMA is required along with AVX2 because several kernels of this set use fused instructions.
  // F16C matters only to the screen, so without it that one entry falls back to the portable
  // routine and the rest stay vectorised.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    return {dot_avx2,     mixed_avx2,   __builtin_cpu_supports("f16c") ? screen_avx2 : screen_portable,
            dot_f32_avx2, dot_q8_avx2, column_dots_avx2, row_dots_avx2, "avx2"};
#endif
  return {dot_portable,    mixed_portable,       screen_portable, dot_f32_portable,
          dot_q8_portable, column_dots_portable, row_dots_sequential, "portable"};
}

// The static is initialised on first use, once, even when several threads arrive together. Every
// accessor reads this one object, so the pointers and the name they return belong to the same
// choice.
const Kernel& kernel() {
  static const Kernel k = pick_kernel();
  return k;
}

}  // namespace

double dot_f64(const float* a, const float* b, std::size_t n) { return kernel().fn(a, b, n); }

// One accumulator in strict index order. As the products are exact, the value does not depend on
// which kernel the processor gets, unlike that of dot_f64, whose last bits may vary with the
// grouping of the sums.
double dot_f64_sequential(const float* a, const float* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

DotFn dot_kernel() { return kernel().fn; }
MixedDotFn mixed_dot_kernel() { return kernel().mixed; }
F32DotFn dot_f32_kernel() { return kernel().f32; }
Q8DotFn dot_q8_kernel() { return kernel().q8; }

// Gives null where no integer kernel fits the processor, including every non-x86 build, so callers
// must test the pointer before using it. There is no portable fallback here.
Q8IntDotFn dot_q8_int_kernel() {
#ifdef KD_VEC_X86
  static const Q8IntDotFn fn = [] {
    __builtin_cpu_init();
    bool bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    // The VNNI kernel also uses AVX-512BW instructions, hence both tests. It comes first since it
    // handles 64 components per register where the BW one handles 32.
    if (bw && __builtin_cpu_supports("avx512vnni")) return dot_q8_int_vnni;
    if (bw) return dot_q8_int_avx512bw;
    return __builtin_cpu_supports("avx2") ? dot_q8_int_avx2 : nullptr;
  }();
  return fn;
#else
  return nullptr;
#endif
}
Q8WideDotFn dot_q8_wide_kernel() {
#ifdef KD_VEC_X86
  static const Q8WideDotFn fn = [] {
    __builtin_cpu_init();
    bool bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    // Null on a processor with VNNI is deliberate: dot_q8_int_kernel returns its VNNI kernel
    // there, which works on the split form. A null from this function therefore does not mean that
    // the integer kernels are absent.
    if (bw) return !__builtin_cpu_supports("avx512vnni") ? dot_q8_wide_avx512bw : nullptr;
    return __builtin_cpu_supports("avx2") ? dot_q8_wide_avx2 : nullptr;
  }();
  return fn;
#else
  return nullptr;
#endif
}
std::vector<Q8WideDotFn> dot_q8_wide_kernels() {
  std::vector<Q8WideDotFn> out;
#ifdef KD_VEC_X86
  // The kernel in normal use comes first, when there is one. On a VNNI processor there is none,
  // and the list holds only the kernels that could run but are not chosen. The call also
  // initialises the processor data for the tests that follow.
  if (Q8WideDotFn fn = dot_q8_wide_kernel()) out.push_back(fn);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      std::find(out.begin(), out.end(), dot_q8_wide_avx512bw) == out.end())
    out.push_back(dot_q8_wide_avx512bw);
  // The search keeps a kernel from being listed twice: on a processor with AVX2 but no AVX-512BW
  // the AVX2 kernel is already at the front and is not added again.
  if (__builtin_cpu_supports("avx2") && std::find(out.begin(), out.end(), dot_q8_wide_avx2) == out.end())
    out.push_back(dot_q8_wide_avx2);
#endif
  return out;
}
// Lists every integer kernel this processor can run, the chosen one first: with VNNI and AVX2 that
// is VNNI, then BW, then AVX2. The list can be empty.
std::vector<Q8IntDotFn> dot_q8_int_kernels() {
  std::vector<Q8IntDotFn> out;
  if (Q8IntDotFn fn = dot_q8_int_kernel()) out.push_back(fn);
#ifdef KD_VEC_X86
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      std::find(out.begin(), out.end(), dot_q8_int_avx512bw) == out.end())
    out.push_back(dot_q8_int_avx512bw);
  if (__builtin_cpu_supports("avx2") && std::find(out.begin(), out.end(), dot_q8_int_avx2) == out.end())
    out.push_back(dot_q8_int_avx2);
#endif
  return out;
}

ColumnDotsFn column_dots_kernel() { return kernel().columns; }

std::vector<ColumnDotsFn> column_dots_kernels() {
  // The front entry is the kernel in use, and it shows up again below in its own place: a
  // processor with AVX-512F and AVX2 with FMA yields AVX-512, AVX-512, AVX2, portable. Calling for
  // it first also makes sure the processor data is ready.
  std::vector<ColumnDotsFn> out{column_dots_kernel()};
#ifdef KD_VEC_X86
  if (__builtin_cpu_supports("avx512f")) out.push_back(column_dots_avx512);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) out.push_back(column_dots_avx2);
#endif
  out.push_back(column_dots_portable);
  return out;
}
RowDotsFn row_dots_kernel() { return kernel().rows; }

std::vector<RowDotsFn> row_dots_kernels() {
  // Built like column_dots_kernels: the chosen kernel leads and is repeated later, and the
  // sequential routine closes the list, so the result is never empty.
  std::vector<RowDotsFn> out{row_dots_kernel()};
#ifdef KD_VEC_X86
  if (__builtin_cpu_supports("avx512f")) out.push_back(row_dots_avx512);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) out.push_back(row_dots_avx2);
#endif
  out.push_back(row_dots_sequential);
  return out;
}

void row_dots_sequential(const float* a, const float* const* b, std::size_t n, double* dot, double* sq) {
  // Finishes one vector before starting the next, where the vector kernels advance eight together.
  // Each vector's own terms are still added in the same order, so the sums agree.
  for (std::size_t k = 0; k < kRowDotsLanes; ++k) {
    double d = 0.0, s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double y = static_cast<double>(b[k][i]);
      d += static_cast<double>(a[i]) * y;
      s += y * y;
    }
    dot[k] = d;
    sq[k] = s;
  }
}

// Produces the double-precision first argument that the mixed kernels take. Every float is exactly
// representable as a double, so nothing is lost.
void widen(const float* src, std::size_t n, double* dst) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<double>(src[i]);
}

const char* dot_kernel_name() { return kernel().name; }

// Only the x86 control word is inspected; elsewhere the flush mode is not
// portably visible, so no screen is made.
bool default_float_environment() {
#ifdef KD_VEC_X86
  // The error bounds of make_screen assume rounding to nearest and subnormals that are kept. Both
  // rounding bits must be clear for the first, and both flush bits for the second. The control
  // word belongs to the calling thread, so the answer holds for that thread at that moment only.
  constexpr unsigned kRoundingBits = 0x6000, kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
  return (_mm_getcsr() & (kRoundingBits | kFlushToZero | kDenormalsAreZero)) == 0;
#else
  return false;
#endif
}

Screen make_screen(std::size_t n) {
  Screen s;
  const double terms = static_cast<double>(n);
  const double u32 = 0x1p-24, u64 = 0x1p-53;
  // Without a dependable bound the Screen goes back with its default fields and no kernel set. The
  // second test keeps the denominators below at more than one half; it rejects n from 2^23 =
  // 8388608 on.
  if (!default_float_environment() || terms * u32 >= 0.5) return s;
  // The standard bound n·u / (1 - n·u) on the relative error that n roundings can build up, where
  // u is half a unit in the last place. For n = 1024, n·u is 2^-14 and the bound is 1/16383, about
  // 6.104e-5.
  s.gamma32 = terms * u32 / (1.0 - terms * u32);
  s.gamma64 = terms * u64 / (1.0 - terms * u64);
  // Each product rounded into the subnormal range loses at most half the
  // smallest subnormal (2^-150); sums of subnormals are exact.
  s.underflow = 2.0 * (terms + 16.0) * 0x1p-150;
  s.dot = kernel().screen;
  return s;
}

// Layout: one sign bit, five exponent bits, ten mantissa bits. For 0x3C00 the exponent is 15 and
// the mantissa 0, so the value is 1024 · 2^(15 - 25) = 1.
float decode_half(uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const float mantissa = static_cast<float>(h & 0x3ff);
  // Exponent 0 means zero or a subnormal, with no implied leading bit. Otherwise 1024 restores
  // that bit, and 25 is the exponent bias of 15 plus the 10 mantissa bits.
  float v = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(mantissa + 1024.0f, exponent - 25);
  // Exponent 31 is reserved: the finite value computed above is replaced by infinity, or by NaN
  // when any mantissa bit is set.
  if (exponent == 0x1f) v = mantissa == 0.0f ? std::numeric_limits<float>::infinity()
                                             : std::numeric_limits<float>::quiet_NaN();
  return (h & 0x8000) ? -v : v;
}

namespace {

// x in [-1, 1] to the nearest half (ties away from zero; any rounding would
// do, as the loss is measured afterwards). Every vector stored is encoded,
// so the normal range is read off the bits rather than through the library.
uint16_t half_of_unit(double x) {
  const uint16_t sign = x < 0.0 ? 0x8000 : 0;
  const double a = std::fabs(x);
  // Below 2^-14 halves are spaced 2^-24 apart, so the code is simply the count of those steps.
  // Rounding can reach 1024, which is exactly the code of 2^-14, the smallest normal half, so no
  // special case is needed.
  if (a < 0x1p-14) return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::lround(a * 0x1p24)));
  // a = 1.f * 2^p with p in [-14, 0]: 11 significant bits, rounded up when
  // the first bit dropped is set (half away from zero); a carry out of the
  // significand moves into the exponent, as the encoding wants.
  const uint64_t bits = std::bit_cast<uint64_t>(a);
  // `a` is positive, so the top bits are the exponent alone, and 1023 is the bias of a double.
  const int p = static_cast<int>(bits >> 52) - 1023;
  const uint64_t significand = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  // Dropping 42 of the 53 significant bits leaves 11, and bit 41 is the first one dropped. For 0.1
  // = 1.6 · 2^-4 the scaled significand is 1638.4, so m = 1638.
  const uint64_t m = (significand >> 42) + ((significand >> 41) & 1);  // in [1024, 2048]
  // With m = 1638 and p = -4 this is 11 · 1024 + 614 = 0x2E66. If m rounds up to 2048, m - 1024
  // adds a full 1024, which raises the exponent field by one and leaves the mantissa zero.
  return static_cast<uint16_t>(sign | ((static_cast<uint64_t>(p + 15) << 10) + (m - 1024)));
}

// decode_half for what half_of_unit gives (never infinite nor NaN).
float decode_finite_half(uint16_t h) {
  const uint32_t exponent = (h >> 10) & 0x1f;
  const uint32_t mantissa = h & 0x3ff;
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  if (exponent == 0) {
    const float v = static_cast<float>(mantissa) * 0x1p-24f;
    return sign ? -v : v;
  }
  // Builds the float's bits directly: 112 is the difference between the biases 127 and 15, and 13
  // the difference between 23 and 10 mantissa bits. 0x3C00 becomes exponent 127, which is 1. An
  // exponent field of 31 would come out as an ordinary number, so arbitrary halves belong in
  // decode_half.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

}  // namespace

HalfCopy encode_half(const float* v, std::size_t n, uint16_t* out) {
  HalfCopy c;
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) {
      // One infinite or NaN component spoils the whole copy. All of `out` is still written, so it
      // never holds leftovers, and the infinite loss marks the copy as carrying no usable
      // precision.
      for (std::size_t j = 0; j < n; ++j) out[j] = 0;
      c.loss = std::numeric_limits<double>::infinity();
      return c;
    }
    largest = std::fmax(largest, std::fabs(static_cast<double>(v[i])));
  }
  if (largest > 0.0) {
    int e = 0;
    // For a largest magnitude of 3, frexp gives 0.75 · 2^2, so the scale is 4 and 3 is stored as
    // 0.75. Every scaled component thus lies inside (-1, 1), as half_of_unit requires. An all-zero
    // vector skips this step and keeps the scale HalfCopy starts with.
    std::frexp(largest, &e);  // largest < 2^e
    c.scale = std::ldexp(1.0, e);
  }
  double lost_sq = 0.0, sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(v[i]);
    out[i] = half_of_unit(x / c.scale);
    // The loss is measured by decoding the value just stored and scaling it back, so it reflects
    // the actual rounding of this vector, not a worst case.
    const double diff = x - c.scale * static_cast<double>(decode_finite_half(out[i]));
    lost_sq += diff * diff;
    // Accumulates the squared norm of the original, against which the lost part is set below,
    // making the loss relative. It stays zero for an all-zero vector, which then skips the
    // division.
    sq += x * x;
  }
  // Both sums carry a relative error below n * 2^-53 (far below 1e-9 for any
  // vector length in use); the factors make the ratio an upper bound.
  if (sq > 0.0) c.loss = std::sqrt(lost_sq * (1.0 + 1e-9)) / std::sqrt(sq * (1.0 - 1e-9)) * (1.0 + 1e-12);
  return c;
}

double cosine_distance(std::span<const float> q, std::span<const float> v) {
  // An empty stored vector has no direction to compare, so it gets the distance of an orthogonal
  // one.
  if (v.empty()) return 1.0;
  // The shorter length limits only the dot product; both norms below use their full vectors.
  // Missing components therefore count as zeros: q = (3, 4) and v = (3, 4, 12) give a dot product
  // of 25 and norms 5 and 13.
  std::size_t common = q.size() < v.size() ? q.size() : v.size();
  double dot = dot_f64(q.data(), v.data(), common);
  double q_sq = sq_norm_f64(q.data(), q.size());
  double v_sq = sq_norm_f64(v.data(), v.size());
  return cosine_from_parts(dot, std::sqrt(v_sq), std::sqrt(q_sq), v_sq, q_sq);
}

// An empty span gives true, and the scan stops at the first infinity or NaN.
bool all_finite(std::span<const float> v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace keldarium::vec
