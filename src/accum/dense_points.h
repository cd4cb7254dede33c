// DensePoints: a key's pending points in the accumulator, in 8 bytes a point and 16 bytes a
// 64-second block instead of the 12 bytes a point of a telemetry::DataPoint.
//
// The values are one array of doubles in time order; the seconds they belong to are bits:
// one 64-bit mask per 64-second block (block number = second / 64) that holds any point,
// in ascending block order. The i-th value belongs to the i-th set bit. A key with a point
// every second needs two or three blocks for its minute and the seconds after the cut,
// which the list holds inline. Blocks are sparse, so points any distance apart (a saved
// state may hold any seconds) cost one block each at worst.
//
// Invariant, as for telemetry::ObservationVector: strictly ascending seconds, at most one
// point a second. Lookups scan from the newest block, since observations arrive close to
// time order.
//
// Thread-safety: none; it belongs to the accumulator.
#ifndef RZ_ACCUM_DENSE_POINTS_H_
#define RZ_ACCUM_DENSE_POINTS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "core/telemetry/telemetry.h"
#include "core/telemetry/ts.h"

namespace rz::accum {

class DensePoints {
 public:
  // Iterates the points in time order, each as a DataPoint value.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = telemetry::DataPoint;
    using difference_type = ptrdiff_t;
    using pointer = void;
    using reference = telemetry::DataPoint;

    const_iterator() = default;
    telemetry::DataPoint operator*() const { return telemetry::DataPoint{p_->values_[i_], time()}; }
    ts::Ts time() const {
      return ts::Ts(p_->blocks_[b_].no * 64 + static_cast<uint32_t>(std::countr_zero(bits_)));
    }
    double value() const { return p_->values_[i_]; }
    // The index of the point in the list.
    size_t index() const { return i_; }
    const_iterator& operator++() {
      ++i_;
      bits_ &= bits_ - 1;
      if (bits_ == 0 && ++b_ < p_->blocks_.size()) bits_ = p_->blocks_[b_].mask;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    friend class DensePoints;
    const_iterator(const DensePoints* p, size_t i) : p_(p), i_(i) {
      if (i == 0 && !p->blocks_.empty()) bits_ = p->blocks_[0].mask;
    }
    const DensePoints* p_ = nullptr;
    size_t i_ = 0;
    size_t b_ = 0;
    uint64_t bits_ = 0;
  };
  using value_type = telemetry::DataPoint;
  using iterator = const_iterator;

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // The room for points before the values' array is reallocated.
  size_t capacity() const { return values_.capacity(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, values_.size()); }

  // REQUIRES: !empty().
  telemetry::DataPoint front() const { return *begin(); }
  telemetry::DataPoint back() const {
    const Block& b = blocks_.back();
    return telemetry::DataPoint{
        values_.back(), ts::Ts(b.no * 64 + 63 - static_cast<uint32_t>(std::countl_zero(b.mask)))};
  }
  // The i-th point. REQUIRES: i < size().
  telemetry::DataPoint operator[](size_t i) const {
    size_t b = 0;
    size_t k = i;
    for (size_t n = std::popcount(blocks_[0].mask); n <= k; n = std::popcount(blocks_[b].mask)) {
      k -= n;
      ++b;
    }
    uint64_t m = blocks_[b].mask;
    for (; k > 0; --k) m &= m - 1;
    return telemetry::DataPoint{
        values_[i], ts::Ts(blocks_[b].no * 64 + static_cast<uint32_t>(std::countr_zero(m)))};
  }

  // The index of the point at `t`, or -1.
  ptrdiff_t IndexOf(ts::Ts t) const {
    const uint32_t no = t.seconds() / 64;
    const uint64_t bit = uint64_t{1} << (t.seconds() % 64);
    size_t later = 0;  // points after `t`
    for (size_t b = blocks_.size(); b-- > 0;) {
      const Block& k = blocks_[b];
      if (k.no > no) {
        later += std::popcount(k.mask);
        continue;
      }
      if (k.no < no || (k.mask & bit) == 0) return -1;
      later += std::popcount(k.mask & ~(bit | (bit - 1)));
      return static_cast<ptrdiff_t>(values_.size() - 1 - later);
    }
    return -1;
  }
  bool Contains(ts::Ts t) const { return IndexOf(t) >= 0; }

