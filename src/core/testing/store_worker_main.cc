// store_worker (tests only): one process of a multi-process test over a
// database file. The tests start several of it, or kill it mid-write, and
// read what it prints on standard output:
//
//   store_worker reserve PATH COUNT CHUNK   loads index "shared" (every store
//       in PATH, key 0x33...) and reserves COUNT positions of list 0, CHUNK at
//       a time, through the counter map; prints each position on a line.
//   store_worker push PATH FIRST BATCHES SIZE VALUE_BYTES   writes BATCHES
//       batches of SIZE keys (batch b holds keys b * SIZE ...; values
//       PatternValue(key, VALUE_BYTES)) into a data-role store, starting at
//       batch FIRST; prints "committed b" once batch b is stored.
//   store_worker open PATH   builds a store over PATH; prints "ok" or the
//       error, exits 0 or 1.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "backing_store/sqlite_keystore.h"
#include "backing_store/testing/store_contract.h"
#include "core/index_core.h"

namespace zi = zorvex::internal;
namespace bs = zorvex::internal::backing_store;

namespace {

zorvex::DBConfig Location(const std::string& path) {
  return zorvex::DBConfig(zorvex::Location::SQLITE, std::nullopt, path);
}

int Reserve(const std::string& path, long count, long chunk) {
  zi::IndexCoreParams params;
  params.index_name = "shared";
  params.index_key.fill(0x33);
  params.index_location = params.config_location = params.items_location =
      params.data_location = Location(path);
  auto core = zi::LoadIndexCore(params, zorvex::Logger::Instance());
  for (long done = 0; done < count; done += chunk) {
    const long n = std::min(chunk, count - done);
    for (uint32_t position : core->ReserveListPositions(std::vector<uint32_t>(n, 0))) {
      std::printf("%u\n", position);
    }
  }
  std::fflush(stdout);
  return 0;
}

int Push(const std::string& path, uint64_t first, uint64_t batches, uint64_t size,
         size_t value_bytes) {
  bs::SqliteKeystore store(Location(path), "crash", 77, bs::StoreRole::kData);
  for (uint64_t b = first; b < first + batches; ++b) {
    std::vector<uint64_t> keys;
    std::vector<zi::Bytes> values;
    for (uint64_t k = b * size; k < (b + 1) * size; ++k) {
      keys.push_back(k);
      values.push_back(bs::PatternValue(k, value_bytes));
    }
    store.BatchPushItems(keys, values);
    std::printf("committed %llu\n", static_cast<unsigned long long>(b));
    std::fflush(stdout);
  }
  return 0;
}

int Open(const std::string& path) {
  bs::SqliteKeystore store(Location(path), "probe", 1, bs::StoreRole::kData);
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "reserve") {
      return Reserve(args[1], std::stol(args[2]), std::stol(args[3]));
    }
    if (args.size() == 6 && args[0] == "push") {
      return Push(args[1], std::stoull(args[2]), std::stoull(args[3]), std::stoull(args[4]),
                  std::stoul(args[5]));
    }
    if (args.size() == 2 && args[0] == "open") return Open(args[1]);
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: store_worker reserve|push|open PATH ...\n");
  return 2;
}
