// MapRecord: the one shared record every writer, reader and rebuild of an
// index meets in (docs/concurrency.md). Besides the per-list counters of the
// current epoch it names the epoch itself, the quantizer version whose
// centroids assign items to the epoch's lists, the next epoch number to hand
// out, the rebuild lease and freeze, and an estimate of the live items.
//
// Stored sealed under the index key. An index that never had an epoch keeps the
// original form, the counters alone (little-endian 32-bit words), so that
// indexes written before epochs existed read and write as they did; any other
// state is written in the tagged form below. Pure values and functions.
#ifndef ZORVEX_CORE_MAP_RECORD_H_
#define ZORVEX_CORE_MAP_RECORD_H_

#include <cstdint>
#include <vector>

#include "base/byte_matrix.h"

namespace zorvex::internal {

// A quantizer version stored by an index from before epochs: the front
// configuration alone says which centroids hold.
inline constexpr uint64_t kUnknownQuantizer = ~uint64_t{0};

// No lease is granted for longer: one that claims to run further ahead is
// treated as expired, so a wrong clock or a lying store cannot stop writers.
inline constexpr uint64_t kMaxLeaseMs = 10 * 60 * 1000;

struct MapRecord {
  uint64_t epoch = 0;
  uint64_t quantizer = kUnknownQuantizer;
  uint64_t next_epoch = 1;
  // The epoch a rebuild is building (0: no rebuild), until lease_expiry_ms
  // (wall clock, milliseconds since 1970). A frozen lease stops reservations.
  uint64_t lease_epoch = 0;
  uint64_t lease_expiry_ms = 0;
  bool frozen = false;
  // Live items counted at the last rebuild or measurement (0: never counted).
  uint64_t live_items = 0;
  std::vector<uint32_t> counters;

  bool LeaseHeld(uint64_t now_ms) const {
    return lease_epoch != 0 && now_ms < lease_expiry_ms && lease_expiry_ms - now_ms <= kMaxLeaseMs;
  }
  bool FrozenAt(uint64_t now_ms) const { return frozen && LeaseHeld(now_ms); }
  uint64_t Entries() const;
};

// The wall clock in milliseconds, as leases count it.
uint64_t WallClockMs();

// The original form when the record has nothing but counters to say, the
// tagged form otherwise.
Bytes EncodeMapRecord(const MapRecord& record);
// Either form; std::runtime_error for a tagged record that is malformed.
MapRecord DecodeMapRecord(const Bytes& plaintext);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_MAP_RECORD_H_