  // Puts `value` at second `t`, keeping the order; a point already at `t` is overwritten.
  void Put(ts::Ts t, double value) {
    const uint32_t no = t.seconds() / 64;
    const uint64_t bit = uint64_t{1} << (t.seconds() % 64);
    if (blocks_.empty() || blocks_.back().no < no) {
      blocks_.push_back(Block{bit, no});
      values_.push_back(value);
      return;
    }
    if (Block& last = blocks_.back(); last.no == no && bit > last.mask) {
      // After every point held (bit is a single bit above all of the mask's).
      last.mask |= bit;
      values_.push_back(value);
      return;
    }
    size_t later = 0;
    size_t b = blocks_.size();
    while (b > 0 && blocks_[b - 1].no > no) later += std::popcount(blocks_[--b].mask);
    // Blocks [b, end) lie after t's block; blocks_[b - 1], if any, is at or before it.
    if (b > 0 && blocks_[b - 1].no == no) {
      Block& k = blocks_[b - 1];
      later += std::popcount(k.mask & ~(bit | (bit - 1)));
      const size_t at = values_.size() - later;
      if (k.mask & bit) {
        values_[at - 1] = value;
      } else {
        k.mask |= bit;
        values_.insert(values_.begin() + static_cast<ptrdiff_t>(at), value);
      }
      return;
    }
    blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(b), Block{bit, no});
    values_.insert(values_.end() - static_cast<ptrdiff_t>(later), value);
  }

  // Adds `value` to the point at `t`, or puts a new point there when there is none.
  void Sum(ts::Ts t, double value) {
    const ptrdiff_t i = IndexOf(t);
    if (i >= 0) {
      values_[static_cast<size_t>(i)] += value;
    } else {
      Put(t, value);
    }
  }

  // Removes the first `n` points, keeping the rest in order; n >= size empties the list.
  void EraseFront(size_t n) {
    if (n >= values_.size()) {
      clear();
      return;
    }
    size_t b = 0;
    for (size_t left = n; left > 0;) {
      Block& k = blocks_[b];
      const size_t c = std::popcount(k.mask);
      if (c <= left) {
        left -= c;
        ++b;
        continue;
      }
      for (; left > 0; --left) k.mask &= k.mask - 1;
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<ptrdiff_t>(b));
    values_.erase(values_.begin(), values_.begin() + static_cast<ptrdiff_t>(n));
  }

  // Empties the list, keeping its storage.
  void clear() {
    blocks_.clear();
    values_.clear();
  }

  // Keeps room for what the list holds and `more` points, no more, when it has much more
  // than that: the storage is replaced only when the excess is over half of what is kept,
  // so a list of about the right size keeps its storage.
  void TrimTo(size_t more) {
    Trim(values_, values_.size() + more);
    Trim(blocks_, blocks_.size() + more / 64 + 2);
  }

  // The address just past the last value (for a prefetch of where the next one goes).
  const void* values_end() const { return values_.data() + values_.size(); }

  // Appends a point after every point held. REQUIRES: t is after back().
  void Append(ts::Ts t, double value) {
    const uint32_t no = t.seconds() / 64;
    const uint64_t bit = uint64_t{1} << (t.seconds() % 64);
    if (blocks_.empty() || blocks_.back().no < no) {
      blocks_.push_back(Block{bit, no});
    } else {
      blocks_.back().mask |= bit;
    }
    values_.push_back(value);
  }
  void Reserve(size_t n) { values_.reserve(n); }

 private:
  struct Block {
    uint64_t mask;  // bit s: a point at second no * 64 + s; never 0
    uint32_t no;
  };

  template <typename V>
  static void Trim(V& v, size_t want) {
    if (v.capacity() <= want + want / 2) return;
    V trimmed;
    trimmed.reserve(want);
    trimmed.assign(v.begin(), v.end());
    v.swap(trimmed);
  }

  // Three blocks cover any 66 seconds in a row: a minute's points and those after the cut
  // need no storage of their own.
  absl::InlinedVector<Block, 3> blocks_;
  std::vector<double> values_;
};

}  // namespace rz::accum

#endif  // RZ_ACCUM_DENSE_POINTS_H_
