// KeyTable: the accumulator's map from (host, metric name) to its per-key record, laid out
// for the per-observation path.
//
// Why not a general hash map: at 10,000 keys and more, a lookup in a map whose slots hold
// the key's std::string and the record costs several cache misses in a row (control
// bytes, slot, the name's heap block, the record's later lines). Here
//   - the index is a small array of 8-byte buckets (a 32-bit hash tag and a node number),
//     which stays in the second-level cache up to some 50,000 keys;
//   - each node is one 64-byte-aligned block that starts with the key, names of up to
//     InlineName::kInline bytes inline, followed by the record;
//   - nodes never move, so a caller may look several keys up ahead (Probe, then Prefetch)
//     and use the nodes later, which hides the misses of one observation behind the work
//     on others (see Aggregator::AddChunk).
//
// Iteration visits every node in no particular order; `auto& [key, value] : table` works.
// Erase moves the last node into the erased one's place in the iteration order.
//
// Thread-safety: none; it belongs to the accumulator.
#ifndef RZ_ACCUM_KEY_TABLE_H_
#define RZ_ACCUM_KEY_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "core/telemetry/telemetry.h"

namespace rz::accum {

// A metric name with its bytes inline when short (most names are), else on the heap.
class InlineName {
 public:
  static constexpr size_t kInline = 40;

  InlineName() = default;
  explicit InlineName(std::string_view s) { Assign(s); }
  InlineName(const InlineName& o) { Assign(o.view()); }
  InlineName& operator=(const InlineName& o) {
    if (this != &o) {
      Release();
      Assign(o.view());
    }
    return *this;
  }
  ~InlineName() { Release(); }

  std::string_view view() const { return {size_ <= kInline ? inline_ : heap_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: a name reads as text
  size_t size() const { return size_; }

  friend bool operator==(const InlineName& a, const InlineName& b) { return a.view() == b.view(); }

 private:
  void Assign(std::string_view s) {
    size_ = static_cast<uint32_t>(s.size());
    char* p = inline_;
    if (s.size() > kInline) {
      heap_ = new char[s.size()];
      p = heap_;
    }
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
  }
  void Release() {
    if (size_ > kInline) delete[] heap_;
    size_ = 0;
  }

  uint32_t size_ = 0;
  union {
    char inline_[kInline];
    char* heap_;
  };
};

// The key as the table stores it. `hash` is KeyHash(host, name).
struct TableKey {
  uint64_t host = 0;
  uint64_t hash = 0;
  InlineName name;

  operator telemetry::ObservationKeyRef() const {  // NOLINT: the key reads as a key
    return telemetry::ObservationKeyRef(host, name.view());
  }
};

// The hash of a key: well mixed in all 64 bits (the table takes the bucket from the low
// bits and the tag from the high ones).
inline uint64_t KeyHash(uint64_t host, std::string_view name) {
  return absl::HashOf(host, absl::string_view(name.data(), name.size()));
}

template <typename V>
class KeyTable {
 public:
  // `auto& [key, value] : table` binds these two members.
  struct alignas(64) Node {
    TableKey first;
    V second;
  };

  KeyTable() = default;
  KeyTable(KeyTable&&) noexcept = default;
  KeyTable& operator=(KeyTable&&) noexcept = default;

  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }

  // The node of (host, name) with the given KeyHash, or nullptr.
  Node* Find(uint64_t host, std::string_view name, uint64_t hash) const {
    if (buckets_.empty()) return nullptr;
    const uint32_t tag = Tag(hash);
    for (size_t b = hash & mask_;; b = (b + 1) & mask_) {
      const uint64_t e = buckets_[b];
      if (e == 0) return nullptr;
      if (static_cast<uint32_t>(e >> 32) == tag) {
        Node* n = nodes_[static_cast<uint32_t>(e) - 1].get();
        if (n->first.host == host && n->first.name.view() == name) return n;
      }
    }
  }
  Node* Find(telemetry::ObservationKeyRef k) const {
    return Find(k.host, k.name, KeyHash(k.host, k.name));
  }

  // Starts fetching the index bucket where a lookup of `hash` begins.
  void PrefetchBucket(uint64_t hash) const {
    if (!buckets_.empty()) __builtin_prefetch(&buckets_[hash & mask_]);
  }

  // The first node whose tag matches, without comparing keys (so without touching any
  // node): the likely node of the key, to prefetch. nullptr when no tag matches.
  Node* Probe(uint64_t hash) const {
    if (buckets_.empty()) return nullptr;
    const uint32_t tag = Tag(hash);
    for (size_t b = hash & mask_;; b = (b + 1) & mask_) {
      const uint64_t e = buckets_[b];
      if (e == 0) return nullptr;
      if (static_cast<uint32_t>(e >> 32) == tag) return nodes_[static_cast<uint32_t>(e) - 1].get();
    }
  }

  // Finds the node of (host, name), or adds one with a value-initialised V. The second
  // member tells whether it was added. Nodes already handed out stay where they are.
  std::pair<Node*, bool> FindOrInsert(uint64_t host, std::string_view name, uint64_t hash) {
    if (Node* n = Find(host, name, hash)) return {n, false};
    if ((nodes_.size() + 1) * 4 > buckets_.size() * 3) Grow();
    auto node = std::make_unique<Node>();
    node->first.host = host;
    node->first.hash = hash;
    node->first.name = InlineName(name);
    Node* n = node.get();
    nodes_.push_back(std::move(node));
    Place(hash, static_cast<uint32_t>(nodes_.size()));
    return {n, true};
  }
  V& operator[](telemetry::ObservationKeyRef k) {
    return FindOrInsert(k.host, k.name, KeyHash(k.host, k.name)).first->second;
  }

  // Removes the node at iteration position i (< size()); the last node takes its place.
  void EraseAt(size_t i) {
    const uint32_t last = static_cast<uint32_t>(nodes_.size());
    RemoveBucket(nodes_[i]->first.hash, static_cast<uint32_t>(i + 1));
    if (i + 1 != last) {
      // The last node moves to position i: its bucket must point there.
      uint64_t& e = BucketOf(nodes_[last - 1]->first.hash, last);
      e = (e & ~uint64_t{0xffffffff}) | (i + 1);
      nodes_[i] = std::move(nodes_[last - 1]);
    }
    nodes_.pop_back();
  }

  // Iteration over the nodes, as (key, value) pairs.
  template <typename N, typename It>
  class Iter {
   public:
    explicit Iter(It it) : it_(it) {}
    N& operator*() const { return **it_; }
    N* operator->() const { return it_->get(); }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }

   private:
    It it_;
  };
  using iterator = Iter<Node, typename std::vector<std::unique_ptr<Node>>::iterator>;
  using const_iterator =
      Iter<const Node, typename std::vector<std::unique_ptr<Node>>::const_iterator>;
  iterator begin() { return iterator(nodes_.begin()); }
  iterator end() { return iterator(nodes_.end()); }
  const_iterator begin() const { return const_iterator(nodes_.begin()); }
  const_iterator end() const { return const_iterator(nodes_.end()); }
  // The node at iteration position i.
  Node& at(size_t i) const { return *nodes_[i]; }

