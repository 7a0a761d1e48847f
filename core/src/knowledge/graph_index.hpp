// The in-memory entity graph that recall walks without touching SQL: every
// entity with its type and mention count, an undirected weighted adjacency
// between entities, and the links between memories and entities in both
// directions. It is never stored. The engine builds it from the database at
// open and on a rebuild, and keeps it current by calling the mutating
// operations wherever entities, relations or memory links are written.
//
// The class does no locking of its own. The engine keeps its one index behind
// a reader-writer lock: the const members run under the shared side, the
// mutating ones under the exclusive side, and a rebuild builds a fresh index
// with no lock held and swaps it in under the exclusive side.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace keldarium::sql {
class Connection;
}

namespace keldarium::knowledge {

// Hashing for maps keyed by text that are looked up by string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// The last (up to) eight bytes of an id with its length folded in: the
// random tail of a generated id, which a filter of ids keys on without
// hashing the whole id.
inline uint64_t tail_word(std::string_view s) noexcept {
  uint64_t tail = 0;
  size_t n = std::min(s.size(), sizeof(tail));
  if (n > 0) std::memcpy(&tail, s.data() + s.size() - n, n);
  return tail ^ s.size();
}

template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// One entity reached by a breadth-first expansion.
struct BfsHit {
  std::string name;
  uint8_t hops = 0;
  double score = 0.0;
  bool operator==(const BfsHit&) const = default;
};

// Where an expansion reached an entity; proximity maps are keyed by name.
struct Reach {
  uint8_t hops = 0;
  double score = 0.0;
};
using ProximityMap = TextMap<Reach>;
// The proximity map of a list of hits (the first hit of a name wins).
ProximityMap proximity_map(std::span<const BfsHit> hits);

// An entity whose name matched a token list.
struct EntityMatch {
  std::string name;
  std::string entity_type;
  uint32_t mention_count = 0;
  bool operator==(const EntityMatch&) const = default;
};

struct Neighbour {
  uint32_t id;
  float weight;
};

// How far into the file's graph tables an index has read: the greatest rowid
// of `entities`, `claims` and `memory_entities` it has taken in. Another
// engine on the same file (in this process or another) writes links that no
// call of this one reports; comparing the file's greatest rowids with these
// tells whether there is anything to take in, with three index seeks.
struct GraphWatermark {
  int64_t entities = 0;
  int64_t claims = 0;
  int64_t links = 0;
  bool operator==(const GraphWatermark&) const = default;
};

// Rows of the graph tables past one watermark, up to another.
struct GraphRows {
  struct Entity {
    std::string name, entity_type;
    int64_t mention_count = 0;
  };
  struct Edge {
    std::string src, dst;
    double weight = 0.0;
  };
  struct Link {
    std::string memory_rid, entity_name;
  };
  std::vector<Entity> entities;
  std::vector<Edge> edges;  // live claims only
  std::vector<Link> links;
  GraphWatermark upto;
};

// What the file holds now about a few named entities: their rows and the
// live claims that touch any of them. Rows change in place (a kind settled,
// a claim withdrawn), which a watermark on rowids does not see.
struct EntityRefresh {
  std::vector<std::string> names;
  std::vector<GraphRows::Entity> entities;
  std::vector<GraphRows::Edge> edges;
};

// A list of ids that holds up to two in place and more on the heap: most
// memories link one entity and most entities one memory, and a vector would
// cost a heap block for each.
class IdList {
 public:
  IdList() = default;
  IdList(const IdList& o) { assign(o.data(), o.size_); }
  IdList(IdList&& o) noexcept { steal(o); }
  IdList& operator=(const IdList& o) {
    if (this != &o) {
      release();
      assign(o.data(), o.size_);
    }
    return *this;
  }
  IdList& operator=(IdList&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~IdList() { release(); }

  const uint32_t* data() const { return cap_ > kInline ? heap_ : inline_; }
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint32_t* begin() const { return data(); }
  const uint32_t* end() const { return data() + size_; }
  operator std::span<const uint32_t>() const { return {data(), size_}; }
  void push_back(uint32_t id) {
    if (size_ == cap_) grow();
    mutable_data()[size_++] = id;
  }
  // Removes every entry equal to `id`, keeping the order of the rest.
  void erase_value(uint32_t id) {
    uint32_t* d = mutable_data();
    size_ = static_cast<uint32_t>(std::remove(d, d + size_, id) - d);
  }

 private:
  static constexpr uint32_t kInline = 2;
  uint32_t* mutable_data() { return cap_ > kInline ? heap_ : inline_; }
  void grow() {
    auto* p = new uint32_t[size_t{cap_} * 2];
    std::copy(data(), data() + size_, p);
    if (cap_ > kInline) delete[] heap_;
    heap_ = p;
    cap_ *= 2;
  }
  void release() {
    if (cap_ > kInline) delete[] heap_;
    cap_ = kInline;
    size_ = 0;
  }
  void assign(const uint32_t* d, uint32_t n) {
    if (n > kInline) {
      heap_ = new uint32_t[n];
      cap_ = n;
    }
    std::copy(d, d + n, mutable_data());
    size_ = n;
  }
  void steal(IdList& o) {
    size_ = o.size_;
    cap_ = o.cap_;
    if (cap_ > kInline) {
      heap_ = o.heap_;
    } else {
      std::copy(o.inline_, o.inline_ + kInline, inline_);
    }
    o.cap_ = kInline;
    o.size_ = 0;
  }
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
  union {
    uint32_t inline_[kInline] = {0, 0};
    uint32_t* heap_;
  };
};

class GraphIndex {
 public:
  // ---- Mutating (exclusive access) ----

