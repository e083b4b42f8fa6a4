// What EncryptedIndex::Verify found: the counts of the lists, items and
// summaries it read and the problems among them (core/index_verify.h says
// which findings are problems and which are bookkeeping). A plain value.
#ifndef ZORVEX_INDEX_VERIFY_REPORT_H_
#define ZORVEX_INDEX_VERIFY_REPORT_H_

#include <cstdint>
#include <vector>

#include "core/index_verify.h"

namespace zorvex {

struct VerifyReport {
  internal::VerifyCounts counts;
  uint64_t summary_fields = 0;
  uint64_t unreadable_summaries = 0;
  uint64_t uncovered_items = 0;
  std::vector<internal::VerifyProblem> problems;

  bool ok() const { return problems.empty(); }
};

}  // namespace zorvex

#endif  // ZORVEX_INDEX_VERIFY_REPORT_H_
