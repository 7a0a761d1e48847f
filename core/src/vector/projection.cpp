// The directions, the codes and the bound; see projection.hpp for the
// argument. Every γₙ below is n·u/(1 − n·u), the classic bound of the
// relative rounding of a sum of n products in any order.
#include "vector/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vector/distance.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define KD_PROJECTION_X86 1
#endif

namespace keldarium::vec {

namespace {

constexpr double kUnit64 = 0x1p-53;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Directions further from orthonormal than this describe nothing well; and
// below it every term of the bound stays small (‖P‖₂ ≤ √1.5), which the
// charge for the bound's own rounding relies on.
constexpr double kMaxDefect = 0.5;
// More directions than this are never useful, and below it a code's
// σ‖c‖ stays small (see encode).
constexpr size_t kMaxRank = 1024;
// Room for the 64-bit steps that form the bound from its terms, each of
// magnitude below 10: a handful of roundings of 10·2⁻⁵³.
constexpr double kBoundRounding = 1e-12;
// Subspace iteration: rounds over the sample's second moment.
constexpr int kFitRounds = 24;

double gamma64(double n) { return n * kUnit64 / (1.0 - n * kUnit64); }

// The next float at or above x (x ≥ 0): a stored length is never smaller
// than the one computed.
float round_up(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// Components of magnitude ≤ 127 rounded half to even, without a library call.
constexpr double kRoundToInteger = 0x1.8p52;

void project_portable(const double* transposed, size_t dim, size_t k, const float* v, double* out) {
  std::fill(out, out + k, 0.0);
  for (size_t i = 0; i < dim; ++i) {
    const double x = static_cast<double>(v[i]);
    const double* row = transposed + i * k;
    for (size_t j = 0; j < k; ++j) out[j] += x * row[j];
  }
}

#ifdef KD_PROJECTION_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 64 outputs a pass, each a sum over i in its own lane.
__attribute__((target("avx512f"))) void project_avx512(const double* transposed, size_t dim, size_t k,
                                                       const float* v, double* out) {
  constexpr size_t kLanes = 8, kRegs = 8;
  for (size_t j0 = 0; j0 < k; j0 += kLanes * kRegs) {
    size_t regs = std::min(kRegs, (k - j0) / kLanes);
    __m512d acc[kRegs];
    for (size_t r = 0; r < kRegs; ++r) acc[r] = _mm512_setzero_pd();
    for (size_t i = 0; i < dim; ++i) {
      const double* row = transposed + i * k + j0;
      __m512d x = _mm512_set1_pd(static_cast<double>(v[i]));
      for (size_t r = 0; r < regs; ++r) acc[r] = _mm512_fmadd_pd(x, _mm512_loadu_pd(row + r * kLanes), acc[r]);
    }
    for (size_t r = 0; r < regs; ++r) _mm512_storeu_pd(out + j0 + r * kLanes, acc[r]);
  }
}
#pragma GCC diagnostic pop
#endif

// The query's 16-bit components with a code, as the exact integer sum.
int32_t projected_dot_portable(const int16_t* a, const int8_t* c, size_t k) {
  int32_t s = 0;
  for (size_t j = 0; j < k; ++j) s += int32_t{a[j]} * int32_t{c[j]};
  return s;
}

#ifdef KD_PROJECTION_X86
// Sixteen components a step: the code's bytes widened to 16 bits, then
// multiplied in pairs into 32-bit lanes (a is padded to a multiple of 16;
// the code is read only below k).
__attribute__((target("avx2"))) int32_t projected_dot_avx2(const int16_t* a, const int8_t* c, size_t k) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  size_t j = 0;
  for (; j + 32 <= k; j += 32) {
    __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
    __m256i c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j + 16)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)), c0));
    acc1 = _mm256_add_epi32(acc1,
                            _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j + 16)), c1));
  }
  if (j + 16 <= k) {
    __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)), c0));
    j += 16;
  }
  __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i v = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  int32_t s = _mm_cvtsi128_si32(v);
  for (; j < k; ++j) s += int32_t{a[j]} * int32_t{c[j]};
  return s;
}
#endif

ProjectedDotFn projected_dot_kernel() {
#ifdef KD_PROJECTION_X86
  static const ProjectedDotFn fn = __builtin_cpu_supports("avx2") ? projected_dot_avx2 : projected_dot_portable;
  return fn;
#else
  return projected_dot_portable;
#endif
}

// A deterministic start for the iteration: values in [−1, 1).
double start_value(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(state >> 11) * 0x1p-52 - 1.0;
}

