/*
 * Builds the Keystore for one index and role from a location's DBConfig. A first switch refuses
 * unlisted values with std::invalid_argument after a CRITICAL log. The second switch builds the
 * store, and any exception from building, including NONE, is logged as a creation failure and
 * rethrown, as a StoreError when it was one and otherwise as std::runtime_error.
 */
#include "backing_store/store_factory.h"

#include <exception>
#include <stdexcept>

#include "backing_store/memory_keystore.h"
#include "backing_store/postgres_keystore.h"
#include "backing_store/redis_keystore.h"
#include "backing_store/sqlite_keystore.h"
#include "backing_store/store_error.h"

namespace zorvex::internal::backing_store {
namespace {

constexpr char kInvalidLocation[] = "Invalid location for backing store";

}  // namespace

std::unique_ptr<Keystore> CreateBackingStore(const zorvex::DBConfig& location,
                                             const std::string& index_name, uint64_t store_seed,
                                             StoreRole role, zorvex::Logger& logger) {
  using zorvex::Location;
  // Checked outside the try block, so an unlisted value keeps its std::invalid_argument type and
  // its bare log line instead of being wrapped as a creation failure.
  switch (location.location) {
    case Location::REDIS:
    case Location::MEMORY:
    case Location::POSTGRES:
    case Location::NONE:
    case Location::SQLITE:
      break;
    default:
      logger.Critical(kInvalidLocation);
      throw std::invalid_argument(kInvalidLocation);
  }
  try {
    switch (location.location) {
      case Location::MEMORY:
        return std::make_unique<MemoryKeystore>(index_name, store_seed, role);
      case Location::POSTGRES:
        return std::make_unique<PostgresKeystore>(location, index_name, store_seed, role);
      case Location::REDIS:
        return std::make_unique<RedisKeystore>(location, index_name, store_seed, role);
      case Location::SQLITE:
        return std::make_unique<SqliteKeystore>(location, index_name, store_seed, role);
      default:
        // Reached by NONE, which passed the first check. This throw is caught below and comes out
        // as std::runtime_error.
        throw std::invalid_argument(kInvalidLocation);
    }
  } catch (const std::exception& e) {
    logger.Critical(std::string("Failed to create backing store: ") + e.what());
    // Rethrowing with e.what() keeps the message, but turns other types, such as
    // std::invalid_argument from a bad table name, into std::runtime_error.
    ThrowKeepingKind(e, e.what());
  }
}

}  // namespace zorvex::internal::backing_store
