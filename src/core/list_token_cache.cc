/*
 * Answers a probe with the same QueryTokens as MakeQueryTokens while reusing the token and mask
 * prefixes kept per list from earlier probes. Cached positions are copied, only the tail past each
 * prefix is derived, and the answer then extends the cache. Each kept token counts as one entry. A
 * used list moves to the front of recency_, and Trim drops lists from the back until entries_ fits
 * max_entries_.
 */
#include "core/list_token_cache.h"

#include <algorithm>
#include <utility>

namespace zorvex::internal {

QueryTokens ListTokenCache::Tokens(const std::vector<uint32_t>& lists,
                                   const SaltsAndSeeds& salts_and_seeds,
                                   const std::vector<uint32_t>& counters, int32_t rounds,
                                   zorvex::Logger& logger) {
  // The checks, the offsets and the message of an empty probe are MakeQueryTokens'
  // own: asked for no positions it derives nothing.
  std::vector<uint32_t> none(counters.size(), 0);
  // All-zero counters make this call only validate. List numbers are checked against both counters
  // and salts, so the counters[lists[j]] reads below stay in bounds.
  QueryTokens out = MakeQueryTokens(lists, salts_and_seeds, none, rounds, logger);
  if (lists.empty()) return out;
  for (size_t j = 0; j < lists.size(); ++j) {
    out.offsets[j + 1] = out.offsets[j] + counters[lists[j]];
  }
  out.tokens.resize(out.offsets.back());
  out.masks.resize(out.offsets.back());

  // Copy what is cached; derive the rest straight into the output.
  std::vector<TokenRange> missing;
  for (size_t j = 0; j < lists.size(); ++j) {
    const uint32_t list = lists[j];
    const uint64_t wanted = counters[list];
    uint64_t have = 0;
    auto it = lists_.find(list);
    if (it != lists_.end()) {
      have = std::min<uint64_t>(wanted, it->second.tokens.size());
      std::copy_n(it->second.tokens.begin(), have, out.tokens.begin() + out.offsets[j]);
      std::copy_n(it->second.masks.begin(), have, out.masks.begin() + out.offsets[j]);
    }
    if (have < wanted) {
      // Example: 10 cached tokens and a counter of 25 give the range {list, 10, 15, offsets[j] +
      // 10}, so only positions 10 .. 24 are hashed.
      missing.push_back({list, static_cast<uint32_t>(have), wanted - have, out.offsets[j] + have});
    }
  }
  MakeTokenRanges(missing, salts_and_seeds, rounds, out.tokens.data(), out.masks.data());

  // Keep every probed list's tokens, longest first so that a repeated list
  // is stored from its fullest copy.
  for (size_t j = 0; j < lists.size(); ++j) {
    const uint32_t list = lists[j];
    const uint64_t size = out.offsets[j + 1] - out.offsets[j];
    // A list larger than the whole bound could never fit, so it is derived but not kept.
    if (size == 0 || size > max_entries_) continue;
    auto it = lists_.find(list);
    if (it == lists_.end()) {
      recency_.push_front(list);
      it = lists_.emplace(list, CachedTokens{{}, {}, recency_.begin()}).first;
    } else {
      recency_.splice(recency_.begin(), recency_, it->second.position);
    }
    CachedTokens& cached = it->second;
    // A longer copy is kept because tokens depend only on list and position, so the answer for a
    // shrunk counter is a prefix of it.
    if (cached.tokens.size() >= size) continue;
    const auto first = out.tokens.begin() + out.offsets[j];
    const auto first_mask = out.masks.begin() + out.offsets[j];
    entries_ += size - cached.tokens.size();
    cached.tokens.insert(cached.tokens.end(), first + cached.tokens.size(), first + size);
    cached.masks.insert(cached.masks.end(), first_mask + cached.masks.size(), first_mask + size);
  }
  Trim();
  return out;
}

void ListTokenCache::Trim() {
  while (entries_ > max_entries_ && !recency_.empty()) {
    auto it = lists_.find(recency_.back());
    entries_ -= it->second.tokens.size();
    lists_.erase(it);
    recency_.pop_back();
  }
}

void ListTokenCache::Clear() {
  lists_.clear();
  recency_.clear();
  entries_ = 0;
}

}  // namespace zorvex::internal
