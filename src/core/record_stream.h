// Streaming of item records for list retrieval: the records of many keys are
// fetched from the data store in round trips of kRecordFetchChunk keys on the
// calling thread, while the other OpenMP threads decrypt and decode the rounds
// already fetched. Work is handed out as tasks, so a thread that the machine
// descheduled holds up only its current block, and no round waits for a
// barrier. At most kRecordChunksInFlight rounds of encrypted records are held
// at once.
#ifndef ZORVEX_CORE_RECORD_STREAM_H_
#define ZORVEX_CORE_RECORD_STREAM_H_

#include <cstdint>
#include <vector>

#include "backing_store/keystore.h"
#include "core/item_records.h"
#include "crypto/aes_gcm.h"

namespace zorvex::internal {

// Records fetched from the data store per round trip.
inline constexpr size_t kRecordFetchChunk = 1000;
inline constexpr size_t kRecordChunksInFlight = 8;

// Seconds spent per step; decryption and decoding share the wall time of the
// parallel part in proportion to the threads' time in each.
struct RecordStreamTimes {
  double fetch = 0;
  double decrypt = 0;
  double decode = 0;
};

// Slot i of `items` (resized to keys.size(); payload rows of payload_size)
// gets the item of the record stored under keys[i] in `store`, sealed under
// `key`. Returns which slots hold a record: an absent record (an item deleted
// after its list entry was written) leaves its slot empty. A record that fails
// to open throws std::runtime_error "Decryption failed: " + message, one whose
// id does not hash to its key under `key` std::runtime_error
// kRecordKeyMismatch (core/record_binding.h); store exceptions propagate
// unchanged.
std::vector<uint8_t> StreamItemRecords(backing_store::Keystore& store, const Key32& key,
                                       uint64_t payload_size, const std::vector<uint64_t>& keys,
                                       DecodedItems& items, RecordStreamTimes& times);

// The same with the slots cut into consecutive segments, so that each part of
// the result lands where it will be kept: slot i goes to segments[s] row
// i - starts[s] for the last s with starts[s] <= i. starts is ascending from 0,
// one per segment; each segment is resized to its slot count.
std::vector<uint8_t> StreamItemRecords(backing_store::Keystore& store, const Key32& key,
                                       uint64_t payload_size, const std::vector<uint64_t>& keys,
                                       std::vector<DecodedItems>& segments,
                                       const std::vector<uint64_t>& starts,
                                       RecordStreamTimes& times);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_RECORD_STREAM_H_
