/*
 * A Client holds three resolved storage locations, a thread count and the telemetry shared by the
 * indexes it opens. The constructor resolves relative sqlite paths against the optional working
 * directory and then validates the configuration inside GuardOperation. CreateIndex and LoadIndex
 * pick the logger, check their inputs, and assemble IndexCoreParams through CoreParams before
 * handing off to EncryptedIndex. CopyIndex and RotateKey open the source through LoadIndex and
 * delegate the work to it. ListIndexes reads names from the config location.
 */
#include "client/client.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "backing_store/postgres_keystore.h"
#include "backing_store/sqlite_keystore.h"
#include "backing_store/sqlite_location.h"
#include "backing_store/store_error.h"
#include "index/operation_guard.h"

namespace zorvex {

namespace {

// The line is built into one string before the single insertion, then flushed, so it appears whole
// and ahead of any later output.
void Warn(const std::string& text) {
  std::cerr << "[WARNING] " + text + "\n";
  std::cerr.flush();
}

// The chosen logger becomes the one the index core writes through.
Logger& SelectLogger(Logger* logger) {
  // Selection runs before GuardOperation in both callers, so the current logger is switched even
  // when the operation then fails.
  if (logger == nullptr) {
    logger = &Logger::Instance();
    logger->Configure("error", false);
  }
  Logger::SetCurrentLogger(logger);
  return *logger;
}

}  // namespace

// Delegates with nullopt for the working directory. Only the overload below stores a string in
// working_dir_.
Client::Client(std::string api_key, DBConfig index_location, DBConfig config_location,
               DBConfig items_location, int32_t cpu_threads, bool gpu_accelerate,
               internal::TelemetryEndpoint telemetry_endpoint)
    : Client(std::move(api_key), std::move(index_location), std::move(config_location),
             std::move(items_location), cpu_threads, gpu_accelerate,
             std::move(telemetry_endpoint), std::nullopt) {}

Client::Client(std::string api_key, DBConfig index_location, DBConfig config_location,
               DBConfig items_location, int32_t cpu_threads, bool gpu_accelerate,
               std::string working_dir, internal::TelemetryEndpoint telemetry_endpoint)
    : Client(std::move(api_key), std::move(index_location), std::move(config_location),
             std::move(items_location), cpu_threads, gpu_accelerate,
             std::move(telemetry_endpoint), std::optional<std::string>(std::move(working_dir))) {}

// data_location_ starts from the resolved index location's kind, table and connection string. The
// requested thread count is clamped to kMaxCpuThreads, and gpu_accelerate_ is set to false
// whatever was asked.
Client::Client(std::string api_key, DBConfig index_location, DBConfig config_location,
               DBConfig items_location, int32_t cpu_threads, bool gpu_accelerate,
               internal::TelemetryEndpoint telemetry_endpoint,
               std::optional<std::string> working_dir)
    : index_location_(internal::backing_store::ResolveSqliteLocation(index_location, working_dir)),
      config_location_(
          internal::backing_store::ResolveSqliteLocation(config_location, working_dir)),
      items_location_(internal::backing_store::ResolveSqliteLocation(items_location, working_dir)),
      data_location_(index_location_.location, index_location_.table_name,
                     index_location_.connection_string),
      api_key_(std::move(api_key)),
      cpu_threads_(std::min(cpu_threads, kMaxCpuThreads)),
      gpu_accelerate_(false),
      working_dir_(std::move(working_dir)) {
  // Telemetry is built before GuardOperation, which receives its pointer.
  internal::EnsureCurlGlobalInit();
  telemetry_ = std::make_shared<internal::TelemetryAggregator>(api_key_,
                                                               std::move(telemetry_endpoint));
  GuardOperation("Client", telemetry_.get(), [&] {
    // Compares the unclamped argument, so the warning names the count that was asked for.
    // cpu_threads_ already holds the clamped value.
    if (cpu_threads > kMaxCpuThreads) {
      Warn("The Lite edition supports at most 4 CPU threads; " + std::to_string(cpu_threads) +
           " were requested, using 4.");
    }
    if (gpu_accelerate) {
      Warn("GPU acceleration is not available in the Lite edition; running on the CPU.");
    }
    // All three resolved locations are checked, and a Redis one fails the construction.
    for (const DBConfig* location : {&index_location_, &config_location_, &items_location_}) {
      if (location->location == Location::REDIS) {
        throw std::invalid_argument("Redis locations are not supported in the Lite edition.");
      }
    }
    // An index split between process memory and a file would leave the file
    // naming an index whose other half is gone, or resurface stale rows when
    // it is created again: it lives all in memory or all in storage.
    const auto kind_used = [&](Location kind) {
      return index_location_.location == kind || config_location_.location == kind ||
             items_location_.location == kind;
    };
    // Postgres may be combined with either kind. Only sqlite together with memory is refused, for
    // example a sqlite index with memory items.
    if (kind_used(Location::SQLITE) && kind_used(Location::MEMORY)) {
      throw std::invalid_argument(
          "sqlite and memory locations cannot be mixed: an index lives all in memory or all in "
          "persistent storage.");
    }
    // std::min leaves a negative count unchanged, so it is refused here. The init event is sent
    // only once every check above has passed.
    if (cpu_threads < 0) throw std::invalid_argument("cpu_threads cannot be negative.");
    telemetry_->SendInitEvent();
  });
}

EncryptedIndex::IndexCoreParams Client::CoreParams(const std::string& index_name,
                                                   const Key32& index_key,
                                                   std::optional<uint64_t> max_cache_size) const {
  EncryptedIndex::IndexCoreParams params;
  params.index_name = index_name;
  params.index_key = index_key;
  params.index_location = index_location_;
  params.config_location = config_location_;
  params.items_location = items_location_;
  // Falls back to index_location_ when data_location_ has the kind NONE.
  params.data_location =
      data_location_.location == Location::NONE ? index_location_ : data_location_;
  params.cpu_threads = cpu_threads_;
  params.gpu_accelerated = false;
  params.max_cache_size = max_cache_size;
  return params;
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const Key32& index_key,
                                                    const IndexConfig& index_config,
                                                    std::optional<uint64_t> max_cache_size,
                                                    std::optional<DistanceMetric> metric,
                                                    Logger* logger) {
  Logger& chosen = SelectLogger(logger);
  return GuardOperation("CreateIndex", telemetry_.get(), [&] {
    telemetry_->SendInitEvent();
    // The length counts the string's bytes, so 255 bytes is the longest name accepted.
    if (index_name.size() >= 256) {
      throw std::invalid_argument("Index name cannot be longer than 255 characters.");
    }
    if (index_name.empty()) throw std::invalid_argument("Index name cannot be an empty string.");
    // A key whose bytes are all zero is refused.
    if (std::all_of(index_key.begin(), index_key.end(), [](uint8_t b) { return b == 0; })) {
      throw std::invalid_argument("Index key cannot be an empty array.");
    }
    if (index_config.n_lists() == 0) throw std::invalid_argument("n_lists cannot be 0.");
    // An explicit metric overrides the config's own. Its integer value must lie in 0..2.
    const auto metric_value = static_cast<int32_t>(metric.value_or(index_config.metric()));
    if (metric_value < 0 || metric_value > 2) {
      throw std::invalid_argument("Metric must be Cosine, Euclidean or SquaredEuclidean.");
    }

    EncryptedIndex::IndexCoreParams params = CoreParams(index_name, index_key, max_cache_size);
    params.tree_depth = 32;
    params.vocabulary_size = 1;
    // One float per dimension: a dimension of 128 gives 128 * sizeof(float) bytes.
    params.payload_size = index_config.dimension() * sizeof(float);
    try {
      // With an explicit metric, a fresh IndexIVFFlat is built from only the dimension and
      // embedding model of index_config, plus that metric.
      if (metric.has_value()) {
        IndexIVFFlat config(index_config.dimension());
        config.set_metric(*metric);
        config.set_embedding_model(index_config.embedding_model());
        return EncryptedIndex::Create(index_name, index_key, config, params, chosen, telemetry_);
      }
      return EncryptedIndex::Create(index_name, index_key, index_config, params, chosen,
                                    telemetry_);
    } catch (const std::exception& e) {
      // The caught exception is handed over together with the prefixed message.
      internal::backing_store::ThrowKeepingKind(
          e, std::string("Failed to create index: ") + e.what());
    }
  });
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const Key32& index_key,
                                                    std::optional<uint64_t> max_cache_size,
                                                    std::optional<DistanceMetric> metric,
                                                    Logger* logger) {
  // Uses a default-constructed IndexIVFFlat and goes through the same checks as the full overload.
  return CreateIndex(index_name, index_key, IndexIVFFlat(), max_cache_size, metric, logger);
}

std::unique_ptr<EncryptedIndex> Client::LoadIndex(const std::string& index_name,
                                                  const Key32& index_key,
                                                  std::optional<uint64_t> max_cache_size,
                                                  Logger* logger) {
  Logger& chosen = SelectLogger(logger);
  return GuardOperation("LoadIndex", telemetry_.get(), [&] {
    // A memory location, including the data location, refuses the load before the name is checked.
    for (const DBConfig* location :
         {&index_location_, &config_location_, &items_location_, &data_location_}) {
      if (location->location == Location::MEMORY) {
        throw std::invalid_argument(
            "Memory location is not supported for loading an existing index.");
      }
    }
    if (index_name.empty()) throw std::invalid_argument("Index name cannot be an empty string.");
    telemetry_->SendInitEvent();
    return EncryptedIndex::Load(index_name, index_key,
                                CoreParams(index_name, index_key, max_cache_size), chosen,
                                telemetry_);
  });
}

namespace {

void RequireKey(const Client::Key32& key) {
  if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) {
    throw std::invalid_argument("Index key cannot be an empty array.");
  }
}

}  // namespace

