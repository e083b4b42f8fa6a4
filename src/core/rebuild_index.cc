/*
 * Turns per-list position windows into flat token ranges, then derives each position's storage
 * token and mask with MakeTokenRanges at the core's tree depth. Both functions then work on the
 * index store in batches of kItemWriteBatch tokens. ReadEntryKeys fetches entries, unmasks them
 * into item keys and can note the first empty position per list. DeleteEntries removes the tokens
 * of every position from zero.
 */
#include "core/rebuild_index.h"

#include <algorithm>
#include <unordered_set>

#include "base/little_endian.h"
#include "core/add_items.h"

namespace zorvex::internal {
namespace {

struct Positions {
  std::vector<TokenRange> ranges;
  uint64_t total = 0;
};

// Each list with to[c] > first gets one range whose last field is its offset in the flat token
// array; e.g. from {1, 2}, to {3, 5} gives list 0 positions 1..2 at offset 0 and list 1 positions
// 2..4 at offset 2, total 5. Lists with nothing new get no range.
Positions RangesOf(const std::vector<uint32_t>& from, const std::vector<uint32_t>& to) {
  Positions positions;
  for (size_t c = 0; c < to.size(); ++c) {
    const uint32_t first = c < from.size() ? from[c] : 0;
    if (to[c] <= first) continue;
    positions.ranges.push_back({static_cast<uint32_t>(c), first, uint64_t{to[c]} - first,
                                positions.total});
    positions.total += to[c] - first;
  }
  return positions;
}

}  // namespace

std::vector<uint64_t> ReadEntryKeys(IndexCore& core, const SaltsAndSeeds& salts_and_seeds,
                                    const std::vector<uint32_t>& from,
                                    const std::vector<uint32_t>& to,
                                    std::vector<uint32_t>* present_to) {
  const Positions positions = RangesOf(from, to);
  // Starts as `to`, so only lists that turn out to have an empty position are lowered.
  if (present_to != nullptr) *present_to = to;
  std::vector<uint64_t> keys;
  if (positions.total == 0) return keys;
  std::vector<uint64_t> tokens(positions.total);
  std::vector<uint64_t> masks(positions.total);
  MakeTokenRanges(positions.ranges, salts_and_seeds, static_cast<int32_t>(core.tree_depth()),
                  tokens.data(), masks.data());
  std::unordered_set<uint64_t> seen;
  size_t range = 0;
  for (size_t begin = 0; begin < tokens.size(); begin += kItemWriteBatch) {
    const size_t end = std::min(tokens.size(), begin + kItemWriteBatch);
    const ByteMatrix entries = core.index_store().BatchGetItems(
        std::vector<uint64_t>(tokens.begin() + begin, tokens.begin() + end));
    for (size_t i = 0; i < entries.rows; ++i) {
      const uint8_t* row = entries.Row(i);
      // A missing entry comes back as a row that is not 8 bytes long or is all zero, and yields no
      // key.
      if (entries.row_length != 8 || std::all_of(row, row + 8, [](uint8_t b) { return b == 0; })) {
        if (present_to != nullptr) {
          const uint64_t slot = begin + i;
          while (slot >= positions.ranges[range].at + positions.ranges[range].count) ++range;
          const TokenRange& r = positions.ranges[range];
          uint32_t& first_absent = (*present_to)[r.list];
          // The minimum keeps the earliest empty position; e.g. slot 3 in the range of list 1 with
          // first 2 at offset 2 is position 3.
          first_absent = std::min<uint32_t>(first_absent,
                                            static_cast<uint32_t>(r.first + (slot - r.at)));
        }
        continue;
      }
      // The stored value is the key XORed with its position's mask; `seen` keeps only the first
      // position of a key stored twice.
      const uint64_t key = LoadLittleEndian<uint64_t>(row) ^ masks[begin + i];
      if (seen.insert(key).second) keys.push_back(key);
    }
  }
  return keys;
}

void DeleteEntries(IndexCore& core, const SaltsAndSeeds& salts_and_seeds,
                   const std::vector<uint32_t>& counters) {
  // An empty `from` makes every list's range start at position 0.
  const Positions positions = RangesOf({}, counters);
  if (positions.total == 0) return;
  std::vector<uint64_t> tokens(positions.total);
  std::vector<uint64_t> masks(positions.total);
  MakeTokenRanges(positions.ranges, salts_and_seeds, static_cast<int32_t>(core.tree_depth()),
                  tokens.data(), masks.data());
  // Only entries are deleted; nothing here touches the counter map.
  for (size_t begin = 0; begin < tokens.size(); begin += kItemWriteBatch) {
    const size_t end = std::min(tokens.size(), begin + kItemWriteBatch);
    core.index_store().BatchDeleteItems(
        std::vector<uint64_t>(tokens.begin() + begin, tokens.begin() + end));
  }
}

}  // namespace zorvex::internal
