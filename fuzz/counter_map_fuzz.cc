// The counter-map decoder and the position reservation over a stored map of arbitrary content.
// Input: a mode byte, the stored map (sealed here under the index key, or stored raw when the
// mode byte is odd), then after kPartSeparator the list numbers to reserve (4 bytes each,
// little-endian). A raw value fails to open (std::runtime_error); a sealed one decodes to one
// counter per 4 bytes. A reservation either refuses (a list outside the map, or a counter that
// would pass 32 bits; nothing counted) or hands out, per list, the positions after the stored
// counter, which then counts past all of them.
#include <chrono>
#include <map>
#include <stdexcept>

#include "backing_store/memory_keystore.h"
#include "base/little_endian.h"
#include "core/counter_map.h"
#include "core/sealed_record.h"
#include "fuzz/fuzz_support.h"

namespace {

using zorvex::internal::CounterMap;

const zorvex::internal::Key32 kIndexKey = {1, 2, 3, 4, 5, 6, 7, 8};

void NoSleep(std::chrono::milliseconds) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool raw = (data[0] & 1) != 0;
  const uint64_t vocabulary_size = data[0] >> 1;
  const std::vector<std::string> parts = zorvex::fuzz::Parts(data + 1, size - 1);
  const std::vector<uint8_t> stored(parts[0].begin(), parts[0].end());
  std::vector<uint32_t> lists;
  if (parts.size() > 1) {
    const std::string& numbers = parts[1];
    for (size_t at = 0; at + 4 <= numbers.size() && lists.size() < 64; at += 4) {
      lists.push_back(zorvex::internal::LoadLittleEndian<uint32_t>(
          reinterpret_cast<const uint8_t*>(numbers.data() + at)));
    }
  }

  zorvex::internal::backing_store::MemoryKeystore store(
      "fuzz", 0, zorvex::internal::backing_store::StoreRole::kIndex);
  if (!stored.empty()) {
    const std::vector<uint8_t> value =
        raw ? stored : zorvex::internal::SealBytes(stored, kIndexKey);
    ZV_FUZZ_CHECK(store.PushMap(zorvex::internal::kMapKey, value,
                                zorvex::internal::kMapVersionKey, 0));
  }
  CounterMap map(store, kIndexKey, zorvex::Logger::Instance(), NoSleep);
  try {
    map.Load(vocabulary_size);
  } catch (const std::runtime_error&) {
    // Only a raw value or a malformed tagged record fails to load.
    ZV_FUZZ_CHECK(raw || (stored.size() >= 4 && stored[0] == 'Z' && stored[1] == 'V'));
    return 0;
  }
  const std::vector<uint32_t> before = map.counters();
  const bool tagged = stored.size() >= 4 && stored[0] == 'Z' && stored[1] == 'V' &&
                      stored[2] == 'M' && stored[3] == '2';
  if (stored.empty()) {
    ZV_FUZZ_CHECK(before.size() == vocabulary_size);
  } else if (!tagged) {
    ZV_FUZZ_CHECK(before.size() == stored.size() / 4);
  }
  // A frozen map makes a reservation wait for the freeze to end.
  if (lists.empty() || before.empty() ||
      map.record().FrozenAt(zorvex::internal::WallClockMs())) {
    return 0;
  }

  std::vector<uint32_t> positions;
  try {
    zorvex::internal::ListGeneration generation;
    generation.epoch = map.record().epoch;
    generation.vocabulary_size = before.size();
    positions = map.Reserve(lists, generation);
  } catch (const std::exception& refused) {
    // A list outside the map, or one whose counter would pass its 32 bits.
    ZV_FUZZ_CHECK(dynamic_cast<const std::out_of_range*>(&refused) != nullptr ||
                  dynamic_cast<const std::runtime_error*>(&refused) != nullptr);
    map.Load(vocabulary_size);
    ZV_FUZZ_CHECK(map.counters() == before);
    return 0;
  }
  ZV_FUZZ_CHECK(positions.size() == lists.size());
  std::map<uint32_t, uint64_t> taken;
  for (size_t i = 0; i < lists.size(); ++i) {
    ZV_FUZZ_CHECK(lists[i] < before.size());
    ZV_FUZZ_CHECK(positions[i] == before[lists[i]] + taken[lists[i]]++);
  }
  map.Load(vocabulary_size);
  const std::vector<uint32_t>& after = map.counters();
  ZV_FUZZ_CHECK(after.size() == before.size());
  for (size_t c = 0; c < after.size(); ++c) {
    // Every position handed out lies below the stored counter, so none is handed out again.
    ZV_FUZZ_CHECK(uint64_t{after[c]} == uint64_t{before[c]} + taken[c]);
  }
  return 0;
}