  // Id of `name`, creating the entity with the given type and count when new.
  uint32_t ensure_entity(std::string_view name, std::string_view entity_type, uint32_t mention_count);
  // One more mention of `name`; a stored "unknown" type takes a better one.
  // `mentioned` false takes the type (and makes a new name with one mention)
  // but leaves a held name's count, as the entity table does for a memory
  // that was already held.
  void add_entity(std::string_view name, std::string_view entity_type, bool mentioned = true);
  // The type the table settled for a held entity, whatever the index took
  // first; an entity not held is left alone.
  void set_entity_type(std::string_view name, std::string_view entity_type);
  // The undirected edge a-b with `weight`, replacing any earlier a-b entries.
  void add_edge(std::string_view a, std::string_view b, float weight);
  // The live claims between a and b (`read_pair_weights`) in place of any
  // earlier a-b entries: an entry for each, as a build reads them.
  void set_pair_edges(std::string_view a, std::string_view b, std::span<const double> weights);
  // Links a memory and an entity (creating the entity when unknown); repeats
  // change nothing. Returns whether the link is new.
  bool link_memory(std::string_view rid, std::string_view entity_name);
  // Removes every link of the memory; entities and edges stay.
  void unlink_memory(std::string_view rid);
  // Take back what an add_entity and a new link_memory did for a write that
  // did not commit: one mention fewer (never below none), and the one link.
  // A name the write made stays, with no mention and no link, until the
  // write is made again.
  void drop_mention(std::string_view name);
  void unlink_memory_entity(std::string_view rid, std::string_view entity_name);

  // ---- Reading (shared access) ----

  // Breadth-first expansion from the seeds: seeds first (hops 0, score 1),
  // then reached entities in discovery order with the product of edge weights
  // along the path that reached them first. Each entity's neighbours are met
  // in name order, so indexes holding the same claims give the same result.
  std::vector<BfsHit> expand_bfs(std::span<const std::string_view> seeds, uint8_t max_hops, size_t max_nodes) const;
  std::vector<BfsHit> expand_bfs(std::span<const std::string> seeds, uint8_t max_hops, size_t max_nodes) const;
  // Best score / 4^hops over the memory's entities found in `reached`; never below 0.
  double graph_proximity(std::string_view rid, const ProximityMap& reached) const;

