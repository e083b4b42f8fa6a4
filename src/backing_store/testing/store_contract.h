// The store contract suite's view of one kind of Keystore (tests only): how to
// build a store of that kind, and the few ways kinds may legitimately differ.
// store_contract_test.cc runs every case over every kind in its list; a new
// kind is one factory function and one line there.
#ifndef ZORVEX_BACKING_STORE_TESTING_STORE_CONTRACT_H_
#define ZORVEX_BACKING_STORE_TESTING_STORE_CONTRACT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backing_store/keystore.h"

namespace zorvex::internal::backing_store {

// Where one test's stores live. Every store a test builds gets the same
// setup, so stores of one test share a file or a table the way the stores of
// one index do; tests never share one.
struct StoreSetup {
  std::string scratch_dir;  // an empty folder of this test's own
  std::string table_name;   // a table name no other test uses
  // Added to every store seed, so that tests running at once on one server
  // never share an identity (a multiple of 16: identities are seed + role).
  uint64_t seed_base = 0;
};

struct StoreTraits {
  // Values outlive the store object: a new object of the same identity sees
  // them (else it starts empty).
  bool persistent = false;
  // PushConfigItem / LoadConfigItem / ConfigItemExists keep items on the
  // config-role store.
  bool keeps_config_items = false;
  // CountItems counts the map and its version among the items (they are rows
  // like any other); else they live apart and are not counted.
  bool counts_map = true;
};

// Builds a store, or returns null when the kind cannot run here (a server
// that this run does not provide); the contract cases then skip.
using StoreMaker = std::function<std::unique_ptr<Keystore>(
    const StoreSetup& setup, const std::string& index_name, uint64_t store_seed, StoreRole role)>;

// Removes what a test's stores left on a shared server (tables); may be empty.
using StoreCleanup = std::function<void(const StoreSetup& setup)>;

struct StoreKind {
  std::string name;  // letters and digits: it names the test instances
  StoreMaker make;
  StoreTraits traits;
  StoreCleanup cleanup;
};

// Bytes of a text, for readable expectations.
inline Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `size` bytes that follow from `key`, different for every key, zero bytes included.
inline Bytes PatternValue(uint64_t key, size_t size) {
  Bytes value(size);
  uint64_t state = key * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    value[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : state);
  }
  return value;
}

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_TESTING_STORE_CONTRACT_H_
