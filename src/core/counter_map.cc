/*
 * Keeps this object's copy of the sealed counter map and changes the stored copy only by
 * compare-and-set. Load reads once, without retrying. Update reads the newest record on each
 * attempt, applies the caller's change and offers the result through UpdateVersioned. Reserve is
 * built on Update: its change checks the epoch, the quantizer, the list count, the list numbers
 * and the counter room, then hands out positions. It waits and starts over whenever a rebuild has
 * frozen the map. Open is shared by Load and Update and turns absent stored bytes into all-zero
 * counters.
 */
#include "core/counter_map.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/sealed_record.h"

namespace zorvex::internal {
namespace {

// The texts UpdateVersioned uses for its log lines and its final error; the test expects "Failed
// to update map in 100 retries."
const VersionedRecordTexts& MapTexts() {
  static const VersionedRecordTexts texts{"Updating Map. Num retries: ",
                                          "Map update failed. Retrying...", "Map update failed: ",
                                          "Failed to update map in ", " retries."};
  return texts;
}

// Thrown inside a reservation while a rebuild has the map frozen.
class FrozenMap : public std::runtime_error {
 public:
  FrozenMap() : std::runtime_error("the map is frozen by a rebuild") {}
};

// For example: "The stored lists (epoch 0, 8 lists) are not the ones assigned to (epoch 0, 1
// lists)…".
std::string Describe(const MapRecord& stored, const ListGeneration& wanted) {
  return "The stored lists (epoch " + std::to_string(stored.epoch) + ", " +
         std::to_string(stored.counters.size()) + " lists) are not the ones assigned to (epoch " +
         std::to_string(wanted.epoch) + ", " + std::to_string(wanted.vocabulary_size) +
         " lists): the index was rebuilt meanwhile";
}

}  // namespace

CounterMap::CounterMap(backing_store::Keystore& store, const Key32& index_key,
                       zorvex::Logger& logger, Sleep sleep)
    : store_(store), index_key_(index_key), logger_(logger), sleep_(std::move(sleep)) {}

MapRecord CounterMap::Open(const Bytes& sealed, uint64_t vocabulary_size, bool creating) const {
  if (sealed.empty()) {
    // Reading an index nobody has written to yet is no cause for a warning.
    if (creating) logger_.Warning("No map data found in the backing store. Creating a new map.");
    MapRecord fresh;
    fresh.counters.assign(vocabulary_size, 0);
    return fresh;
  }
  // A record sealed under another key fails to open here and throws.
  return DecodeMapRecord(OpenSealedBytes(sealed, index_key_));
}

void CounterMap::Load(uint64_t vocabulary_size) {
  auto [sealed, version] = store_.GetMap(kMapKey, kMapVersionKey);
  record_ = Open(sealed, vocabulary_size, false);
  // With nothing stored, version 0 is the version the first write is offered over.
  version_ = sealed.empty() ? 0 : version;
  if (!sealed.empty()) logger_.Info("Current counter_map version: " + std::to_string(version_));
}

// version_ is left as it is, so a second Store offers the same version again.
bool CounterMap::Store() {
  return store_.PushMap(kMapKey, SealBytes(EncodeMapRecord(record_), index_key_), kMapVersionKey,
                        version_);
}

void CounterMap::Update(uint64_t vocabulary_size, const std::function<void(MapRecord&)>& change) {
  // Declared outside the lambda so the record from the accepted attempt outlives UpdateVersioned.
  MapRecord next;
  version_ = UpdateVersioned(
      store_, kMapKey, kMapVersionKey,
      [&](const Bytes& sealed, uint64_t) -> std::optional<Bytes> {
        // A record that fails to open is retried like a lost race instead of ending the update.
        // Exceptions thrown by change are not wrapped, so they end it.
        try {
          next = Open(sealed, vocabulary_size, true);
        } catch (const std::exception& e) {
          throw RetryableFailure(e.what());
        }
        change(next);
        // This is checked after change, so a change that empties the counters is refused before
        // anything is sealed.
        if (next.counters.empty()) {
          throw std::invalid_argument("Data size must be a multiple of the number of columns");
        }
        return SealBytes(EncodeMapRecord(next), index_key_);
      },
      MapTexts(), logger_, sleep_);
  // record_ is replaced only once a write has been accepted.
  record_ = std::move(next);
  logger_.Info("Map update succeeded.");
}

std::vector<uint32_t> CounterMap::Reserve(const std::vector<uint32_t>& list_numbers,
                                          const ListGeneration& generation) {
  // Sized once. Each attempt rewrites every entry, so a lost race leaves no stale positions
  // behind.
  std::vector<uint32_t> positions(list_numbers.size());
  auto reserve = [&](MapRecord& map) {
    if (map.FrozenAt(WallClockMs())) throw FrozenMap();
    // The quantizer is compared only when both sides know it.
    const bool other_quantizer = generation.quantizer != kUnknownQuantizer &&
                                 map.quantizer != kUnknownQuantizer &&
                                 map.quantizer != generation.quantizer;
    if (map.epoch != generation.epoch || other_quantizer ||
        map.counters.size() != generation.vocabulary_size) {
      const std::string message = Describe(map, generation);
      logger_.Warning(message);
      throw StaleListCount(message);
    }
    // Check every list before counting any, so a bad number leaves the map untouched.
    for (uint32_t list : list_numbers) {
      if (list < map.counters.size()) continue;
      // Not a lost race but a caller error: another attempt would read the same map.
      const std::string message = "List number " + std::to_string(list) +
                                  " is outside the counter map of " +
                                  std::to_string(map.counters.size()) + " lists";
      logger_.Error(message);
      throw std::out_of_range(message);
    }
    // A counter that wrapped would hand out position 0 again, and its entry's token would
    // overwrite the entry of the item filed there first.
    std::unordered_map<uint32_t, uint64_t> wanted;
    // Counts are summed per list, because a list may appear several times in one call.
    for (uint32_t list : list_numbers) ++wanted[list];
    for (const auto& [list, count] : wanted) {
      // The check is written as a subtraction so it cannot overflow. A counter at
      // kMaxListCounter-1 takes 1 more (1 <= 1); at kMaxListCounter it takes none (1 <= 0 fails).
      if (count <= kMaxListCounter - map.counters[list]) continue;
      const std::string message = "List " + std::to_string(list) + " cannot take " +
                                  std::to_string(count) + " more entries: it holds " +
                                  std::to_string(map.counters[list]) + " of at most " +
                                  std::to_string(kMaxListCounter);
      logger_.Error(message);
      throw std::runtime_error(message);
    }
    for (size_t i = 0; i < list_numbers.size(); ++i) {
      // Post-increment hands out the counter before bumping it. With counters 5, 0, 7, the input
      // {2, 0, 2, 1} gets positions 7, 5, 8, 0.
      positions[i] = map.counters[list_numbers[i]]++;
    }
  };
  // Only a return or an exception other than FrozenMap leaves this loop. Each wait starts the
  // whole Update again.
  for (;;) {
    try {
      Update(generation.vocabulary_size, reserve);
      return positions;
    } catch (const FrozenMap&) {
      // The freeze ends with the rebuild's switch or, if the rebuild died, with its lease.
      logger_.Info("The lists are being switched by a rebuild; waiting");
      sleep_(MapBackoffDelay());
    }
  }
}

// The epoch, quantizer and lease fields of the record are left as they were.
void CounterMap::Reset(uint64_t vocabulary_size) { record_.counters.assign(vocabulary_size, 0); }

}  // namespace zorvex::internal
