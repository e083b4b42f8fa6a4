// ItemKeyIndex: a flat open-addressing map from item keys to small numbers,
// for the per-query bookkeeping of list retrieval (which entries point to the
// same item, which items an earlier probed list already gave). Item keys are
// digest words, so their low bits index the table directly; one flat table
// beats a node-based map by a wide margin here. Sized once for the most keys
// it will hold; never grows. A value type for one thread.
#ifndef ZORVEX_CORE_ITEM_KEY_INDEX_H_
#define ZORVEX_CORE_ITEM_KEY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace zorvex::internal {

class ItemKeyIndex {
 public:
  // Room for `max_keys` distinct keys at a load of at most one half.
  explicit ItemKeyIndex(size_t max_keys) {
    size_t capacity = 16;
    while (capacity < 2 * max_keys) capacity *= 2;
    mask_ = capacity - 1;
    keys_.resize(capacity);
    values_.assign(capacity, kEmpty);
  }

  // The value stored for `key` and false, or, when the key is new, `value`
  // (stored now) and true. Holding more than max_keys keys is the caller's fault.
  std::pair<uint32_t, bool> Insert(uint64_t key, uint32_t value) {
    size_t at = static_cast<size_t>(key) & mask_;
    while (values_[at] != kEmpty && keys_[at] != key) at = (at + 1) & mask_;
    if (values_[at] != kEmpty) return {values_[at], false};
    keys_[at] = key;
    values_[at] = value;
    return {value, true};
  }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  size_t mask_ = 0;
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> values_;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_ITEM_KEY_INDEX_H_
