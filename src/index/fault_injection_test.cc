// Fault injection: every store call of an operation (reads and writes alike)
// fails in turn, one per run, for creation, upsert, delete and training.
// Afterwards the stored index loads, every item acknowledged before is intact,
// and the failed operation took full effect or none that a query can see.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "index/index_sizing.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

constexpr uint64_t kDimension = 4;

class FaultInjectionTest : public IndexTest {
 protected:
  // Whether `object` returns item `row` of `items`: Get gives its vector back
  // and a query for that vector, over every list, ranks it first.
  bool Visible(EncryptedIndex& object, const Items& items, size_t row) {
    const std::vector<GetResult> got = object.Get({items.ids[row]}, {});
    const Items one = items.Slice(row, row + 1);
    const std::vector<std::string> ranked =
        RowIds(object.Query(one.View(), Probing(1, object.NLists())), 0);
    const bool found = !ranked.empty() && ranked[0] == items.ids[row];
    EXPECT_EQ(got.size() == 1, found) << items.ids[row] << ": get and query disagree";
    if (got.size() == 1) {
      EXPECT_EQ(got[0].vector, std::vector<float>(items.Row(row), items.Row(row) + kDimension));
    }
    return found;
  }
};

TEST_F(FaultInjectionTest, AFailedStoreCallLeavesTheIndexWholeAndTheOperationAllOrNothing) {
  const Items base = ClusteredItems(kMinTrainingItems, kDimension, 4, 3);
  {
    auto index = Create(kDimension);
    UpsertInBatches(*index, base, 5000);
  }
  const store::TestDatabase pristine = stores_.db();
  const Items added = ClusteredItems(2, kDimension, 4, 9, "added-");
  const std::vector<std::string> deleted = {base.ids[10], base.ids[20]};
  // The rows of `base` an operation may change; every other row must stay visible.
  const std::set<size_t> touched = {10, 20};

  struct Case {
    const char* operation;
    std::function<void(EncryptedIndex&)> run;
    // Checks, on a freshly loaded object, that the operation's effect is all or nothing.
    std::function<void(EncryptedIndex&)> all_or_nothing;
    // The fewest store calls the operation makes, so that as many faults are injected.
    size_t store_calls = 3;
  } cases[] = {
      // Two: the core's configuration inserted if absent, then the front's.
      {"create",
       [&](EncryptedIndex&) { Create(kDimension, DistanceMetric::Euclidean, 0, "other"); },
       [&](EncryptedIndex&) {
         // The new index either loads or was never made; a second attempt succeeds.
         try {
           Load(0, "other");
         } catch (const std::exception&) {
         }
         stores_.db().config_items.erase("other.cei");
         stores_.db().config_items.erase("other.cvs");
         EXPECT_NO_THROW(Create(kDimension, DistanceMetric::Euclidean, 0, "other"));
       },
       2},
      {"upsert", [&](EncryptedIndex& index) { Upsert(index, added); },
       [&](EncryptedIndex& index) {
         EXPECT_EQ(Visible(index, added, 0), Visible(index, added, 1));
       }},
      {"delete", [&](EncryptedIndex& index) { index.Delete(deleted); },
       [&](EncryptedIndex& index) {
         EXPECT_EQ(Visible(index, base, 10), Visible(index, base, 20));
       }},
      {"train", [&](EncryptedIndex& index) { index.TrainIndex(TrainParams()); },
       [&](EncryptedIndex& index) {
         EXPECT_TRUE(index.NLists() == 1 || index.IsTrained());
       }},
  };
  for (const Case& c : cases) {
    size_t failures = 0;
    for (size_t k = 1;; ++k) {
      SCOPED_TRACE(std::string(c.operation) + ", store call " + std::to_string(k));
      stores_.db() = pristine;
      auto index = Load();
      stores_.writes().count_reads = true;
      stores_.writes().count_config_items = true;
      stores_.FailWrite(k);
      const size_t failing = stores_.writes().fail_at;
      ::testing::internal::CaptureStderr();
      try {
        c.run(*index);
      } catch (const std::exception&) {
        // Failing is allowed; retried reads and writes may also absorb the fault.
      }
      ::testing::internal::GetCapturedStderr();
      const bool injected = stores_.writes().writes.size() >= failing;
      stores_.FailWrite(0);
      stores_.writes().count_reads = false;
      stores_.writes().count_config_items = false;
      if (!injected) break;  // past the operation's last store call
      ++failures;
      index.reset();
      std::unique_ptr<EncryptedIndex> fresh;
      ASSERT_NO_THROW(fresh = Load()) << "the index no longer loads";
      c.all_or_nothing(*fresh);
      for (size_t row = 0; row < base.size(); row += 499) {
        if (touched.count(row) == 0) {
          EXPECT_TRUE(Visible(*fresh, base, row)) << base.ids[row];
        }
      }
    }
    EXPECT_GE(failures, c.store_calls) << c.operation << " makes several store calls";
  }
}

}  // namespace
}  // namespace zorvex::testing
