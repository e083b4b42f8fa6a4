/*
 * Checks the batch derivations against Naive, a full DeriveListKey walk per position, across
 * thread counts and tree depths. It then checks that tokens written by MakeEntryTokens are found
 * and unmasked through MakeQueryTokens, that another name or key gives unrelated tokens, and that
 * bad arguments throw and log the expected texts. The fixture records the OpenMP thread count on
 * construction and restores it in TearDown, because tests call omp_set_num_threads.
 */
#include "core/list_tokens.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"

namespace zorvex::internal {
namespace {

Key32 KeyOf(uint8_t fill) {
  Key32 key;
  key.fill(fill);
  return key;
}

// The salt key is the name hashed under the index key, so changing either input changes every
// salt.
SaltsAndSeeds Lists(uint32_t count, const Key32& index_key, const std::string& name) {
  const Key32 hashed_name = HmacSha3(index_key, name);
  SaltsAndSeeds entries;
  for (uint32_t i = 0; i < count; ++i) {
    entries.push_back(MakeSaltAndSeed(i, 0, index_key, hashed_name));
  }
  return entries;
}

// The reference: one full tree walk per position.
TokenAndMask Naive(const SaltsAndSeeds& lists, uint32_t list, uint32_t position, int32_t rounds) {
  // Bytes 32 .. 63 of the entry are the seed.
  return MakeTokenAndMask(lists[list], DeriveListKey(lists[list].data() + 32, position, rounds));
}

// Restores the process-wide thread count that a test changes.
class ListTokensTest : public testing::Test {
 protected:
  void TearDown() override { omp_set_num_threads(saved_threads_); }
  zorvex::LogCapture log_;
  int saved_threads_ = omp_get_max_threads();
};

// Depths below 32 ignore high position bits, 32 is the default, deeper walks
// reuse bits; each thread count cuts the work differently.
TEST_F(ListTokensTest, SharedPrefixWalksMatchTheFullWalk) {
  const SaltsAndSeeds lists = Lists(6, KeyOf(1), "idx");
  const std::vector<uint32_t> counters = {300, 0, 17, 5, 0, 0};
  // One thread runs each batch serially. With three threads the 339 query positions split at 113
  // and 226, both inside list 0's range, so slices start in mid-range.
  for (int threads : {1, 3}) {
    omp_set_num_threads(threads);
    // Depths 1, 3 and 31 leave high bits unread, 32 reads every bit, and 33 and 40 wrap and take
    // the full-walk path.
    for (int32_t rounds : {1, 3, 31, 32, 33, 40}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", rounds " + std::to_string(rounds));
      // Probe order, a repeated list and an empty one all matter to the offsets.
      const std::vector<uint32_t> probed = {2, 0, 1, 3, 2};
      QueryTokens query = MakeQueryTokens(probed, lists, counters, rounds, log_.logger());
      // The counters in probe order are 17, 300, 0, 5 and 17, accumulated into these offsets.
      ASSERT_EQ(query.offsets, (std::vector<uint64_t>{0, 17, 317, 317, 322, 339}));
      for (size_t j = 0; j < probed.size(); ++j) {
        for (uint64_t at = query.offsets[j]; at < query.offsets[j + 1]; ++at) {
          const TokenAndMask expected =
              Naive(lists, probed[j], static_cast<uint32_t>(at - query.offsets[j]), rounds);
          ASSERT_EQ(query.tokens[at], expected.token) << "list " << probed[j] << " at " << at;
          ASSERT_EQ(query.masks[at], expected.mask) << "list " << probed[j] << " at " << at;
        }
      }

      // Entries in any order, with gaps, repeats and high positions.
      std::mt19937 random(rounds);
      std::vector<uint32_t> entry_lists, positions;
      std::vector<uint64_t> keys;
      for (int i = 0; i < 400; ++i) {
        entry_lists.push_back(random() % 4);
        // The random stream is seeded by rounds, so each depth gets its own repeatable draws.
        // Every seventh position is a full 32-bit value and the rest are below 50, so sorted walks
        // both share long prefixes and jump across high bits.
        positions.push_back(i % 7 == 0 ? static_cast<uint32_t>(random()) : random() % 50);
        // Each key fills 64 bits from two draws, since mt19937 yields 32 bits per draw.
        keys.push_back((uint64_t{random()} << 32) | random());
      }
      EntryTokens entries =
          MakeEntryTokens(entry_lists, keys, lists, rounds, positions, log_.logger());
      for (size_t i = 0; i < keys.size(); ++i) {
        const TokenAndMask expected = Naive(lists, entry_lists[i], positions[i], rounds);
        ASSERT_EQ(entries.list_tokens[i], expected.token) << i;
        ASSERT_EQ(entries.masked_keys[i], keys[i] ^ expected.mask) << i;
      }
    }
  }
}

TEST_F(ListTokensTest, TokensWrittenAreTokensFound) {
  omp_set_num_threads(2);
  const SaltsAndSeeds lists = Lists(8, KeyOf(1), "idx");
  std::mt19937 random(11);
  // An upsert-like stream: each item takes the next position of its list.
  std::vector<uint32_t> counters(8, 0), entry_lists, positions;
  std::vector<uint64_t> keys;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t list = random() % 8 == 0 ? 5 : random() % 3;  // lists 3, 4, 6, 7 stay empty
    entry_lists.push_back(list);
    // Positions count up from 0 per list, so the counters end as each list's length, which is what
    // a query needs.
    positions.push_back(counters[list]++);
    keys.push_back((uint64_t{random()} << 32) | random());
  }
  const EntryTokens written =
      MakeEntryTokens(entry_lists, keys, lists, 32, positions, log_.logger());
  std::map<uint64_t, uint64_t> index_store;  // list token -> masked key
  for (size_t i = 0; i < keys.size(); ++i) {
    // The map is keyed by token, so a collision would shrink it and fail the next check.
    index_store[written.list_tokens[i]] = written.masked_keys[i];
  }
  ASSERT_EQ(index_store.size(), keys.size()) << "two entries share a token";

