// The probe count of a query that asks for a recall instead of a probe count,
// read off the recall-by-probe-count curve training measured
// (compute/probe_recall.h). Pure functions.
#ifndef ZORVEX_INDEX_RECALL_PROBES_H_
#define ZORVEX_INDEX_RECALL_PROBES_H_

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zorvex {

// The recall levels stats() and the training log report probe counts for.
inline constexpr double kReportedRecalls[] = {0.90, 0.95, 0.99};

// Throws std::invalid_argument "recall must be a number above 0 and at most 1."
// or "Give n_probes or recall, not both." when `recall` is set and `n_probes`
// is not 0.
void CheckAskedRecall(const std::optional<double>& recall, uint64_t n_probes);

struct RecallProbes {
  uint64_t probes = 0;
  bool measured = false;  // false: the curve is empty and `probes` is the fallback
};

// The smallest probe count whose measured recall reaches `recall`, capped to
// `n_lists`. Without a curve (an index trained before recall was measured):
// twice `automatic`, capped likewise.
RecallProbes ProbesForAskedRecall(const std::vector<float>& curve, double recall,
                                  uint64_t automatic, uint64_t n_lists);

// (recall level, probe count) for each of kReportedRecalls the curve reaches;
// empty for an empty curve.
std::vector<std::pair<double, uint64_t>> ReportedProbeCounts(const std::vector<float>& curve);

}  // namespace zorvex

#endif  // ZORVEX_INDEX_RECALL_PROBES_H_
