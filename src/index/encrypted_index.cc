/*
 * Front object of an index: it validates and creates or loads an index core, keeps the decoded
 * configuration and training state in state_, and keeps that state in step with what other objects
 * on the same stores publish. The configuration passes through the core as serialized bytes, with
 * a copy staged per epoch as a fallback. FollowMap reads the core's counter map record. From its
 * epoch and quantizer version it either reconciles with the front configuration, refuses a
 * key-rotated index, or rebuilds state_ and adopts the new generation. Public accessors take
 * mutex_ and then call helpers such as ConnectedConfig that do not lock.
 */
#include "index/encrypted_index.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "backing_store/store_error.h"
#include "core/key_rotation.h"
#include "index/operation_guard.h"

namespace zorvex {

using zorvex::internal::CreateIndexCore;
using zorvex::internal::LoadIndexCore;

namespace {

// Used both for the CRITICAL log entry and for the exception CheckConnected throws.
const char* const kNotConnected =
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling "
    "this function.";

const char* TrainedWord(bool trained) { return trained ? "trained" : "untrained"; }

}  // namespace

// Configuration counts as shared only when its store is not in memory, and shares_dimension_ also
// needs a persistent index store. Its initialiser reads config_store_holds_config_, so that member
// must be declared first.
EncryptedIndex::EncryptedIndex(const std::string& index_name, const IndexCoreParams& params,
                               Logger& logger,
                               std::shared_ptr<internal::TelemetryAggregator> telemetry,
                               const StoreBuilder& build_store)
    : config_store_holds_config_(params.config_location.location != Location::MEMORY),
      shares_dimension_(config_store_holds_config_ &&
                        params.index_location.location != Location::MEMORY),
      placement_(params),
      build_store_(build_store),
      logger_(logger),
      telemetry_(std::move(telemetry)) {
  state_.index_name = index_name;
  // placement_ was copied from params with the key inside; zeroing that copy leaves the core's as
  // the only one.
  placement_.index_key.fill(0);
}

EncryptedIndex::~EncryptedIndex() = default;

// The key is params.index_key: the core keeps the only copy, so the front holds none.
std::unique_ptr<EncryptedIndex> EncryptedIndex::Create(
    const std::string& index_name, const Key32& /*index_key*/, const IndexConfig& index_config,
    const IndexCoreParams& params, Logger& logger,
    std::shared_ptr<internal::TelemetryAggregator> telemetry, const StoreBuilder& build_store) {
  std::unique_ptr<EncryptedIndex> index(
      new EncryptedIndex(index_name, params, logger, std::move(telemetry), build_store));
  internal::TelemetryAggregator* reporter = index->telemetry_.get();
  // The name and n_lists are checked before any store is touched, so a refused call leaves nothing
  // behind.
  GuardOperation("EncryptedIndex", reporter, [&] {
    logger.Info("EncryptedIndex created with new index configuration");
    if (index_name.empty()) {
      logger.Error("Index name cannot be an empty string.");
      throw std::invalid_argument("Index name cannot be an empty string.");
    }
    if (index_config.n_lists() == 0) {
      logger.Error("n_lists cannot be 0.");
      throw std::invalid_argument("n_lists cannot be 0.");
    }
    index->state_.config = index_config.clone();
  });
  index->cpu_threads_ = params.cpu_threads.value_or(0);
  index->gpu_accelerate_ = params.gpu_accelerated.value_or(false);
  GuardOperation("EncryptedIndex", reporter, [&] {
    index->core_ = CreateIndexCore(params, logger, build_store);
    try {
      // The name was free, so rows under this identity are leftovers (a key
      // rotated away from this one, a dead copy): the new index starts empty.
      if (index->config_store_holds_config_) internal::EmptyRowStores(*index->core_);
      // Saving the front configuration is the last step; a failure here or while emptying rows
      // enters the rollback below.
      index->PersistConfig();
    } catch (const std::exception&) {
      // The core's configuration item alone would make the name "already exist"
      // while nothing could load it: take it back.
      try {
        index->core_->config_store().DeleteIndex();
      } catch (const std::exception& e) {
        logger.Error(std::string("Could not remove the partly created index: ") + e.what());
      }
      index->core_.reset();
      // Rethrows the original failure even when the cleanup also failed, since that second error
      // is only logged.
      throw;
    }
  });
  return index;
}

std::unique_ptr<EncryptedIndex> EncryptedIndex::Load(
    const std::string& index_name, const Key32& /*index_key*/, const IndexCoreParams& params,
    Logger& logger, std::shared_ptr<internal::TelemetryAggregator> telemetry,
    const StoreBuilder& build_store) {
  std::unique_ptr<EncryptedIndex> index(
      new EncryptedIndex(index_name, params, logger, std::move(telemetry), build_store));
  GuardOperation("EncryptedIndex", index->telemetry_.get(), [&] {
    index->core_ = LoadIndexCore(params, logger, build_store);
    DeserializeIndexConfig(index->state_, index->LoadPublishedConfig());
    const uint64_t stored_lists = index->state_.config->n_lists();
    const uint64_t vocabulary = index->core_->vocabulary_size();
    // Only a trained index has lists to size: a stored n_lists of 64 over a core vocabulary of 32
    // resizes the core to 64.
    if (index->state_.is_trained && stored_lists != vocabulary) {
      logger.Info("Index is trained, synchronizing vocabulary size from " +
                  std::to_string(vocabulary) + " to " + std::to_string(stored_lists));
      index->core_->ResizeVocabulary(stored_lists);
    }
    // Runs last, so the map can still replace the configuration just decoded.
    index->FollowMap();
  });
  return index;
}

void EncryptedIndex::CheckConnected() const {
  if (core_ == nullptr) {
    logger_.Critical(kNotConnected);
    throw std::runtime_error(kNotConnected);
  }
}

void EncryptedIndex::CheckCurrent() {
  CheckConnected();
  // The incarnation check is skipped when configuration lives in memory.
  if (config_store_holds_config_) core_->CheckIncarnation();
}

std::vector<uint8_t> EncryptedIndex::LoadPublishedConfig() {
  try {
    return core_->LoadFrontConfig();
  } catch (const internal::backing_store::StoreError&) {
    throw;
  } catch (const std::exception&) {
    const std::vector<uint8_t> copy = core_->LoadConfigCopy(core_->map().epoch);
    if (copy.empty()) throw;
    logger_.Warning("The front configuration is not this key's yet; using the staged copy");
    return copy;
  }
}

void EncryptedIndex::PersistConfig() { PersistConfig(state_); }

void EncryptedIndex::PersistConfig(const IndexState& state) {
  core_->StoreFrontConfig(SerializeIndexConfig(state));
}

uint64_t EncryptedIndex::StoredEntries() {
  core_->LoadCounterMap();
  const std::vector<uint32_t>& counters = core_->counter_map();
  // Summed as uint64 so 32-bit counters cannot overflow: two counters of 3,000,000,000 give
  // 6,000,000,000.
  return std::accumulate(counters.begin(), counters.end(), uint64_t{0});
}

void EncryptedIndex::CountUsage(internal::TelemetryEventType type, uint64_t count) {
  if (telemetry_ == nullptr || count == 0) return;
  // Telemetry takes an int32, so larger counts are clamped: 3,000,000,000 is reported as
  // 2,147,483,647.
  const uint64_t limit = std::numeric_limits<int32_t>::max();
  telemetry_->RecordUsage(type, static_cast<int32_t>(std::min(count, limit)));
}

void EncryptedIndex::DropIndex() {
  const std::lock_guard<std::mutex> lock(mutex_);
  logger_.Info("Deleting Index");
  // Checked before deletion, so a disconnected or superseded object throws and deletes nothing.
  CheckCurrent();
  core_->DeleteIndexCore(true);
  // With core_ gone, every later call that checks the connection throws kNotConnected.
  core_.reset();
  state_.is_trained = false;
  state_.index_name.clear();
  state_.config.reset();
  state_.coarse_centroids.clear();
  state_.auxiliary_matrices.clear();
}

bool EncryptedIndex::IsConnected() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return core_ != nullptr;
}

