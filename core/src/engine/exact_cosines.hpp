// The exact 64-bit cosines of vectors with one query, eight at a time: each
// vector is summed in order in its own lane of the row kernel, so a memory's
// similarity is the same to the last digit whichever stage takes it. Vectors
// are added with a tag and handed back with it, in the order added, at each
// flush (when eight are waiting, or when the caller flushes).
#pragma once

#include <cstddef>

#include "base/scoring.hpp"
#include "vector/distance.hpp"

namespace keldarium {

template <class Tag, class Decide>
class ExactCosines {
 public:
  // `query` (of `dim` floats) must outlive this object; `query_norm` is its
  // sequential norm.
  ExactCosines(const float* query, std::size_t dim, double query_norm, Decide decide)
      : row_dots_(vec::row_dots_kernel()), query_(query), dim_(dim), query_norm_(query_norm), decide_(decide) {}

  // `v` holds `dim` floats and must stay until the next flush.
  void add(const float* v, Tag tag) {
    lane_[n_] = v;
    tag_[n_] = tag;
    if (++n_ == vec::kRowDotsLanes) flush();
  }

  void flush() {
    if (n_ == 0) return;
    for (std::size_t k = n_; k < vec::kRowDotsLanes; ++k) lane_[k] = lane_[0];
    double dot[vec::kRowDotsLanes], sq[vec::kRowDotsLanes];
    row_dots_(query_, lane_, dim_, dot, sq);
    const std::size_t n = n_;
    n_ = 0;
    for (std::size_t k = 0; k < n; ++k) decide_(tag_[k], scoring::cosine_from_sums(dot[k], sq[k], query_norm_));
  }

 private:
  vec::RowDotsFn row_dots_;
  const float* query_;
  std::size_t dim_;
  double query_norm_;
  Decide decide_;
  const float* lane_[vec::kRowDotsLanes];
  Tag tag_[vec::kRowDotsLanes];
  std::size_t n_ = 0;
};

// The tag type given, the callback's deduced: `exact_cosines<Tag>(...)`.
template <class Tag, class Decide>
ExactCosines<Tag, Decide> exact_cosines(const float* query, std::size_t dim, double query_norm, Decide decide) {
  return ExactCosines<Tag, Decide>(query, dim, query_norm, decide);
}

}  // namespace keldarium
