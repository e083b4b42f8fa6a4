/*
 * Derives per-list salts and seeds, walks a position's bits through a chain of SHA3 hashes to a
 * leaf key, and splits salt and leaf into a token and a mask. MakeEntryTokens sorts items by list
 * and position, and MakeTokenRanges concatenates position ranges. Both cut the work with
 * ThreadSlice across OpenMP threads, and each thread walks its share with a LeafWalker that
 * rehashes only the levels at and below the highest changed bit. MakeQueryTokens validates its
 * arguments, lays out per-probe offsets and hands the non-empty lists to MakeTokenRanges.
 */
#include "core/list_tokens.h"

#include "base/little_endian.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace zorvex::internal {
namespace {

// Deeper walks reuse position bits (the shift count wraps at 32), so their
// levels share no clean prefix; they are walked in full.
constexpr int32_t kMaxSharedRounds = 32;
// Below this many tokens a parallel region costs more than it saves.
constexpr uint64_t kMinParallelTokens = 64;

// Walks the position tree of one list and keeps the states of its last walk,
// so the next position re-hashes only the levels at and below the highest bit
// in which it differs from the previous one. Walking positions in ascending
// order therefore costs about two level hashes per position. The seed is
// borrowed and must outlive the walker. No allocation.
class LeafWalker {
 public:
  LeafWalker(const uint8_t* seed, int32_t rounds) : seed_(seed), rounds_(rounds) {
    // path_[rounds_] holds the seed, which is the state before the top level. Deeper walks use
    // only path_[0].
    if (rounds_ <= kMaxSharedRounds) std::memcpy(path_[rounds_].data(), seed, 32);
  }

  const Digest32& Leaf(uint32_t position) {
    if (rounds_ > kMaxSharedRounds) {
      // Beyond 32 levels the bits repeat, so no prefix is reused: each new position costs a full
      // DeriveListKey, and only a repeat of the last position is free.
      if (!walked_ || position != last_) path_[0] = DeriveListKey(seed_, position, rounds_);
    } else {
      int top = rounds_ - 1;
      if (walked_) {
        uint32_t differing = position ^ last_;
        // Bits at and above rounds_ are never read, so a change there needs no rehash. The guard
        // keeps the shift below 32 bits.
        if (rounds_ < 32) differing &= (uint32_t{1} << rounds_) - 1;  // unread bits
        // Example: last 5 (101) and position 6 (110) give differing 3 and top 1, so levels 1 and 0
        // are rehashed from path_[2]. Identical read bits give -1, and path_[0] is returned
        // unchanged.
        top = differing == 0 ? -1 : 31 - __builtin_clz(differing);
      }
      // path_[level + 1] is the state before `level` is applied, path_[0] the leaf.
      for (int level = top; level >= 0; --level) {
        uint8_t state[32];
        std::memcpy(state, path_[level + 1].data(), 32);
        // This is the same step as in DeriveListKey. Level is below 32 here, so level % 32 there
        // equals level.
        state[0] ^= static_cast<uint8_t>((position >> level) & 1);
        path_[level] = Sha3Digest(state);
      }
    }
    walked_ = true;
    last_ = position;
    return path_[0];
  }

 private:
  const uint8_t* seed_;
  int32_t rounds_;
  bool walked_ = false;
  uint32_t last_ = 0;
  std::array<Digest32, kMaxSharedRounds + 1> path_{};
};

const uint8_t* SeedOf(const SaltAndSeed& entry) { return entry.data() + 32; }

// The slice [begin, end) of `total` work items that the calling OpenMP thread owns.
std::pair<uint64_t, uint64_t> ThreadSlice(uint64_t total) {
  const uint64_t threads = static_cast<uint64_t>(omp_get_num_threads());
  const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
  // Outside an active parallel region this is [0, total). Example: total 10 over 3 threads gives
  // [0,3), [3,6) and [6,10).
  return {total * t / threads, total * (t + 1) / threads};
}

[[noreturn]] void ThrowRounds(zorvex::Logger& logger, const char* thrown) {
  // The logged text is fixed while the thrown text is the caller's, so the two may differ.
  logger.Error("The number of round should be at least 1.");
  throw std::invalid_argument(thrown);
}

[[noreturn]] void ThrowListOutOfRange(uint32_t list, size_t lists, zorvex::Logger& logger) {
  const std::string message = "List number " + std::to_string(list) +
                              " has no salt, seed or counter (" + std::to_string(lists) +
                              " lists)";
  logger.Error(message);
  throw std::out_of_range(message);
}

}  // namespace

