// CounterMap: this object's copy of the index's map record (core/map_record.h):
// the per-list counters of handed-out list positions of the current epoch, the
// epoch and quantizer version, and the rebuild lease. It is kept sealed under
// the index key in the index store at kMapKey with its version at
// kMapVersionKey, and changes only through UpdateVersioned (compare-and-set,
// up to kMaxMapAttempts attempts with a random 30-70 ms back-off).
//
// The map borrows its store, key and logger, which must outlive it. One caller
// at a time.
#ifndef ZORVEX_CORE_COUNTER_MAP_H_
#define ZORVEX_CORE_COUNTER_MAP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "backing_store/keystore.h"
#include "base/logger.h"
#include "core/map_record.h"
#include "core/versioned_update.h"
#include "crypto/aes_gcm.h"

namespace zorvex::internal {

inline constexpr uint64_t kMapKey = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t kMapVersionKey = 42;
// Entries one list can ever hold: its counter is 32 bits, and positions are never reused.
inline constexpr uint32_t kMaxListCounter = 0xFFFFFFFFu;

// Thrown by CounterMap::Reserve when the stored lists are not the ones the
// caller assigned its items to: another object rebuilt the index (a new
// epoch, a new quantizer version or another list count) since the caller read
// the map. Nothing is counted; the caller brings its centroids up to date,
// assigns its items again and retries.
class StaleListCount : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lists a caller assigned items to: reservations are refused (StaleListCount)
// unless the stored map still describes them.
struct ListGeneration {
  uint64_t epoch = 0;
  uint64_t quantizer = kUnknownQuantizer;  // unknown: not compared
  uint64_t vocabulary_size = 1;
};

class CounterMap {
 public:
  // Waits between attempts; tests substitute one that records instead of sleeping.
  using Sleep = zorvex::internal::Sleep;

  CounterMap(backing_store::Keystore& store, const Key32& index_key, zorvex::Logger& logger,
             Sleep sleep = DefaultSleep);
  // `index_key` is borrowed and must outlive this object; a temporary is refused.
  CounterMap(backing_store::Keystore& store, const Key32&& index_key, zorvex::Logger& logger,
             Sleep sleep = DefaultSleep) = delete;
  CounterMap(const CounterMap&) = delete;
  CounterMap& operator=(const CounterMap&) = delete;

  // Replaces the record and version with the stored ones; with nothing stored,
  // `vocabulary_size` zeros at version 0 in epoch 0 (said at WARNING only by
  // the update that creates the map). A map that fails decryption throws.
  void Load(uint64_t vocabulary_size);
  // Offers the record under the version last read; true when accepted. The
  // version held here does not change either way. An empty map cannot be
  // stored (std::invalid_argument).
  bool Store();
  // Reserves one position per list number, consecutive within a list in input
  // order, in the lists `generation` names. While a rebuild has frozen the map
  // it waits for the freeze to end. Throws StaleListCount, counting nothing,
  // when the stored map describes other lists; std::out_of_range, counting
  // nothing, for a list number outside the map; std::runtime_error, counting
  // nothing, when a list's counter would pass kMaxListCounter; and
  // std::runtime_error after kMaxMapAttempts failed attempts.
  std::vector<uint32_t> Reserve(const std::vector<uint32_t>& list_numbers,
                                const ListGeneration& generation);
  // Applies `change` to the newest stored record and stores it by
  // compare-and-set, retried like Reserve (an absent record starts as
  // `vocabulary_size` zeros). Exceptions of `change` end the update with
  // nothing stored. Afterwards record() is what was stored and version() the
  // version it was stored over.
  void Update(uint64_t vocabulary_size, const std::function<void(MapRecord&)>& change);
  // `vocabulary_size` zero counters in memory; the rest of the record is kept.
  void Reset(uint64_t vocabulary_size);

  const MapRecord& record() const { return record_; }
  const std::vector<uint32_t>& counters() const { return record_.counters; }
  uint64_t version() const { return version_; }

  static void DefaultSleep(std::chrono::milliseconds delay) {
    zorvex::internal::DefaultSleep(delay);
  }

 private:
  MapRecord Open(const Bytes& sealed, uint64_t vocabulary_size, bool creating) const;

  backing_store::Keystore& store_;
  const Key32& index_key_;  // borrowed: the core's, cleansed with it
  zorvex::Logger& logger_;
  Sleep sleep_;
  MapRecord record_;
  uint64_t version_ = 0;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_COUNTER_MAP_H_
