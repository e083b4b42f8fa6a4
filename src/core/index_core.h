// IndexCore: the internal context of one open encrypted index. It holds the
// index name and key, the keys derived from them, the four backing stores
// (index and data stores shared, config and items stores owned outright), the
// counter map of list positions, the per-list salts and seeds, and the core's
// own encrypted configuration item (name + ".cei"); it also keeps the front's
// encrypted configuration item (name + ".cvs") for it.
//
// A context exists only fully created or loaded: the factories either return
// a usable one or throw, leaving nothing behind in memory. Destroying it
// writes nothing: every change of the map record is stored when it is made,
// and a record written back later could only be older than the stored one.
// Other objects share the stored index under docs/concurrency.md. One caller
// at a time: the core takes no locks. Every message of the core goes to
// the logger given at creation, which must outlive it.
#ifndef ZORVEX_CORE_INDEX_CORE_H_
#define ZORVEX_CORE_INDEX_CORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/keystore.h"
#include "base/db_config.h"
#include "base/logger.h"
#include "core/change_log.h"
#include "core/counter_map.h"
#include "core/list_cache.h"
#include "core/list_token_cache.h"
#include "core/list_tokens.h"
#include "crypto/aes_gcm.h"
#include "crypto/secret_key.h"

namespace zorvex::internal {


// An index object outlived the stored index it opened (IndexCore::CheckIncarnation).
class StaleIndex : public std::runtime_error {
 public:
  StaleIndex();

 protected:
  explicit StaleIndex(const char* message) : std::runtime_error(message) {}
};

// The stored index is now opened by another key: the object's key was rotated
// away (core/key_rotation.h). A StaleIndex with its own message.
class KeyRotated : public StaleIndex {
 public:
  KeyRotated();
};

// What the front hands to CreateIndexCore and LoadIndexCore. Every copy of
// the record cleanses its key when it goes; the core keeps its own.
struct IndexCoreParams {
  IndexCoreParams() = default;
  IndexCoreParams(const IndexCoreParams&) = default;
  IndexCoreParams(IndexCoreParams&&) = default;
  IndexCoreParams& operator=(const IndexCoreParams&) = default;
  IndexCoreParams& operator=(IndexCoreParams&&) = default;
  ~IndexCoreParams() { OPENSSL_cleanse(index_key.data(), index_key.size()); }

  std::string index_name;  // non-empty (checked by the front)
  Key32 index_key{};
  zorvex::DBConfig index_location;
  zorvex::DBConfig config_location;
  zorvex::DBConfig items_location;
  // The caller substitutes the index location when its own data location is NONE.
  zorvex::DBConfig data_location;
  std::optional<int32_t> cpu_threads;       // absent: 1
  std::optional<bool> gpu_accelerated;      // absent: false
  std::optional<uint64_t> max_cache_size;   // lists; absent or 0: cache off
  uint32_t tree_depth = 32;                 // ignored by load
  uint32_t vocabulary_size = 1;             // ignored by load
  uint64_t payload_size = 0;                // vector dimension * 4; ignored by load
  // Create only: write no configuration item, so that no one can open the
  // index until the caller publishes it (PublishCoreConfig). A copy or a key
  // rotation fills such a staged index before it takes the name.
  bool staged = false;
};

// Builds the store of one role; CreateBackingStore unless a caller (a test)
// supplies its own.
using StoreBuilder = std::function<std::unique_ptr<backing_store::Keystore>(
    const zorvex::DBConfig& location, const std::string& index_name, uint64_t store_seed,
    backing_store::StoreRole role)>;

class IndexCore {
 public:
  ~IndexCore();
  IndexCore(const IndexCore&) = delete;
  IndexCore& operator=(const IndexCore&) = delete;

  // Empties the index and data stores and, with `delete_config_and_contents`,
  // the config and items stores; throws std::runtime_error when a store still
  // holds items afterwards.
  void DeleteIndexCore(bool delete_config_and_contents);

  // Throws StaleIndex unless the stored core configuration is still the one
  // this core created or loaded: the index was deleted since, or deleted and
  // created anew (perhaps under another key). One small read of the config
  // store; its failures propagate as they are. Only for stores that hold
  // configuration items (not memory).
  void CheckIncarnation();

  // Stores this core's configuration item, name + ".cei": with `take_name` by
  // insert-if-absent (false, writing nothing, when the name is taken), else
  // by overwriting whatever item the name has (a key rotation's switch).
  bool PublishCoreConfig(bool take_name);

  // The front's configuration bytes, encrypted under the index key as
  // name + ".cvs". Empty bytes cannot be stored (std::invalid_argument).
  void StoreFrontConfig(const Bytes& config);
  Bytes LoadFrontConfig();
  // Records the payload size and rewrites name + ".cei".
  void SetPayloadSize(uint64_t payload_size);

