/*
 * Creates or reopens the internal context of one encrypted index. The private constructor is
 * reached only through CreateIndexCore or LoadIndexCore. It derives a hashed name and store seed
 * from the index key and name, opens the four backing stores, and builds the counter map and
 * change log over the index store. It then writes a fresh sealed core configuration or decrypts
 * the stored one, and derives the data, content and centroid-metadata keys last. Later calls keep
 * the sealed configuration items, per-epoch metadata summaries and configuration copies in the
 * stores, and clear the list caches and rebuild salts and seeds whenever the epoch or list count
 * changes.
 */
#include "core/index_core.h"

#include <omp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "backing_store/connection_secrets.h"
#include "backing_store/sqlite_keystore.h"
#include "backing_store/store_error.h"
#include "backing_store/store_factory.h"
#include "core/bound_value.h"
#include "core/core_config.h"
#include "core/item_crypto.h"
#include "core/key_rotation.h"
#include "core/sealed_record.h"
#include "crypto/hashing.h"

namespace zorvex::internal {

using backing_store::kCoreConfigSuffix;
using backing_store::kFrontConfigSuffix;
using backing_store::Keystore;
using backing_store::StoreRole;
namespace {

// 2^32 lists, so the highest list number, 4294967295, still fits the uint32_t that
// MakeSaltsAndSeeds and the list positions use.
constexpr uint64_t kMaxVocabularySize = uint64_t{1} << 32;
// Drawn once by Create, stored inside the sealed core configuration, and compared byte for byte by
// CheckIncarnation.
constexpr size_t kIncarnationSize = 16;

// Shared by StaleIndex's what() and the error that CheckIncarnation logs, so the thrown message
// and the logged one match.
const char* const kStaleIndex =
    "This index object refers to an index that was deleted (or deleted and created anew) since "
    "it was opened; load the index again to use it.";

// The connection string names the database in the log, its password masked.
std::string DescribeLocation(const zorvex::DBConfig& location) {
  if (!location.connection_string) return "Memory";
  return backing_store::RedactedConnectionString(*location.connection_string);
}

}  // namespace

StaleIndex::StaleIndex() : std::runtime_error(kStaleIndex) {}

KeyRotated::KeyRotated()
    : StaleIndex(
          "The index key was rotated: this object's key opens the index no more; load the index "
          "with the new key.") {}

// A negative cpu_threads clamps to 0 through std::max. For example, -3 becomes 0, and then
// omp_set_num_threads is skipped, leaving OpenMP's own thread count in force.
IndexCore::IndexCore(const IndexCoreParams& params, zorvex::Logger& logger,
                     const StoreBuilder& build, Mode mode)
    : cpu_threads_(static_cast<uint64_t>(std::max(0, params.cpu_threads.value_or(1)))),
      gpu_accelerated_(params.gpu_accelerated.value_or(false)),
      max_cache_size_(params.max_cache_size.value_or(0)),
      index_key_(params.index_key),
      logger_(logger) {
  const std::string db = DescribeLocation(params.index_location);
  // Only creation takes the sizes from params; Load overwrites them from the stored configuration.
  if (mode == Mode::kCreate) {
    tree_depth_ = params.tree_depth;
    vocabulary_size_ = params.vocabulary_size;
    payload_size_ = params.payload_size;
    logger_.Info("Creating new index with db: " + db);
  } else {
    logger_.Info("Loading existing index with db: " + db);
  }
  if (cpu_threads_ != 0) omp_set_num_threads(static_cast<int>(cpu_threads_));

  index_name_ = params.index_name;
  // The hashed name depends on both the key and the name, and the store seed is taken from it, so
  // the same name under another key opens stores of another identity.
  hashed_index_name_.Take(HmacSha3(index_key_, index_name_));
  store_seed_ = DigestWord(hashed_index_name_);
  if (mode == Mode::kLoad && !build &&
      params.config_location.location == zorvex::Location::SQLITE) {
    // Opening a file store creates its file and tables; loading an index that
    // is not there must leave nothing behind.
    backing_store::RequireSqliteConfigItem(params.config_location,
                                           index_name_ + kCoreConfigSuffix);
  }
  OpenStores(params, build);
  // Both are built after OpenStores because they hold a reference to *index_store_, and before
  // Create or Load, which reset or load the counter map.
  counter_map_ = std::make_unique<CounterMap>(*index_store_, index_key_, logger_);
  change_log_ = std::make_unique<ChangeLog>(*index_store_, index_key_, logger_);
  if (mode == Mode::kCreate) {
    Create(params);
  } else {
    Load();
  }
}

IndexCore::~IndexCore() = default;

void IndexCore::OpenStores(const IndexCoreParams& params, const StoreBuilder& build) {
  // A supplied builder replaces CreateBackingStore entirely; every role gets the same name and
  // seed, and only the role tells the stores apart.
  auto open = [&](const zorvex::DBConfig& location, StoreRole role) {
    return build ? build(location, index_name_, store_seed_, role)
                 : backing_store::CreateBackingStore(location, index_name_, store_seed_, role,
                                                     logger_);
  };
  logger_.Info("Creating backing stores");
  // If a later open throws, the stores already opened are released with the other constructed
  // members while the constructor unwinds.
  index_store_ = open(params.index_location, StoreRole::kIndex);
  data_store_ = open(params.data_location, StoreRole::kData);
  config_store_ = open(params.config_location, StoreRole::kConfig);
  items_store_ = open(params.items_location, StoreRole::kItems);
}

void IndexCore::Create(const IndexCoreParams& params) {
  logger_.Info("Backing stores successfully created");
  // Tells this index from one created later under the same name: handles
  // opened on the earlier one are refused (see CheckCurrent in the front).
  incarnation_.resize(kIncarnationSize);
  // RAND_bytes returns 1 only on success, so 0 and -1 both end creation here, before anything is
  // written.
  if (RAND_bytes(incarnation_.data(), static_cast<int>(incarnation_.size())) != 1) {
    throw std::runtime_error("Could not draw random bytes for the new index");
  }
  counter_map_->Reset(vocabulary_size_);
  // A staged index writes nothing, a memory index overwrites unconditionally, and a stored index
  // takes the name by insert-if-absent or fails.
  if (params.staged) {
    // Published by the caller once the index is filled (PublishCoreConfig).
  } else if (params.index_location.location == zorvex::Location::MEMORY) {
    // Nothing outlives a memory index, so its name is never taken.
    StoreCoreConfig();
  } else if (!config_store_->InsertConfigItemIfAbsent(index_name_ + kCoreConfigSuffix,
                                                      SealedCoreConfig())) {
    // Insert-if-absent rather than a check before the write: of several
    // processes creating one name at once, exactly one gets it.
    const std::string message = "Index name " + index_name_ + " already exists";
    logger_.Error(message);
    throw std::runtime_error(message);
  }
  // Runs for staged indexes too, so they can be filled before PublishCoreConfig.
  DeriveDomainKeys();
  logger_.Info("Index successfully created");
}

void IndexCore::Load() {
  logger_.Info("Backing store successfully created");
  Bytes plain;
  try {
    plain = LoadSealedConfigItem(index_name_ + kCoreConfigSuffix);
  } catch (const backing_store::StoreError&) {
    // Store failures are rethrown before the generic handler, so a broken store is never reported
    // as KeyRotated.
    throw;
  } catch (const std::exception&) {
    // A key rotated away opens nothing; it says so rather than fail to decrypt.
    if (HoldsRotatedMarker(*this)) {
      // Only when the rotation marker is present does the error become KeyRotated; otherwise the
      // original exception goes out unchanged.
      const KeyRotated rotated;
      logger_.Error(rotated.what());
      throw rotated;
    }
    throw;
  }
  const CoreConfigValues config = DeserializeCoreConfig(plain, logger_);
  tree_depth_ = config.tree_depth;
  vocabulary_size_ = config.vocabulary_size;
  payload_size_ = config.payload_size;
  id_size_ = config.id_size;
  reserved_text_ = config.reserved_text;
  incarnation_ = config.incarnation;
  // The index store learns the key size that the stored configuration recorded; DeleteIndexCore
  // resets this to 8.
  index_store_->SetKeySize(id_size_);
  LoadCounterMap();
  // A rebuilt index's lists are the map's, whatever `.cei` recorded at creation.
  const MapRecord& map = counter_map_->record();
  // A nonzero map epoch means the lists were rebuilt, so the map's epoch, quantizer and counter
  // count win. For example, a .cei of 100 lists with a map at epoch 3 holding 256 counters gives
  // vocabulary_size_ 256. At epoch 0, quantizer_ stays kUnknownQuantizer.
  if (map.epoch != 0) {
    epoch_ = map.epoch;
    quantizer_ = map.quantizer;
    vocabulary_size_ = map.counters.size();
  }
  DeriveDomainKeys();
  logger_.Info("Index successfully loaded");
}

void IndexCore::DeriveDomainKeys() {
  // Each key is HMAC-SHA3 of the index name plus its own suffix under the index key, so the keys
  // differ per domain and per index name.
  data_key_.Take(HmacSha3(index_key_, index_name_ + ".data"));
  content_key_.Take(HmacSha3(index_key_, index_name_ + ".content"));
  centroid_metadata_key_.Take(HmacSha3(index_key_, index_name_ + ".centroid_metadata"));
}

// Every field, incarnation included, comes from the members, so each rewrite of .cei keeps the
// incarnation that CheckIncarnation compares.
Bytes IndexCore::SealedCoreConfig() const {
  CoreConfigValues config;
  config.tree_depth = tree_depth_;
  config.vocabulary_size = vocabulary_size_;
  config.payload_size = payload_size_;
  config.id_size = id_size_;
  config.reserved_text = reserved_text_;
  config.incarnation = incarnation_;
  return SealBytes(SerializeCoreConfig(config), index_key_);
}

void IndexCore::StoreCoreConfig() {
  config_store_->PushConfigItem(index_name_ + kCoreConfigSuffix, SealedCoreConfig());
}

void IndexCore::PushSealedConfigItem(const std::string& name, const Bytes& plaintext) {
  config_store_->PushConfigItem(name, SealBytes(plaintext, index_key_));
}

Bytes IndexCore::LoadSealedConfigItem(const std::string& name) {
  return OpenSealedBytes(config_store_->LoadConfigItem(name), index_key_);
}

void IndexCore::DeleteIndexCore(bool delete_config_and_contents) {
  logger_.Info("Deleting index " + index_name_);
  auto empty_store = [&](Keystore& store, const char* which) {
    store.DeleteIndex();
    // The count is taken after DeleteIndex, and the first store that is not empty stops the
    // deletion; later stores are left untouched.
    if (store.CountItems() != 0) {
      const std::string message =
          std::string("Some items in the ") + which + " backing store weren't deleted";
      logger_.Error(message);
      throw std::runtime_error(message);
    }
  };
  empty_store(*index_store_, "index");
  empty_store(*data_store_, "data");
  counter_map_->Reset(vocabulary_size_);
  id_size_ = 8;
  StoreCoreConfig();
  if (delete_config_and_contents) {
    empty_store(*config_store_, "config");
    empty_store(*items_store_, "items");
  }
}

// Three outcomes count as not current: an absent item (sealed stays empty), an item that will not
// open under this key, and a different incarnation. A rotation marker then turns the error into
// KeyRotated.
void IndexCore::CheckIncarnation() {
  Bytes sealed;
  try {
    sealed = config_store_->LoadConfigItem(index_name_ + kCoreConfigSuffix);
  } catch (const backing_store::StoreError&) {
    throw;  // the store failed: that says nothing about the index
  } catch (const std::exception&) {
    // absent: the index was deleted
  }
  bool current = false;
  if (!sealed.empty()) {
    try {
      // Sealed under another key (a new index of the same name) it fails to open.
      const Bytes plain = OpenSealedBytes(sealed, index_key_);
      current = DeserializeCoreConfig(plain, logger_).incarnation == incarnation_;
    } catch (const std::exception&) {
      current = false;
    }
  }
  if (!current) {
    if (HoldsRotatedMarker(*this)) {
      const KeyRotated rotated;
      logger_.Error(rotated.what());
      throw rotated;
    }
    logger_.Error(kStaleIndex);
    throw StaleIndex();
  }
}

// Returns false only with take_name when the name is already held; overwriting always reports
// true.
bool IndexCore::PublishCoreConfig(bool take_name) {
  const std::string name = index_name_ + kCoreConfigSuffix;
  if (take_name) return config_store_->InsertConfigItemIfAbsent(name, SealedCoreConfig());
  config_store_->PushConfigItem(name, SealedCoreConfig());
  return true;
}

void IndexCore::StoreFrontConfig(const Bytes& config) {
  PushSealedConfigItem(index_name_ + kFrontConfigSuffix, config);
}

Bytes IndexCore::LoadFrontConfig() {
  return LoadSealedConfigItem(index_name_ + kFrontConfigSuffix);
}

// Overwrites .cei with PushConfigItem and keeps the current incarnation.
void IndexCore::SetPayloadSize(uint64_t payload_size) {
  payload_size_ = payload_size;
  StoreCoreConfig();
}

// For example, epoch 5 and path "a.b" give a NUL byte followed by "5:a.b"; epoch 0 gives "a.b".
std::string SummaryIdentifier(uint64_t epoch, const std::string& path) {
  if (epoch == 0) return path;
  // A path never starts with a NUL byte, so no epoch-0 path can collide.
  return std::string(1, '\0') + std::to_string(epoch) + ":" + path;
}

namespace {

// Kind "" yields blob keys and kind "v" yields version-counter keys. Both are hashed under the
// same key, so each path's blob and version live at distinct index-store keys.
std::vector<uint64_t> SummaryKeys(uint64_t epoch, const std::vector<std::string>& paths,
                                  const Key32& key, const char* kind) {
  std::vector<std::string> identifiers;
  identifiers.reserve(paths.size());
  for (const std::string& path : paths) identifiers.push_back(kind + SummaryIdentifier(epoch, path));
  return HashItemIds(identifiers, key);
}

// Built once on the first call and shared by every summary merge.
const VersionedRecordTexts& SummaryTexts() {
  static const VersionedRecordTexts texts{"", "Metadata summary update lost a race. Retrying...",
                                          "Metadata summary update failed: ",
                                          "Failed to update a metadata summary in ", " retries."};
  return texts;
}

}  // namespace

std::vector<uint64_t> IndexCore::SummaryStorageKeys(uint64_t epoch,
                                                   const std::vector<std::string>& paths) const {
  return SummaryKeys(epoch, paths, centroid_metadata_key_, "");
}

// Returns early on no paths, so no store call is made; blobs[i] answers paths[i].
std::vector<Bytes> IndexCore::LoadCentroidMetadata(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  const std::vector<uint64_t> keys = SummaryKeys(epoch_, paths, centroid_metadata_key_, "");
  std::vector<Bytes> blobs =
      DecryptItems(index_store_->BatchGetVariable(keys), centroid_metadata_key_, logger_);
  // Removes the binding to keys[i] that MergeCentroidMetadata added before encryption.
  for (size_t i = 0; i < blobs.size(); ++i) UnbindFromKey(blobs[i], keys[i]);
  return blobs;
}

void IndexCore::MergeCentroidMetadata(uint64_t epoch, const std::vector<std::string>& paths,
                                      const std::function<Bytes(size_t, const Bytes&)>& merge) {
  const std::vector<uint64_t> keys = SummaryKeys(epoch, paths, centroid_metadata_key_, "");
  const std::vector<uint64_t> versions = SummaryKeys(epoch, paths, centroid_metadata_key_, "v");
  for (size_t i = 0; i < paths.size(); ++i) {
    // Each path has its own compare-and-set on its version key, so a failure on one path leaves
    // the earlier paths already written.
    UpdateVersioned(
        *index_store_, keys[i], versions[i],
        [&](const Bytes& sealed, uint64_t) -> std::optional<Bytes> {
          Bytes stored;
          // An empty sealed value is an absent summary: merge receives empty bytes.
          if (!sealed.empty()) {
            stored = std::move(DecryptItems({sealed}, centroid_metadata_key_, logger_)[0]);
            UnbindFromKey(stored, keys[i]);
          }
          Bytes merged = merge(i, stored);
          // Returning nullopt writes nothing, which is why merge must return bytes equal to stored
          // to mean no change.
          if (merged == stored) return std::nullopt;
          return std::move(
              EncryptItems({BindToKey(merged, keys[i])}, centroid_metadata_key_, logger_)[0]);
        },
        SummaryTexts(), logger_, CounterMap::DefaultSleep);
  }
}

// The identifier is a NUL byte then "config:" and the version (e.g. "config:7" after the NUL). A
// digit never follows the NUL, so it cannot match an epoch summary identifier.
static uint64_t ConfigCopyKey(uint64_t version, const Key32& key) {
  return HashItemIds({std::string(1, '\0') + "config:" + std::to_string(version)}, key)[0];
}

void IndexCore::StoreConfigCopy(uint64_t version, const Bytes& config) {
  const uint64_t key = ConfigCopyKey(version, centroid_metadata_key_);
  // Bound to its storage key, then sealed under the index key rather than the centroid-metadata
  // key.
  index_store_->PushItem(key, SealBytes(BindToKey(config, key), index_key_));
}

Bytes IndexCore::LoadConfigCopy(uint64_t version) {
  const uint64_t key = ConfigCopyKey(version, centroid_metadata_key_);
  const Bytes sealed = index_store_->GetItem(key);
  // An empty read means no copy exists, and empty bytes are returned without opening.
  if (sealed.empty()) return {};
  Bytes config = OpenSealedBytes(sealed, index_key_);
  UnbindFromKey(config, key);
  return config;
}

void IndexCore::DeleteConfigCopy(uint64_t version) {
  index_store_->DeleteItem(ConfigCopyKey(version, centroid_metadata_key_));
}

// Blob keys and version keys go in one batch, so no version counter outlives its summary's delete
// request.
void IndexCore::DeleteCentroidMetadata(uint64_t epoch, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<uint64_t> keys = SummaryKeys(epoch, paths, centroid_metadata_key_, "");
  const std::vector<uint64_t> versions = SummaryKeys(epoch, paths, centroid_metadata_key_, "v");
  keys.insert(keys.end(), versions.begin(), versions.end());
  index_store_->BatchDeleteItems(keys);
}

void IndexCore::LoadCounterMap() { counter_map_->Load(vocabulary_size_); }

bool IndexCore::StoreCounterMap() { return counter_map_->Store(); }

void IndexCore::UpdateMap(const std::function<void(MapRecord&)>& change) {
  counter_map_->Update(vocabulary_size_, change);
}

std::vector<uint32_t> IndexCore::ReserveListPositions(const std::vector<uint32_t>& list_numbers) {
  // Positions are reserved against generation(), so they belong to the lists this object files
  // into.
  return counter_map_->Reserve(list_numbers, generation());
}

// The quantizer is always taken; only a new epoch or list count triggers validation and the cache
// reset. For example, the same epoch and 256 lists with a new quantizer only update quantizer_.
void IndexCore::AdoptGeneration(const ListGeneration& generation) {
  const bool other_lists =
      generation.epoch != epoch_ || generation.vocabulary_size != vocabulary_size_;
  quantizer_ = generation.quantizer;
  if (!other_lists) return;
  if (generation.vocabulary_size == 0 || generation.vocabulary_size > kMaxVocabularySize) {
    throw std::invalid_argument("Vocabulary size must be between 1 and " +
                                std::to_string(kMaxVocabularySize));
  }
  logger_.Info("Adopting lists of epoch " + std::to_string(generation.epoch) + " (" +
               std::to_string(generation.vocabulary_size) + " lists)");
  epoch_ = generation.epoch;
  vocabulary_size_ = generation.vocabulary_size;
  list_cache_.Clear();
  list_token_cache_.Clear();
  // Clearing forces regeneration even when the list count is unchanged, since
  // RegenerateSaltsAndSeeds skips a correctly sized set whose epoch differs.
  salts_and_seeds_.clear();
  RegenerateSaltsAndSeeds();
}

SaltsAndSeeds IndexCore::MakeSaltsAndSeeds(uint64_t epoch, uint64_t n_lists) const {
  SaltsAndSeeds fresh(n_lists);
  for (uint64_t i = 0; i < n_lists; ++i) {
    // Each list's salt and seed depend on its number, the epoch, the index key and the hashed
    // name.
    fresh[i] = MakeSaltAndSeed(static_cast<uint32_t>(i), epoch, index_key_, hashed_index_name_);
  }
  return fresh;
}

void IndexCore::RecordChangedItems(const std::vector<uint64_t>& item_keys) {
  change_log_->RecordItems(item_keys);
}

void IndexCore::RecordListsReplaced() { change_log_->RecordEveryList(); }

void IndexCore::RefreshListCache() { change_log_->Refresh(list_cache_); }

void IndexCore::ResizeVocabulary(uint64_t vocabulary_size) {
  // List numbers are 32-bit, and an index needs at least one list.
  if (vocabulary_size == 0 || vocabulary_size > kMaxVocabularySize) {
    const std::string message = "Vocabulary size must be between 1 and " +
                                std::to_string(kMaxVocabularySize) + ", got " +
                                std::to_string(vocabulary_size);
    logger_.Error(message);
    throw std::invalid_argument(message);
  }
  logger_.Info("Resizing vocabulary from " + std::to_string(vocabulary_size_) + " to " +
               std::to_string(vocabulary_size));
  // Loading is the step that can fail; nothing is changed before it.
  counter_map_->Load(vocabulary_size);
  vocabulary_size_ = vocabulary_size;
  list_cache_.Clear();
  list_token_cache_.Clear();
  const uint64_t loaded = counter_map_->counters().size();
  // A matching count keeps the stored counters; any other count is replaced by zeros in memory
  // only.
  if (loaded == vocabulary_size) {
    logger_.Info("Loaded existing counter map with correct size (" +
                 std::to_string(vocabulary_size) + ")");
  } else {
    logger_.Info("Counter map size mismatch (has " + std::to_string(loaded) + ", needs " +
                 std::to_string(vocabulary_size) + "), creating new empty counter map");
    counter_map_->Reset(vocabulary_size);
  }
  // Cleared for the same reason as in AdoptGeneration: a resize to the current size must still
  // regenerate.
  salts_and_seeds_.clear();
  RegenerateSaltsAndSeeds();
  logger_.Info("Vocabulary resized and salts/seeds regenerated");
}

void IndexCore::RegenerateSaltsAndSeeds() {
  // Returns early only when the set is non-empty and matches the list count; an empty set is
  // always rebuilt.
  if (!salts_and_seeds_.empty() && salts_and_seeds_.size() == vocabulary_size_) return;
  if (!salts_and_seeds_.empty()) {
    logger_.Info("Regenerating salts_and_seeds due to size mismatch. Current size: " +
                 std::to_string(salts_and_seeds_.size()) +
                 ", Expected: " + std::to_string(vocabulary_size_));
  }
  salts_and_seeds_ = MakeSaltsAndSeeds(epoch_, vocabulary_size_);
}

std::unique_ptr<IndexCore> CreateIndexCore(const IndexCoreParams& params, zorvex::Logger& logger,
                                           const StoreBuilder& build) {
  // Uses new rather than std::make_unique because the constructor is private and only these
  // friends may call it.
  return std::unique_ptr<IndexCore>(new IndexCore(params, logger, build, IndexCore::Mode::kCreate));
}

std::unique_ptr<IndexCore> LoadIndexCore(const IndexCoreParams& params, zorvex::Logger& logger,
                                         const StoreBuilder& build) {
  return std::unique_ptr<IndexCore>(new IndexCore(params, logger, build, IndexCore::Mode::kLoad));
}

}  // namespace zorvex::internal
