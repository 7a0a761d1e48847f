// The importance rescue: important memories the vector search missed. It
// compares the query with every active memory whose importance reaches the
// floor, and once the store is large that floor is the default importance,
// so at scale the stage is a scan of the whole store. The scan therefore
// reads vectors from the cold index in memory rather than blobs from SQLite,
// splits the scoring cache across threads, and rules a memory out with a
// single-precision SIMD dot product whenever that estimate is provably below
// the cosine floor; only the memories it cannot rule out get the exact
// 64-bit similarity that decides and scores them.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/blob.hpp"
#include "engine/indices.hpp"
#include "engine/mod.hpp"
#include "engine/recall_context.hpp"
#include "engine/recall_parallel.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KD_RESCUE_X86 1
#endif

namespace keldarium {

namespace {

// At least this many scoring-cache rows make the cache large, which lowers
// both floors.
constexpr size_t kLargeCacheRows = 5001;
constexpr double kLargeImportanceFloor = 0.5;
constexpr double kLargeCosineFloor = 0.15;
constexpr double kSmallImportanceFloor = 0.7;
constexpr double kSmallCosineFloor = 0.2;

// The single-precision estimate is trusted only between these bounds of
// ‖q‖·‖v‖: inside them no product or partial sum can overflow, and the
// absolute error of underflowing products is negligible against the margin.
constexpr double kMinEstimateNorm = 1e-30;
constexpr double kMaxEstimateNorm = 1e37;
constexpr double kFloatUnitRoundoff = 0x1p-24;

using DotF32 = float (*)(const float* a, const float* b, size_t n);

float dot_f32_portable(const float* a, const float* b, size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  float s = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

#ifdef KD_RESCUE_X86
__attribute__((target("avx2,fma"))) float dot_f32_avx2(const float* a, const float* b, size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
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
__attribute__((target("avx512f"))) float dot_f32_avx512(const float* a, const float* b, size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    acc2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), acc2);
    acc3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), acc3);
  }
  for (; i + 16 <= n; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
  if (i < n) {
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
}
#pragma GCC diagnostic pop
#endif

DotF32 pick_dot_f32() {
#ifdef KD_RESCUE_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return dot_f32_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return dot_f32_avx2;
#endif
  return dot_f32_portable;
}

const DotF32 kDotF32 = pick_dot_f32();

// Streaming the whole index pays once the candidates number at least one
// slot in this many.
constexpr size_t kStreamShare = 4;

// The query as the scan needs it: its exact norm for the 64-bit similarity,
// and the error margin of the single-precision estimate. Whatever the order
// in which a kernel adds, the rounding error of a float dot product of n
// terms stays below about n·u·Σ|aᵢbᵢ| ≤ n·u·‖a‖·‖b‖; twice that, plus room
// for the norms' own rounding, bounds the error of the estimated cosine.
struct ScanQuery {
  std::span<const float> v;
  double norm = 0.0;
  double margin = 0.0;
};

// A row that passed every test but the similarity and "not yet a result".
struct Candidate {
  const std::string* rid;
  const ScoringRow* row;
  uint32_t slot;
};
// What one scanning thread finds.
struct ScanPart {
  std::vector<Candidate> indexed;         // vector held live by the cold index
  std::vector<const std::string*> stored;  // vector to be read from the database
  ResultList hits;
};

struct ScanParams {
  const RecallContext& ctx;
  const ScanQuery& query;
  const HnswIndex* cold;
  const RecallFilters& filters;
  const TextSet& seen;
  double importance_floor;
  double cosine_floor;
};

// Marks an estimate that cannot be trusted; the exact similarity decides.
constexpr float kNoEstimate = std::numeric_limits<float>::quiet_NaN();

// The single-precision cosine estimate, or kNoEstimate.
float estimate(const ScanQuery& q, std::span<const float> v, double v_sq_norm) {
  if (v.size() != q.v.size() || !(v_sq_norm > 0.0)) return kNoEstimate;
  double denom = q.norm * std::sqrt(v_sq_norm);
  if (!(denom >= kMinEstimateNorm && denom <= kMaxEstimateNorm)) return kNoEstimate;
  float dot = kDotF32(q.v.data(), v.data(), v.size());
  if (!std::isfinite(dot)) return kNoEstimate;
  return static_cast<float>(static_cast<double>(dot) / denom);
}

// True only when the similarity is certainly below the floor. The estimate
// went through a float, whose rounding (relative 2⁻²⁴ of a value at most 1
// in magnitude) the margin also covers.
bool provably_below(float estimated, const ScanQuery& q, double floor) {
  return !std::isnan(estimated) && static_cast<double>(estimated) < floor - q.margin;
}

void collect(const ScoringMap& cache, size_t first_bucket, size_t end_bucket, const ScanParams& p, ScanPart& out) {
  static const TextSet kNoneSeen;
  for (size_t b = first_bucket; b < end_bucket; ++b) {
    for (auto it = cache.begin(b); it != cache.end(b); ++it) {
      const std::string& rid = it->first;
      const ScoringRow& row = it->second;
      // Every test but "not yet a result" first; that one, a hash look-up,
      // runs last, on the few rows that survive the similarity.
      if (!rescue_candidate_filter(rid, row, p.filters, kNoneSeen, p.importance_floor)) continue;
      std::optional<uint32_t> slot = p.cold ? p.cold->slot_of(rid) : std::nullopt;
      if (slot && !p.cold->is_deleted(*slot)) {
        out.indexed.push_back({&rid, &row, *slot});
      } else if (!p.seen.contains(rid)) {
        out.stored.push_back(&rid);
      }
    }
  }
}

// Estimates for a range of slots, read in slot order: once most of the index
// is to be compared, streaming through its vectors costs far less than
// visiting them in cache order.
void estimate_slots(const ScanQuery& q, const HnswIndex& cold, size_t first, size_t end, std::vector<float>& out) {
  for (size_t s = first; s < end; ++s) {
    auto slot = static_cast<uint32_t>(s);
    out[s] = cold.is_deleted(slot) ? kNoEstimate : estimate(q, cold.vector_at(slot), cold.sq_norm_at(slot));
  }
}

void decide(const ScanParams& p, const std::vector<float>* estimates, ScanPart& part) {
  for (const Candidate& c : part.indexed) {
    std::span<const float> v = p.cold->vector_at(c.slot);
    float est = estimates ? (*estimates)[c.slot] : estimate(p.query, v, p.cold->sq_norm_at(c.slot));
    if (provably_below(est, p.query, p.cosine_floor)) continue;
    double similarity = scoring::cosine_similarity_with_norm(p.query.v, p.query.norm, v);
    if (similarity < p.cosine_floor) continue;  // a NaN similarity passes
    if (p.seen.contains(*c.rid)) continue;
    part.hits.push_back(score_candidate(p.ctx, *c.rid, *c.row, similarity));
  }
}

}  // namespace

