// What a key rotation (and a copy, which stages its destination the same way)
// needs of one identity of a stored index beyond the core's own operations:
// emptying an identity's row stores before filling it, and retiring the old
// key's identity once the index opens with the new key. The protocol that
// orders these steps is in docs/concurrency.md ("Rotation"). One caller at a
// time per core.
#ifndef ZORVEX_CORE_KEY_ROTATION_H_
#define ZORVEX_CORE_KEY_ROTATION_H_

#include <cstdint>

namespace zorvex::internal {

class IndexCore;

// Index-store key of the rotated marker, next to kMapKey and kChangeLogKey.
inline constexpr uint64_t kRotatedMarkerKey = 0xFFFFFFFFFFFFFFFDull;
// The quantizer version a retired map names: no configuration has it, so an
// object still following the map fails to load its centroids instead of
// answering from lists no one fills.
inline constexpr uint64_t kRetiredQuantizer = ~uint64_t{0} - 1;

// Removes every row of the core's index, data and items stores (its identity
// only); the config store and its items are left alone.
void EmptyRowStores(IndexCore& core);

// Stores the marker that tells objects holding this core's key that the
// index key was rotated away: sealed under the key, in the index store.
void StoreRotatedMarker(IndexCore& core);
// Whether the index store holds a marker that opens under the core's key.
// Store failures propagate.
bool HoldsRotatedMarker(IndexCore& core);

// After the switch: moves the map record to an epoch no one derives, naming
// kRetiredQuantizer, lease released, then deletes every other row of the
// identity but the map record (the tombstone that refuses stale
// reservations) and the rotated marker.
void RetireIdentity(IndexCore& core);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_KEY_ROTATION_H_
