#include "core/index_verify.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/verify_reads.h"

namespace zorvex::internal {
namespace {

// Positions read above each counter: an entry there means the counter lost
// positions that were handed out (or the map was replaced by an older one).
constexpr uint32_t kPositionsAboveCounter = 2;
// Whole passes tried while rebuilds keep switching the lists under verify.
constexpr int kPassAttempts = 3;

struct Position {
  uint32_t list;
  uint32_t position;
  bool operator==(const Position& other) const {
    return list == other.list && position == other.position;
  }
};
struct PositionHash {
  size_t operator()(const Position& p) const {
    return std::hash<uint64_t>()((uint64_t{p.list} << 32) | p.position);
  }
};

// Settling waits at most this many times VerifyOptions::settle_ms.
constexpr int kSettleRounds = 10;

using Clock = std::chrono::steady_clock;

// Thrown when the map names another epoch than the pass began with.
struct ListsRebuilt {};

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What one pass holds while it waits for writers to settle.
class Pass {
 public:
  Pass(IndexCore& core, const VerifyOptions& options) : core_(core), options_(options) {}

  ListVerification Run() {
    // Without a map nothing about lists can be said; records and contents still can.
    if (ReadMap()) ReadLists();
    CheckRecordsAndContents();
    Settle();
    Conclude();
    return std::move(result_);
  }

 private:
  void Report(const char* stage, uint64_t done, uint64_t total) {
    if (options_.progress) options_.progress(stage, done, total);
  }

  void Problem(const char* kind, std::string message) {
    result_.problems.push_back({kind, std::move(message)});
  }

  // Loads the map; false when it does not open (nothing about lists can be said then).
  bool ReadMap() {
    try {
      core_.LoadCounterMap();
    } catch (const std::exception&) {
      Problem(kMapUnreadable,
              "The map record of the lists does not open under the index key: the index store "
              "altered it. Queries and writes fail until it is restored from a backup.");
      return false;
    }
    const MapRecord& map = core_.map();
    result_.map_readable = true;
    result_.epoch = map.epoch;
    counters_ = map.counters;
    result_.counts.lists = counters_.size();
    salts_ = core_.MakeSaltsAndSeeds(map.epoch, counters_.size());
    map_absent_ = core_.counter_map_version() == 0;
    return true;
  }

  // Re-reads the map; throws ListsRebuilt when its epoch moved.
  void ReloadMap() {
    core_.LoadCounterMap();
    if (core_.map().epoch != result_.epoch || core_.map().counters.size() != counters_.size()) {
      throw ListsRebuilt{};
    }
  }

  void ReadLists() {
    std::vector<TokenRange> ranges;
    for (uint32_t c = 0; c < counters_.size(); ++c) {
      ranges.push_back({c, 0, uint64_t{counters_[c]} + kPositionsAboveCounter, 0});
    }
    const EntrySlots slots =
        ReadEntrySlots(core_, salts_, ranges, [&](uint64_t done, uint64_t total) {
          Report("checking lists", done, total);
        });
    ForEachSlot(ranges, [&](uint32_t list, uint32_t position, size_t slot) {
      const bool below = position < counters_[list];
      if (!slots.present[slot]) {
        if (below) open_.emplace(Position{list, position}, Clock::now());
        return;
      }
      if (below) {
        AddEntry(list, slots.keys[slot]);
      } else {
        above_.emplace(Position{list, position}, slots.keys[slot]);
      }
    });
    ReloadMap();
  }

  void AddEntry(uint32_t list, uint64_t key) {
    ++result_.counts.entries;
    ++entries_of_[key];
    std::vector<uint32_t>& lists = lists_of_[key];
    if (lists.empty() || lists.back() != list) lists.push_back(list);
  }

