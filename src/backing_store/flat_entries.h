// FlatEntries: the in-memory store's values by key, in one open-addressing
// table (linear probing, deletion by backward shift). A lookup touches the
// slot and the value's bytes, where a node-based map also walks a bucket
// array and a node; batched reads of list entries and records spend most of
// their time in these lookups. Any 64-bit key is allowed. Not thread-safe;
// references to values stay valid only until the next insertion or erase.
#ifndef ZORVEX_BACKING_STORE_FLAT_ENTRIES_H_
#define ZORVEX_BACKING_STORE_FLAT_ENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"

namespace zorvex::internal::backing_store {

class FlatEntries {
 public:
  FlatEntries() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value under `key`, or null.
  const Bytes* Find(uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (size_t at = Home(key);; at = Next(at)) {
      if (!used_[at]) return nullptr;
      if (slots_[at].first == key) return &slots_[at].second;
    }
  }

  // The value under `key`, inserted empty when missing.
  Bytes& operator[](uint64_t key) {
    if (4 * (size_ + 1) > 3 * slots_.size()) Grow();  // load at most three quarters
    size_t at = Home(key);
    for (; used_[at]; at = Next(at)) {
      if (slots_[at].first == key) return slots_[at].second;
    }
    used_[at] = 1;
    slots_[at] = {key, Bytes()};
    ++size_;
    return slots_[at].second;
  }

  // Removes `key`; returns how many values were removed (0 or 1).
  size_t Erase(uint64_t key) {
    if (size_ == 0) return 0;
    size_t hole = Home(key);
    for (; used_[hole]; hole = Next(hole)) {
      if (slots_[hole].first == key) break;
    }
    if (!used_[hole]) return 0;
    // Shift later members of the run back into the hole when their home
    // position does not lie cyclically within (hole, at].
    for (size_t at = Next(hole); used_[at]; at = Next(at)) {
      const size_t home = Home(slots_[at].first);
      const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (stays) continue;
      slots_[hole] = std::move(slots_[at]);
      hole = at;
    }
    used_[hole] = 0;
    slots_[hole].second = Bytes();
    --size_;
    return 1;
  }

  // Calls fn(key, value) for every value, in table order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (size_t at = 0; at < slots_.size(); ++at) {
      if (used_[at]) fn(slots_[at].first, slots_[at].second);
    }
  }

  template <typename Fn>
  void ForEachKey(Fn&& fn) const {
    ForEach([&fn](uint64_t key, const Bytes&) { fn(key); });
  }

 private:
  // Fibonacci hashing: sequential and random keys alike spread over the table.
  size_t Home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  size_t Next(size_t at) const { return (at + 1) & (slots_.size() - 1); }

  void Grow() {
    std::vector<std::pair<uint64_t, Bytes>> old_slots = std::move(slots_);
    std::vector<uint8_t> old_used = std::move(used_);
    const size_t capacity = old_slots.empty() ? 16 : 2 * old_slots.size();
    slots_ = std::vector<std::pair<uint64_t, Bytes>>(capacity);
    used_.assign(capacity, 0);
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (size_t at = 0; at < old_slots.size(); ++at) {
      if (old_used[at]) (*this)[old_slots[at].first] = std::move(old_slots[at].second);
    }
  }

  std::vector<std::pair<uint64_t, Bytes>> slots_;
  std::vector<uint8_t> used_;
  size_t size_ = 0;
  int shift_ = 64;
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_FLAT_ENTRIES_H_
