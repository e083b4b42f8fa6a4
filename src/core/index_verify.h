// Verifying a stored index: one read of its map, the entries of its current
// lists, its item records and its contents, checked against each other while
// other objects may keep writing (docs/concurrency.md). Summaries need the
// filter layer and are checked by the front (index/summary_check.h) from the
// items this scan hands over.
//
// What counts as a problem: whatever a healthy index under the protocol never
// shows once its writers have finished: a map that does not open or is gone
// while items are stored, a record or contents that do not open or sit under
// another item's key, contents without a record, a stored item in no current
// list, a position below its list's counter that stays without an entry, an
// entry above a counter. Bookkeeping the protocol leaves on purpose is only
// counted: dead entries (a deleted or rewritten item's old entry), an item
// filed in several lists (it moved). Positions and items a writer is still
// filing are looked at again until they settle (VerifyOptions).
//
// Problems name kinds and counts, never ids, metadata or contents. One caller
// at a time per core.
#ifndef ZORVEX_CORE_INDEX_VERIFY_H_
#define ZORVEX_CORE_INDEX_VERIFY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/index_core.h"

namespace zorvex::internal {

// Stable identifiers of the problems verify reports.
inline constexpr char kMapUnreadable[] = "map_unreadable";
inline constexpr char kMapMissing[] = "map_missing";
inline constexpr char kRecordUnreadable[] = "record_unreadable";
inline constexpr char kRecordMisplaced[] = "record_misplaced";
inline constexpr char kContentsUnreadable[] = "contents_unreadable";
inline constexpr char kContentsMisplaced[] = "contents_misplaced";
inline constexpr char kOrphanContents[] = "orphan_contents";
inline constexpr char kUnlistedItem[] = "unlisted_item";
inline constexpr char kMissingEntry[] = "missing_entry";
inline constexpr char kEntryAboveCounter[] = "entry_above_counter";

struct VerifyProblem {
  std::string kind;     // one of the identifiers above (or the front's)
  std::string message;  // counts and advice only
};

struct VerifyCounts {
  uint64_t items = 0;    // records stored
  uint64_t lists = 0;    // lists of the current epoch
  uint64_t entries = 0;  // entries present below the counters
  uint64_t dead_entries = 0;
  uint64_t unreadable_records = 0;
  uint64_t misplaced_records = 0;
  uint64_t unreadable_contents = 0;
  uint64_t misplaced_contents = 0;
  uint64_t orphan_contents = 0;
  uint64_t unlisted_items = 0;
  uint64_t missing_entries = 0;
  uint64_t entries_above_counters = 0;
};

// A readable item with metadata, for the summary check: the lists of the
// current epoch holding an entry of it.
struct VerifiedItem {
  std::string metadata;
  std::vector<uint32_t> lists;
};

struct ListVerification {
  VerifyCounts counts;
  std::vector<VerifyProblem> problems;
  bool map_readable = false;
  uint64_t epoch = 0;  // the epoch whose lists were read
  std::vector<VerifiedItem> items;
};

struct VerifyOptions {
  // A position without an entry, an item without one, an entry above a
  // counter or contents without a record is reported once it stayed so this
  // long (verify waits for that, ten times this at most).
  uint64_t settle_ms = 2000;
  uint64_t poll_ms = 100;
  // Told `done` of `total` per stage ("checking lists", "checking items").
  std::function<void(const std::string& stage, uint64_t done, uint64_t total)> progress;
};

// Throws what the stores throw, and std::runtime_error when the lists were
// rebuilt under every one of a few attempts.
ListVerification VerifyLists(IndexCore& core, const VerifyOptions& options);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_INDEX_VERIFY_H_
