// ListTokenCache: the derived tokens and masks of recently queried lists, so
// that a query fetching a list again (its items are not in the list cache, or
// have changed) derives only the tokens of positions added since. A token is a
// pure function of the index key, the epoch, the list number and the position;
// the cache is emptied with the list cache whenever the core adopts another
// epoch or list count (IndexCore::AdoptGeneration), so cached tokens are
// always the current lists'.
//
// Bounded by entries (16 bytes each: token and mask); the least recently used
// lists go first. A list larger than the bound is derived but not kept.
// Owned by one index context; no locking, one caller at a time.
#ifndef ZORVEX_CORE_LIST_TOKEN_CACHE_H_
#define ZORVEX_CORE_LIST_TOKEN_CACHE_H_

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "base/logger.h"
#include "core/list_tokens.h"

namespace zorvex::internal {

// Entries kept by default: 16 MiB, the tokens of every list at the edition's
// item limit.
inline constexpr uint64_t kDefaultTokenCacheEntries = uint64_t{1} << 20;

class ListTokenCache {
 public:
  explicit ListTokenCache(uint64_t max_entries = kDefaultTokenCacheEntries)
      : max_entries_(max_entries) {}
  ListTokenCache(const ListTokenCache&) = delete;
  ListTokenCache& operator=(const ListTokenCache&) = delete;

  // What MakeQueryTokens(lists, salts_and_seeds, counters, rounds) returns,
  // with the same argument checks and failures, deriving only the positions
  // that are not cached; the lists used become the most recent.
  QueryTokens Tokens(const std::vector<uint32_t>& lists, const SaltsAndSeeds& salts_and_seeds,
                     const std::vector<uint32_t>& counters, int32_t rounds,
                     zorvex::Logger& logger);

  void Clear();
  uint64_t entries() const { return entries_; }
  uint64_t max_entries() const { return max_entries_; }

 private:
  struct CachedTokens {
    std::vector<uint64_t> tokens;  // positions 0 .. size - 1
    std::vector<uint64_t> masks;
    std::list<uint32_t>::iterator position;
  };

  // Evicts least recently used lists until the entries fit the bound.
  void Trim();

  uint64_t max_entries_;
  uint64_t entries_ = 0;
  std::list<uint32_t> recency_;  // most recent first
  std::unordered_map<uint32_t, CachedTokens> lists_;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_LIST_TOKEN_CACHE_H_