  // Contents are listed before records: writers store a record before its
  // contents, so contents listed here have their record in the later listing
  // unless it was deleted (or lost).
  void CheckRecordsAndContents() {
    const std::vector<uint64_t> content_keys = core_.items_store().GetAllKeys();
    record_keys_ = core_.data_store().GetAllKeys();
    RecordCensus records = ReadRecords(core_, record_keys_, [&](uint64_t done, uint64_t total) {
      Report("checking items", done, total);
    });
    std::unordered_set<uint64_t> vouched;  // contents keys some record names
    std::vector<uint64_t> good_contents;
    for (size_t i = 0; i < record_keys_.size(); ++i) {
      switch (records.states[i]) {
        case ValueState::kAbsent:
          continue;  // deleted since the listing
        case ValueState::kUnreadable:
          ++result_.counts.unreadable_records;
          break;
        case ValueState::kMisplaced:
          ++result_.counts.misplaced_records;
          vouched.insert(records.content_keys[i]);
          break;
        case ValueState::kGood:
          vouched.insert(records.content_keys[i]);
          good_.emplace(record_keys_[i], std::move(records.metadata[i]));
          break;
      }
      ++result_.counts.items;
    }
    for (uint64_t key : content_keys) {
      (vouched.count(key) != 0 ? good_contents : orphans_).push_back(key);
    }
    for (ValueState state : ReadContents(core_, good_contents)) {
      if (state == ValueState::kUnreadable) ++result_.counts.unreadable_contents;
      if (state == ValueState::kMisplaced) ++result_.counts.misplaced_contents;
    }
    // Any stored record, readable or not, should be reachable from a list.
    if (result_.map_readable) {
      for (size_t i = 0; i < record_keys_.size(); ++i) {
        const bool stored = records.states[i] != ValueState::kAbsent;
        if (stored && lists_of_.count(record_keys_[i]) == 0) unlisted_.insert(record_keys_[i]);
      }
    }
  }

  // Looks again at what writers may still be filing: open positions, items
  // without an entry, entries above a counter, contents without a record.
  // Waits while anything pending is younger than settle_ms (an open position
  // counts from when it was first seen, the rest from the first look), and
  // never longer than kSettleRounds times that: positions writers keep
  // reserving meanwhile are only reported once they are old enough.
  void Settle() {
    const Clock::time_point start = Clock::now();
    const auto settle = std::chrono::milliseconds(options_.settle_ms);
    for (;;) {
      const Clock::time_point now = Clock::now();
      const bool waiting_on_first_look =
          (!unlisted_.empty() || !above_.empty() || !orphans_.empty()) && now - start < settle;
      bool young_position = false;
      for (const auto& [position, seen] : open_) young_position |= now - seen < settle;
      if (!waiting_on_first_look && !young_position) return;
      if (now - start >= settle * kSettleRounds) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.poll_ms));
      LookAgain();
    }
  }

  void LookAgain() {
    if (result_.map_readable) LookAgainAtLists();
    // A deletion in progress removes the contents right after the record.
    if (!orphans_.empty()) {
      const std::vector<ValueState> states = ReadContents(core_, orphans_);
      std::vector<uint64_t> still;
      for (size_t i = 0; i < orphans_.size(); ++i) {
        if (states[i] != ValueState::kAbsent) still.push_back(orphans_[i]);
      }
      orphans_ = std::move(still);
    }
  }

  // Open positions, positions handed out since the last look (which cover
  // entries that were above the counters then).
  void LookAgainAtLists() {
    ReloadMap();
    const std::vector<uint32_t> counters = core_.map().counters;
    std::vector<TokenRange> ranges;
    for (const auto& [p, seen] : open_) ranges.push_back({p.list, p.position, 1, 0});
    for (uint32_t c = 0; c < counters.size(); ++c) {
      if (counters[c] > counters_[c]) {
        ranges.push_back({c, counters_[c], uint64_t{counters[c]} - counters_[c], 0});
      }
    }
    const EntrySlots slots = ReadEntrySlots(core_, salts_, ranges);
    ForEachSlot(ranges, [&](uint32_t list, uint32_t position, size_t slot) {
      if (!slots.present[slot]) {
        open_.emplace(Position{list, position}, Clock::now());
        return;
      }
      open_.erase({list, position});
      above_.erase({list, position});
      AddEntry(list, slots.keys[slot]);
      unlisted_.erase(slots.keys[slot]);
    });
    counters_ = counters;
  }

  void Conclude() {
    VerifyCounts& counts = result_.counts;
    // Entries of keys without any record (readable or not): deleted items.
    const std::unordered_set<uint64_t> stored(record_keys_.begin(), record_keys_.end());
    for (const auto& [key, n] : entries_of_) {
      if (stored.count(key) == 0) counts.dead_entries += n;
    }
    // Positions reserved lately may belong to writers still writing.
    const Clock::time_point now = Clock::now();
    for (const auto& [position, seen] : open_) {
      if (now - seen >= std::chrono::milliseconds(options_.settle_ms)) ++counts.missing_entries;
    }
    counts.entries_above_counters = above_.size();
    counts.unlisted_items = unlisted_.size();
    // Contents of an unreadable record cannot be matched to it: only those
    // beyond that many are certainly without a record.
    counts.orphan_contents =
        orphans_.size() > counts.unreadable_records ? orphans_.size() - counts.unreadable_records
                                                    : 0;
    for (auto& [key, metadata] : good_) {
      if (metadata.empty()) continue;
      const auto lists = lists_of_.find(key);
      if (lists == lists_of_.end()) continue;
      result_.items.push_back({std::move(metadata), lists->second});
    }
    ReportProblems();
  }