bool EncryptedIndex::IsTrained() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return state_.is_trained;
}

std::string EncryptedIndex::IndexName() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return state_.index_name;
}

uint32_t EncryptedIndex::QuantizerVersion() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return state_.quantizer_version;
}

// Takes no lock: callers already hold mutex_, and locking the std::mutex a second time would
// deadlock.
const IndexConfig& EncryptedIndex::ConnectedConfig() const {
  CheckConnected();
  return *state_.config;
}

std::unique_ptr<IndexConfig> EncryptedIndex::IndexConfigOf() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ConnectedConfig().clone();
}

std::string EncryptedIndex::IndexTypeName() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return zorvex::IndexTypeName(ConnectedConfig().index_type());
}

uint64_t EncryptedIndex::NLists() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ConnectedConfig().n_lists();
}

uint64_t EncryptedIndex::Dimension() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ConnectedConfig().dimension();
}

std::string EncryptedIndex::MetricName() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return DistanceMetricName(ConnectedConfig().metric());
}

void EncryptedIndex::ResizeVocabularyTo(uint64_t n_lists) {
  core_->ResizeVocabulary(n_lists);
  logger_.Info("Resized vocabulary to match n_lists: " + std::to_string(n_lists));
}

// Snapshots version, training flag, vocabulary size and epoch, then follows the map. Returns true
// when any of the four changed; a failed follow is logged and returned as false.
bool EncryptedIndex::SyncWithStoredConfig() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (core_ == nullptr) return false;
  const uint32_t version = state_.quantizer_version;
  const bool trained = state_.is_trained;
  const uint64_t lists = core_->vocabulary_size();
  const uint64_t epoch = core_->epoch();
  try {
    FollowMap();
  } catch (const std::exception& e) {
    logger_.Error(std::string("Failed to check/reload quantizers: ") + e.what());
    return false;
  }
  return version != state_.quantizer_version || trained != state_.is_trained ||
         lists != core_->vocabulary_size() || epoch != core_->epoch();
}

