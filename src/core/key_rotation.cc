/*
 * Carries out the identity-level steps of a key rotation: emptying the index, data and items
 * stores, writing and checking a marker sealed under the index key, and retiring an identity. The
 * marker is the fixed text sealed with the index key under kRotatedMarkerKey, and
 * HoldsRotatedMarker opens it and compares the result with that text.
 */
#include "core/key_rotation.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/counter_map.h"
#include "core/index_core.h"
#include "core/map_record.h"
#include "core/sealed_record.h"

namespace zorvex::internal {
namespace {

const char kMarkerText[] = "zorvex:key-rotated";

// Subtracting 1 from sizeof drops the terminating NUL, so the marker bytes are the text alone.
Bytes MarkerPlaintext() { return Bytes(kMarkerText, kMarkerText + sizeof(kMarkerText) - 1); }

}  // namespace

void EmptyRowStores(IndexCore& core) {
  core.index_store().DeleteIndex();
  core.data_store().DeleteIndex();
  core.items_store().DeleteIndex();
}

void StoreRotatedMarker(IndexCore& core) {
  core.index_store().PushItem(kRotatedMarkerKey, SealBytes(MarkerPlaintext(), core.index_key()));
}

bool HoldsRotatedMarker(IndexCore& core) {
  const Bytes sealed = core.index_store().GetItem(kRotatedMarkerKey);
  // An empty read means no marker, and nothing is opened.
  if (sealed.empty()) return false;
  try {
    return OpenSealedBytes(sealed, core.index_key()) == MarkerPlaintext();
  } catch (const std::exception&) {
    return false;  // sealed under another key: not this key's rotation
  }
}

void RetireIdentity(IndexCore& core) {
  core.UpdateMap([](MapRecord& map) {
    // The new epoch passes both counters: with epoch 5 and next_epoch 9 it becomes 9 (next 10);
    // with next_epoch 3 it becomes 6 (next 7).
    map.epoch = std::max(map.next_epoch, map.epoch + 1);
    map.next_epoch = map.epoch + 1;
    map.quantizer = kRetiredQuantizer;
    map.lease_epoch = 0;
    map.lease_expiry_ms = 0;
    map.frozen = false;
    std::fill(map.counters.begin(), map.counters.end(), 0);
  });
  std::vector<uint64_t> keys = core.index_store().GetAllKeys();
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [](uint64_t key) {
                              // These three rows survive the retirement; every other index-store
                              // row goes.
                              return key == kMapKey || key == kMapVersionKey ||
                                     key == kRotatedMarkerKey;
                            }),
             keys.end());
  if (!keys.empty()) core.index_store().BatchDeleteItems(keys);
  core.data_store().DeleteIndex();
  core.items_store().DeleteIndex();
}

}  // namespace zorvex::internal
