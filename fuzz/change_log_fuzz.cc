// The change-log decoder on arbitrary stored logs (sealed here under the index key). Whatever a
// writer found stored, the change it records next reaches every reader: a reader's cached list
// holding the changed item is evicted at its next refresh.
#include <chrono>
#include <memory>

#include "backing_store/memory_keystore.h"
#include "core/change_log.h"
#include "core/list_cache.h"
#include "core/sealed_record.h"
#include "fuzz/fuzz_support.h"

namespace {

using zorvex::internal::CachedList;
using zorvex::internal::ChangeLog;
using zorvex::internal::ListCache;

const zorvex::internal::Key32 kIndexKey = {9, 8, 7, 6, 5, 4, 3, 2};
constexpr uint64_t kChangedItem = 0x0123456789abcdefull;
constexpr uint32_t kList = 7;

void NoSleep(std::chrono::milliseconds) {}

void CacheListHoldingChangedItem(ListCache& cache) {
  auto list = std::make_shared<CachedList>();
  list->item_keys = {kChangedItem};
  list->ids = {"item"};
  list->metadata = {""};
  cache.Put(kList, std::move(list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // an empty value cannot be sealed
  zorvex::Logger& logger = zorvex::Logger::Instance();
  zorvex::internal::backing_store::MemoryKeystore store(
      "fuzz", 0, zorvex::internal::backing_store::StoreRole::kIndex);
  ChangeLog reader(store, kIndexKey, logger, NoSleep);
  ChangeLog writer(store, kIndexKey, logger, NoSleep);
  ListCache cache(4);
  reader.Refresh(cache);

  const std::vector<uint8_t> stored(data, data + size);
  ZV_FUZZ_CHECK(store.PushMap(zorvex::internal::kChangeLogKey,
                              zorvex::internal::SealBytes(stored, kIndexKey),
                              zorvex::internal::kChangeLogVersionKey, 0));
  CacheListHoldingChangedItem(cache);
  reader.Refresh(cache);  // whatever the log says, this must not fail

  CacheListHoldingChangedItem(cache);
  writer.RecordItems({kChangedItem});
  reader.Refresh(cache);
  ZV_FUZZ_CHECK(!cache.Contains(kList));
  return 0;
}
