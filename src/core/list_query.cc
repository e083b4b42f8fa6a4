#include "core/list_query.h"

#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/add_items.h"
#include "core/item_records.h"
#include "core/list_tokens.h"
#include "core/merge_results.h"
#include "core/record_stream.h"
#include "base/stopwatch.h"

namespace zorvex::internal {
namespace {

constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// Item keys of the entries, each once in token order, and the slot of every entry.
struct UniqueKeys {
  std::vector<uint64_t> keys;
  std::vector<uint32_t> slot_of_entry;
};

// Item keys are digest words, so their low bits index an open-addressing table
// directly; one flat table beats a node-based map by a wide margin here.
UniqueKeys Deduplicate(const std::vector<uint64_t>& entry_keys) {
  UniqueKeys unique;
  unique.slot_of_entry.resize(entry_keys.size());
  unique.keys.reserve(entry_keys.size());
  size_t capacity = 16;
  while (capacity < 2 * entry_keys.size()) capacity *= 2;
  const size_t mask = capacity - 1;
  std::vector<uint64_t> table_keys(capacity);
  std::vector<uint32_t> table_slots(capacity, kNoSlot);
  for (size_t i = 0; i < entry_keys.size(); ++i) {
    const uint64_t key = entry_keys[i];
    size_t at = static_cast<size_t>(key) & mask;
    while (table_slots[at] != kNoSlot && table_keys[at] != key) at = (at + 1) & mask;
    if (table_slots[at] == kNoSlot) {
      table_keys[at] = key;
      table_slots[at] = static_cast<uint32_t>(unique.keys.size());
      unique.keys.push_back(key);
    }
    unique.slot_of_entry[i] = table_slots[at];
  }
  return unique;
}

// Fills `fetched` with the live items of its lists, whose tokens are `tokens`.
void FetchLists(IndexCore& core, const QueryTokens& tokens, FetchedLists& fetched,
                QueryListsProfile& profile) {
  zorvex::Logger& logger = core.logger();
  Stopwatch watch;
  logger.Info("Retrieving encrypted hash IDs");
  const ByteMatrix entries = core.index_store().BatchGetItems(tokens.tokens);
  profile.entry_fetch += watch.Lap();
  logger.Info("Decrypting Hash IDs");
  UniqueKeys unique = Deduplicate(UnmaskItemKeys(entries, tokens.masks, logger));
  logger.Info("Processing encrypted data for " + std::to_string(unique.keys.size()) +
              " items using streaming");
  profile.unmask += watch.Lap();
  RecordStreamTimes stream;
  const std::vector<uint8_t> live = StreamItemRecords(
      core.data_store(), core.data_key(), core.payload_size(), unique.keys, fetched.items, stream);
  profile.record_fetch += stream.fetch;
  profile.decrypt += stream.decrypt;
  profile.decode += stream.decode;
  watch.Lap();

  // Each list keeps its live items once, in position order.
  std::vector<uint32_t> last_list(unique.keys.size(), kNoSlot);
  fetched.members.reserve(unique.slot_of_entry.size());
  for (size_t j = 0; j < fetched.lists.size(); ++j) {
    for (uint64_t t = tokens.offsets[j]; t < tokens.offsets[j + 1]; ++t) {
      const uint32_t slot = unique.slot_of_entry[t];
      if (!live[slot] || last_list[slot] == j) continue;
      last_list[slot] = static_cast<uint32_t>(j);
      fetched.members.push_back(slot);
    }
    fetched.offsets[j + 1] = fetched.members.size();
  }
  fetched.item_keys = std::move(unique.keys);
  profile.unmask += watch.Lap();
}

}  // namespace

ListItems QueryLists(IndexCore& core, const std::vector<uint32_t>& lists,
                     QueryListsProfile* profile) {
  QueryListsProfile unused;
  QueryListsProfile& times = profile != nullptr ? *profile : unused;
  zorvex::Logger& logger = core.logger();
  // Before the counters: a change recorded after this read is met by the next query.
  core.RefreshListCache();
  core.LoadCounterMap();
  core.RegenerateSaltsAndSeeds();
  logger.Info("Generating query tokens for " + std::to_string(lists.size()) + " query tokens");

  const std::vector<uint32_t>& counters = core.counter_map();
  const uint64_t payload_size = core.payload_size();
  ListCache& cache = core.list_cache();
  std::vector<bool> hit_flags(lists.size(), false);
  std::vector<std::shared_ptr<const CachedList>> hits;
  FetchedLists fetched;
  uint64_t result_count = 0;
  for (size_t j = 0; j < lists.size(); ++j) {
    const uint32_t list = lists[j];
    const uint32_t counter = list < counters.size() ? counters[list] : 0;
    if (cache.enabled()) {
      if (std::shared_ptr<const CachedList> cached = cache.Lookup(list, counter, payload_size)) {
        result_count += cached->ids.size();
        hits.push_back(std::move(cached));
        hit_flags[j] = true;
        continue;
      }
      if (cache.Contains(list)) cache.EvictList(list);  // stale: the list has grown
    }
    fetched.lists.push_back(list);
    fetched.counters.push_back(counter);
  }

  fetched.offsets.assign(fetched.lists.size() + 1, 0);
  if (!fetched.lists.empty()) {
    logger.Info("Generating query tokens for " + std::to_string(fetched.lists.size()) +
                " cache misses");
    RequireCpuBuild(core);
    Stopwatch watch;
    const QueryTokens tokens =
        MakeQueryTokens(fetched.lists, core.salts_and_seeds(), counters,
                        static_cast<int32_t>(core.tree_depth()), logger);
    times.tokens += watch.Lap();
    if (!tokens.tokens.empty()) FetchLists(core, tokens, fetched, times);
  }
  result_count += fetched.members.size();

  logger.Info("Merging results from cache hits and misses");
  try {
    Stopwatch watch;
    ListItems result =
        MergeResults(lists, hit_flags, hits, std::move(fetched), result_count, payload_size,
                     cache, logger);
    times.merge += watch.Lap();
    return result;
  } catch (const std::exception& e) {
    const std::string message = std::string("Error in MergeResults: ") + e.what();
    logger.Error(message);
    throw std::runtime_error(message);
  }
}

}  // namespace zorvex::internal
