#include "core/list_query.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/add_items.h"
#include "core/item_key_index.h"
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

UniqueKeys Deduplicate(const std::vector<uint64_t>& entry_keys) {
  UniqueKeys unique;
  unique.slot_of_entry.resize(entry_keys.size());
  unique.keys.reserve(entry_keys.size());
  ItemKeyIndex slots(entry_keys.size());
  for (size_t i = 0; i < entry_keys.size(); ++i) {
    const auto [slot, added] =
        slots.Insert(entry_keys[i], static_cast<uint32_t>(unique.keys.size()));
    if (added) unique.keys.push_back(entry_keys[i]);
    unique.slot_of_entry[i] = slot;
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
  // An absent entry reads as zero bytes (a stored one is zero with odds 2^-64).
  fetched.complete.assign(fetched.lists.size(), true);
  for (size_t j = 0; j < fetched.lists.size(); ++j) {
    for (uint64_t t = tokens.offsets[j]; t < tokens.offsets[j + 1] && fetched.complete[j]; ++t) {
      const uint8_t* row = entries.Row(t);
      fetched.complete[j] = std::any_of(row, row + entries.row_length,
                                        [](uint8_t byte) { return byte != 0; });
    }
  }
  logger.Info("Decrypting Hash IDs");
  UniqueKeys unique = Deduplicate(UnmaskItemKeys(entries, tokens.masks, logger));
  logger.Info("Processing encrypted data for " + std::to_string(unique.keys.size()) +
              " items using streaming");
  profile.unmask += watch.Lap();
  // Each list's items first seen in it are decoded into a segment of its own,
  // which becomes the list without a copy (new slots are numbered in token order).
  fetched.segment_starts.assign(fetched.lists.size(), 0);
  uint64_t seen = 0;
  for (size_t j = 0; j < fetched.lists.size(); ++j) {
    fetched.segment_starts[j] = seen;
    for (uint64_t t = tokens.offsets[j]; t < tokens.offsets[j + 1]; ++t) {
      seen = std::max<uint64_t>(seen, uint64_t{unique.slot_of_entry[t]} + 1);
    }
  }
  fetched.segments.resize(fetched.lists.size());
  RecordStreamTimes stream;
  const std::vector<uint8_t> live =
      StreamItemRecords(core.data_store(), core.data_key(), core.payload_size(), unique.keys,
                        fetched.segments, fetched.segment_starts, stream);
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

// The map just loaded must describe the lists the core was following.
void RequireSameLists(IndexCore& core) {
  const MapRecord& map = core.map();
  if (map.epoch == core.epoch() && map.counters.size() == core.vocabulary_size()) return;
  throw StaleListCount("The lists were rebuilt while they were read");
}

}  // namespace

ListViews QueryListViews(IndexCore& core, const std::vector<uint32_t>& lists,
                         QueryListsProfile* profile) {
  QueryListsProfile unused;
  QueryListsProfile& times = profile != nullptr ? *profile : unused;
  zorvex::Logger& logger = core.logger();
  // Before the counters: a change recorded after this read is met by the next query.
  core.RefreshListCache();
  core.LoadCounterMap();
  RequireSameLists(core);
  core.RegenerateSaltsAndSeeds();
  logger.Info("Generating query tokens for " + std::to_string(lists.size()) + " query tokens");

  const std::vector<uint32_t>& counters = core.counter_map();
  const uint64_t payload_size = core.payload_size();
  ListCache& cache = core.list_cache();
  std::vector<bool> hit_flags(lists.size(), false);
  std::vector<std::shared_ptr<const CachedList>> hits;
  FetchedLists fetched;
  for (size_t j = 0; j < lists.size(); ++j) {
    const uint32_t list = lists[j];
    const uint32_t counter = list < counters.size() ? counters[list] : 0;
    if (cache.enabled()) {
      if (std::shared_ptr<const CachedList> cached = cache.Lookup(list, counter, payload_size)) {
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
        core.list_token_cache().Tokens(fetched.lists, core.salts_and_seeds(), counters,
                                       static_cast<int32_t>(core.tree_depth()), logger);
    times.tokens += watch.Lap();
    if (!tokens.tokens.empty()) {
      FetchLists(core, tokens, fetched, times);
      // A rebuild that switched while we fetched may have removed the entries
      // we were reading: the caller answers again from the new lists.
      core.LoadCounterMap();
      RequireSameLists(core);
    }
  }

  logger.Info("Merging results from cache hits and misses");
  try {
    Stopwatch watch;
    ListViews result =
        MergeListViews(lists, hit_flags, hits, std::move(fetched), payload_size, cache, logger);
    times.merge += watch.Lap();
    return result;
  } catch (const std::exception& e) {
    const std::string message = std::string("Error in MergeResults: ") + e.what();
    logger.Error(message);
    throw std::runtime_error(message);
  }
}

ListItems QueryLists(IndexCore& core, const std::vector<uint32_t>& lists,
                     QueryListsProfile* profile) {
  ListViews views = QueryListViews(core, lists, profile);
  DropRepeatedItems(views);
  return Flatten(views);
}

}  // namespace zorvex::internal
