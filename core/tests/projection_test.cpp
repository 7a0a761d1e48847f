// The projected tier's bound: for every query and stored vector it must
// stay at or above the exact cosine, whatever the directions (fitted,
// slightly off orthonormal, unrelated to the data), the vectors (in the
// directions' span, orthogonal to it, aligned with the query's residual so
// that Cauchy-Schwarz is tight, at the cosine floors, of huge, tiny and
// subnormal size, zero or non-finite) and the floating-point environment.
// Every case is checked against a brute-force exact cosine; where the
// directions fit the data the bound must also be tight enough to rule most
// unrelated vectors out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vector/projection.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace projection_tests {

namespace {

namespace vec = keldarium::vec;

using Vec = std::vector<float>;

// The cosine in extended precision, strictly in order.
double exact_cosine(const Vec& a, const Vec& b) {
  long double dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<long double>(a[i]) * b[i];
    aa += static_cast<long double>(a[i]) * a[i];
    bb += static_cast<long double>(b[i]) * b[i];
  }
  return static_cast<double>(dot / (std::sqrt(aa) * std::sqrt(bb)));
}

struct Clusters {
  size_t dim;
  std::vector<Vec> centres;
  std::mt19937 gen;
  Vec draw(float noise, float scale = 1.0f) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const Vec& c = centres[gen() % centres.size()];
    Vec v(dim);
    for (size_t i = 0; i < dim; ++i) v[i] = scale * (c[i] + noise * normal(gen));
    return v;
  }
};

Clusters make_clusters(size_t dim, size_t count, uint32_t seed) {
  Clusters out{dim, {}, std::mt19937(seed)};
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (size_t c = 0; c < count; ++c) {
    Vec v(dim);
    for (float& x : v) x = normal(out.gen);
    out.centres.push_back(v);
  }
  return out;
}

std::shared_ptr<const vec::Projection> fitted(Clusters& data, size_t k, size_t n = 2000) {
  std::vector<Vec> sample;
  for (size_t i = 0; i < n; ++i) sample.push_back(data.draw(0.3f));
  std::vector<std::span<const float>> spans(sample.begin(), sample.end());
  return vec::Projection::fit(spans, data.dim, k);
}

double bound_of(const vec::Projection& p, const Vec& q, const Vec& v) {
  std::vector<int8_t> code(p.rank());
  vec::ProjectedRow row = p.encode(v, code.data());
  vec::ProjectedQuery pq = p.prepare(q);
  return p.bound(pq, code.data(), row);
}

// A unit-free vector at exactly the chosen cosine to q (up to float
// rounding), its remainder along `away` made orthogonal to q.
Vec at_cosine(const Vec& q, const Vec& away, double cosine, float scale) {
  long double qq = 0, qa = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    qq += static_cast<long double>(q[i]) * q[i];
    qa += static_cast<long double>(q[i]) * away[i];
  }
  std::vector<long double> u(q.size());
  long double uu = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    u[i] = away[i] - qa / qq * q[i];
    uu += u[i] * u[i];
  }
  long double qn = std::sqrt(qq), un = std::sqrt(uu), s = std::sqrt(1.0L - cosine * cosine);
  Vec v(q.size());
  for (size_t i = 0; i < q.size(); ++i) v[i] = static_cast<float>(scale * (cosine * q[i] / qn + s * u[i] / un));
  return v;
}

// What of the query lies outside the directions' span, found by removing its
// projection (the directions are orthonormal up to rounding here).
Vec residual_of(const std::vector<double>& rows, size_t k, const Vec& q) {
  size_t dim = q.size();
  std::vector<double> r(q.begin(), q.end());
  for (size_t j = 0; j < k; ++j) {
    double d = 0;
    for (size_t i = 0; i < dim; ++i) d += rows[j * dim + i] * q[i];
    for (size_t i = 0; i < dim; ++i) r[i] -= d * rows[j * dim + i];
  }
  return Vec(r.begin(), r.end());
}

