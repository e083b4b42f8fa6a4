/*
 * Chooses a probe count from training's recall curve through ProbesForRecall. It falls back to
 * every list when a curve exists but falls short, and to twice the automatic count when there is
 * no curve. It also lists the probe counts for the reported recall levels.
 */
#include "index/recall_probes.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "compute/probe_recall.h"

namespace zorvex {

void CheckAskedRecall(const std::optional<double>& recall, uint64_t n_probes) {
  if (!recall.has_value()) return;
  // The range test is negated so that NaN, which fails every comparison, is rejected too.
  if (!(*recall > 0.0 && *recall <= 1.0)) {
    throw std::invalid_argument("recall must be a number above 0 and at most 1.");
  }
  if (n_probes != 0) throw std::invalid_argument("Give n_probes or recall, not both.");
}

RecallProbes ProbesForAskedRecall(const std::vector<float>& curve, double recall,
                                  uint64_t automatic, uint64_t n_lists) {
  RecallProbes chosen;
  const std::optional<uint64_t> probes = internal::ProbesForRecall(curve, recall);
  chosen.measured = !curve.empty();
  if (probes.has_value()) {
    chosen.probes = *probes;
  } else if (chosen.measured) {
    // A measured curve ends at 1.0, so only a damaged one falls short of an
    // asked recall: read every list rather than fewer than asked.
    chosen.probes = n_lists;
  } else {
    // Doubling a value above half the maximum would wrap, so the result saturates instead.
    chosen.probes = automatic > std::numeric_limits<uint64_t>::max() / 2
                        ? std::numeric_limits<uint64_t>::max()
                        : automatic * 2;
  }
  // The cap is at least 1, so n_lists 0 still yields one probe; automatic 40 with 64 lists gives
  // 80, which is capped to 64.
  chosen.probes = std::min(chosen.probes, std::max<uint64_t>(n_lists, 1));
  return chosen;
}

std::vector<std::pair<double, uint64_t>> ReportedProbeCounts(const std::vector<float>& curve) {
  std::vector<std::pair<double, uint64_t>> counts;
  for (const double level : kReportedRecalls) {
    const std::optional<uint64_t> probes = internal::ProbesForRecall(curve, level);
    if (probes.has_value()) counts.emplace_back(level, *probes);
  }
  return counts;
}

}  // namespace zorvex