Status rescue_stage(const RecallContext& ctx, ResultList& list) {
  size_t rows = ctx.engine.scoring_cache().size();
  bool large = rows >= kLargeCacheRows;
  double importance_floor = large ? kLargeImportanceFloor : kSmallImportanceFloor;
  double cosine_floor = large ? kLargeCosineFloor : kSmallCosineFloor;
  TextSet seen = result_rids(list);

  ScanQuery query{ctx.query, scoring::sequential_norm(ctx.query),
                  2.0 * static_cast<double>(ctx.query.size() + 4) * kFloatUnitRoundoff};
  ScanParams params{ctx, query, ctx.cold.get(), ctx.filters, seen, importance_floor, cosine_floor};

  std::vector<std::string> stored;
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    // One set of threads, three phases: collect the candidate rows of a share
    // of the cache; when a good share of the index is to be compared, stream
    // a share of its slots into estimates; decide the candidates collected.
    size_t n = recall_scan_threads(cache.size());
    size_t buckets = cache.bucket_count();
    size_t slots = params.cold ? params.cold->slot_count() : 0;
    std::vector<ScanPart> parts(n);
    // Reused across calls on this thread; the workers reach it through the
    // pointer, never by its name (which names their own copy).
    thread_local std::vector<float> estimate_buffer;
    estimate_buffer.resize(slots);
    std::vector<float>* estimates = &estimate_buffer;
    bool stream = false;
    recall_run_phases(
        n, 3,
        [&](size_t phase, size_t t) {
          if (phase == 0) {
            collect(cache, buckets * t / n, buckets * (t + 1) / n, params, parts[t]);
          } else if (phase == 1) {
            if (stream) estimate_slots(query, *params.cold, slots * t / n, slots * (t + 1) / n, *estimates);
          } else {
            decide(params, stream ? estimates : nullptr, parts[t]);
          }
        },
        [&](size_t phase) {
          if (phase != 0) return;
          size_t indexed = 0;
          for (const ScanPart& part : parts) indexed += part.indexed.size();
          stream = slots > 0 && indexed * kStreamShare >= slots;
        });
    for (ScanPart& part : parts) {
      for (RecallResult& r : part.hits) list.push_back(std::move(r));
      for (const std::string* rid : part.stored) stored.push_back(*rid);
    }
    return 0;
  });
  if (stored.empty()) return {};

  // Memories the cold index does not hold live (buffered in the delta index,
  // archived, or written without a vector) are compared with their blobs.
  KD_TRY(auto blobs, read_embeddings_for_rids(ctx.engine, stored));
  ctx.engine.scoring_cache().read([&](const ScoringMap& cache) {
    for (const std::string& rid : stored) {
      auto row = cache.find(rid);
      auto blob = blobs.find(rid);
      if (row == cache.end() || blob == blobs.end()) continue;
      std::vector<float> v = deserialize_f32(blob->second.blob);
      double similarity = scoring::cosine_similarity_with_norm(ctx.query, query.norm, v);
      if (similarity < cosine_floor) continue;
      list.push_back(score_candidate(ctx, rid, row->second, similarity));
    }
    return 0;
  });
  return {};
}

}  // namespace keldarium