std::unique_ptr<EncryptedIndex> Client::CopyIndex(const std::string& index_name,
                                                  const Key32& index_key, const DBConfig& to,
                                                  const DBConfig& to_config,
                                                  const std::optional<std::string>& new_name,
                                                  const Key32* new_key,
                                                  Logger* logger,
                                                  const ProgressCallback& progress) {
  // Destinations are resolved against the working directory stored at construction, the same one
  // used for this client's own locations.
  const DBConfig destination = internal::backing_store::ResolveSqliteLocation(to, working_dir_);
  const DBConfig config_destination =
      internal::backing_store::ResolveSqliteLocation(to_config, working_dir_);
  if (destination.location == Location::REDIS || config_destination.location == Location::REDIS) {
    throw std::invalid_argument("Redis locations are not supported in the Lite edition.");
  }
  // The source is opened with no cache limit and released on return. The caller receives the copy.
  std::unique_ptr<EncryptedIndex> source = LoadIndex(index_name, index_key, std::nullopt, logger);
  return source->CopyTo(destination, config_destination, new_name, new_key, progress);
}

void Client::RotateKey(const std::string& index_name, const Key32& index_key,
                       const Key32& new_key, Logger* logger, const ProgressCallback& progress) {
  // The new key is checked before anything is loaded, so an all-zero new key fails without
  // touching the store.
  RequireKey(new_key);
  std::unique_ptr<EncryptedIndex> index;
  // Store errors and invalid arguments propagate unchanged. Any other failure leads to a retry
  // that opens the index with new_key.
  try {
    index = LoadIndex(index_name, index_key, std::nullopt, logger);
  } catch (const internal::backing_store::StoreError&) {
    throw;
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception&) {
    // Perhaps a rotation switched to `new_key` and died before it finished.
    const std::exception_ptr first = std::current_exception();
    std::unique_ptr<EncryptedIndex> rotated;
    try {
      // If new_key opens it, FinishRotation is given the old key, and `progress` is not used on
      // this path.
      rotated = LoadIndex(index_name, new_key, std::nullopt, logger);
    } catch (const std::exception&) {
      std::rethrow_exception(first);  // neither key opens it: the first failure says why
    }
    rotated->FinishRotation(index_key);
    return;
  }
  index->RotateKey(new_key, progress);
}

std::vector<std::string> Client::ListIndexes() const {
  // A sqlite config location is listed directly. Otherwise the index location must be Postgres,
  // and the names come from the config location.
  if (config_location_.location == Location::SQLITE) {
    return internal::backing_store::ListSqliteIndexNames(config_location_);
  }
  if (index_location_.location != Location::POSTGRES) {
    throw std::invalid_argument(
        "ListIndexes is only supported for Postgres location in Lite mode.");
  }
  // A failed listing is the caller's to see as it is (server down, missing
  // table, bad password), not a complaint about the location kind.
  return zorvex::internal::backing_store::ListIndexNames(config_location_);
}

}  // namespace zorvex