 private:
  static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

  void Place(uint64_t hash, uint32_t number) {
    size_t b = hash & mask_;
    while (buckets_[b] != 0) b = (b + 1) & mask_;
    buckets_[b] = (uint64_t{Tag(hash)} << 32) | number;
  }

  // The bucket holding node number `number` (1-based). REQUIRES: it is in the table.
  uint64_t& BucketOf(uint64_t hash, uint32_t number) {
    size_t b = hash & mask_;
    while (static_cast<uint32_t>(buckets_[b]) != number) b = (b + 1) & mask_;
    return buckets_[b];
  }

  // Linear probing without tombstones: later entries of the run shift back into the gap.
  void RemoveBucket(uint64_t hash, uint32_t number) {
    size_t gap = &BucketOf(hash, number) - buckets_.data();
    buckets_[gap] = 0;
    for (size_t b = (gap + 1) & mask_; buckets_[b] != 0; b = (b + 1) & mask_) {
      const uint64_t e = buckets_[b];
      const size_t home = nodes_[static_cast<uint32_t>(e) - 1]->first.hash & mask_;
      // The entry may fill the gap when its home is not inside (gap, b].
      if (((b - home) & mask_) >= ((b - gap) & mask_)) {
        buckets_[gap] = e;
        buckets_[b] = 0;
        gap = b;
      }
    }
  }

  void Grow() {
    const size_t n = buckets_.empty() ? 64 : buckets_.size() * 2;
    buckets_.assign(n, 0);
    mask_ = n - 1;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      Place(nodes_[i]->first.hash, static_cast<uint32_t>(i + 1));
    }
  }

  std::vector<uint64_t> buckets_;  // 0: empty; else tag << 32 | node number (1-based)
  size_t mask_ = 0;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace rz::accum

#endif  // RZ_ACCUM_KEY_TABLE_H_
