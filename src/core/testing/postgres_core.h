// Index cores over the PostgreSQL test server (tests only): the creation
// record of an index whose index, data and items stores share the fixture's
// data table and whose config store uses its config table, and a fixture that
// also captures the log. Skips without a test server, like PostgresTest.
#ifndef ZORVEX_CORE_TESTING_POSTGRES_CORE_H_
#define ZORVEX_CORE_TESTING_POSTGRES_CORE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "backing_store/testing/postgres_test_tables.h"
#include "base/testing/log_capture.h"
#include "core/index_core.h"

namespace zorvex::internal {

inline IndexCoreParams PostgresCoreParams(const backing_store::PostgresTestTables& tables,
                                          const std::string& index_name, uint8_t key_byte,
                                          uint64_t payload_size = 16) {
  using backing_store::StoreRole;
  IndexCoreParams params;
  params.index_name = index_name;
  params.index_key.fill(key_byte);
  params.index_location = tables.Location(StoreRole::kIndex);
  params.data_location = tables.Location(StoreRole::kData);
  params.items_location = tables.Location(StoreRole::kItems);
  params.config_location = tables.Location(StoreRole::kConfig);
  params.payload_size = payload_size;
  return params;
}

class PostgresCoreTest : public backing_store::PostgresTest {
 protected:
  IndexCoreParams Params(const std::string& index_name, uint8_t key_byte = 0x11) {
    return PostgresCoreParams(tables(), index_name, key_byte);
  }
  zorvex::LogCapture log_;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_TESTING_POSTGRES_CORE_H_