  std::optional<std::string> entity_type(std::string_view name) const;
  // Entities of exactly this type, in id order.
  std::vector<std::string> entities_by_type(std::string_view entity_type) const;
  // Entities linked to the memory, in link order.
  std::vector<std::string> entities_for_memory(std::string_view rid) const;
  // Distinct entities linked to any of the memories; callers must not rely on the order.
  std::vector<std::string> entities_for_memories(std::span<const std::string_view> rids) const;
  std::vector<std::string> entities_for_memories(std::span<const std::string> rids) const;
  // Memories linked to any of the named entities; unknown names are skipped.
  TextSet memories_for_entities(std::span<const std::string_view> names) const;
  TextSet memories_for_entities(std::span<const std::string> names) const;
  // Every entity, in id order, whose name occurs in `tokens` (a tokenize result).
  std::vector<EntityMatch> entity_matches_query(const std::vector<std::string>& tokens) const;

  size_t entity_count() const { return names_.size(); }
  // Every edge is listed at both ends, so this is half the adjacency entries.
  size_t edge_count() const;
  std::optional<uint32_t> id_of(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::string>& entity_types() const { return entity_types_; }
  const std::vector<uint32_t>& mention_counts() const { return mention_counts_; }
  const std::vector<std::vector<Neighbour>>& adjacency() const { return adjacency_; }
  // Memories are held once each and referred to by number: the numbers of
  // the memories linked to entity `id`, in link order, and the id of a number.
  std::span<const uint32_t> entity_memories(uint32_t id) const { return entity_memories_[id]; }
  const std::string& memory_rid(uint32_t memory) const { return rids_[memory]; }
  // knowledge::TextHash of memory_rid(memory).
  size_t memory_rid_hash(uint32_t memory) const { return rid_hashes_[memory]; }
  // tail_word of memory_rid(memory).
  uint64_t memory_rid_tail(uint32_t memory) const { return rid_tails_[memory]; }
  // The number of the memory `rid`, none when it is not linked.
  std::optional<uint32_t> memory_number(std::string_view rid) const { return memory_of(rid); }
  // One past the greatest memory number (numbers of unlinked memories included).
  size_t memory_number_end() const { return rids_.size(); }
  // Whether any memory is linked to any entity.
  bool has_memory_links() const { return rid_ids_.size() != 0; }
  // How many memories are linked to at least one entity.
  size_t linked_memory_count() const { return rid_ids_.size(); }
  // Ids of the entities linked to the memory, in link order; empty when none.
  std::span<const uint32_t> memory_entity_ids(std::string_view rid) const;
  // The same for the memory of number `memory`.
  std::span<const uint32_t> memory_entity_ids(uint32_t memory) const { return memory_entities_[memory]; }
  // Calls fn(rid, entity ids) for every linked memory, in no set order.
  template <typename Fn>
  void for_each_memory(Fn&& fn) const {
    for (size_t m = 0; m < rids_.size(); ++m) {
      if (!memory_entities_[m].empty()) fn(std::string_view(rids_[m]), std::span<const uint32_t>(memory_entities_[m]));
    }
  }
  // The tokenize result of each name, by id: match these with tokens_match
  // rather than re-tokenizing every name for every text.
  std::vector<std::vector<std::string>> name_tokens() const;

  // ---- Building ----

  // A new index from the entities, live edges and memory links of the
  // database. Fails with the database error of the first statement that does
  // not prepare or the first row that does not read (a NULL or a value of the
  // wrong storage class); no partial index is returned. Takes no lock.
  static Result<GraphIndex> build_from_db(sql::Connection& conn);

  // ---- Following the file ----

  // The file's watermark now.
  static Result<GraphWatermark> read_watermark(sql::Connection& conn);
  // The rows after `from` up to `to`, read with no lock held.
  static Result<GraphRows> read_rows_since(sql::Connection& conn, const GraphWatermark& from,
                                           const GraphWatermark& to);
  // Takes in rows that may already be known (this engine's own writes show
  // up there too): a known entity keeps its count and takes only a better
  // type than "unknown", an edge between two entities already adjacent is
  // not added again, and links are added once. Needs exclusive access.
  void absorb(const GraphRows& rows);
  const GraphWatermark& watermark() const { return watermark_; }
  // What the file holds about `names` now, read with no lock held.
  static Result<EntityRefresh> read_entities(sql::Connection& conn, std::vector<std::string> names);
  // Sets the named entities to what was read: a held entity takes the
  // file's type, and its edges become the live claims that touch it (an
  // entry for each, as a build reads them). Memory links stay. Needs
  // exclusive access.
  void refresh_entities(const EntityRefresh& rows);
  // The weights of the live claims between a and b, either way round, in
  // the order a build meets them.
  static Result<std::vector<double>> read_pair_weights(sql::Connection& conn, const std::string& a,
                                                       const std::string& b);

  // A number no other index and no other state of this one has had in this
  // process: every mutation above draws a new one, and so does every copy
  // or move. A reader that derived something from the index (views of its
  // names and ids included) under one hold of its lock may use it again
  // under a later hold when the number is the same.
  uint64_t version() const { return version_.value; }

 private:
  struct Version {
    uint64_t value = next();
    Version() = default;
    Version(const Version&) : value(next()) {}
    Version& operator=(const Version&) {
      value = next();
      return *this;
    }
    static uint64_t next();
  };
  void touch() { version_.value = Version::next(); }
  // Ids filed by a 32-bit hash of a key the owner holds elsewhere (a name,
  // a memory id, a name's lead), so that no key is stored twice: open
  // addressing with linear probing, eight bytes a slot. Several ids may share
  // one hash; the caller tells them apart by their keys.
  class IdTable {
   public:
    void insert(uint32_t hash, uint32_t id);
    void erase(uint32_t hash, uint32_t id);
    size_t size() const { return size_; }
    // Calls fn(id) for each id filed under `hash` until fn returns true;
    // returns whether one did.
    template <typename Fn>
    bool find(uint32_t hash, Fn&& fn) const {
      if (slots_.empty()) return false;
      const size_t mask = slots_.size() - 1;
      for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.id == kEmpty) return false;
        if (s.hash == hash && fn(s.id)) return true;
      }
    }
    // The id filed under `hash` whose key in `keys` is `key`.
    std::optional<uint32_t> find_key(uint32_t hash, const std::vector<std::string>& keys, std::string_view key) const {
      std::optional<uint32_t> out;
      find(hash, [&](uint32_t id) {
        if (keys[id] != key) return false;
        out = id;
        return true;
      });
      return out;
    }

