#include "core/record_stream.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "backing_store/memory_keystore.h"
#include "base/testing/failing_allocations.h"
#include "base/testing/log_capture.h"
#include "core/item_crypto.h"

namespace zorvex::internal {
namespace {

// Decoding runs in tasks of a parallel region; an allocation that fails there
// must fail the call, not end the process (an exception leaving the region
// would). Copying an item's id out of its record is such an allocation: a long
// id makes it one of a size nothing else asks for.
TEST(RecordStream, AllocationFailureWhileDecodingFailsTheCallNotTheProcess) {
  LogCapture log;
  backing_store::MemoryKeystore store("idx", 1, backing_store::StoreRole::kData);
  Key32 key;
  key.fill(5);
  const std::string long_id(1000001, 'x');  // copied into a 1000002-byte buffer
  const std::vector<std::string> ids = {"a", long_id, "b"};
  const std::vector<uint64_t> keys = {11, 12, 13};
  ByteMatrix payloads(ids.size(), 4);
  const std::vector<Bytes> records = BuildItemRecords(
      ids, {0, 0, 0}, payloads, 0, ids.size(), {"", "", ""}, 4, log.logger());
  store.BatchPushItems(keys, EncryptItems(records, key, log.logger()));

  DecodedItems items;
  RecordStreamTimes times;
  {
    testing::FailingAllocations no_memory(long_id.size() + 1);
    EXPECT_THROW(StreamItemRecords(store, key, 4, keys, items, times), std::bad_alloc);
    EXPECT_GE(no_memory.refused(), 1u);
  }
  // With memory again the same call reads every item.
  const std::vector<uint8_t> live = StreamItemRecords(store, key, 4, keys, items, times);
  EXPECT_EQ(live, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(items.ids, ids);
}

}  // namespace
}  // namespace zorvex::internal
