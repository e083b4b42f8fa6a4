// zorvex_postgres_worker (tests only): one of several processes that tests
// run against the PostgreSQL test server at the same time.
//
//   reserve DSN DATA_TABLE CONFIG_TABLE INDEX_NAME KEY_BYTE COUNT
//     Loads the index (key: 32 times KEY_BYTE) and makes COUNT reservations in
//     list 0 of 1, 2, 3, 1, 2, 3, ... positions; prints every position it got,
//     one per line.
//   write DSN TABLE SEED FIRST COUNT VERSION
//     One BatchPushItems into the data store of SEED: keys FIRST .. FIRST +
//     COUNT - 1, each with the 600-byte value ValueOf(key, VERSION); prints
//     "done" when it returns.
//
// Exits 0 on success, 1 with the error on standard error otherwise.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "backing_store/postgres_keystore.h"
#include "base/logger.h"
#include "core/index_core.h"
#include "core/testing/postgres_worker_values.h"

namespace {

using zorvex::DBConfig;
using zorvex::Location;
using zorvex::internal::IndexCoreParams;
using zorvex::internal::backing_store::PostgresKeystore;
using zorvex::internal::backing_store::StoreRole;

int Reserve(char** argv) {
  IndexCoreParams params;
  params.index_name = argv[5];
  params.index_key.fill(static_cast<uint8_t>(std::stoi(argv[6])));
  params.index_location = DBConfig(Location::POSTGRES, argv[3], argv[2]);
  params.data_location = params.index_location;
  params.items_location = params.index_location;
  params.config_location = DBConfig(Location::POSTGRES, argv[4], argv[2]);
  zorvex::Logger logger;  // errors only, on standard error
  zorvex::Logger::SetCurrentLogger(&logger);
  auto core = zorvex::internal::LoadIndexCore(params, logger);
  const int count = std::stoi(argv[7]);
  for (int i = 0; i < count; ++i) {
    const std::vector<uint32_t> lists(1 + i % 3, 0);
    for (uint32_t position : core->ReserveListPositions(lists)) std::cout << position << "\n";
  }
  std::cout.flush();
  return 0;
}

int Write(char** argv) {
  zorvex::Logger logger;
  zorvex::Logger::SetCurrentLogger(&logger);
  PostgresKeystore store(DBConfig(Location::POSTGRES, argv[3], argv[2]), "worker",
                         std::stoull(argv[4]), StoreRole::kData);
  const uint64_t first = std::stoull(argv[5]);
  const uint64_t count = std::stoull(argv[6]);
  const int version = std::stoi(argv[7]);
  std::vector<uint64_t> keys;
  std::vector<zorvex::internal::Bytes> values;
  for (uint64_t key = first; key < first + count; ++key) {
    keys.push_back(key);
    values.push_back(zorvex::internal::WorkerValue(key, version));
  }
  store.BatchPushItems(keys, values);
  std::cout << "done" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "reserve" && argc == 8) return Reserve(argv);
    if (mode == "write" && argc == 8) return Write(argv);
    std::cerr << "usage: see the top of postgres_worker_main.cc\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
  return 1;
}