// Makes the k columns of q (dim×k, row-major) orthonormal, twice over for
// accuracy; a column that vanishes is started again from fresh values.
void orthonormalize(std::vector<double>& q, size_t dim, size_t k, uint64_t& state) {
  for (size_t j = 0; j < k; ++j) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t l = 0; l < j; ++l) {
          double d = 0.0;
          for (size_t i = 0; i < dim; ++i) d += q[i * k + j] * q[i * k + l];
          for (size_t i = 0; i < dim; ++i) q[i * k + j] -= d * q[i * k + l];
        }
      }
      double sq = 0.0;
      for (size_t i = 0; i < dim; ++i) sq += q[i * k + j] * q[i * k + j];
      double norm = std::sqrt(sq);
      if (norm > 1e-9 && std::isfinite(norm)) {
        for (size_t i = 0; i < dim; ++i) q[i * k + j] /= norm;
        break;
      }
      for (size_t i = 0; i < dim; ++i) q[i * k + j] = start_value(state);
    }
  }
}

}  // namespace

Projection::Projection(std::vector<double> rows, size_t dim, size_t k) : dim_(dim), k_(k), rows_(std::move(rows)) {
  transposed_.resize(dim_ * k_);
  for (size_t j = 0; j < k_; ++j)
    for (size_t i = 0; i < dim_; ++i) transposed_[i * k_ + j] = rows_[j * dim_ + i];
}

std::shared_ptr<const Projection> Projection::from_rows(std::vector<double> rows, size_t dim, size_t k) {
  if (k == 0 || k > kMaxRank || dim == 0 || rows.size() != k * dim) return nullptr;
  for (double x : rows)
    if (!std::isfinite(x) || std::fabs(x) > 2.0) return nullptr;
  std::shared_ptr<Projection> p(new Projection(std::move(rows), dim, k));
  // ‖P‖_F² and Ĝ = PPᵀ − I as computed; each entry of Ĝ is within
  // γ_{dim+1}·‖Pᵢ‖·‖Pⱼ‖ of G's, so ‖G − Ĝ‖_F ≤ γ_{dim+1}·‖P‖_F², and the
  // computed Frobenius norm of Ĝ is within γ_{k²+1} of its own.
  double frob_sq = 0.0, defect_sq = 0.0;
  for (size_t a = 0; a < k; ++a) {
    for (size_t b = 0; b < k; ++b) {
      double d = 0.0;
      for (size_t i = 0; i < dim; ++i) d += p->rows_[a * dim + i] * p->rows_[b * dim + i];
      if (a == b) frob_sq += d;
      double g = d - (a == b ? 1.0 : 0.0);
      defect_sq += g * g;
    }
  }
  const auto n = static_cast<double>(dim), kk = static_cast<double>(k);
  frob_sq *= 1.0 + 2.0 * gamma64(n + 1.0);
  double defect = std::sqrt(defect_sq) * (1.0 + 2.0 * gamma64(kk * kk + 2.0)) + 2.0 * gamma64(n + 1.0) * frob_sq;
  if (!(defect <= kMaxDefect)) return nullptr;
  p->defect_ = defect;
  // ‖Pw − p‖ for a unit w: the computed projection of v is within
  // γ_dim·‖v‖·‖Pⱼ‖ of (Pv)ⱼ (products underflowing in 64-bit lose less than
  // 2⁻¹⁰⁷⁵ each, nothing next to this for any v of float components), and
  // dividing by the computed ‖v‖ adds a relative γ_{dim+4} of ‖Pw‖ ≤ ‖P‖_F.
  p->slack_ = 3.0 * gamma64(n + 4.0) * std::sqrt(frob_sq) * (1.0 + 1e-9);
  return p;
}