  // List 3 never received entries, so its slice is empty and it must contribute nothing.
  const std::vector<uint32_t> probed = {5, 0, 3, 1, 2};
  const QueryTokens found = MakeQueryTokens(probed, lists, counters, 32, log_.logger());
  for (size_t j = 0; j < probed.size(); ++j) {
    std::vector<uint64_t> expected, unmasked;
    for (size_t i = 0; i < keys.size(); ++i) {
      // A list's entries were appended in increasing position order, which matches the order of
      // its query tokens.
      if (entry_lists[i] == probed[j]) expected.push_back(keys[i]);  // position order
    }
    for (uint64_t at = found.offsets[j]; at < found.offsets[j + 1]; ++at) {
      auto entry = index_store.find(found.tokens[at]);
      ASSERT_NE(entry, index_store.end()) << "list " << probed[j] << " at " << at;
      // XOR with the query's mask undoes the mask applied at write time and gives the key back.
      unmasked.push_back(entry->second ^ found.masks[at]);
    }
    EXPECT_EQ(unmasked, expected) << "list " << probed[j];
  }
}

TEST_F(ListTokensTest, AnotherNameOrKeyGivesUnrelatedTokens) {
  const std::vector<uint32_t> counters = {500};
  std::set<uint64_t> seen;
  for (const SaltsAndSeeds& lists :
       {Lists(1, KeyOf(1), "idx"), Lists(1, KeyOf(1), "idy"), Lists(1, KeyOf(2), "idx")}) {
    const QueryTokens query = MakeQueryTokens({0}, lists, counters, 32, log_.logger());
    // Tokens must differ both within each derivation and across all three, 1500 in all.
    for (uint64_t token : query.tokens) EXPECT_TRUE(seen.insert(token).second);
  }
  // Neighbouring positions differ only in the last level, yet share no bits to speak of.
  const SaltsAndSeeds lists = Lists(1, KeyOf(1), "idx");
  const TokenAndMask p0 = Naive(lists, 0, 0, 32), p1 = Naive(lists, 0, 1, 32);
  EXPECT_GT(__builtin_popcountll(p0.token ^ p1.token), 10);
  EXPECT_GT(__builtin_popcountll(p0.mask ^ p1.mask), 10);
}

