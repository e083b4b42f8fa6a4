#include "core/list_query.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/add_items.h"
#include "core/item_records.h"
#include "core/list_tokens.h"
#include "core/merge_results.h"
#include "crypto/gcm_record.h"

namespace zorvex_encrypted_index::internal {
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
  std::unordered_map<uint64_t, uint32_t> slots;
  slots.reserve(entry_keys.size());
  for (size_t i = 0; i < entry_keys.size(); ++i) {
    auto [it, inserted] = slots.emplace(entry_keys[i], static_cast<uint32_t>(unique.keys.size()));
    if (inserted) unique.keys.push_back(entry_keys[i]);
    unique.slot_of_entry[i] = it->second;
  }
  return unique;
}

// Opens record[0, size) and decodes it into slot `slot` of `items`; returns an
// error message, empty on success. `ctx` and `scratch` belong to the thread.
std::string DecodeInto(EVP_CIPHER_CTX* ctx, const Key32& key, const Bytes& record,
                       Bytes& scratch, uint64_t payload_size, size_t slot, DecodedItems& items) {
  if (ctx == nullptr || record.size() < kRecordOverhead) {
    std::string error;
    try {
      // Same failure, with the library's own message (and its log line).
      AesGcmDecrypt(record, key, error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return error.empty() ? "Failed to decrypt" : error;
  }
  scratch.resize(record.size() - kRecordOverhead);
  if (OpenRecord(ctx, key.data(), record.data(), record.size(), scratch.data()) !=
      GcmStatus::kOk) {
    std::string error;
    try {
      AesGcmDecrypt(record, key, error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return error.empty() ? "Decryption final step failed" : error;
  }
  const ItemRecordView view = ParseItemRecord(scratch.data(), scratch.size(), payload_size);
  items.ids[slot].assign(view.id);
  items.list_numbers[slot] = view.list_number;
  items.metadata[slot].assign(view.metadata);
  if (view.payload != nullptr) std::memcpy(items.payloads.Row(slot), view.payload, payload_size);
  return std::string();
}

// Fetches, decrypts and decodes the records of `keys` in chunks, one slot per
// key; returns which slots hold a record (the others were deleted).
std::vector<uint8_t> FetchRecords(IndexCore& core, const std::vector<uint64_t>& keys,
                                  DecodedItems& items) {
  const uint64_t payload_size = core.payload_size();
  const Key32& key = core.data_key();
  items.ids.assign(keys.size(), std::string());
  items.list_numbers.assign(keys.size(), 0);
  items.metadata.assign(keys.size(), std::string());
  items.payloads = ByteMatrix(payload_size > 0 ? keys.size() : 0, payload_size);
  std::vector<uint8_t> live(keys.size(), 0);
  std::vector<std::string> errors(kRecordFetchChunk);

  for (size_t begin = 0; begin < keys.size(); begin += kRecordFetchChunk) {
    const size_t end = std::min(keys.size(), begin + kRecordFetchChunk);
    const std::vector<Bytes> records = core.data_store().BatchGetVariable(
        std::vector<uint64_t>(keys.begin() + begin, keys.begin() + end));
    const int64_t count = static_cast<int64_t>(end - begin);
    bool failed = false;
#pragma omp parallel reduction(|| : failed)
    {
      CipherContext ctx = NewCipherContext();
      if (ctx && EVP_DecryptInit_ex(ctx.get(), Aes256Gcm(), nullptr, nullptr, nullptr) != 1) {
        ctx.reset();
      }
      Bytes scratch;
#pragma omp for schedule(static)
      for (int64_t i = 0; i < count; ++i) {
        if (records[i].empty()) continue;  // deleted after its list entry was written
        errors[i] = DecodeInto(ctx.get(), key, records[i], scratch, payload_size, begin + i, items);
        if (errors[i].empty()) {
          live[begin + i] = 1;
        } else {
          failed = true;
        }
      }
    }
    if (failed) {
      for (int64_t i = 0; i < count; ++i) {
        if (!errors[i].empty()) throw std::runtime_error("Decryption failed: " + errors[i]);
      }
    }
  }
  return live;
}

// Fills `fetched` with the live items of its lists, whose tokens are `tokens`.
void FetchLists(IndexCore& core, const QueryTokens& tokens, FetchedLists& fetched) {
  zorvex::Logger& logger = core.logger();
  logger.Info("Retrieving encrypted hash IDs");
  const ByteMatrix entries = core.index_store().BatchGetItems(tokens.tokens);
  logger.Info("Decrypting Hash IDs");
  UniqueKeys unique = Deduplicate(UnmaskItemKeys(entries, tokens.masks, logger));
  logger.Info("Processing encrypted data for " + std::to_string(unique.keys.size()) +
              " items using streaming");
  const std::vector<uint8_t> live = FetchRecords(core, unique.keys, fetched.items);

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
}

}  // namespace

ListItems QueryLists(IndexCore& core, const std::vector<uint32_t>& lists) {
  zorvex::Logger& logger = core.logger();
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
    const QueryTokens tokens =
        MakeQueryTokens(fetched.lists, core.salts_and_seeds(), counters,
                        static_cast<int32_t>(core.tree_depth()), logger);
    if (!tokens.tokens.empty()) FetchLists(core, tokens, fetched);
  }
  result_count += fetched.members.size();

  logger.Info("Merging results from cache hits and misses");
  try {
    return MergeResults(lists, hit_flags, hits, fetched, result_count, payload_size, cache,
                        logger);
  } catch (const std::exception& e) {
    const std::string message = std::string("Error in MergeResults: ") + e.what();
    logger.Error(message);
    throw std::runtime_error(message);
  }
}

}  // namespace zorvex_encrypted_index::internal
