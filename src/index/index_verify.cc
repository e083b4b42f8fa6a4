// EncryptedIndex: Verify, one read of the whole index checked against itself.
#include <stdexcept>
#include <string>
#include <utility>

#include "core/index_verify.h"
#include "index/encrypted_index.h"
#include "index/operation_guard.h"
#include "index/summary_check.h"

namespace zorvex {
namespace {

// Whole verifications tried while rebuilds keep switching the lists.
constexpr int kVerifyAttempts = 3;

// Whether the stored map names another epoch than `epoch`: a rebuild switched
// and removes the old epoch's summaries, so what was read of them may be gone.
bool EpochMoved(internal::IndexCore& core, uint64_t epoch) {
  core.LoadCounterMap();
  return core.map().epoch != epoch;
}

}  // namespace

VerifyReport EncryptedIndex::Verify(const ProgressCallback& progress) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("Verify", telemetry_.get(), [&] {
    logger_.Info("Verify");
    CheckCurrent();
    internal::VerifyOptions options;
    options.progress = progress;
    for (int attempt = 1;; ++attempt) {
      internal::ListVerification lists = internal::VerifyLists(*core_, options);
      VerifyReport report;
      report.counts = lists.counts;
      report.problems = std::move(lists.problems);
      if (lists.map_readable) {
        if (progress) progress("checking summaries", 0, 1);
        SummaryCheck summaries = CheckSummaries(*core_, lists.epoch, lists.items);
        if (progress) progress("checking summaries", 1, 1);
        // A writer stores a record before widening the summaries for it, so a
        // rewritten item read between the two looks uncovered: such a finding
        // must hold in a later pass too.
        if (summaries.uncovered_items > 0 && attempt < kVerifyAttempts) {
          logger_.Info("Verify looks at the summaries again");
          continue;
        }
        if (EpochMoved(*core_, lists.epoch)) {
          if (attempt >= kVerifyAttempts) {
            throw std::runtime_error(
                "The lists were rebuilt while they were verified, every time; verify again "
                "later.");
          }
          logger_.Info("The lists were rebuilt during verify; verifying again");
          continue;
        }
        report.summary_fields = summaries.fields;
        report.unreadable_summaries = summaries.unreadable_summaries;
        report.uncovered_items = summaries.uncovered_items;
        for (internal::VerifyProblem& problem : summaries.problems) {
          report.problems.push_back(std::move(problem));
        }
      }
      for (const internal::VerifyProblem& problem : report.problems) {
        logger_.Warning("Verify found a problem: " + problem.kind);
      }
      logger_.Info("Verify read " + std::to_string(report.counts.items) + " items and " +
                   std::to_string(report.counts.entries) + " entries: " +
                   (report.ok() ? "no problems"
                                : std::to_string(report.problems.size()) + " kinds of problems"));
      return report;
    }
  });
}

}  // namespace zorvex
