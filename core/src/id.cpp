#include "id.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "base/fork_safety.hpp"
#include "time.hpp"

namespace keldarium {

namespace {

// Layout of the 128 bits: 48-bit milliseconds, version 7, 12 bits of counter
// (rand_a), variant 10, then 62 bits whose top 30 continue the counter and
// whose low 32 are fresh random. The 42-bit counter starts from a random value
// in each new millisecond with headroom below its top, and advances by one
// within a millisecond; when the clock steps back we keep the last timestamp
// and go on counting, so values never go backwards.
struct Generator {
  // Held across fork(): a materializer thread of the parent may be taking an
  // id at that moment, and the child takes ids for its own engine.
  Generator() { fork_safety::hold_across_fork(mu); }

  std::mutex mu;
  pid_t pid = -1;
  uint64_t last_ms = 0;
  uint64_t counter = 0;  // 42 bits
  std::mt19937_64 rng;

  using Seed = std::array<uint64_t, 4>;

  // Drawn without `mu` held: the random source takes locks of its own, and
  // a lock held across fork must not wait for another one.
  static Seed draw_seed() {
    Seed seed{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), sizeof seed) != 1) {
      std::random_device rd;
      for (auto& s : seed) s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
    return seed;
  }

  void reseed(const Seed& seed, pid_t now_pid) {
    std::seed_seq seq{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32, seed[2], seed[2] >> 32, seed[3], seed[3] >> 32};
    rng.seed(seq);
    last_ms = 0;
    counter = 0;
    pid = now_pid;
  }
};

Generator& generator() {
  static Generator g;
  return g;
}

constexpr uint64_t kCounterBits = 42;
constexpr uint64_t kCounterMask = (uint64_t{1} << kCounterBits) - 1;
// A fresh millisecond starts the counter below this, leaving room to count.
constexpr uint64_t kCounterStartMask = (uint64_t{1} << (kCounterBits - 1)) - 1;

// The characters an id may hold at each of its 36 places, in byte order:
// hyphens at 8, 13, 18 and 23, the version "7" at 14, the variant's first
// hex digit (8 to b) at 19, any lowercase hex digit elsewhere.
std::string_view id_place_chars(size_t at) {
  if (at == 8 || at == 13 || at == 18 || at == 23) return "-";
  if (at == 14) return "7";
  if (at == 19) return "89ab";
  return "0123456789abcdef";
}

}  // namespace

std::optional<std::string> least_id_after(std::string_view floor) {
  constexpr size_t kIdLength = 36;
  // The longest start of `floor` that can begin an id.
  size_t fits = 0;
  while (fits < floor.size() && fits < kIdLength && id_place_chars(fits).find(floor[fits]) != std::string_view::npos)
    ++fits;
  auto least_from = [](std::string out) {
    while (out.size() < kIdLength) out += id_place_chars(out.size()).front();
    return out;
  };
  // A proper start of an id: its least completion is longer, so it sorts after.
  if (fits == floor.size() && fits < kIdLength) return least_from(std::string(floor));
  // Otherwise keep a start of `floor` and raise the character after it as
  // little as possible, trying the longest start first.
  for (size_t at = std::min(fits, kIdLength - 1) + 1; at-- > 0;) {
    const std::string_view allowed = id_place_chars(at);
    const auto above = std::find_if(allowed.begin(), allowed.end(), [&](char c) {
      return static_cast<unsigned char>(c) > static_cast<unsigned char>(floor[at]);
    });
    if (above == allowed.end()) continue;
    std::string out(floor.substr(0, at));
    out += *above;
    return least_from(std::move(out));
  }
  return std::nullopt;
}

std::string new_id_after(std::string_view floor) {
  std::string fresh = new_id();
  if (fresh > floor) return fresh;
  std::optional<std::string> after = least_id_after(floor);
  return after ? std::move(*after) : fresh;
}

std::string new_id() {
  Generator& g = generator();
  uint64_t ms, counter, rand_low;
  {
    const pid_t pid = getpid();
    std::unique_lock<std::mutex> lock(g.mu);
    if (g.pid != pid) {
      lock.unlock();
      const Generator::Seed seed = Generator::draw_seed();
      lock.lock();
      if (g.pid != pid) g.reseed(seed, pid);
    }
    uint64_t now = now_ms() & ((uint64_t{1} << 48) - 1);
    if (now > g.last_ms) {
      g.last_ms = now;
      g.counter = g.rng() & kCounterStartMask;
    } else {
      g.counter = (g.counter + 1) & kCounterMask;
      if (g.counter == 0) ++g.last_ms;  // counter overflow borrows the next millisecond
    }
    ms = g.last_ms;
    counter = g.counter;
    rand_low = g.rng() & 0xffffffffu;
  }
  uint8_t b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  uint64_t rand_a = counter >> 30;          // top 12 bits of the counter
  uint64_t counter_low = counter & 0x3fffffffu;  // low 30 bits
  b[6] = static_cast<uint8_t>(0x70 | ((rand_a >> 8) & 0x0f));
  b[7] = static_cast<uint8_t>(rand_a & 0xff);
  uint64_t tail = (counter_low << 32) | rand_low;  // 62 bits
  b[8] = static_cast<uint8_t>(0x80 | ((tail >> 56) & 0x3f));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<uint8_t>(tail >> (8 * (15 - i)));
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xf];
  }
  return out;
}

}  // namespace keldarium