  // Per-field metadata summaries of the lists of one epoch, encrypted with the
  // centroid-metadata key, bound to their storage key, and kept in the index
  // store under HashItemIds(centroid-metadata key, SummaryIdentifier(epoch,
  // path)). LoadCentroidMetadata reads those of the current epoch; an absent
  // blob loads as empty.
  std::vector<Bytes> LoadCentroidMetadata(const std::vector<std::string>& paths);
  // Changes each path's summary of `epoch` by compare-and-set: `merge`(i,
  // stored blob) gives the new blob of paths[i], or the stored one unchanged
  // (then nothing is written). Concurrent writers never lose each other's fields.
  void MergeCentroidMetadata(uint64_t epoch, const std::vector<std::string>& paths,
                             const std::function<Bytes(size_t, const Bytes&)>& merge);
  // The front configuration whose centroids file the lists of `epoch`, kept
  // sealed (and bound to its key) in the index store from before the rebuild
  // that makes the epoch switches until the next rebuild supersedes it:
  // whoever reads a map naming the epoch can load its centroids even when
  // `.cvs` is older. An absent copy loads as empty.
  void StoreConfigCopy(uint64_t epoch, const Bytes& config);
  Bytes LoadConfigCopy(uint64_t epoch);
  void DeleteConfigCopy(uint64_t epoch);
  // The index-store keys of the summaries of `paths` under `epoch`, for
  // readers that open each blob themselves (verify): sealed under
  // centroid_metadata_key() and bound to their key.
  std::vector<uint64_t> SummaryStorageKeys(uint64_t epoch,
                                           const std::vector<std::string>& paths) const;
  // Removes the summaries of `paths` under `epoch` (an epoch no one reads any more).
  void DeleteCentroidMetadata(uint64_t epoch, const std::vector<std::string>& paths);

  // Counter map: see core/counter_map.h.
  void LoadCounterMap();
  bool StoreCounterMap();
  // Changes the stored map record by compare-and-set (CounterMap::Update).
  void UpdateMap(const std::function<void(MapRecord&)>& change);
  // One position per list number, consecutive within a list in input order,
  // in the lists of generation() (StaleListCount when the stored map holds
  // others). A list number outside the stored map throws std::out_of_range.
  std::vector<uint32_t> ReserveListPositions(const std::vector<uint32_t>& list_numbers);
  // The lists this object files into and reads: epoch, quantizer version and
  // list count. Adopting another epoch or list count regenerates the salts and
  // seeds and empties the list and token caches. Writes nothing.
  ListGeneration generation() const { return {epoch_, quantizer_, vocabulary_size_}; }
  void AdoptGeneration(const ListGeneration& generation);
  // Salts and seeds of `n_lists` lists of `epoch` (a rebuild's new lists).
  SaltsAndSeeds MakeSaltsAndSeeds(uint64_t epoch, uint64_t n_lists) const;
  // New number of lists (1 to 2^32, else std::invalid_argument): keeps the
  // stored counters when their count matches, else starts from zeros in memory;
  // regenerates the salts and seeds and empties the list and token caches,
  // whose list numbers meant other lists. Writes nothing. A failure changes nothing.
  void ResizeVocabulary(uint64_t vocabulary_size);
  // Rebuilds the salts and seeds when their count differs from the vocabulary size.
  void RegenerateSaltsAndSeeds();

  uint64_t tree_depth() const { return tree_depth_; }
  uint64_t vocabulary_size() const { return vocabulary_size_; }
  uint64_t cpu_threads() const { return cpu_threads_; }
  bool gpu_accelerated() const { return gpu_accelerated_; }
  uint64_t payload_size() const { return payload_size_; }
  uint64_t max_cache_size() const { return max_cache_size_; }
  const std::vector<uint32_t>& counter_map() const { return counter_map_->counters(); }
  uint64_t counter_map_version() const { return counter_map_->version(); }
  // The map record as last loaded or stored.
  const MapRecord& map() const { return counter_map_->record(); }
  uint64_t epoch() const { return epoch_; }
  const Key32& index_key() const { return index_key_; }
  const Key32& data_key() const { return data_key_; }
  const Key32& content_key() const { return content_key_; }
  const Key32& centroid_metadata_key() const { return centroid_metadata_key_; }
  const Key32& hashed_index_name() const { return hashed_index_name_; }
  // First 8 bytes of the hashed index name, big-endian; with the role number
  // it gives every store of this index its identity.
  uint64_t store_seed() const { return store_seed_; }
  uint64_t id_size() const { return id_size_; }
  const std::string& index_name() const { return index_name_; }
  const std::string& reserved_text() const { return reserved_text_; }
  backing_store::Keystore& index_store() { return *index_store_; }
  backing_store::Keystore& data_store() { return *data_store_; }
  backing_store::Keystore& config_store() { return *config_store_; }
  backing_store::Keystore& items_store() { return *items_store_; }
  const SaltsAndSeeds& salts_and_seeds() const { return salts_and_seeds_; }
  zorvex::Logger& logger() const { return logger_; }
  // Whole decrypted lists kept between queries; max_cache_size() lists, 0 = off.
  ListCache& list_cache() { return list_cache_; }
  // Derived list tokens kept between queries (core/list_token_cache.h).
  ListTokenCache& list_token_cache() { return list_token_cache_; }
  // The change log (core/change_log.h) that keeps the list caches of every
  // object over this index honest: writers record items they deleted or
  // re-filed and lists they rebuilt; queries refresh the cache from it first.
  void RecordChangedItems(const std::vector<uint64_t>& item_keys);
  void RecordListsReplaced();
  void RefreshListCache();