SaltAndSeed MakeSaltAndSeed(uint32_t list, uint64_t epoch, const Key32& index_key,
                            const Key32& hashed_index_name) {
  uint8_t message[12];
  StoreLittleEndian<uint32_t>(list, message);
  StoreLittleEndian<uint64_t>(epoch, message + 4);
  // Epoch 0 hashes only the 4-byte list number, so its salts and seeds match a message with no
  // epoch. Salt and seed hash the same message under different keys.
  const size_t size = epoch == 0 ? 4 : sizeof(message);
  const Digest32 salt = HmacSha3(hashed_index_name, message, size);
  const Digest32 seed = HmacSha3(index_key, message, size);
  SaltAndSeed entry;
  std::copy(salt.begin(), salt.end(), entry.begin());
  std::copy(seed.begin(), seed.end(), entry.begin() + 32);
  return entry;
}

Digest32 DeriveListKey(const uint8_t* seed, uint32_t position, int32_t rounds) {
  Digest32 state;
  std::memcpy(state.data(), seed, 32);
  for (int32_t level = rounds - 1; level >= 0; --level) {
    state[0] ^= static_cast<uint8_t>((position >> (level % 32)) & 1);
    state = Sha3Digest(state.data());
  }
  return state;
}

TokenAndMask MakeTokenAndMask(const SaltAndSeed& list_entry, const Digest32& leaf) {
  uint8_t input[32];
  std::memcpy(input, list_entry.data(), 16);
  std::memcpy(input + 16, leaf.data(), 16);
  // The token comes from the first halves of salt and leaf and the mask from the second halves, so
  // the two share no input bytes.
  const uint64_t token = Sha3Word(input, sizeof(input));
  std::memcpy(input, list_entry.data() + 16, 16);
  std::memcpy(input + 16, leaf.data() + 16, 16);
  return {token, Sha3Word(input, sizeof(input))};
}

EntryTokens MakeEntryTokens(const std::vector<uint32_t>& list_numbers,
                            const std::vector<uint64_t>& item_keys,
                            const SaltsAndSeeds& salts_and_seeds, int32_t rounds,
                            const std::vector<uint32_t>& positions, zorvex::Logger& logger) {
  const uint64_t n = list_numbers.size();
  if (item_keys.size() != n) {
    logger.Error(
        "The number of centroid Ids does not match the number item Ids.\nCentroid Ids: " +
        std::to_string(n) + "\nItem Ids: " + std::to_string(item_keys.size()));
    throw std::invalid_argument("The number of centroid Ids does not match the number item Ids.");
  }
  if (rounds < 1) ThrowRounds(logger, "The number of round should be at least 1.");
  if (positions.size() != n) {
    const std::string message = "The number of positions (" + std::to_string(positions.size()) +
                                ") does not match the number of item Ids (" +
                                std::to_string(n) + ")";
    logger.Error(message);
    throw std::invalid_argument(message);
  }
  for (uint32_t list : list_numbers) {
    if (list >= salts_and_seeds.size()) ThrowListOutOfRange(list, salts_and_seeds.size(), logger);
  }

  EntryTokens out;
  out.list_tokens.resize(n);
  out.masked_keys.resize(n);
  // Walk each list's positions in ascending order so that neighbours share
  // their upper levels; threads take contiguous runs of that order.
  std::vector<std::pair<uint64_t, uint64_t>> order(n);
  for (uint64_t i = 0; i < n; ++i) {
    // The list number sits in the high 32 bits and the position in the low bits. Sorting therefore
    // groups each list and orders its positions ascending, and the input index breaks ties and
    // says where each result goes.
    order[i] = {(uint64_t{list_numbers[i]} << 32) | positions[i], i};
  }
  std::sort(order.begin(), order.end());

#pragma omp parallel if (n >= kMinParallelTokens)
  {
    // Each thread takes a contiguous run of the sorted order and writes to each item's original
    // index i, so no two threads write the same slot.
    const auto [begin, end] = ThreadSlice(n);
    std::optional<LeafWalker> walker;
    uint32_t walker_list = 0;
    for (uint64_t k = begin; k < end; ++k) {
      const uint64_t i = order[k].second;
      const uint32_t list = list_numbers[i];
      // A fresh walker starts at each thread's first item and whenever the list changes.
      if (!walker || list != walker_list) {
        walker.emplace(SeedOf(salts_and_seeds[list]), rounds);
        walker_list = list;
      }
      const TokenAndMask tm = MakeTokenAndMask(salts_and_seeds[list], walker->Leaf(positions[i]));
      out.list_tokens[i] = tm.token;
      out.masked_keys[i] = item_keys[i] ^ tm.mask;
    }
  }
  return out;
}

