#include "core/merge_results.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace zorvex::internal {
namespace {

template <typename Exception>
[[noreturn]] void Fail(zorvex::Logger& logger, const std::string& detail,
                       const std::string& message) {
  logger.Error(detail.empty() ? message : message + " " + detail);
  throw Exception(message);
}

std::string Sizes(const char* a, size_t x, const char* b, size_t y) {
  return std::string("(") + a + ": " + std::to_string(x) + ", " + b + ": " + std::to_string(y) +
         ")";
}

void CheckShapes(const std::vector<uint32_t>& probed, const std::vector<bool>& hit_flags,
                 const std::vector<std::shared_ptr<const CachedList>>& hits,
                 const FetchedLists& fetched, zorvex::Logger& logger) {
  if (hit_flags.size() != probed.size()) {
    Fail<std::invalid_argument>(
        logger, Sizes("query_tokens", probed.size(), "hit_and_miss", hit_flags.size()),
        "Size mismatch: query_tokens and hit_and_miss must have the same size.");
  }
  const size_t hit_count = std::count(hit_flags.begin(), hit_flags.end(), true);
  if (hits.size() != hit_count) {
    Fail<std::invalid_argument>(logger, Sizes("cache_hit", hits.size(), "hits", hit_count),
                                "Size mismatch: cache_hit must match the number of hits.");
  }
  const size_t miss_count = probed.size() - hit_count;
  if (fetched.lists.size() != miss_count || fetched.counters.size() != miss_count) {
    Fail<std::invalid_argument>(logger,
                                Sizes("cache_misses", fetched.lists.size(), "misses", miss_count),
                                "Size mismatch: cache_misses must match the number of misses.");
  }
  for (size_t j = 0; j < miss_count; ++j) {
    if (fetched.offsets.size() < j + 2 || fetched.offsets[j] > fetched.offsets[j + 1] ||
        fetched.offsets[j + 1] > fetched.members.size()) {
      Fail<std::out_of_range>(logger, "(miss " + std::to_string(j) + ")",
                              "Cache miss token index out of bounds.");
    }
  }
}

// Appends items to the result, keeping each item key once when asked to.
class ResultWriter {
 public:
  ResultWriter(uint64_t capacity, uint64_t payload_size, bool deduplicate, zorvex::Logger& logger)
      : payload_size_(payload_size), deduplicate_(deduplicate), logger_(logger) {
    out_.ids.reserve(capacity);
    out_.metadata.reserve(capacity);
    out_.payloads = ByteMatrix(capacity, payload_size);
    out_.list_offsets.push_back(0);
    if (deduplicate_) emitted_.reserve(capacity);
  }

  void Add(uint64_t key, const std::string& id, const uint8_t* payload,
           const std::string& metadata) {
    if (deduplicate_ && !emitted_.insert(key).second) return;
    const uint64_t position = out_.ids.size();
    if (position >= out_.payloads.rows) {
      Fail<std::out_of_range>(logger_, "(allocated: " + std::to_string(out_.payloads.rows) + ")",
                              "Exceeded allocated size for merged_results.");
    }
    out_.ids.push_back(id);
    if (payload_size_ > 0) std::memcpy(out_.payloads.Row(position), payload, payload_size_);
    out_.metadata.push_back(metadata);
  }

  void EndList() { out_.list_offsets.push_back(out_.ids.size()); }

  ListItems Finish() {
    out_.payloads.rows = out_.ids.size();
    out_.payloads.data.resize(out_.payloads.rows * payload_size_);
    return std::move(out_);
  }

