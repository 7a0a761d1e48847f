// Fixed-size chunks shared between copies of an index and copied on the first
// write. The compactor folds a few hundred vectors into a copy of an index
// that searches are still reading; sharing the chunks it does not touch keeps
// that copy cheap and the published index unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace keldarium::vec {

// `Hot` is what `Chunk::hot()` points to.
template <typename Chunk, typename Hot>
class CowChunks {
 public:
  CowChunks() = default;
  // A copy shares every chunk and starts out knowing it owns none of them.
  CowChunks(const CowChunks& other)
      : owners_(other.owners_), raw_(other.raw_), hot_(other.hot_), owned_at_(other.owners_.size(), 0) {}
  CowChunks& operator=(const CowChunks& other) {
    if (this != &other) {
      owners_ = other.owners_;
      raw_ = other.raw_;
      hot_ = other.hot_;
      owned_at_.assign(owners_.size(), 0);
    }
    return *this;
  }
  CowChunks(CowChunks&&) noexcept = default;
  CowChunks& operator=(CowChunks&&) noexcept = default;

  std::size_t size() const { return raw_.size(); }
  const Chunk& get(std::size_t c) const { return *raw_[c]; }
  const Chunk* const* raw() const { return raw_.data(); }
  // hot()[c] is get(c).hot(), read without touching the chunk object.
  const Hot* const* hot() const { return hot_.data(); }

  // Chunk c for writing. `epoch` is the owning index's copy epoch: a mark
  // taken under an older epoch means a copy was made since, so ownership is
  // checked again (and the chunk cloned when another index holds it).
  Chunk& mut(std::size_t c, uint64_t epoch) {
    if (owned_at_[c] != epoch) {
      if (!sole_owner(owners_[c])) {
        owners_[c] = copy(*owners_[c]);
        raw_[c] = owners_[c].get();
        hot_[c] = raw_[c]->hot();
      }
      owned_at_[c] = epoch;
    }
    return *raw_[c];
  }

  void push_back(std::shared_ptr<Chunk> chunk, uint64_t epoch) {
    raw_.push_back(chunk.get());
    hot_.push_back(chunk->hot());
    owners_.push_back(std::move(chunk));
    owned_at_.push_back(epoch);
  }

  // Takes sole ownership of every chunk, so that later writes through mut()
  // only read the ownership marks (several threads may then write at once).
  void make_all_owned(uint64_t epoch) {
    for (std::size_t c = 0; c < owners_.size(); ++c) mut(c, epoch);
  }

 private:
  // A chunk type with a `copy_of` places its copies itself.
  static std::shared_ptr<Chunk> copy(const Chunk& chunk) {
    if constexpr (requires { Chunk::copy_of(chunk); }) {
      return Chunk::copy_of(chunk);
    } else {
      return std::make_shared<Chunk>(chunk);
    }
  }

  // A count of one means no other index holds the chunk any more. Taking and
  // dropping a reference is an acquire-release exchange with the thread that
  // let go of it last, so its reads of the chunk happen before our writes.
  static bool sole_owner(const std::shared_ptr<Chunk>& p) {
    if (p.use_count() != 1) return false;
    std::shared_ptr<Chunk> probe = p;
    return probe.use_count() == 2;
  }

  std::vector<std::shared_ptr<Chunk>> owners_;
  std::vector<Chunk*> raw_;
  std::vector<Hot*> hot_;
  std::vector<uint64_t> owned_at_;
};

}  // namespace keldarium::vec
