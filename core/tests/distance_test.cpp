// The screen in front of the exact 64-bit distance (a 32-bit sum over a
// half-precision copy): the copy's recorded loss really bounds what it lost,
// and the screen only turns a vector away when the exact distance is
// certainly not below the bound, at any scale (overflow, underflow, zero
// norms), and only in the floating-point environment its bound assumes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vector/distance.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace distance_tests {

namespace {

namespace vec = keldarium::vec;

struct Pair {
  std::vector<float> q, v;
};

// The distance the index forms exactly, from the stored norms.
double exact(const Pair& p) { return vec::cosine_distance(p.q, p.v); }

bool excludes(const vec::Screen& s, const Pair& p, double bound) {
  double q_sq = vec::sq_norm_f64(p.q.data(), p.q.size());
  double v_sq = vec::sq_norm_f64(p.v.data(), p.v.size());
  std::vector<uint16_t> copy(p.v.size());
  vec::HalfCopy c = vec::encode_half(p.v.data(), p.v.size(), copy.data());
  return vec::screen_excludes(s, p.q.data(), copy.data(), c, p.q.size(), std::sqrt(q_sq), q_sq, std::sqrt(v_sq),
                              v_sq, bound);
}

std::vector<float> gaussian(std::size_t n, float scale, std::mt19937& gen) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& x : out) x = scale * normal(gen);
  return out;
}

// A vector at a chosen angle to q: nearly parallel, nearly orthogonal or
// nearly opposite, so that exact distances sit near 0, 1 and 2.
Pair at_angle(std::size_t n, float scale, double along, std::mt19937& gen) {
  Pair p{gaussian(n, scale, gen), gaussian(n, scale, gen)};
  for (std::size_t i = 0; i < n; ++i) p.v[i] = static_cast<float>(along * p.q[i] + (1.0 - std::fabs(along)) * p.v[i]);
  return p;
}

// The copy as the plain encoding makes it: the scale is the power of two
// just above the largest magnitude, each component's share goes to the
// nearest half (ties away from zero), and the loss is summed in component
// order. The index's encoding must give the same bits.
struct PlainHalfCopy {
  std::vector<uint16_t> bits;
  vec::HalfCopy c;
};

PlainHalfCopy plain_half_copy(const std::vector<float>& v) {
  PlainHalfCopy out{std::vector<uint16_t>(v.size(), 0), {}};
  double largest = 0.0;
  for (float x : v) {
    if (!std::isfinite(x)) {
      out.c.loss = std::numeric_limits<double>::infinity();
      return out;
    }
    largest = std::fmax(largest, std::fabs(static_cast<double>(x)));
  }
  if (largest > 0.0) {
    int e = 0;
    std::frexp(largest, &e);
    out.c.scale = std::ldexp(1.0, e);
  }
  auto half_of = [](double x) -> uint16_t {
    const uint16_t sign = x < 0.0 ? 0x8000 : 0;
    const double a = std::fabs(x);
    if (a < 0x1p-14) return static_cast<uint16_t>(sign | std::lround(a * 0x1p24));
    int e = 0;
    long m = std::lround(std::frexp(a, &e) * 2048.0);
    if (m == 2048) m = 1024, ++e;
    return static_cast<uint16_t>(sign | ((e + 14) << 10) | (m - 1024));
  };
  double lost_sq = 0.0, sq = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double x = v[i];
    out.bits[i] = half_of(x / out.c.scale);
    const double diff = x - out.c.scale * static_cast<double>(vec::decode_half(out.bits[i]));
    lost_sq += diff * diff;
    sq += x * x;
  }
  if (sq > 0.0) out.c.loss = std::sqrt(lost_sq * (1.0 + 1e-9)) / std::sqrt(sq * (1.0 - 1e-9)) * (1.0 + 1e-12);
  return out;
}