   private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
      uint32_t id = kEmpty;
      uint32_t hash = 0;
    };
    void grow();
    std::vector<Slot> slots_;
    size_t size_ = 0;
  };

  // The memory number of `rid`, filing it when new.
  uint32_t intern_memory(std::string_view rid);
  std::optional<uint32_t> memory_of(std::string_view rid) const;
  // Appends the link both ways, without looking for it first.
  void append_link(uint32_t memory, uint32_t id);
  // Files `n` in entity `at`'s list. Every list is kept in one order, by the
  // neighbour's name and then the stronger weight first, so that an expansion
  // depends on which claims are held and not on the order they arrived in.
  void insert_neighbour(uint32_t at, Neighbour n);
  // Puts every list in that order at once (after a build).
  void sort_adjacency();

  std::vector<std::string> names_;
  std::vector<std::string> entity_types_;
  std::vector<uint32_t> mention_counts_;
  // Each list in name order of the neighbours (see insert_neighbour).
  std::vector<std::vector<Neighbour>> adjacency_;
  // Memory numbers of each entity, in link order.
  std::vector<IdList> entity_memories_;
  // Tokens of each name joined by NUL (which no token holds), kept so query
  // matching does not re-tokenize every entity.
  std::vector<std::string> name_tokens_;
  // Ids of the names by the hash of their lead (see lead_key in the .cpp), so
  // that matching a text looks only at names that can start at one of its
  // words instead of testing every entity of the store.
  IdTable ids_by_lead_;
  IdTable name_ids_;
  // Each linked memory's id once, by number; the number of a memory whose
  // links are all removed is handed out again.
  std::vector<std::string> rids_;
  // TextHash of each id, by number: a recall that gathers the memories of
  // its entities hashes them by id without reading the ids.
  std::vector<size_t> rid_hashes_;
  // tail_word of each id, by number, for the same reason.
  std::vector<uint64_t> rid_tails_;
  std::vector<IdList> memory_entities_;
  std::vector<uint32_t> free_memories_;
  IdTable rid_ids_;
  GraphWatermark watermark_;
  Version version_;
};

}  // namespace keldarium::knowledge
