// The store factory: builds the Keystore of one (index, role) pair from the
// DBConfig of its location. The caller owns the result (the index core shares
// its index and data stores and owns the others outright).
#ifndef ZORVEX_BACKING_STORE_STORE_FACTORY_H_
#define ZORVEX_BACKING_STORE_STORE_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "backing_store/keystore.h"
#include "base/db_config.h"
#include "base/logger.h"

namespace zorvex::internal::backing_store {

// Dispatches on location.location. Any failure while building the store is
// logged at CRITICAL on `logger` as "Failed to create backing store: " +
// message and rethrown as std::runtime_error(message); a NONE location fails
// that way with "Invalid location for backing store". A value outside the
// enumeration throws std::invalid_argument with that text.
std::unique_ptr<Keystore> CreateBackingStore(const zorvex::DBConfig& location,
                                             const std::string& index_name, uint64_t store_seed,
                                             StoreRole role, zorvex::Logger& logger);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_STORE_FACTORY_H_