TEST(DistanceScreenTest, HalfCopyLossBoundsWhatWasLost) {
  std::mt19937 gen(5);
  struct Case {
    const char* name;
    std::vector<float> v;
    bool usable;
  };
  const Case cases[] = {
      {"exact halves", {1.0f, -0.5f, 0.25f, 0.0f, 1024.0f, -3.0f}, true},
      {"well scaled", gaussian(384, 1.0f, gen), true},
      {"large", gaussian(384, 3e37f, gen), true},
      {"tiny", gaussian(384, 1e-40f, gen), true},
      // Components far below the largest fall into the copy's subnormals or
      // to zero: the loss grows, and must still be a bound.
      {"wide range", {3e30f, 1.0f, -2.5e-3f, 7e-20f, 1e-38f, -6e29f}, true},
      {"zero", std::vector<float>(20, 0.0f), true},
      // Halfway between two halves (rounded away from zero), a share that
      // rounds up to 1 (a carry into the exponent), the smallest normal
      // half reached from below, and negative zero.
      {"ties and carries",
       {0.99999994f, 0.5f + 0x1p-12f, -(0.25f + 0x1p-13f), 0x1p-25f, -0x1p-25f, 0x1.ffcp-15f, -0.0f, 0x1.0018p-1f,
        -0x1.7ffp-3f},
       true},
      {"infinite component", {1.0f, std::numeric_limits<float>::infinity(), 2.0f}, false},
      {"NaN component", {1.0f, std::numeric_limits<float>::quiet_NaN()}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> copy(c.v.size());
    vec::HalfCopy h = vec::encode_half(c.v.data(), c.v.size(), copy.data());
    const PlainHalfCopy plain = plain_half_copy(c.v);
    EXPECT_EQ(h.scale, plain.c.scale) << c.name;
    EXPECT_EQ(std::memcmp(&h.loss, &plain.c.loss, sizeof h.loss), 0) << c.name << ": " << h.loss << " vs " << plain.c.loss;
    if (c.usable) {
      EXPECT_EQ(copy, plain.bits) << c.name;
    }
    if (!c.usable) {
      EXPECT_TRUE(std::isinf(h.loss)) << c.name;
      continue;
    }
    EXPECT_EQ(h.scale, std::exp2(std::round(std::log2(h.scale)))) << c.name << ": scale not a power of two";
    long double lost = 0, norm = 0;
    for (std::size_t i = 0; i < c.v.size(); ++i) {
      float part = vec::decode_half(copy[i]);
      EXPECT_LE(std::fabs(part), 1.0f) << c.name;
      long double diff = static_cast<long double>(c.v[i]) - static_cast<long double>(h.scale) * part;
      lost += diff * diff;
      norm += static_cast<long double>(c.v[i]) * c.v[i];
    }
    long double actual = norm == 0 ? 0 : std::sqrt(lost) / std::sqrt(norm);
    EXPECT_GE(static_cast<long double>(h.loss), actual) << c.name;
    if (std::string(c.name) == "exact halves") {
      EXPECT_EQ(h.loss, 0.0);
    }
    if (std::string(c.name) == "well scaled") {
      EXPECT_LT(h.loss, 1e-3) << "the copy keeps 11 significant bits";
    }
  }
}

TEST(DistanceScreenTest, NeverTurnsAwayAVectorBelowTheBound) {
  std::mt19937 gen(17);
  struct Case {
    std::string name;
    Pair p;
    bool screens_far;  // well-scaled: a bound well below the distance is proved
  };
  std::vector<Case> cases;
  for (std::size_t n : {1u, 7u, 16u, 17u, 100u, 384u, 385u, 1536u})
    for (double along : {0.999, 0.5, 0.0, -0.5, -0.999})
      cases.push_back({"n=" + std::to_string(n) + " along=" + std::to_string(along), at_angle(n, 1.0f, along, gen),
                       n >= 16});
  // Products near the top of the 32-bit range: the 32-bit sum overflows
  // where the 64-bit one does not.
  cases.push_back({"overflowing sum", at_angle(384, 1.5e18f, 0.999, gen), false});
  // One product overflows to minus infinity while the exact distance is
  // about 1.91: an infinite sum must not count as "far".
  cases.push_back({"overflow to minus infinity", Pair{{1e20f, 3.4e19f}, {-1e20f, 1e19f}}, false});
  // Products below the smallest 32-bit subnormal vanish: the 32-bit sum is
  // 0 although the vectors are parallel.
  cases.push_back({"underflowing products", at_angle(384, 1e-24f, 0.999, gen), false});
  cases.push_back({"subnormal products", at_angle(384, 3e-21f, -0.999, gen), false});
  cases.push_back({"zero vector", Pair{gaussian(384, 1.0f, gen), std::vector<float>(384, 0.0f)}, false});
  cases.push_back({"zero query", Pair{std::vector<float>(384, 0.0f), gaussian(384, 1.0f, gen)}, false});
  // Large cancelling terms: sum |q_i v_i| is far above |dot|.
  {
    Pair p{gaussian(384, 1.0f, gen), gaussian(384, 1.0f, gen)};
    for (std::size_t i = 0; i < 384; ++i) {
      p.q[i] += (i % 2 ? 1.0f : -1.0f) * 1e6f;
      p.v[i] += 1e6f;
    }
    cases.push_back({"cancellation", p, true});
  }

  for (const Case& c : cases) {
    const vec::Screen s = vec::make_screen(c.p.q.size());
    ASSERT_NE(s.dot, nullptr) << "default environment, no screen";
    const double d = exact(c.p);
    ASSERT_TRUE(std::isfinite(d)) << c.name;
    // Bounds just above the exact distance: the vector would enter a result
    // list whose farthest entry sits there, so it must never be turned away.
    for (double above : {0.0, 1e-15, 1e-12, 1e-9, 1e-7, 1e-6, 1e-5}) {
      double bound = std::nextafter(d + above, 3.0);
      EXPECT_FALSE(excludes(s, c.p, bound)) << c.name << " bound=" << bound << " exact=" << d;
    }
    if (c.screens_far && d > 0.02) {
      EXPECT_TRUE(excludes(s, c.p, d - 0.01)) << c.name << " exact=" << d;
    }
  }
}

TEST(DistanceScreenTest, NoScreenOutsideTheDefaultEnvironment) {
#if defined(__x86_64__) || defined(__i386__)
  constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040, kRoundUp = 0x4000;
  const unsigned saved = _mm_getcsr();
  for (unsigned bits : {kFlushToZero, kDenormalsAreZero, kRoundUp}) {
    _mm_setcsr(saved | bits);
    const vec::Screen s = vec::make_screen(384);
    _mm_setcsr(saved);
    EXPECT_EQ(s.dot, nullptr) << "control bits " << bits;
  }
  EXPECT_NE(vec::make_screen(384).dot, nullptr);
#else
  EXPECT_EQ(vec::make_screen(384).dot, nullptr);
#endif
}

}  // namespace

