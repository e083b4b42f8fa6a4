#include "index/index_sizing.h"

#include <algorithm>
#include <limits>

namespace zorvex {

uint64_t AutomaticListCount(uint64_t items) {
  const uint64_t target = items / 1000;
  if (target == 0) return 0;
  uint64_t lists = 1;
  while (lists <= target / 2) lists *= 2;
  return lists;
}

uint64_t AutomaticProbeCount(uint64_t top_k, uint64_t n_lists, uint64_t entries) {
  if (entries == 0) return 1;
  // With both factors below 2^32 the product fits in 128 bits; a larger top_k
  // probes every list of any index this edition can hold either way.
  constexpr uint64_t kFactorLimit = std::numeric_limits<uint32_t>::max();
  using Wide = unsigned __int128;
  const Wide wanted =
      Wide{80} * std::min(top_k, kFactorLimit) * std::min(n_lists, kFactorLimit);
  const Wide probes = (wanted + entries - 1) / entries;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return probes > kMax ? kMax : static_cast<uint64_t>(probes);
}

}  // namespace zorvex