 private:
  enum class Mode { kCreate, kLoad };
  friend std::unique_ptr<IndexCore> CreateIndexCore(const IndexCoreParams&, zorvex::Logger&,
                                                    const StoreBuilder&);
  friend std::unique_ptr<IndexCore> LoadIndexCore(const IndexCoreParams&, zorvex::Logger&,
                                                   const StoreBuilder&);

  IndexCore(const IndexCoreParams& params, zorvex::Logger& logger, const StoreBuilder& build,
            Mode mode);
  void OpenStores(const IndexCoreParams& params, const StoreBuilder& build);
  void Create(const IndexCoreParams& params);
  void Load();
  void DeriveDomainKeys();
  // The core's configuration item as stored: serialised, sealed under the index key.
  Bytes SealedCoreConfig() const;
  void StoreCoreConfig();
  // Seals `plaintext` under the index key and stores it as configuration item `name`.
  void PushSealedConfigItem(const std::string& name, const Bytes& plaintext);
  Bytes LoadSealedConfigItem(const std::string& name);

  uint64_t tree_depth_ = 32;
  uint64_t vocabulary_size_ = 1;
  // With vocabulary_size_, the lists this object works with (generation()).
  uint64_t epoch_ = 0;
  uint64_t quantizer_ = kUnknownQuantizer;
  uint64_t cpu_threads_ = 1;
  bool gpu_accelerated_ = false;
  uint64_t payload_size_ = 0;
  uint64_t max_cache_size_ = 0;
  // Cleansed when the core goes; the counter map and change log borrow index_key_.
  SecretKey index_key_;
  SecretKey data_key_;
  SecretKey content_key_;
  SecretKey centroid_metadata_key_;
  SecretKey hashed_index_name_;
  uint64_t store_seed_ = 0;
  uint64_t id_size_ = 8;
  std::string index_name_;
  std::shared_ptr<backing_store::Keystore> index_store_;
  std::shared_ptr<backing_store::Keystore> data_store_;
  std::unique_ptr<backing_store::Keystore> config_store_;
  std::unique_ptr<backing_store::Keystore> items_store_;
  // Both borrow the index store, so they are declared (and destroyed) after it.
  std::unique_ptr<CounterMap> counter_map_;
  std::unique_ptr<ChangeLog> change_log_;
  SaltsAndSeeds salts_and_seeds_;
  std::string reserved_text_;
  std::vector<uint8_t> incarnation_;  // see CheckIncarnation
  zorvex::Logger& logger_;
  // Declared after max_cache_size_, whose value sizes it.
  ListCache list_cache_{max_cache_size_};
  ListTokenCache list_token_cache_;
};

// The identifier a summary of `path` has in `epoch`: the path itself in epoch
// 0, so that summaries written before epochs existed read as they are.
std::string SummaryIdentifier(uint64_t epoch, const std::string& path);

// A new index in storage: fails with std::runtime_error "Index name <name>
// already exists", having written nothing, when the config store already holds
// name + ".cei". The item is written by insert-if-absent, so of several
// creators of one name, in any processes, exactly one succeeds. Unless the
// index location is in memory: nothing outlives such an index, its item is
// overwritten.
std::unique_ptr<IndexCore> CreateIndexCore(const IndexCoreParams& params, zorvex::Logger& logger,
                                           const StoreBuilder& build = {});
// An index restored from storage; a wrong key fails in decryption, a key
// rotated away (core/key_rotation.h) with KeyRotated.
std::unique_ptr<IndexCore> LoadIndexCore(const IndexCoreParams& params, zorvex::Logger& logger,
                                         const StoreBuilder& build = {});

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_INDEX_CORE_H_