void EncryptedIndex::FollowMap() {
  // Reloads the map record first, so the decisions below see the latest epoch and quantizer.
  core_->LoadCounterMap();
  const internal::MapRecord& map = core_->map();
  if (map.quantizer == internal::kUnknownQuantizer) {
    // An index from before epochs: its front configuration says which centroids hold.
    if (ReconcileWithStoredConfig()) {
      logger_.Info("Config reloaded - training status or quantizer version update detected");
    }
    // The adopted generation keeps the core's current vocabulary size instead of the map's counter
    // count.
    core_->AdoptGeneration({map.epoch, internal::kUnknownQuantizer, core_->vocabulary_size()});
    return;
  }
  if (map.quantizer == internal::kRetiredQuantizer) {
    // A key rotation retired these lists: the incarnation check says so.
    CheckCurrent();
    throw internal::KeyRotated();
  }
  const uint64_t epoch = map.epoch;
  const uint64_t quantizer = map.quantizer;
  // The number of counters is taken as the list count.
  const uint64_t n_lists = map.counters.size();
  // A nonzero quantizer means trained. Local version 2 against stored 3 reloads, and so does
  // stored 0 while the local state is trained.
  if (quantizer != state_.quantizer_version || state_.is_trained != (quantizer != 0)) {
    logger_.Info("Quantizer version mismatch detected. Current: " +
                 std::to_string(state_.quantizer_version) +
                 ", Stored: " + std::to_string(quantizer));
    // state_ is replaced before the core adopts the generation; if StateOfVersion throws, neither
    // changes.
    state_ = StateOfVersion(quantizer, epoch);
  }
  core_->AdoptGeneration({epoch, quantizer, n_lists});
}