namespace {

// The integer sum of two 8-bit vectors, the first split into magnitudes and
// sign bits (or widened to signed 16-bit components), on every form of it
// the processor runs: exact at every length (whole 64-byte steps, half
// steps, a partial last one) and at the extreme values, where a saturating
// or narrower sum would show.
TEST(DistanceQ8IntTest, ExactIntegerSumAtEveryLength) {
  const std::vector<vec::Q8IntDotFn> kernels = vec::dot_q8_int_kernels();
  const std::vector<vec::Q8WideDotFn> wide_kernels = vec::dot_q8_wide_kernels();
#if defined(__x86_64__) || defined(__i386__)
  // 256-bit integer lanes suffice for both forms: a processor that has them
  // never takes the float comparison.
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_NE(vec::dot_q8_int_kernel(), nullptr);
    EXPECT_FALSE(wide_kernels.empty());
  }
#endif
  if (kernels.empty() && wide_kernels.empty()) GTEST_SKIP() << "no integer form on this processor";
  if (!kernels.empty()) {
    EXPECT_EQ(kernels.front(), vec::dot_q8_int_kernel());
  }
  if (vec::dot_q8_wide_kernel()) {
    EXPECT_EQ(wide_kernels.front(), vec::dot_q8_wide_kernel());
    // The widened form is only ever taken beside the split one.
    EXPECT_FALSE(kernels.empty());
  }
  struct Case {
    const char* name;
    std::size_t n;
    int fill;  // 0: random; 1: largest magnitudes, same signs; 2: largest, opposite signs
  };
  const Case cases[] = {
      {"one", 1, 0},          {"below a step", 63, 0},  {"one step", 64, 0},      {"one past", 65, 0},
      {"two steps", 128, 0},  {"384", 384, 0},          {"odd", 1001, 0},         {"largest", 384, 1},
      {"half step", 32, 0},   {"half step past", 97, 0}, {"below a half step", 31, 0},
      {"largest opposite", 384, 2}, {"longest largest", vec::kQ8IntMaxLength, 1},
  };
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> mag_of(0, 255), comp_of(-127, 127);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t padded = (c.n + 63) / 64 * 64;
    std::vector<uint8_t> mag(padded, 0);
    std::vector<uint64_t> neg(padded / 64, 0);
    // The second vector ends exactly at n: a read past it would be caught
    // by the sanitizers.
    std::vector<int8_t> b(c.n);
    std::vector<int16_t> wide(padded, 0);
    int64_t want = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      int m = c.fill ? 255 : mag_of(gen);
      bool negative = c.fill == 2 ? i % 2 == 0 : gen() % 2 == 0;
      int comp = c.fill == 1 ? (negative ? -127 : 127) : c.fill == 2 ? (negative ? 127 : -127) : comp_of(gen);
      mag[i] = static_cast<uint8_t>(m);
      if (negative) neg[i / 64] |= uint64_t{1} << (i % 64);
      b[i] = static_cast<int8_t>(comp);
      wide[i] = static_cast<int16_t>(negative ? -m : m);
      want += static_cast<int64_t>(negative ? -m : m) * comp;
    }
    for (std::size_t f = 0; f < kernels.size(); ++f)
      EXPECT_EQ(kernels[f](mag.data(), neg.data(), b.data(), c.n), want) << "kernel " << f;
    for (std::size_t f = 0; f < wide_kernels.size(); ++f)
      EXPECT_EQ(wide_kernels[f](wide.data(), b.data(), c.n), want) << "widened kernel " << f;
  }
}

