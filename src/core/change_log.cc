/*
 * Encodes the log as a list of changes that Decode parses back, sealed under the index key. Append
 * reads the stored sealed record through UpdateVersioned, adds one change, trims to the newest
 * that fit and seals the result. Refresh reads record and version and turns the changes made since
 * seen_version_ into evictions, or empties the cache.
 */
#include "core/change_log.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/little_endian.h"
#include "core/sealed_record.h"

namespace zorvex::internal {
namespace {

// Record layout, integers little-endian: change count (u32), then per change
// its key count (u32; kEveryList for "every list", with no keys) and the keys
// (u64 each), oldest change first.
constexpr uint32_t kEveryList = 0xFFFFFFFFu;

// A change with every_list set carries no keys; Encode writes kEveryList in place of its key
// count.
struct StoredChange {
  bool every_list = false;
  std::vector<uint64_t> item_keys;
};

// Grows the buffer per change before writing into it: one change of two keys after the count gives
// 4 + 4 + 16 = 24 bytes.
Bytes Encode(const std::vector<StoredChange>& changes) {
  Bytes out(4);
  StoreLittleEndian<uint32_t>(static_cast<uint32_t>(changes.size()), out.data());
  for (const StoredChange& change : changes) {
    const size_t at = out.size();
    out.resize(at + 4 + 8 * change.item_keys.size());
    StoreLittleEndian<uint32_t>(
        change.every_list ? kEveryList : static_cast<uint32_t>(change.item_keys.size()), &out[at]);
    for (size_t i = 0; i < change.item_keys.size(); ++i) {
      StoreLittleEndian<uint64_t>(change.item_keys[i], &out[at + 4 + 8 * i]);
    }
  }
  return out;
}

std::vector<StoredChange> Decode(const Bytes& bytes) {
  auto fail = [] { throw std::runtime_error("The change log record is malformed"); };
  size_t at = 0;
  auto read32 = [&] {
    // Written as a subtraction because at never passes the size, so a short record fails instead
    // of reading past its end.
    if (bytes.size() - at < 4) fail();
    const uint32_t value = LoadLittleEndian<uint32_t>(&bytes[at]);
    at += 4;
    return value;
  };
  const uint32_t count = read32();
  // The count is bounded before the vector is sized, so a corrupt count cannot ask for a huge
  // allocation.
  if (count > kChangeLogMaxChanges) fail();
  std::vector<StoredChange> changes(count);
  for (StoredChange& change : changes) {
    const uint32_t keys = read32();
    change.every_list = keys == kEveryList;
    if (change.every_list) continue;
    // Dividing the bytes left by 8 avoids multiplying keys: with 20 bytes left, 3 keys fail and 2
    // pass.
    if (keys > kChangeLogWindow || (bytes.size() - at) / 8 < keys) fail();
    change.item_keys.resize(keys);
    for (uint64_t& key : change.item_keys) {
      key = LoadLittleEndian<uint64_t>(&bytes[at]);
      at += 8;
    }
  }
  if (at != bytes.size()) fail();
  return changes;
}

}  // namespace

ChangeLog::ChangeLog(backing_store::Keystore& store, const Key32& index_key,
                     zorvex::Logger& logger, CounterMap::Sleep sleep)
    : store_(store), index_key_(index_key), logger_(logger), sleep_(std::move(sleep)) {}

void ChangeLog::RecordItems(const std::vector<uint64_t>& item_keys) {
  if (item_keys.empty()) return;
  // A batch larger than the window cannot be kept key by key, so it becomes an every-list change,
  // which readers answer by emptying their caches.
  if (item_keys.size() > kChangeLogWindow) {
    Append(true, {});
  } else {
    Append(false, item_keys);
  }
}

void ChangeLog::RecordEveryList() { Append(true, {}); }

void ChangeLog::Append(bool every_list, const std::vector<uint64_t>& item_keys) {
  static const VersionedRecordTexts texts{"", "Change log update lost a race. Retrying...",
                                          "Change log update failed: ",
                                          "Failed to update the change log in ", " retries."};
  try {
    const uint64_t version = UpdateVersioned(
        store_, kChangeLogKey, kChangeLogVersionKey,
        [&](const Bytes& sealed, uint64_t) -> std::optional<Bytes> {
          std::vector<StoredChange> changes;
          if (!sealed.empty()) {
            try {
              changes = Decode(OpenSealedBytes(sealed, index_key_));
            } catch (const std::exception& e) {
              // Readers that cannot read the log empty their caches, so starting the
              // log afresh loses nothing.
              logger_.Warning(std::string("Starting a new change log: ") + e.what());
              changes.clear();
            }
          }
          changes.push_back({every_list, item_keys});
          // Keep the newest changes that fit the window.
          size_t keep = 0;
          size_t keys = 0;
          for (auto it = changes.rbegin(); it != changes.rend() && keep < kChangeLogMaxChanges;
               ++it) {
            if (keys + it->item_keys.size() > kChangeLogWindow) break;
            keys += it->item_keys.size();
            ++keep;
          }
          changes.erase(changes.begin(), changes.end() - static_cast<std::ptrdiff_t>(keep));
          return SealBytes(Encode(changes), index_key_);
        },
        texts, logger_, sleep_);
    // Our own change is already reflected in our cache.
    if (seen_version_ == version) seen_version_ = version + 1;
  } catch (const std::runtime_error& e) {
    logger_.Error(e.what());
    throw;
  }
}

void ChangeLog::Refresh(ListCache& cache) {
  if (!cache.enabled()) return;
  auto [sealed, version] = store_.GetMap(kChangeLogKey, kChangeLogVersionKey);
  if (!seen_version_.has_value() || version == *seen_version_) {
    seen_version_ = version;
    return;
  }
  // The unsigned difference wraps when the version went backwards, but then evict_all is already
  // set and behind goes unused.
  const uint64_t behind = version - *seen_version_;
  bool evict_all = version < *seen_version_ || sealed.empty();
  std::vector<uint64_t> changed;
  if (!evict_all) {
    try {
      const std::vector<StoredChange> changes = Decode(OpenSealedBytes(sealed, index_key_));
      // A reader behind by more changes than the log holds missed trimmed ones and clears
      // everything; otherwise it reads the last behind changes, so behind 3 of 5 reads indices 2
      // to 4, and an every-list change among them clears too.
      evict_all = behind > changes.size();
      for (size_t i = changes.size() - std::min<uint64_t>(behind, changes.size());
           !evict_all && i < changes.size(); ++i) {
        evict_all = changes[i].every_list;
        changed.insert(changed.end(), changes[i].item_keys.begin(), changes[i].item_keys.end());
      }
    } catch (const std::exception& e) {
      logger_.Warning(std::string("Unreadable change log, emptying the list cache: ") + e.what());
      evict_all = true;
    }
  }
  if (evict_all) {
    cache.Clear();
  } else {
    cache.EvictListsHolding(changed);
  }
  // The seen version advances on every path, so the same changes are not applied twice.
  seen_version_ = version;
}

}  // namespace zorvex::internal
