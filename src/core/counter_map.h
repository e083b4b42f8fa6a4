// CounterMap: the per-list counters of handed-out list positions, kept
// encrypted under the index key in the index store at kMapKey with a version
// at kMapVersionKey. Writers in several processes reconcile only through the
// store's compare-and-set (PushMap): a reservation re-reads the map, counts
// locally and writes back only if the version is unchanged, retrying up to
// kMaxMapAttempts times with a random 30-70 ms back-off.
//
// The map borrows its store and logger, which must outlive it. One caller at
// a time.
#ifndef ZORVEX_CORE_COUNTER_MAP_H_
#define ZORVEX_CORE_COUNTER_MAP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "backing_store/keystore.h"
#include "base/logger.h"
#include "crypto/aes_gcm.h"

namespace zorvex::internal {

inline constexpr uint64_t kMapKey = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t kMapVersionKey = 42;
inline constexpr int kMaxMapAttempts = 100;
// Entries one list can ever hold: its counter is 32 bits, and positions are never reused.
inline constexpr uint32_t kMaxListCounter = 0xFFFFFFFFu;

// A uniform 30-70 ms pause between compare-and-set attempts, drawn from a
// per-thread generator so that competing processes do not retry in lockstep.
std::chrono::milliseconds MapBackoffDelay();

// Thrown by CounterMap::Reserve when the stored map holds another number of
// lists than the caller's vocabulary: another process trained the index (or
// retrained it to another list count) since the caller read its
// configuration, so the caller's list numbers name lists that are gone.
// Nothing is counted; the caller reloads the configuration, assigns its items
// again and retries.
class StaleListCount : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CounterMap {
 public:
  // Waits between attempts; tests substitute one that records instead of sleeping.
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  CounterMap(backing_store::Keystore& store, const Key32& index_key, zorvex::Logger& logger,
             Sleep sleep = DefaultSleep);
  // `index_key` is borrowed and must outlive this object; a temporary is refused.
  CounterMap(backing_store::Keystore& store, const Key32&& index_key, zorvex::Logger& logger,
             Sleep sleep = DefaultSleep) = delete;
  CounterMap(const CounterMap&) = delete;
  CounterMap& operator=(const CounterMap&) = delete;

  // Replaces counters and version with the stored ones; with nothing stored,
  // `vocabulary_size` zeros at version 0. A map that fails decryption throws.
  void Load(uint64_t vocabulary_size);
  // Offers the counters under the version last read; true when accepted. The
  // version held here does not change either way. An empty map cannot be
  // stored (std::invalid_argument).
  bool Store();
  // Reserves one position per list number (see IndexCore::ReserveListPositions).
  // Throws StaleListCount, counting nothing, when the stored map does not hold
  // `vocabulary_size` lists; std::out_of_range, counting nothing, for a list
  // number outside the loaded map; std::runtime_error, counting nothing, when a list's counter
  // would pass kMaxListCounter; and std::runtime_error after kMaxMapAttempts
  // failed attempts.
  std::vector<uint32_t> Reserve(const std::vector<uint32_t>& list_numbers,
                                uint64_t vocabulary_size);
  // Stores `counters` in place of the stored map, whatever it holds, retried
  // like Reserve. Being a compare-and-set on the version just read, it raises
  // the stored version by one: versions never go back, so no writer holding an
  // older map can replace this one. Afterwards counters() are `counters` and
  // version() is the version read in the accepted attempt.
  void Replace(const std::vector<uint32_t>& counters, uint64_t vocabulary_size);
  // `vocabulary_size` zero counters; the version is kept.
  void Reset(uint64_t vocabulary_size);

  const std::vector<uint32_t>& counters() const { return counters_; }
  uint64_t version() const { return version_; }

  static void DefaultSleep(std::chrono::milliseconds delay);

 private:
  // Load, `change`, store until the store accepts, with a back-off after every
  // rejected or failed attempt, up to kMaxMapAttempts. Store and decryption
  // failures count as attempts; an exception from `change` ends the update.
  void Update(uint64_t vocabulary_size, const std::function<void()>& change);

  backing_store::Keystore& store_;
  const Key32& index_key_;  // borrowed: the core's, cleansed with it
  zorvex::Logger& logger_;
  Sleep sleep_;
  std::vector<uint32_t> counters_;
  uint64_t version_ = 0;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_COUNTER_MAP_H_
