// The summary part of verify: whether the per-list metadata summaries of the
// current epoch still cover what the items filed in those lists hold, so that
// pre-filtering never skips a list holding a match. Summaries only widen, so
// a summary wider than its items is fine; one that misses an item's value, or
// does not open, is a problem. Runs through the core, one caller at a time.
#ifndef ZORVEX_INDEX_SUMMARY_CHECK_H_
#define ZORVEX_INDEX_SUMMARY_CHECK_H_

#include <cstdint>
#include <vector>

#include "core/index_core.h"
#include "core/index_verify.h"

namespace zorvex {

inline constexpr char kSummaryUnreadable[] = "summary_unreadable";
inline constexpr char kSummaryIncomplete[] = "summary_incomplete";

struct SummaryCheck {
  uint64_t fields = 0;               // field paths met in the items' metadata
  uint64_t unreadable_summaries = 0;  // of those, summaries that do not open
  uint64_t uncovered_items = 0;      // items no list of theirs summarises fully
  std::vector<internal::VerifyProblem> problems;
};

// An item is covered when, for one of the lists holding an entry of it, the
// summary of every field path of its metadata covers its values there (paths
// whose summary does not open are left out: they are reported themselves).
SummaryCheck CheckSummaries(internal::IndexCore& core, uint64_t epoch,
                            const std::vector<internal::VerifiedItem>& items);

}  // namespace zorvex

#endif  // ZORVEX_INDEX_SUMMARY_CHECK_H_