// Orthonormal rows spanning the first k coordinates after a fixed rotation
// of pairs of coordinates, optionally scaled off orthonormal.
std::vector<double> rotated_rows(size_t dim, size_t k, double stretch) {
  std::vector<double> rows(k * dim, 0.0);
  for (size_t j = 0; j < k; ++j) {
    size_t a = j, b = (j + k) % dim;
    rows[j * dim + a] = std::cos(0.3 + j) * stretch;
    rows[j * dim + b] = std::sin(0.3 + j) * stretch;
  }
  return rows;
}

TEST(ProjectionBoundTest, NeverBelowTheExactCosine) {
  constexpr size_t kDim = 96, kRank = 32;
  Clusters data = make_clusters(kDim, 12, 7);
  auto fit = fitted(data, kRank);
  ASSERT_TRUE(fit);
  EXPECT_LT(fit->typical_residual(), 0.35);
  std::vector<double> rot = rotated_rows(kDim, kRank, 1.0);
  struct Basis {
    const char* name;
    std::shared_ptr<const vec::Projection> p;
  };
  const Basis bases[] = {
      {"fitted to the data", fit},
      {"unrelated rotation", vec::Projection::from_rows(rot, kDim, kRank)},
      {"rotation stretched off orthonormal", vec::Projection::from_rows(rotated_rows(kDim, kRank, 1.01), kDim, kRank)},
      {"rotation shrunk off orthonormal", vec::Projection::from_rows(rotated_rows(kDim, kRank, 0.97), kDim, kRank)},
      {"rotation of a rank that is no multiple of 16",
       vec::Projection::from_rows(rotated_rows(kDim, kRank + 8, 1.0), kDim, kRank + 8)},
  };
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto gaussian = [&](float scale) {
    Vec v(kDim);
    for (float& x : v) x = scale * normal(gen);
    return v;
  };
  const float scales[] = {1.0f, 3e37f / 10.0f, 1e-20f, 1e-38f, 1e-44f};
  const double floors[] = {0.15, 0.2};
  for (const Basis& b : bases) {
    SCOPED_TRACE(b.name);
    ASSERT_TRUE(b.p);
    for (int trial = 0; trial < 40; ++trial) {
      float q_scale = scales[trial % std::size(scales)];
      Vec q = trial % 3 == 0 ? gaussian(q_scale) : data.draw(0.3f, q_scale);
      // What of q the directions miss: a stored vector along it makes
      // the residual term of the bound exact.
      Vec along_residual = residual_of(rot, kRank, q);
      struct Stored {
        std::string name;
        Vec v;
      };
      std::vector<Stored> stored;
      for (float s : scales) {
        std::string at = " x" + std::to_string(s);
        stored.push_back({"same cluster" + at, data.draw(0.3f, s)});
        stored.push_back({"random" + at, gaussian(s)});
        stored.push_back({"the query itself" + at, [&] {
                            Vec v = q;
                            for (float& x : v) x = x / q_scale * s;
                            return v;
                          }()});
        stored.push_back({"query's residual" + at, [&] {
                            Vec v = along_residual;
                            for (float& x : v) x *= s;
                            return v;
                          }()});
        for (double floor : floors)
          for (double delta : {-1e-7, 0.0, 1e-7, 1e-4}) {
            Vec away = trial % 2 ? gaussian(1.0f) : along_residual;
            stored.push_back({"at " + std::to_string(floor + delta) + at, at_cosine(q, away, floor + delta, s)});
          }
      }
      Vec single(kDim, 0.0f);
      single[kDim - 1] = -2.5f;
      stored.push_back({"one component", single});
      Vec subnormal(kDim, 0.0f);
      for (size_t i = 0; i < kDim; i += 7) subnormal[i] = (i % 2 ? -1.0f : 1.0f) * 1.4e-45f * static_cast<float>(i);
      stored.push_back({"subnormal components", subnormal});
      for (const Stored& s : stored) {
        SCOPED_TRACE(s.name + " trial " + std::to_string(trial));
        double exact = exact_cosine(q, s.v);
        if (!std::isfinite(exact)) continue;
        double bound = bound_of(*b.p, q, s.v);
        EXPECT_GE(bound, exact) << "bound " << bound << " below the exact cosine " << exact;
      }
    }
  }
  // The largest rank, with the query and the stored vector spread evenly
  // along every direction: each term of the integer sum takes its largest
  // value, and the sum must still not leave 32 bits.
  constexpr size_t kMaxRank = 1024, kWide = kMaxRank + 16;
  std::vector<double> unit(kMaxRank * kWide, 0.0);
  for (size_t j = 0; j < kMaxRank; ++j) unit[j * kWide + j] = 1.0;
  auto widest = vec::Projection::from_rows(unit, kWide, kMaxRank);
  ASSERT_TRUE(widest);
  for (float sign : {1.0f, -1.0f}) {
    Vec q(kWide, 0.0f), v(kWide, 0.0f);
    for (size_t j = 0; j < kMaxRank; ++j) q[j] = v[j] = (j % 2 ? sign : 1.0f);
    double exact = exact_cosine(q, v);
    EXPECT_GE(bound_of(*widest, q, v), exact) << sign;
  }
}