std::shared_ptr<const Projection> Projection::fit(std::span<const std::span<const float>> sample, size_t dim,
                                                  size_t k) {
  if (sample.empty() || k == 0 || k >= dim || k > kMaxRank) return nullptr;
  // The second moment of the unit sample vectors, upper triangle.
  std::vector<double> moment(dim * dim, 0.0);
  std::vector<double> w(dim);
  size_t used = 0;
  for (std::span<const float> v : sample) {
    if (v.size() != dim) continue;
    double sq = 0.0;
    for (float x : v) sq += static_cast<double>(x) * static_cast<double>(x);
    double norm = std::sqrt(sq);
    if (!(norm > 0.0) || !std::isfinite(norm)) continue;
    for (size_t i = 0; i < dim; ++i) w[i] = static_cast<double>(v[i]) / norm;
    for (size_t i = 0; i < dim; ++i) {
      double wi = w[i];
      double* row = moment.data() + i * dim;
      for (size_t j = i; j < dim; ++j) row[j] += wi * w[j];
    }
    ++used;
  }
  if (used == 0) return nullptr;
  for (size_t i = 0; i < dim; ++i)
    for (size_t j = 0; j < i; ++j) moment[i * dim + j] = moment[j * dim + i];

  uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::vector<double> q(dim * k), z(dim * k);
  for (double& x : q) x = start_value(state);
  orthonormalize(q, dim, k, state);
  for (int round = 0; round < kFitRounds; ++round) {
    std::fill(z.begin(), z.end(), 0.0);
    for (size_t i = 0; i < dim; ++i) {
      const double* m = moment.data() + i * dim;
      double* out = z.data() + i * k;
      for (size_t l = 0; l < dim; ++l) {
        double ml = m[l];
        const double* ql = q.data() + l * k;
        for (size_t j = 0; j < k; ++j) out[j] += ml * ql[j];
      }
    }
    q.swap(z);
    orthonormalize(q, dim, k, state);
  }
  std::vector<double> rows(k * dim);
  for (size_t j = 0; j < k; ++j)
    for (size_t i = 0; i < dim; ++i) rows[j * dim + i] = q[i * k + j];
  std::shared_ptr<const Projection> fitted = from_rows(std::move(rows), dim, k);
  if (!fitted) return nullptr;
  // How much of the sample the directions leave out.
  std::vector<int8_t> code(k);
  std::vector<double> residuals;
  residuals.reserve(sample.size());
  for (std::span<const float> v : sample) {
    ProjectedRow r = fitted->encode(v, code.data());
    if (!std::isnan(r.scale)) residuals.push_back(r.a);
  }
  if (residuals.empty()) return nullptr;
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2),
                   residuals.end());
  auto out = std::const_pointer_cast<Projection>(fitted);
  out->set_typical_residual(residuals[residuals.size() / 2]);
  return fitted;
}

void Projection::project(std::span<const float> v, double* out) const {
#ifdef KD_PROJECTION_X86
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if (avx512 && k_ % 8 == 0) {
    project_avx512(transposed_.data(), dim_, k_, v.data(), out);
    return;
  }
#endif
  project_portable(transposed_.data(), dim_, k_, v.data(), out);
}

ProjectedRow Projection::encode(std::span<const float> v, int8_t* out) const {
  const ProjectedRow none{static_cast<float>(kNaN), 0.0f, 0.0f};
  std::fill_n(out, k_, int8_t{0});
  if (v.size() != dim_) return none;
  double sq = 0.0;
  for (float x : v) sq += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(sq);
  if (!(norm > 0.0) || !std::isfinite(norm)) return none;
  std::vector<double> p(k_);
  project(v, p.data());
  double max_abs = 0.0;
  for (double& x : p) {
    x /= norm;
    if (!std::isfinite(x)) return none;
    max_abs = std::max(max_abs, std::fabs(x));
  }
  // Any σ and any code keep the bound sound; this pair makes it tight.
  float scale = static_cast<float>(max_abs / 127.0);
  if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;
  const double s = static_cast<double>(scale);
  double c_sq = 0.0, c_dot_p = 0.0, miss_sq = 0.0, p_sq = 0.0;
  for (size_t j = 0; j < k_; ++j) {
    double c = max_abs > 0.0 ? std::clamp((p[j] / s + kRoundToInteger) - kRoundToInteger, -127.0, 127.0) : 0.0;
    out[j] = static_cast<int8_t>(c);
    c_sq += c * c;  // an integer below 2⁵³: exact
    c_dot_p += c * p[j];
    double miss = p[j] - s * c;
    miss_sq += miss * miss;
    p_sq += p[j] * p[j];
  }
  const auto kk = static_cast<double>(k_);
  const double c_norm = std::sqrt(c_sq) * (1.0 + 2.0 * kUnit64);
  const double sc_norm = s * c_norm * (1.0 + 2.0 * kUnit64);
  const double p_norm = std::sqrt(p_sq) * (1.0 + gamma64(kk + 2.0));
  // The query's charge for σ(Px − ŷ)·c assumes σ‖c‖ ≤ 2; a code beyond it
  // (none that this encoding makes, with ‖P‖₂ ≤ √1.5) is not used.
  if (!(sc_norm <= 2.0)) return none;
  // b ≥ ‖p − σc‖ + ‖Pw − p‖ + ε‖σc‖, the first as computed, each of its
  // terms within 3u·(|pⱼ| + σ|cⱼ|) and its sum and root within γ_{k+2}.
  double b = std::sqrt(miss_sq) * (1.0 + gamma64(kk + 2.0)) + 3.0 * kUnit64 * (p_norm + sc_norm) * 1.01 + slack_ +
             defect_ * sc_norm;
  // a² ≤ 1 − 2σ c·p + 2σ‖c‖·‖Pw − p‖ + σ²‖c‖²(1 + ε); c·p as computed is
  // within γ_k·‖c‖·‖p‖, and the few 64-bit steps that combine the terms
  // (each below 10) round by less than the last term.
  double a_sq = 1.0 - 2.0 * s * c_dot_p + s * s * c_sq * (1.0 + defect_);
  a_sq += 2.0 * sc_norm * (slack_ + gamma64(kk + 1.0) * p_norm) + 16.0 * kUnit64 * (1.0 + 2.0 * sc_norm * p_norm + 2.0 * sc_norm * sc_norm);
  double a = std::sqrt(std::max(a_sq, 0.0)) * (1.0 + 2.0 * kUnit64);
  if (!std::isfinite(a) || !std::isfinite(b)) return none;
  return {scale, round_up(a), round_up(b)};
}