IndexState EncryptedIndex::StateOfVersion(uint64_t version, uint64_t epoch) {
  IndexState loaded;
  // Untrained at version 0: nothing to load, so the current state is returned as a copy.
  if (version == 0 && !state_.is_trained) return CopyIndexState(state_);
  if (config_store_holds_config_) {
    const std::vector<uint8_t> bytes = core_->LoadFrontConfig();
    const auto* stored = VerifiedStoredIndexConfig(bytes);
    // The front configuration is used only when it belongs to the requested version; otherwise the
    // copy staged for this epoch is used.
    if (stored != nullptr && stored->quantizer_version() == version) {
      DeserializeIndexConfig(loaded, bytes);
      return loaded;
    }
  }
  const std::vector<uint8_t> copy = core_->LoadConfigCopy(epoch);
  if (copy.empty()) {
    // Its rebuild was superseded, or the map moved on since it was read.
    throw internal::StaleListCount("The configuration of quantizer version " +
                                   std::to_string(version) + " is not stored");
  }
  DeserializeIndexConfig(loaded, copy);
  return loaded;
}

bool EncryptedIndex::ReconcileWithStoredConfig() {
  // Nothing to reconcile without a core, or when configuration lives in memory.
  if (core_ == nullptr || !config_store_holds_config_) return false;
  try {
    const std::vector<uint8_t> bytes = core_->LoadFrontConfig();
    if (bytes.empty()) return false;
    const auto* stored = VerifiedStoredIndexConfig(bytes);
    if (stored == nullptr) {
      logger_.Error("Invalid stored config buffer");
      return false;
    }
    const bool stored_trained = stored->is_trained();
    const uint32_t stored_version = stored->quantizer_version();
    const bool local_trained = state_.is_trained;

    // Every change is decoded into a copy and swapped in once the core follows,
    // so a failure leaves the object as it was.
    if (local_trained != stored_trained) {
      logger_.Info(std::string("Training status changed. Local: ") + TrainedWord(local_trained) +
                   ", Stored: " + TrainedWord(stored_trained) + ". Reloading config...");
      IndexState reloaded;
      DeserializeIndexConfig(reloaded, bytes);
      // The vocabulary is resized only when the stored index is trained, and before state_ is
      // replaced.
      if (stored_trained) ResizeVocabularyTo(reloaded.config->n_lists());
      state_ = std::move(reloaded);
      logger_.Info("Successfully synced training status and quantizers");
      return true;
    }
    // Both untrained: there are no quantizers to reload.
    if (!local_trained) return false;

    const bool version_changed = stored_version != state_.quantizer_version;
    if (version_changed) {
      logger_.Info("Quantizer version mismatch detected. Current: " +
                   std::to_string(state_.quantizer_version) +
                   ", Stored: " + std::to_string(stored_version));
    }
    bool vocabulary_changed = false;
    if (stored->index_config() != nullptr) {
      const uint64_t vocabulary = core_->vocabulary_size();
      // The stored configuration's n_lists is the vocabulary size the core is expected to have.
      const uint64_t expected = IndexConfigFromRecord(stored->index_config())->n_lists();
      if (vocabulary != expected) {
        vocabulary_changed = true;
        logger_.Info("Vocabulary size mismatch detected. Current: " + std::to_string(vocabulary) +
                     ", Expected: " + std::to_string(expected));
      }
    }
    if (!version_changed && !vocabulary_changed) return false;
    // On a vocabulary-only mismatch the local state is kept and the core is resized to its own
    // n_lists; only a version change decodes the stored bytes.
    IndexState reloaded = CopyIndexState(state_);
    if (version_changed) {
      logger_.Info("Reloading quantizers due to version change...");
      DeserializeIndexConfig(reloaded, bytes);
    }
    if (reloaded.is_trained) ResizeVocabularyTo(reloaded.config->n_lists());
    state_ = std::move(reloaded);
    logger_.Info("Successfully reloaded quantizers with version " +
                 std::to_string(state_.quantizer_version));
    return true;
  } catch (const std::exception& e) {
    logger_.Error(std::string("Failed to check/reload quantizers: ") + e.what());
    return false;
  }
}

}  // namespace zorvex
