#include "core/list_token_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

SaltsAndSeeds Lists(uint32_t count) {
  Key32 key;
  key.fill(9);
  const Key32 hashed_name = HmacSha3(key, std::string("tokens"));
  SaltsAndSeeds entries;
  for (uint32_t i = 0; i < count; ++i) entries.push_back(MakeSaltAndSeed(i, 0, key, hashed_name));
  return entries;
}

// A history of queries through one small cache (room for 40 entries): lists
// growing, shrinking (a rebuild restarts the counters), probed twice in one
// query, evicted, larger than the whole cache. Every answer must be the one
// MakeQueryTokens derives from scratch.
TEST(ListTokenCache, AnswersAsDerivationFromScratchThroughGrowthShrinkAndEviction) {
  zorvex::LogCapture log;
  const SaltsAndSeeds lists = Lists(4);
  constexpr int32_t kRounds = 32;
  ListTokenCache cache(40);
  struct Step {
    std::vector<uint32_t> probed;
    std::vector<uint32_t> counters;
  } steps[] = {
      {{0}, {10, 0, 0, 0}},
      {{0}, {25, 0, 0, 0}},         // grows: positions 10 .. 24 derived
      {{0, 1}, {7, 3, 0, 0}},       // shrinks after a rebuild: a prefix of the kept tokens
      {{1, 0, 1}, {30, 20, 0, 0}},  // a list probed twice in one query
      {{2, 3}, {0, 0, 30, 12}},     // over the bound: older lists evicted
      {{0, 2}, {30, 20, 30, 12}},
      {{3}, {0, 0, 0, 50}},  // larger than the whole cache: derived, not kept
      {{3, 2}, {0, 0, 31, 51}},
  };
  for (size_t s = 0; s < std::size(steps); ++s) {
    const Step& step = steps[s];
    SCOPED_TRACE("step " + std::to_string(s));
    const QueryTokens want =
        MakeQueryTokens(step.probed, lists, step.counters, kRounds, log.logger());
    const QueryTokens got = cache.Tokens(step.probed, lists, step.counters, kRounds, log.logger());
    EXPECT_EQ(got.offsets, want.offsets);
    EXPECT_EQ(got.tokens, want.tokens);
    EXPECT_EQ(got.masks, want.masks);
    EXPECT_LE(cache.entries(), cache.max_entries());
  }
  EXPECT_GT(cache.entries(), 0u);
  cache.Clear();
  EXPECT_EQ(cache.entries(), 0u);
}

// The argument checks are those of MakeQueryTokens.
TEST(ListTokenCache, RefusesWhatDerivationRefuses) {
  zorvex::LogCapture log;
  const SaltsAndSeeds lists = Lists(2);
  ListTokenCache cache;
  EXPECT_THROW(cache.Tokens({2}, lists, {1, 1, 1}, 32, log.logger()), std::out_of_range);
  EXPECT_THROW(cache.Tokens({0}, lists, {1, 1}, 0, log.logger()), std::invalid_argument);
  EXPECT_THROW(cache.Tokens({0, 1, 0}, lists, {1, 1}, 32, log.logger()), std::invalid_argument);
  const QueryTokens none = cache.Tokens({}, lists, {1, 1}, 32, log.logger());
  EXPECT_TRUE(none.offsets.empty() && none.tokens.empty() && none.masks.empty());
  EXPECT_EQ(cache.entries(), 0u);
}

}  // namespace
}  // namespace zorvex::internal