void MakeTokenRanges(const std::vector<TokenRange>& ranges, const SaltsAndSeeds& salts_and_seeds,
                     int32_t rounds, uint64_t* tokens, uint64_t* masks) {
  // starts[r] is the number of positions of the ranges before r.
  std::vector<uint64_t> starts(ranges.size() + 1, 0);
  // Example: counts {0, 5, 3} give starts {0, 0, 5, 8}.
  for (size_t r = 0; r < ranges.size(); ++r) starts[r + 1] = starts[r] + ranges[r].count;
  const uint64_t total = starts.back();
#pragma omp parallel if (total >= kMinParallelTokens)
  {
    const auto [begin, end] = ThreadSlice(total);
    // r comes from upper_bound, which passes every start at or before begin, including empty
    // ranges sharing it, so stepping back one lands on the non-empty range holding begin. With
    // starts {0, 0, 5, 8} and begin 0 it picks range 1. Empty ranges met later are skipped by the
    // continue.
    if (begin < end) {
      // The last range starting at or before `begin`: it is non-empty.
      size_t r = std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin() - 1;
      for (uint64_t at = begin; at < end; ++r) {
        const uint64_t range_end = std::min(end, starts[r + 1]);
        if (at >= range_end) continue;
        const TokenRange& range = ranges[r];
        const SaltAndSeed& entry = salts_and_seeds[range.list];
        // A new walker is made for each range because its kept path belongs to one list's seed.
        LeafWalker walker(SeedOf(entry), rounds);
        for (; at < range_end; ++at) {
          const uint64_t offset = at - starts[r];
          const TokenAndMask tm =
              MakeTokenAndMask(entry, walker.Leaf(static_cast<uint32_t>(range.first + offset)));
          // The slot is range.at + offset, so tokens within a range land in position order.
          tokens[range.at + offset] = tm.token;
          masks[range.at + offset] = tm.mask;
        }
      }
    }
  }
}

QueryTokens MakeQueryTokens(const std::vector<uint32_t>& list_numbers,
                            const SaltsAndSeeds& salts_and_seeds,
                            const std::vector<uint32_t>& counters, int32_t rounds,
                            zorvex::Logger& logger) {
  const size_t k = list_numbers.size();
  // More probes than lists are refused even when every number is valid, e.g. {0, 1, 0} over 2
  // lists.
  if (k > salts_and_seeds.size()) {
    logger.Error("Number of centroid not matching the number of seeds.\nCentroid Ids: " +
                 std::to_string(k) + " Seeds: " + std::to_string(salts_and_seeds.size()));
    throw std::invalid_argument("Number of centroid not matching the number of seeds.");
  }
  if (rounds < 1) ThrowRounds(logger, "The number of round should be at lest 1.");
  QueryTokens out;
  if (k == 0) {
    // An empty probe logs a warning and returns three empty vectors, not a single zero offset.
    logger.Warning("Empty input");
    return out;
  }
  // A list needs both a salt-and-seed entry and a counter, so numbers are checked against the
  // shorter of the two.
  const size_t known_lists = std::min(salts_and_seeds.size(), counters.size());
  out.offsets.resize(k + 1, 0);
  for (size_t j = 0; j < k; ++j) {
    if (list_numbers[j] >= known_lists) ThrowListOutOfRange(list_numbers[j], known_lists, logger);
    out.offsets[j + 1] = out.offsets[j] + counters[list_numbers[j]];
  }
  const uint64_t total = out.offsets[k];
  out.tokens.resize(total);
  out.masks.resize(total);
  std::vector<TokenRange> ranges;
  ranges.reserve(k);
  for (size_t j = 0; j < k; ++j) {
    const uint64_t count = out.offsets[j + 1] - out.offsets[j];
    // Lists with no positions get no range, but their offsets still mark an empty slice.
    if (count > 0) ranges.push_back({list_numbers[j], 0, count, out.offsets[j]});
  }
  MakeTokenRanges(ranges, salts_and_seeds, rounds, out.tokens.data(), out.masks.data());
  return out;
}

}  // namespace zorvex::internal