TEST(ProjectionBoundTest, RulesOutUnrelatedVectorsWhereTheDirectionsFit) {
  constexpr size_t kDim = 96, kRank = 32;
  Clusters data = make_clusters(kDim, 12, 3);
  auto fit = fitted(data, kRank);
  ASSERT_TRUE(fit);
  size_t unrelated = 0, ruled_out = 0;
  for (int trial = 0; trial < 20; ++trial) {
    Vec q = data.draw(0.3f);
    for (int i = 0; i < 100; ++i) {
      Vec v = data.draw(0.3f);
      double exact = exact_cosine(q, v);
      double bound = bound_of(*fit, q, v);
      ASSERT_GE(bound, exact);
      if (exact < 0.05) {
        ++unrelated;
        ruled_out += bound < 0.15;
      }
    }
  }
  ASSERT_GT(unrelated, 0u);
  // Clusters of 12 directions in 32: the bound sits within a few hundredths
  // of the exact cosine.
  EXPECT_GT(ruled_out * 10, unrelated * 9) << ruled_out << " of " << unrelated;
}

TEST(ProjectionBoundTest, NothingIsBoundWithoutAUsableCodeOrQuery) {
  constexpr size_t kDim = 96, kRank = 32;
  Clusters data = make_clusters(kDim, 4, 5);
  auto p = fitted(data, kRank);
  ASSERT_TRUE(p);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  Vec good = data.draw(0.3f);
  struct Case {
    const char* name;
    Vec q, v;
  };
  auto with = [&](float x) {
    Vec v = good;
    v[5] = x;
    return v;
  };
  const Case cases[] = {
      {"zero stored vector", good, Vec(kDim, 0.0f)},
      {"zero query", Vec(kDim, 0.0f), good},
      {"NaN in the stored vector", good, with(nan)},
      {"infinity in the query", with(inf), good},
      {"stored vector of another length", good, Vec(kDim - 1, 1.0f)},
      {"query of another length", Vec(kDim + 1, 1.0f), good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bound_of(*p, c.q, c.v), std::numeric_limits<double>::infinity());
  }
  // Directions that cannot be bound soundly are refused.
  EXPECT_FALSE(vec::Projection::from_rows(rotated_rows(kDim, kRank, 1.5), kDim, kRank));
  EXPECT_FALSE(vec::Projection::from_rows(std::vector<double>(kRank * kDim, nan), kDim, kRank));
  EXPECT_FALSE(vec::Projection::from_rows(std::vector<double>(3), kDim, kRank));
}

#if defined(__x86_64__) || defined(__i386__)
TEST(ProjectionBoundTest, NoQueryOutsideTheDefaultFloatEnvironment) {
  constexpr size_t kDim = 96, kRank = 32;
  Clusters data = make_clusters(kDim, 4, 9);
  auto p = fitted(data, kRank);
  ASSERT_TRUE(p);
  Vec q = data.draw(0.3f);
  const unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040, kRoundUp = 0x4000;
  for (unsigned bits : {kFlushToZero, kDenormalsAreZero, kRoundUp}) {
    unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | bits);
    vec::ProjectedQuery pq = p->prepare(q);
    _mm_setcsr(saved);
    EXPECT_FALSE(pq.usable) << bits;
  }
  EXPECT_TRUE(p->prepare(q).usable);
}
#endif

}  // namespace

}  // namespace projection_tests
