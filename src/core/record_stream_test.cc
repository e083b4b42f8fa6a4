#include "core/record_stream.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "backing_store/memory_keystore.h"
#include "base/testing/failing_allocations.h"
#include "base/testing/log_capture.h"
#include "core/item_crypto.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

// Decoding runs in a parallel region: the calling thread fetches rounds of
// records and hands out tasks that decode them. An allocation that fails on
// either side must fail the call, not end the process (an exception leaving
// the region would). Each case picks an allocation size that only one place
// asks for.
TEST(RecordStream, AllocationFailureInTheParallelRegionFailsTheCallNotTheProcess) {
  const std::string long_id(1000001, 'x');
  struct Case {
    const char* where;
    size_t items;
    size_t failing_size;
  };
  const Case cases[] = {
      // Copying an item's id out of its record, inside a decoding task.
      {"decoding task", 3, long_id.size() + 1},
      // The per-record error slots of the first full round, on the fetching thread.
      {"fetching thread", kRecordFetchChunk + 3, kRecordFetchChunk * sizeof(std::string)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    LogCapture log;
    backing_store::MemoryKeystore store("idx", 1, backing_store::StoreRole::kData);
    Key32 key;
    key.fill(5);
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.items; ++i) ids.push_back(i == 1 ? long_id : "item" + std::to_string(i));
    // Each record under its id's key, as the core stores it.
    const std::vector<uint64_t> keys = HashItemIds(ids, key);
    ByteMatrix payloads(ids.size(), 4);
    const std::vector<Bytes> records =
        BuildItemRecords(ids, std::vector<uint32_t>(ids.size(), 0), payloads, 0, ids.size(),
                         std::vector<std::string>(ids.size()), 4, log.logger());
    store.BatchPushItems(keys, EncryptItems(records, key, log.logger()));

    DecodedItems items;
    RecordStreamTimes times;
    {
      testing::FailingAllocations no_memory(c.failing_size);
      EXPECT_THROW(StreamItemRecords(store, key, 4, keys, items, times), std::bad_alloc);
      EXPECT_GE(no_memory.refused(), 1u);
    }
    // With memory again the same call reads every item.
    const std::vector<uint8_t> live = StreamItemRecords(store, key, 4, keys, items, times);
    EXPECT_EQ(live, std::vector<uint8_t>(ids.size(), 1));
    EXPECT_EQ(items.ids, ids);
  }
}

}  // namespace
}  // namespace zorvex::internal