  void ReportProblems() {
    const VerifyCounts& c = result_.counts;
    if (map_absent_ && c.items > 0) {
      Problem(kMapMissing,
              "The map record of the lists is gone while items are stored: the index store lost "
              "it. Restore the index store from a backup, or train the index to file every "
              "item again.");
    }
    if (c.unreadable_records > 0) {
      Problem(kRecordUnreadable,
              Count(c.unreadable_records, "item record does", "item records do") +
                  " not open under the index key: the data store altered them. Restore them "
                  "from a backup, or delete those items and upsert them again.");
    }
    if (c.misplaced_records > 0) {
      Problem(kRecordMisplaced,
              Count(c.misplaced_records, "item record is", "item records are") +
                  " stored under another item's key: the data store swapped or copied them. "
                  "Restore them from a backup.");
    }
    if (c.unreadable_contents > 0) {
      Problem(kContentsUnreadable,
              Count(c.unreadable_contents, "item's contents do", "items' contents do") +
                  " not open under the index key: the items store altered them. Restore them "
                  "from a backup or upsert those items again.");
    }
    if (c.misplaced_contents > 0) {
      Problem(kContentsMisplaced,
              Count(c.misplaced_contents, "item's contents are", "items' contents are") +
                  " stored under another item's key: the items store swapped or copied them. "
                  "Restore them from a backup or upsert those items again.");
    }
    if (c.orphan_contents > 0) {
      Problem(kOrphanContents,
              Count(c.orphan_contents, "item's contents have", "items' contents have") +
                  " no item record: the data store lost records (a delete removes both). "
                  "Restore the data store from a backup.");
    }
    if (c.unlisted_items > 0) {
      Problem(kUnlistedItem,
              Count(c.unlisted_items, "stored item is", "stored items are") +
                  " in no list, so queries cannot find them: a writer died while filing them, "
                  "or the index store lost entries. Training the index files every item again.");
    }
    if (c.missing_entries > 0) {
      Problem(kMissingEntry,
              Count(c.missing_entries, "list position", "list positions") +
                  " below their list's counter stayed without an entry: a writer died after "
                  "reserving them, or the index store lost entries. Training the index rebuilds "
                  "the lists.");
    }
    if (c.entries_above_counters > 0) {
      Problem(kEntryAboveCounter,
              Count(c.entries_above_counters, "list entry lies", "list entries lie") +
                  " above their list's counter, where no writer was given a position: the map "
                  "record is older than the lists (restored or replaced). Training the index "
                  "rebuilds the lists.");
    }
  }

  IndexCore& core_;
  const VerifyOptions& options_;
  ListVerification result_;
  std::vector<uint32_t> counters_;
  SaltsAndSeeds salts_;
  bool map_absent_ = false;
  std::vector<uint64_t> record_keys_;
  // Readable records: key -> metadata text.
  std::unordered_map<uint64_t, std::string> good_;
  // Item key -> lists holding an entry of it (each list once while entries
  // of one list come in a row; repeats are harmless to the summary check).
  std::unordered_map<uint64_t, std::vector<uint32_t>> lists_of_;
  std::unordered_map<uint64_t, uint64_t> entries_of_;  // item key -> entries holding it
  std::unordered_map<Position, Clock::time_point, PositionHash> open_;
  std::unordered_map<Position, uint64_t, PositionHash> above_;
  std::unordered_set<uint64_t> unlisted_;
  std::vector<uint64_t> orphans_;
};

}  // namespace

ListVerification VerifyLists(IndexCore& core, const VerifyOptions& options) {
  for (int attempt = 1;; ++attempt) {
    try {
      return Pass(core, options).Run();
    } catch (const ListsRebuilt&) {
      if (attempt >= kPassAttempts) {
        throw std::runtime_error(
            "The lists were rebuilt while they were verified, every time; verify again later.");
      }
      core.logger().Info("The lists were rebuilt during verify; verifying again");
    }
  }
}

}  // namespace zorvex::internal