TEST_F(ListTokensTest, RejectsBadArguments) {
  const SaltsAndSeeds lists = Lists(2, KeyOf(1), "idx");
  const std::vector<uint32_t> counters = {1, 1};
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
    std::string logged;
  };
  auto entry = [&](std::vector<uint32_t> l, std::vector<uint64_t> k, int32_t rounds,
                   std::vector<uint32_t> p) {
    // The arguments are copied so each case runs later on its own inputs, while lists is captured
    // by reference.
    return [=, &lists] { MakeEntryTokens(l, k, lists, rounds, p, log_.logger()); };
  };
  auto query = [&](std::vector<uint32_t> l, int32_t rounds, std::vector<uint32_t> c) {
    return [=, &lists] { MakeQueryTokens(l, lists, c, rounds, log_.logger()); };
  };
  // In the query rounds case, the thrown text is MakeQueryTokens' own while the log carries
  // ThrowRounds' fixed text, so the expected message and logged text differ.
  const std::vector<Case> invalid = {
      {"entry count", entry({0, 1}, {9}, 32, {0, 0}),
       "The number of centroid Ids does not match the number item Ids.",
       "The number of centroid Ids does not match the number item Ids.\nCentroid Ids: 2"},
      {"entry rounds", entry({0}, {9}, 0, {0}), "The number of round should be at least 1.",
       "The number of round should be at least 1."},
      {"negative rounds", entry({0}, {9}, -3, {0}), "The number of round should be at least 1.",
       "The number of round should be at least 1."},
      {"positions", entry({0}, {9}, 32, {}),
       "The number of positions (0) does not match the number of item Ids (1)",
       "The number of positions (0) does not match the number of item Ids (1)"},
      {"query count", query({0, 1, 0}, 32, counters),
       "Number of centroid not matching the number of seeds.",
       "Number of centroid not matching the number of seeds.\nCentroid Ids: 3 Seeds: 2"},
      {"query rounds", query({0}, 0, counters), "The number of round should be at lest 1.",
       "The number of round should be at least 1."},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The message must appear after the error tag. The log is cleared for each case, so an earlier
    // case cannot satisfy this check.
    EXPECT_NE(log_.Text().find("[ERROR] " + c.logged), std::string::npos) << log_.Text();
  }
  // In the query list case, one counter with two salt entries leaves one known list, so list 1 is
  // reported against 1 list. The single probe first passes the seed-count check.
  const std::vector<Case> out_of_range = {
      {"entry list", entry({2}, {9}, 32, {0}),
       "List number 2 has no salt, seed or counter (2 lists)", ""},
      {"query list", query({1}, 32, {4}),
       "List number 1 has no salt, seed or counter (1 lists)", ""},
  };
  for (const Case& c : out_of_range) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  // An empty probe returns empty vectors and warns rather than throwing.
  const QueryTokens none = MakeQueryTokens({}, lists, counters, 32, log_.logger());
  EXPECT_TRUE(none.offsets.empty() && none.tokens.empty() && none.masks.empty());
  EXPECT_TRUE(log_.Has("WARNING", "Empty input"));
  // Empty entry input passes every size check and yields empty vectors.
  const EntryTokens no_entries = MakeEntryTokens({}, {}, lists, 32, {}, log_.logger());
  EXPECT_TRUE(no_entries.list_tokens.empty() && no_entries.masked_keys.empty());
}

}  // namespace
}  // namespace zorvex::internal
