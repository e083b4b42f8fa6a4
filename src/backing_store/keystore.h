// Keystore: the storage interface of the encrypted index core. A store keeps
// opaque byte values under unsigned 64-bit keys, one versioned "map" value
// written by compare-and-set, and a few configuration items under text names.
// It never interprets a value. One store object serves exactly one (index,
// role) pair for its whole life and only ever sees entries of that identity.
//
// Thread safety: none. A store belongs to one index context and must not be
// called from two threads at once. PushMap and InsertConfigItemIfAbsent are
// atomic across processes wherever the store is shared (every store but
// memory, whose objects share nothing).
//
// Failures: invalid arguments throw std::invalid_argument, storage failures
// StoreError (store_error.h, a std::runtime_error) with the store's message.
// No operation retries, and a store stays usable after a failure. A database
// store works only in the process that opened it (owning_process.h).
#ifndef ZORVEX_BACKING_STORE_KEYSTORE_H_
#define ZORVEX_BACKING_STORE_KEYSTORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_matrix.h"

namespace zorvex::internal::backing_store {

// Which of an index's four stores an object is; the number is part of the
// store's identity (store seed + role).
enum class StoreRole : int32_t { kIndex = 0, kConfig = 1, kItems = 2, kData = 3 };

// A freshly built store accepts fixed-size values of this many bytes.
inline constexpr uint64_t kDefaultFixedValueSize = 8;

// The configuration items of an index are named after it: the core's own
// configuration is index name + kCoreConfigSuffix, the front's index name +
// kFrontConfigSuffix, and the dimension that the first upsert fixed (claimed
// once, by insert-if-absent) index name + kDimensionSuffix.
inline constexpr char kCoreConfigSuffix[] = ".cei";
inline constexpr char kFrontConfigSuffix[] = ".cvs";
inline constexpr char kDimensionSuffix[] = ".dim";
// Every configuration item name of an index, as above, for stores that remove
// an index's items by name.
inline constexpr const char* kConfigSuffixes[] = {kCoreConfigSuffix, kFrontConfigSuffix,
                                                  kDimensionSuffix};

class Keystore {
 public:
  Keystore() = default;
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;
  virtual ~Keystore() = default;

  // Row i of `values` becomes the value of keys[i]. Validated before anything
  // is written: no keys, a row count other than the key count, or a row length
  // other than the fixed value size throw std::invalid_argument. A key given
  // twice keeps its last value.
  virtual void BatchPushFixedItems(const std::vector<uint64_t>& keys, const ByteMatrix& values) = 0;
  // values[i] belongs to keys[i]; empty values are skipped (they neither store
  // nor overwrite). No keys throw std::invalid_argument.
  virtual void BatchPushItems(const std::vector<uint64_t>& keys,
                              const std::vector<Bytes>& values) = 0;
  // Inserts or overwrites one value.
  virtual void PushItem(uint64_t key, const Bytes& value) = 0;
  // Compare-and-set: when the version stored under `version_key` (absent = 0)
  // equals `expected_version`, stores `map_value` under `map_key` and
  // expected + 1 under `version_key`, both or neither, and returns true;
  // otherwise writes nothing and returns false.
  virtual bool PushMap(uint64_t map_key, const Bytes& map_value, uint64_t version_key,
                       const uint64_t& expected_version) = 0;
  // Removes the keys; absent keys are ignored.
  virtual void BatchDeleteItems(const std::vector<uint64_t>& keys) = 0;
  virtual void DeleteItem(uint64_t key) = 0;
  // The stored value, empty when the key is absent.
  virtual Bytes GetItem(uint64_t key) = 0;
  // The stored map (empty when absent) and its version (0 when absent).
  virtual std::pair<Bytes, uint64_t> GetMap(uint64_t map_key, uint64_t version_key) = 0;
  // One row per key in request order, row length = fixed value size; an absent
  // key gives a row of zero bytes.
  virtual ByteMatrix BatchGetItems(const std::vector<uint64_t>& keys) = 0;
  // One value per key in request order; an absent key gives an empty value.
  virtual std::vector<Bytes> BatchGetVariable(const std::vector<uint64_t>& keys) = 0;
  // Configuration items by text name. Only a config-role store must support them.
  virtual void PushConfigItem(const std::string& name, const Bytes& value) = 0;
  virtual Bytes LoadConfigItem(const std::string& name) = 0;
  virtual bool ConfigItemExists(const std::string& name) = 0;
  // Stores `value` under `name` only when no item of that name exists, and
  // says whether it did: of several callers, in any processes, inserting one
  // name at once, exactly one gets true and the stored value is that one's.
  // The memory store keeps no items and always answers true.
  virtual bool InsertConfigItemIfAbsent(const std::string& name, const Bytes& value) = 0;
  // Removes every entry of this store's identity (and, for the config role, the
  // store's configuration items).
  virtual void DeleteIndex() = 0;
  // Number and list (in no particular order) of the keys of this identity.
  virtual uint64_t CountItems() = 0;
  virtual std::vector<uint64_t> GetAllKeys() = 0;
  // Total length in bytes of this identity's values, the map and its version
  // included, and for the config role also of its index's configuration items
  // (kConfigSuffixes). Summed where the values live, so none of them is read out: cheap
  // enough for a statistics call.
  virtual uint64_t ValueBytes() = 0;
  // Sets the fixed value size of BatchPushFixedItems and BatchGetItems.
  virtual void SetKeySize(const uint64_t& size) = 0;
};

// A map version as stores keep it in bytes: 8 bytes, little-endian.
Bytes EncodeMapVersion(uint64_t version);
// The version held in `bytes`, or nothing when they are not exactly 8 bytes.
std::optional<uint64_t> DecodeMapVersion(const Bytes& bytes);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_KEYSTORE_H_