// Eight vectors' sums at once, on every kernel the processor runs: each the
// plain left-to-right sum bit for bit, at every length (whole steps of the
// kernels, partial ones, none) and over values whose sum changes with the
// order of its terms, where any reordering or lost lane would show. The
// column-major form (many vectors side by side, by a query or squared) is
// held to the same sums at the same lengths, for every width of block: whole
// blocks of the kernels, a part of one after them, a part alone.
TEST(DistanceRowDotsTest, EveryKernelGivesTheSequentialSums) {
  struct Case {
    const char* name;
    std::size_t n;
    int fill;  // 0: scales from 2^-40 to 2^40; 1: float extremes and subnormals; 2: zeros of both signs
  };
  const Case cases[] = {
      {"empty", 0, 0}, {"one", 1, 0},   {"below a step", 3, 0}, {"one step", 4, 0}, {"seven", 7, 0},
      {"eight", 8, 0}, {"nine", 9, 0},  {"64", 64, 0},          {"65", 65, 0},      {"384", 384, 0},
      {"odd", 1001, 0}, {"extremes", 67, 1}, {"zeros", 16, 2},
  };
  std::mt19937 gen(17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent_of(-40, 40), pick(0, 5);
  auto value = [&](int fill) -> float {
    if (fill == 2) return pick(gen) % 2 ? 0.0f : -0.0f;
    if (fill == 1) {
      const float extremes[] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                                std::numeric_limits<float>::denorm_min(), 1.0f, 3e-39f, -0.0f};
      float x = extremes[pick(gen)];
      return pick(gen) % 2 ? -x : x;
    }
    return std::ldexp(normal(gen), exponent_of(gen));
  };
  const std::vector<vec::RowDotsFn> kernels = vec::row_dots_kernels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> a(c.n);
    for (float& x : a) x = value(c.fill);
    // Seven distinct vectors and one lane that repeats the first, each ending
    // exactly at n (a read past it would be caught by the sanitizers).
    std::vector<std::vector<float>> rows(7, std::vector<float>(c.n));
    for (auto& r : rows)
      for (float& x : r) x = value(c.fill);
    const float* b[vec::kRowDotsLanes];
    for (std::size_t k = 0; k < vec::kRowDotsLanes; ++k) b[k] = rows[k % 7].data();
    double want_dot[vec::kRowDotsLanes], want_sq[vec::kRowDotsLanes];
    for (std::size_t k = 0; k < vec::kRowDotsLanes; ++k) {
      double d = 0.0, s = 0.0;
      for (std::size_t i = 0; i < c.n; ++i) {
        d += static_cast<double>(a[i]) * static_cast<double>(b[k][i]);
        s += static_cast<double>(b[k][i]) * static_cast<double>(b[k][i]);
      }
      want_dot[k] = d;
      want_sq[k] = s;
    }
    for (std::size_t f = 0; f < kernels.size(); ++f) {
      SCOPED_TRACE("kernel " + std::to_string(f));
      double dot[vec::kRowDotsLanes], sq[vec::kRowDotsLanes];
      kernels[f](a.data(), b, c.n, dot, sq);
      for (std::size_t k = 0; k < vec::kRowDotsLanes; ++k) {
        EXPECT_EQ(std::memcmp(&dot[k], &want_dot[k], sizeof(double)), 0)
            << "lane " << k << ": " << dot[k] << " vs " << want_dot[k];
        EXPECT_EQ(std::memcmp(&sq[k], &want_sq[k], sizeof(double)), 0)
            << "lane " << k << ": " << sq[k] << " vs " << want_sq[k];
      }
    }
    for (std::size_t stride : {8, 16, 24, 32, 56, 104}) {
      SCOPED_TRACE("stride " + std::to_string(stride));
      std::vector<float> comp(c.n * stride);
      for (float& x : comp) x = value(c.fill);
      std::vector<double> want_x(stride), want_sq(stride);
      for (std::size_t k = 0; k < stride; ++k) {
        double d = 0.0, s = 0.0;
        for (std::size_t i = 0; i < c.n; ++i) {
          double y = static_cast<double>(comp[i * stride + k]);
          d += static_cast<double>(a[i]) * y;
          s += y * y;
        }
        want_x[k] = d;
        want_sq[k] = s;
      }
      const std::vector<vec::ColumnDotsFn> column_kernels = vec::column_dots_kernels();
      EXPECT_EQ(column_kernels.front(), vec::column_dots_kernel());
      for (std::size_t f = 0; f < column_kernels.size(); ++f) {
        SCOPED_TRACE("column kernel " + std::to_string(f));
        // One past the last column is never written.
        std::vector<double> got_x(stride + 1, -7.0), got_sq(stride + 1, -7.0);
        column_kernels[f](a.data(), comp.data(), c.n, stride, got_x.data());
        column_kernels[f](nullptr, comp.data(), c.n, stride, got_sq.data());
        EXPECT_EQ(got_x[stride], -7.0);
        EXPECT_EQ(got_sq[stride], -7.0);
        for (std::size_t k = 0; k < stride; ++k) {
          EXPECT_EQ(std::memcmp(&got_x[k], &want_x[k], sizeof(double)), 0)
              << "column " << k << ": " << got_x[k] << " vs " << want_x[k];
          EXPECT_EQ(std::memcmp(&got_sq[k], &want_sq[k], sizeof(double)), 0)
              << "column " << k << ": " << got_sq[k] << " vs " << want_sq[k];
        }
      }
    }
  }
}

}  // namespace

}  // namespace distance_tests
