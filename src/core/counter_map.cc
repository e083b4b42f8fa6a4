#include "core/counter_map.h"

#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/little_endian.h"
#include "core/sealed_record.h"

namespace zorvex::internal {
namespace {

std::vector<uint8_t> CountersToBytes(const std::vector<uint32_t>& counters) {
  std::vector<uint8_t> bytes(counters.size() * 4);
  for (size_t i = 0; i < counters.size(); ++i) {
    StoreLittleEndian<uint32_t>(counters[i], &bytes[4 * i]);
  }
  return bytes;
}

std::vector<uint32_t> CountersFromBytes(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> counters(bytes.size() / 4);
  for (size_t i = 0; i < counters.size(); ++i) {
    counters[i] = LoadLittleEndian<uint32_t>(&bytes[4 * i]);
  }
  return counters;
}

}  // namespace

std::chrono::milliseconds MapBackoffDelay() {
  thread_local std::mt19937 random(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 70)(random));
}

CounterMap::CounterMap(backing_store::Keystore& store, const Key32& index_key,
                       zorvex::Logger& logger, Sleep sleep)
    : store_(store), index_key_(index_key), logger_(logger), sleep_(std::move(sleep)) {}

void CounterMap::DefaultSleep(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
}

void CounterMap::Load(uint64_t vocabulary_size) {
  auto [sealed, version] = store_.GetMap(kMapKey, kMapVersionKey);
  if (sealed.empty()) {
    logger_.Warning("No map data found in the backing store. Creating a new map.");
    counters_.assign(vocabulary_size, 0);
    version_ = 0;
    return;
  }
  counters_ = CountersFromBytes(OpenSealedBytes(sealed, index_key_));
  version_ = version;
  logger_.Info("Current counter_map version: " + std::to_string(version_));
}

bool CounterMap::Store() {
  return store_.PushMap(kMapKey, SealBytes(CountersToBytes(counters_), index_key_),
                        kMapVersionKey, version_);
}

std::vector<uint32_t> CounterMap::Reserve(const std::vector<uint32_t>& list_numbers,
                                          uint64_t vocabulary_size) {
  std::vector<uint32_t> positions(list_numbers.size());
  Update(vocabulary_size, [&] {
    if (counters_.size() != vocabulary_size) {
      const std::string message = "The stored counter map holds " +
                                  std::to_string(counters_.size()) + " lists, not " +
                                  std::to_string(vocabulary_size) +
                                  ": the index was trained meanwhile";
      logger_.Warning(message);
      throw StaleListCount(message);
    }
    // Check every list before counting any, so a bad number leaves the map untouched.
    for (uint32_t list : list_numbers) {
      if (list < counters_.size()) continue;
      // Not a lost race but a caller error: another attempt would read the same map.
      const std::string message = "List number " + std::to_string(list) +
                                  " is outside the counter map of " +
                                  std::to_string(counters_.size()) + " lists";
      logger_.Error(message);
      throw std::out_of_range(message);
    }
    // A counter that wrapped would hand out position 0 again, and its entry's token would
    // overwrite the entry of the item filed there first.
    std::unordered_map<uint32_t, uint64_t> wanted;
    for (uint32_t list : list_numbers) ++wanted[list];
    for (const auto& [list, count] : wanted) {
      if (count <= kMaxListCounter - counters_[list]) continue;
      const std::string message = "List " + std::to_string(list) + " cannot take " +
                                  std::to_string(count) + " more entries: it holds " +
                                  std::to_string(counters_[list]) + " of at most " +
                                  std::to_string(kMaxListCounter);
      logger_.Error(message);
      throw std::runtime_error(message);
    }
    for (size_t i = 0; i < list_numbers.size(); ++i) {
      positions[i] = counters_[list_numbers[i]]++;
    }
  });
  return positions;
}

void CounterMap::Replace(const std::vector<uint32_t>& counters, uint64_t vocabulary_size) {
  Update(vocabulary_size, [&] { counters_ = counters; });
}

void CounterMap::Update(uint64_t vocabulary_size, const std::function<void()>& change) {
  auto back_off_after = [&](const std::exception& e) {
    const std::chrono::milliseconds delay = MapBackoffDelay();
    sleep_(delay);
    logger_.Warning(std::string("Map update failed: ") + e.what() + ". Retrying after " +
                    std::to_string(delay.count()) + "ms...");
  };
  for (int attempt = 0;; ++attempt) {
    logger_.Info("Updating Map. Num retries: " + std::to_string(attempt));
    bool loaded = false;
    try {
      Load(vocabulary_size);
      loaded = true;
    } catch (const std::exception& e) {
      back_off_after(e);
    }
    if (loaded) {
      change();
      try {
        if (Store()) {
          logger_.Info("Map update succeeded.");
          return;
        }
        sleep_(MapBackoffDelay());
        logger_.Warning("Map update failed. Retrying...");
      } catch (const std::exception& e) {
        back_off_after(e);
      }
    }
    if (attempt + 1 >= kMaxMapAttempts) {
      throw std::runtime_error("Failed to update map in " + std::to_string(kMaxMapAttempts) +
                               " retries.");
    }
  }
}

void CounterMap::Reset(uint64_t vocabulary_size) { counters_.assign(vocabulary_size, 0); }

}  // namespace zorvex::internal