 private:
  ListItems out_;
  uint64_t payload_size_;
  bool deduplicate_;
  zorvex::Logger& logger_;
  std::unordered_set<uint64_t> emitted_;
};

void AddCachedList(const CachedList& cached, uint64_t payload_size, ResultWriter& writer,
                   zorvex::Logger& logger) {
  const size_t n = cached.ids.size();
  if (n > 0 && (cached.payloads.row_length < payload_size || cached.payloads.rows < n ||
                cached.metadata.size() < n || cached.item_keys.size() < n)) {
    Fail<std::length_error>(logger, "", "Insufficient payload size for item_id: " + cached.ids[0]);
  }
  for (size_t i = 0; i < n; ++i) {
    writer.Add(cached.item_keys[i], cached.ids[i], cached.payloads.Row(i), cached.metadata[i]);
  }
}

// Fails unless fetched item `index` exists with all its fields.
void CheckFetchedItem(const FetchedLists& fetched, uint64_t index, uint64_t payload_size,
                      zorvex::Logger& logger) {
  const DecodedItems& items = fetched.items;
  if (index >= items.ids.size() || index >= fetched.item_keys.size()) {
    Fail<std::out_of_range>(logger, "(index " + std::to_string(index) + ")",
                            "Cache miss result index out of bounds.");
  }
  const std::string& id = items.ids[index];
  if (payload_size > 0 &&
      (index >= items.payloads.rows || items.payloads.row_length != payload_size)) {
    Fail<std::out_of_range>(logger, "",
                            "Payload extraction index out of bounds for item_id: " + id);
  }
  if (index >= items.metadata.size()) {
    Fail<std::out_of_range>(logger, "", "Metadata index out of bounds for item_id: " + id);
  }
}

void AddFetchedList(const FetchedLists& fetched, size_t j, uint64_t payload_size,
                    ResultWriter& writer, zorvex::Logger& logger) {
  const DecodedItems& items = fetched.items;
  for (uint64_t m = fetched.offsets[j]; m < fetched.offsets[j + 1]; ++m) {
    const uint64_t index = fetched.members[m];
    CheckFetchedItem(fetched, index, payload_size, logger);
    writer.Add(fetched.item_keys[index], items.ids[index],
               payload_size > 0 ? items.payloads.Row(index) : nullptr, items.metadata[index]);
  }
}

// Caches fetched list j, whose members have been checked. A list that never
// had an entry costs nothing to fetch and does not take a place in the cache.
void CacheFetchedList(const FetchedLists& fetched, size_t j, uint64_t payload_size,
                      ListCache& cache) {
  if (!cache.enabled() || fetched.counters[j] == 0) return;
  const DecodedItems& items = fetched.items;
  const uint64_t begin = fetched.offsets[j];
  const uint64_t end = fetched.offsets[j + 1];
  auto cached = std::make_shared<CachedList>();
  cached->counter = fetched.counters[j];
  cached->item_keys.reserve(end - begin);
  cached->ids.reserve(end - begin);
  cached->metadata.reserve(end - begin);
  cached->payloads = ByteMatrix(end - begin, payload_size);
  for (uint64_t m = begin; m < end; ++m) {
    const uint64_t index = fetched.members[m];
    if (payload_size > 0) {
      std::memcpy(cached->payloads.Row(m - begin), items.payloads.Row(index), payload_size);
    }
    cached->item_keys.push_back(fetched.item_keys[index]);
    cached->ids.push_back(items.ids[index]);
    cached->metadata.push_back(items.metadata[index]);
  }
  cache.Put(fetched.lists[j], std::move(cached));
}

// Whether the fetched items are the result as they stand: every item once, in
// fetch order, with all its fields (the common case of one list without
// deleted or repeated items).
bool FetchedInResultOrder(const FetchedLists& fetched, size_t hit_count, uint64_t payload_size) {
  const DecodedItems& items = fetched.items;
  const size_t n = items.ids.size();
  if (hit_count != 0 || fetched.members.size() != n || items.metadata.size() != n ||
      fetched.item_keys.size() != n ||
      (payload_size > 0 &&
       (items.payloads.rows != n || items.payloads.row_length != payload_size))) {
    return false;
  }
  for (size_t m = 0; m < n; ++m) {
    if (fetched.members[m] != m) return false;
  }
  return true;
}

// The fast path of MergeResults for fetched items already in result order.
ListItems MoveFetched(FetchedLists& fetched, uint64_t payload_size, ListCache& cache) {
  for (size_t j = 0; j < fetched.lists.size(); ++j) {
    CacheFetchedList(fetched, j, payload_size, cache);
  }
  ListItems out;
  out.list_offsets = std::move(fetched.offsets);
  out.ids = std::move(fetched.items.ids);
  out.metadata = std::move(fetched.items.metadata);
  out.payloads = std::move(fetched.items.payloads);
  out.payloads.rows = out.ids.size();
  out.payloads.row_length = payload_size;
  return out;
}

}  // namespace

ListItems MergeResults(const std::vector<uint32_t>& probed, const std::vector<bool>& hit_flags,
                       const std::vector<std::shared_ptr<const CachedList>>& hits,
                       FetchedLists fetched, uint64_t result_count, uint64_t payload_size,
                       ListCache& cache, zorvex::Logger& logger) {
  CheckShapes(probed, hit_flags, hits, fetched, logger);
  if (result_count >= fetched.members.size() &&
      FetchedInResultOrder(fetched, hits.size(), payload_size)) {
    return MoveFetched(fetched, payload_size, cache);
  }
  // A single list holds each item once already; only several lists can repeat one.
  ResultWriter writer(result_count, payload_size, probed.size() > 1, logger);
  size_t next_hit = 0;
  size_t next_miss = 0;
  for (size_t j = 0; j < probed.size(); ++j) {
    if (hit_flags[j]) {
      AddCachedList(*hits[next_hit++], payload_size, writer, logger);
    } else {
      const size_t miss = next_miss++;
      AddFetchedList(fetched, miss, payload_size, writer, logger);
      CacheFetchedList(fetched, miss, payload_size, cache);
    }
    writer.EndList();
  }
  return writer.Finish();
}

}  // namespace zorvex::internal
