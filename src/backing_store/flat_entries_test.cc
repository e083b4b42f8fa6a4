#include "backing_store/flat_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace zorvex::internal::backing_store {
namespace {

// Random inserts, overwrites and erases against std::map as the oracle. Few
// distinct keys in a growing table make long probe runs, so erasing from the
// middle of a run (the backward shift) is exercised often; the extreme keys
// and sequential ones are in the mix.
TEST(FlatEntries, BehavesAsAMapThroughInsertsOverwritesAndErases) {
  std::mt19937_64 rng(5);
  for (uint64_t key_range : {40u, 3000u}) {
    FlatEntries entries;
    std::map<uint64_t, Bytes> oracle;
    std::vector<uint64_t> keys = {0, ~uint64_t{0}, 1, 2, 3};
    for (uint64_t i = 0; i < key_range; ++i) keys.push_back(rng());
    for (int step = 0; step < 20000; ++step) {
      const uint64_t key = keys[rng() % keys.size()];
      if (rng() % 3 == 0) {
        EXPECT_EQ(entries.Erase(key), oracle.erase(key));
      } else {
        const Bytes value = {static_cast<uint8_t>(step), static_cast<uint8_t>(key)};
        entries[key] = value;
        oracle[key] = value;
      }
      if (step % 500 == 0 || step == 19999) {
        ASSERT_EQ(entries.size(), oracle.size());
        for (uint64_t k : keys) {
          const Bytes* found = entries.Find(k);
          const auto it = oracle.find(k);
          ASSERT_EQ(found != nullptr, it != oracle.end()) << "key " << k << " step " << step;
          if (found != nullptr) EXPECT_EQ(*found, it->second);
        }
        std::vector<uint64_t> listed;
        entries.ForEachKey([&](uint64_t k) { listed.push_back(k); });
        std::sort(listed.begin(), listed.end());
        std::vector<uint64_t> expected;
        for (const auto& [k, v] : oracle) expected.push_back(k);
        EXPECT_EQ(listed, expected);
      }
    }
  }
}

}  // namespace
}  // namespace zorvex::internal::backing_store
