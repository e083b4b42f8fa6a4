/*
 * Table-driven checks of the recall helpers: each case gives its inputs and the expected probe
 * count, flag or error message, and a failure names the case by its label or values.
 */
#include "index/recall_probes.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvex {
namespace {

TEST(RecallProbes, ChoosesFromTheCurveOrFallsBack) {
  // Entry i is the recall at i + 1 probes: 0.95 is first reached by 0.96 at three probes, and 0.99
  // is reached exactly at four.
  const std::vector<float> curve = {0.6f, 0.9f, 0.96f, 0.99f, 1.0f};
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* label;
    std::vector<float> curve;
    double recall;
    uint64_t automatic, n_lists;
    uint64_t probes;
    bool measured;
  } cases[] = {
      {"measured", curve, 0.95, 7, 64, 3, true},
      {"measured, exact level", curve, 0.99, 7, 64, 4, true},
      {"measured, capped to the lists", curve, 1.0, 7, 2, 2, true},
      {"damaged curve short of the recall", {0.5f}, 0.9, 7, 64, 64, true},
      {"never measured: twice automatic", {}, 0.9, 7, 64, 14, false},
      {"never measured, capped", {}, 0.9, 40, 64, 64, false},
      {"never measured, saturating", {}, 0.9, kMax, kMax, kMax, false},
  };
  for (const auto& c : cases) {
    const RecallProbes chosen = ProbesForAskedRecall(c.curve, c.recall, c.automatic, c.n_lists);
    EXPECT_EQ(chosen.probes, c.probes) << c.label;
    EXPECT_EQ(chosen.measured, c.measured) << c.label;
  }
}

TEST(RecallProbes, AskedRecallIsChecked) {
  const std::string kRange = "recall must be a number above 0 and at most 1.";
  const std::string kBoth = "Give n_probes or recall, not both.";
  const struct {
    std::optional<double> recall;
    uint64_t n_probes;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::nullopt, 5, ""}, {0.5, 0, ""}, {1.0, 0, ""},
      {0.0, 0, kRange}, {-0.1, 0, kRange}, {1.01, 0, kRange},
      {std::numeric_limits<double>::quiet_NaN(), 0, kRange}, {0.9, 3, kBoth},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      CheckAskedRecall(c.recall, c.n_probes);
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.recall.value_or(-1) << " " << c.n_probes;
  }
}

TEST(RecallProbes, ReportsTheLevelsTheCurveReaches) {
  using Counts = std::vector<std::pair<double, uint64_t>>;
  EXPECT_EQ(ReportedProbeCounts({0.5f, 0.92f, 0.97f, 0.995f, 1.0f}),
            (Counts{{0.90, 2}, {0.95, 3}, {0.99, 4}}));
  // Both 0.90 and 0.95 are reached at one probe, and 0.99 only at two.
  EXPECT_EQ(ReportedProbeCounts({0.95f, 1.0f}), (Counts{{0.90, 1}, {0.95, 1}, {0.99, 2}}));
  EXPECT_TRUE(ReportedProbeCounts({}).empty());
}

}  // namespace
}  // namespace zorvex
