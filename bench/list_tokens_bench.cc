// List-token derivation against the per-position tree walk in the same run, on
// the same OpenMP threads: (a) MakeQueryTokens for one list of 100,000
// positions (an untrained index probes list 0 only), (b) MakeEntryTokens for
// an upsert of 10,000 consecutive positions of one list, (c) the same for an
// upsert spread over 64 lists. Each checks that its output is identical.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "base/logger.h"
#include "core/list_tokens.h"

namespace {

using namespace zorvex::internal;

constexpr int32_t kRounds = 32;

using zorvex_bench::BestSeconds;

// The reference: a full walk of `rounds` levels for every position, in parallel over positions.
void PerPositionWalk(const SaltsAndSeeds& lists, const std::vector<uint32_t>& list_numbers,
                     const std::vector<uint32_t>& positions, std::vector<uint64_t>& tokens,
                     std::vector<uint64_t>& masks) {
  const int64_t n = static_cast<int64_t>(positions.size());
  tokens.resize(n);
  masks.resize(n);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    const SaltAndSeed& entry = lists[list_numbers[i]];
    const TokenAndMask tm =
        MakeTokenAndMask(entry, DeriveListKey(entry.data() + 32, positions[i], kRounds));
    tokens[i] = tm.token;
    masks[i] = tm.mask;
  }
}

void Report(const char* what, double reference, double ours, bool identical) {
  std::printf("%-44s reference %8.1f ms, ours %8.1f ms, speed-up %5.2fx, output %s\n", what,
              reference * 1e3, ours * 1e3, reference / ours, identical ? "identical" : "DIFFERS");
}

void BenchQuery(const SaltsAndSeeds& lists, zorvex::Logger& logger) {
  const uint32_t count = 100000;
  const std::vector<uint32_t> counters = {count};
  std::vector<uint32_t> list_numbers(count, 0), positions(count);
  for (uint32_t p = 0; p < count; ++p) positions[p] = p;

  std::vector<uint64_t> ref_tokens, ref_masks;
  const double reference = BestSeconds(1, [&] {
    PerPositionWalk(lists, list_numbers, positions, ref_tokens, ref_masks);
  });
  QueryTokens query;
  const double ours =
      BestSeconds(3, [&] { query = MakeQueryTokens({0}, lists, counters, kRounds, logger); });
  Report("query tokens, 1 list x 100,000 positions", reference, ours,
         query.tokens == ref_tokens && query.masks == ref_masks);
}

void BenchEntries(const char* what, const SaltsAndSeeds& lists,
                  const std::vector<uint32_t>& list_numbers, const std::vector<uint32_t>& positions,
                  zorvex::Logger& logger) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys(positions.size());
  for (auto& key : keys) key = rng();

  std::vector<uint64_t> ref_tokens, ref_masks;
  const double reference = BestSeconds(3, [&] {
    PerPositionWalk(lists, list_numbers, positions, ref_tokens, ref_masks);
  });
  EntryTokens entries;
  const double ours = BestSeconds(3, [&] {
    entries = MakeEntryTokens(list_numbers, keys, lists, kRounds, positions, logger);
  });
  bool identical = entries.list_tokens == ref_tokens;
  for (size_t i = 0; identical && i < keys.size(); ++i) {
    identical = entries.masked_keys[i] == (keys[i] ^ ref_masks[i]);
  }
  Report(what, reference, ours, identical);
}

}  // namespace

int main() {
  zorvex::Logger logger;  // ERROR level, console: the benchmark logs nothing on success
  Key32 index_key, hashed_name;
  for (int i = 0; i < 32; ++i) {
    index_key[i] = static_cast<uint8_t>(i);
    hashed_name[i] = static_cast<uint8_t>(255 - i);
  }
  SaltsAndSeeds lists;
  for (uint32_t i = 0; i < 64; ++i) lists.push_back(MakeSaltAndSeed(i, 0, index_key, hashed_name));
  std::printf("threads: %d, tree depth %d\n", omp_get_max_threads(), kRounds);

  BenchQuery(lists, logger);

  // An upsert into list 0 of an untrained index that already holds 123,456 entries.
  std::vector<uint32_t> list_numbers(10000, 0), positions(10000);
  for (uint32_t i = 0; i < 10000; ++i) positions[i] = 123456 + i;
  BenchEntries("entry tokens, 10,000 consecutive in 1 list", lists, list_numbers, positions,
               logger);

  // A trained upsert: items interleaved over 64 lists, each list continuing its own count.
  std::vector<uint32_t> counters(64);
  for (uint32_t c = 0; c < 64; ++c) counters[c] = 1000 * c;
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < 10000; ++i) {
    list_numbers[i] = rng() % 64;
    positions[i] = counters[list_numbers[i]]++;
  }
  BenchEntries("entry tokens, 10,000 spread over 64 lists", lists, list_numbers, positions,
               logger);
  return 0;
}