ProjectedQuery Projection::prepare(std::span<const float> q) const {
  ProjectedQuery out;
  if (q.size() != dim_ || !default_float_environment()) return out;
  double sq = 0.0;
  for (float x : q) sq += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(sq);
  if (!(norm > 0.0) || !std::isfinite(norm)) return out;
  std::vector<double> y(k_);
  project(q, y.data());
  double y_sq = 0.0, l1 = 0.0, max_abs = 0.0;
  for (size_t j = 0; j < k_; ++j) {
    y[j] /= norm;
    if (!std::isfinite(y[j])) return out;
    y_sq += y[j] * y[j];
    l1 += std::fabs(y[j]);
    max_abs = std::max(max_abs, std::fabs(y[j]));
  }
  const auto kk = static_cast<double>(k_);
  // The computed ‖ŷ‖² and ‖ŷ‖₁ are within γ_k of the exact ones.
  const double y_sq_hi = y_sq * (1.0 + gamma64(kk + 1.0));
  out.y_norm = std::sqrt(y_sq_hi) * (1.0 + 2.0 * kUnit64);
  // ‖r_q‖² ≤ 1 − ‖ŷ‖² + ε‖ŷ‖² + 2‖ŷ‖·‖Px − ŷ‖.
  double r_sq = 1.0 - y_sq * (1.0 - gamma64(kk + 1.0)) + defect_ * y_sq_hi + 2.0 * out.y_norm * slack_ +
                8.0 * kUnit64 * (1.0 + y_sq_hi);
  out.r_norm = std::sqrt(std::max(r_sq, 0.0)) * (1.0 + 2.0 * kUnit64);
  // ŷ rounded to integers mⱼ of magnitude at most `top`, so that a sum of
  // k products with codes (|cⱼ| ≤ 128) stays within 32 bits. Each computed
  // |ŷⱼ − step·mⱼ| is within 2u of the exact one plus u·|step·mⱼ| ≤
  // u·(|ŷⱼ| + step), and their sum within γ_k; a step outside the normal
  // range (ŷ all but zero) leaves every mⱼ at 0, so that the error is ‖ŷ‖₁.
  const double l1_hi = l1 * (1.0 + gamma64(kk + 1.0));
  const double top = std::min(32767.0, std::floor(2147483647.0 / (128.0 * kk)));
  out.m.assign((k_ + 15) / 16 * 16, int16_t{0});
  out.step = max_abs / top;
  double miss = 0.0;
  if (std::isnormal(out.step)) {
    for (size_t j = 0; j < k_; ++j) {
      double m = std::clamp(std::nearbyint(y[j] / out.step), -top, top);
      out.m[j] = static_cast<int16_t>(m);
      miss += std::fabs(y[j] - out.step * m);
    }
    miss = miss * (1.0 + gamma64(kk + 4.0)) + 2.0 * kUnit64 * (l1_hi + kk * out.step);
  } else {
    out.step = 1.0;
    miss = l1_hi;
  }
  out.dot = projected_dot_kernel();
  out.dot_err = 128.0 * miss * (1.0 + 4.0 * kUnit64);
  // σ(Px − ŷ)·c with σ‖c‖ ≤ 2, and the steps that combine the terms.
  out.slack = 2.0 * slack_ * (1.0 + 1e-9) + kBoundRounding;
  out.usable = true;
  return out;
}

double Projection::bound(const ProjectedQuery& q, const int8_t* code, const ProjectedRow& row) const {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  if (!q.usable || std::isnan(row.scale)) return kNone;
  const int32_t dot = q.dot(q.m.data(), code, k_);
  return static_cast<double>(row.scale) * (q.step * static_cast<double>(dot) + q.dot_err) +
         q.y_norm * static_cast<double>(row.b) + q.r_norm * static_cast<double>(row.a) + q.slack;
}

}  // namespace keldarium::vec
