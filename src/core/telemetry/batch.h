// ObservationBatch: the observations of one datagram or message, handed from a listener to
// the accumulation loop on the queue of observation batches.
//
// Names are packed into one buffer owned by the batch, so a batch of any size costs two
// allocations at most and none per observation. Reading a batch yields ObservationRef
// views whose `name` points into the batch:
//
//   for (const telemetry::ObservationRef& o : batch) {
//     auto it = vectors.find(o.key());   // ObservationKeyRef: no allocation
//     ...
//   }
#ifndef RZ_CORE_TELEMETRY_BATCH_H_
#define RZ_CORE_TELEMETRY_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "core/telemetry/ts.h"

namespace rz::telemetry {

// One observation of a batch. Valid while the batch lives and is not changed.
struct ObservationRef {
  uint64_t host = 0;
  std::string_view name;
  double value = 0;
  uint8_t type = 0;
  ts::Ts timestamp;

  ObservationKeyRef key() const { return ObservationKeyRef{host, name}; }
  DataPoint point() const { return DataPoint{value, timestamp}; }
  // An owning copy (Rate 0).
  Observation ToObservation() const {
    return Observation{host, std::string(name), value, type, timestamp, 0};
  }
};

class ObservationBatch {
 public:
  ObservationBatch() = default;
  ObservationBatch(ObservationBatch&&) = default;
  ObservationBatch& operator=(ObservationBatch&&) = default;
  ObservationBatch(const ObservationBatch&) = default;
  ObservationBatch& operator=(const ObservationBatch&) = default;

  // Room for `observations` entries with `name_bytes` bytes of names in total.
  void reserve(size_t observations, size_t name_bytes) {
    items_.reserve(observations);
    names_.reserve(name_bytes);
  }

  void Add(uint64_t host, std::string_view name, double value, uint8_t type, ts::Ts t) {
    items_.push_back(Item{host, value, static_cast<uint32_t>(names_.size()),
                          static_cast<uint32_t>(name.size()), t, type});
    names_.append(name);
  }
  void Add(const Observation& o) { Add(o.host, o.name, o.value, o.type, o.timestamp); }
  void Add(const ObservationRef& o) { Add(o.host, o.name, o.value, o.type, o.timestamp); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  ObservationRef operator[](size_t i) const {
    const Item& it = items_[i];
    return ObservationRef{it.host, std::string_view(names_).substr(it.name_offset, it.name_size),
                          it.value, it.type, it.timestamp};
  }

  // Sets the timestamp of every observation (the listener stamps a datagram's arrival).
  void SetTimestamp(ts::Ts t) {
    for (Item& it : items_) it.timestamp = t;
  }

  // Drops observations from index `n` on (n <= size()).
  void Truncate(size_t n) {
    if (n >= items_.size()) return;
    names_.resize(items_[n].name_offset);
    items_.resize(n);
  }
  // Empties the batch, keeping its storage.
  void clear() {
    items_.clear();
    names_.clear();
  }

  // Owning copies of every observation, in order.
  std::vector<Observation> ToObservations() const {
    std::vector<Observation> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.push_back((*this)[i].ToObservation());
    return out;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ObservationRef;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ObservationRef;

    const_iterator() = default;
    ObservationRef operator*() const { return (*batch_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    friend class ObservationBatch;
    const_iterator(const ObservationBatch* b, size_t i) : batch_(b), i_(i) {}
    const ObservationBatch* batch_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, items_.size()); }

 private:
  struct Item {
    uint64_t host;
    double value;
    uint32_t name_offset;
    uint32_t name_size;
    ts::Ts timestamp;
    uint8_t type;
  };
  std::vector<Item> items_;
  std::string names_;
};

}  // namespace rz::telemetry

#endif  // RZ_CORE_TELEMETRY_BATCH_H_
