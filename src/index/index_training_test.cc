#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "index/index_sizing.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

class TrainingTest : public IndexTest {
 protected:
  // The index "idx" holding `items`.
  std::unique_ptr<EncryptedIndex> Filled(const Items& items,
                                         DistanceMetric metric = DistanceMetric::Euclidean,
                                         uint64_t cache_lists = 0, size_t batch = 5000) {
    auto index = Create(items.dimension, metric, cache_lists);
    UpsertInBatches(*index, items, batch);
    return index;
  }
  // Top-`k` queries probing every list equal the brute force over `items`.
  void ExpectExact(EncryptedIndex& index, const Items& items, const Items& queries, size_t k,
                   const std::string& filter = "",
                   const std::function<bool(size_t)>& keep = nullptr) {
    ExpectBruteForce(index.Query(queries.View(), Probing(k, index.NLists(), filter)), items,
                     queries, index.IndexConfigOf()->metric(), k, keep);
  }
  // `index` lists exactly the ids of `items`, in any order.
  static void ExpectListed(EncryptedIndex& index, const Items& items) {
    std::vector<std::string> listed = index.ListIDs();
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = items.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
  }
};

TEST_F(TrainingTest, ThresholdsListCountsAndVersions) {
  const Items items = RandomItems(kMinTrainingItems, 4, 21);
  auto index = Filled(items.Slice(0, kMinTrainingItems - 1));
  index->TrainIndex({});
  EXPECT_TRUE(
      log_.Has("WARNING", "Not enough vectors to train. At least 10000 vectors are required."));
  EXPECT_FALSE(index->IsTrained());
  EXPECT_EQ(index->NLists(), 1u);

  Upsert(*index, items.Slice(kMinTrainingItems - 1, kMinTrainingItems));
  TrainParams too_many_lists;
  too_many_lists.n_lists = 6000;
  ::testing::internal::CaptureStderr();
  try {
    index->TrainIndex(too_many_lists);
    ADD_FAILURE() << "trained 6000 lists over 10000 items";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Number of embeddings is less than the 2 * n_lists. Please ingest more data "
                 "before training.");
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(index->IsTrained());
  EXPECT_EQ(index->NLists(), 1u);

  log_.Clear();
  index->TrainIndex({});
  EXPECT_TRUE(log_.Has("INFO", "Calculated n_lists: 8 for 10000 vectors"));
  EXPECT_TRUE(log_.Has("INFO", "Incremented quantizer version to 1"));
  EXPECT_FALSE(log_.Has("INFO", "Retraining IVFFLAT index..."));
  const std::string text = log_.Text();
  EXPECT_LT(text.find("Avoided redundant embedding retrieval by reusing cached data"),
            text.find("TrainIndex completed successfully"));
  EXPECT_TRUE(index->IsTrained());
  EXPECT_EQ(index->NLists(), 8u);
  EXPECT_EQ(index->QuantizerVersion(), 1u);
  EXPECT_EQ(index->GetNumVectors(), 10000u) << "every item filed exactly once";
  auto loaded = Load();
  EXPECT_TRUE(loaded->IsTrained());
  EXPECT_EQ(loaded->NLists(), 8u);
  EXPECT_EQ(loaded->QuantizerVersion(), 1u);

  log_.Clear();
  TrainParams four;
  four.n_lists = 4;
  index->TrainIndex(four);
  EXPECT_TRUE(log_.Has("INFO", "Retraining IVFFLAT index..."));
  EXPECT_FALSE(log_.Has("INFO", "Calculated n_lists: 8 for 10000 vectors"));
  EXPECT_EQ(index->QuantizerVersion(), 2u);
  EXPECT_EQ(index->NLists(), 4u);
  ExpectExact(*index, items, items.Slice(0, 5), 10);

  // Entries of a deleted item still count, but k-means would get 9999 vectors.
  index->Delete({"item-0"});
  log_.Clear();
  index->TrainIndex({});
  EXPECT_TRUE(
      log_.Has("WARNING", "Not enough vectors to train. At least 10000 vectors are required."));
  EXPECT_EQ(index->QuantizerVersion(), 2u);
}

class TrainingInEveryMetric : public TrainingTest,
                              public ::testing::WithParamInterface<DistanceMetric> {};

TEST_P(TrainingInEveryMetric, QueriesProbingEveryListEqualABruteForceBeforeAndAfter) {
  const DistanceMetric metric = GetParam();
  const Items items = RandomItems(kMinTrainingItems, 8, 22);
  const Items queries = RandomItems(6, 8, 23, "q-");
  auto index = Filled(items, metric, /*cache_lists=*/16);
  struct Filter {
    const char* text;
    std::function<bool(size_t)> keep;
  } filters[] = {
      {"", nullptr},
      {R"({"group": 3})", [](size_t i) { return i % 5 == 3; }},
      {R"({"$or": [{"tag": "t1"}, {"group": {"$lte": 1}}]})",
       [](size_t i) { return i % 3 == 1 || i % 5 <= 1; }},
      {R"({"colour": "red"})", [](size_t) { return false; }},  // no list can match
      // Satisfied by lacking the field: no list holds a summary for colour, yet all match.
      {R"({"colour": {"$exists": false}})", [](size_t) { return true; }},
      {R"({"$and": [{"colour": {"$nin": ["red"]}}, {"group": 2}]})",
       [](size_t i) { return i % 5 == 2; }},
  };
  std::vector<internal::QueryResults> before;
  for (const Filter& f : filters) {
    SCOPED_TRACE(std::string("untrained ") + f.text);
    before.push_back(index->Query(queries.View(), Probing(10, 0, f.text)));
    ExpectBruteForce(before.back(), items, queries, metric, 10, f.keep);
  }
  index->TrainIndex({});
  ASSERT_TRUE(index->IsTrained());
  for (size_t i = 0; i < std::size(filters); ++i) {
    SCOPED_TRACE(std::string("trained ") + filters[i].text);
    ExpectExact(*index, items, queries, 10, filters[i].text, filters[i].keep);
    const auto after = index->Query(queries.View(), Probing(10, index->NLists(), filters[i].text));
    EXPECT_EQ(after.result_ids, before[i].result_ids);
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, TrainingInEveryMetric, ::testing::ValuesIn(kAllMetrics),
                         [](const auto& info) { return DistanceMetricName(info.param); });

TEST_F(TrainingTest, RefilesExactlyTheLiveItemsIncludingThoseAddedMeanwhile) {
  // Enough that training still has its minimum after the deletes below.
  Items live = RandomItems(kMinTrainingItems + 100, 6, 24);
  auto trainer = Filled(live);
  auto other = Load();  // another process's object, untrained

  // Deleted, written again with new vectors, and a batch repeating an id.
  std::vector<std::string> deleted;
  for (size_t i = 0; i < 40; ++i) deleted.push_back(live.ids[i * 7]);
  trainer->Delete(deleted);
  Items rewritten = RandomItems(40, 6, 25);
  for (size_t i = 0; i < 40; ++i) rewritten.ids[i] = live.ids[500 + i * 3];
  rewritten.metadata.assign(40, R"({"group": 9})");
  Upsert(*trainer, rewritten);
  Items repeated = RandomItems(3, 6, 26, "twice-");
  repeated.ids[2] = "twice-0";
  Upsert(*trainer, repeated);

  // While the trainer rebuilds (after its scan: the lease is its first
  // compare-and-set), the other object adds items.
  const Items late = RandomItems(30, 6, 27, "late-");
  stores_.db().before_push_map = [&] {
    stores_.db().before_push_map = [&] { Upsert(*other, late); };
  };
  trainer->TrainIndex({});
  ASSERT_TRUE(trainer->IsTrained());
  EXPECT_TRUE(log_.Has("INFO", "Processing 30 new embeddings from modified centroids..."));

  // The items as they now stand.
  Items expected;
  expected.dimension = 6;
  for (size_t i = 0; i < live.size(); ++i) {
    if (std::find(deleted.begin(), deleted.end(), live.ids[i]) != deleted.end()) continue;
    const auto again = std::find(rewritten.ids.begin(), rewritten.ids.end(), live.ids[i]);
    if (again != rewritten.ids.end()) {
      expected.Append(rewritten, again - rewritten.ids.begin());
    } else {
      expected.Append(live, i);
    }
  }
  expected.Append(repeated, 2);  // the last "twice-0" wins
  expected.Append(repeated, 1);
  for (size_t i = 0; i < late.size(); ++i) expected.Append(late, i);

  auto fresh = Load();
  ExpectListed(*fresh, expected);
  EXPECT_EQ(fresh->GetNumVectors(), expected.size()) << "an item filed twice, or not at all";
  EXPECT_TRUE(fresh->Get(deleted, {}).empty());

  // Every live item is found by its own vector with all lists probed: a sample
  // of the first ones, and every rewritten, repeated and late one.
  Items own;
  own.dimension = 6;
  for (size_t i = 0; i < expected.size(); i += 50) own.Append(expected, i);
  for (size_t i = 0; i < rewritten.size(); ++i) own.Append(rewritten, i);
  for (size_t i = expected.size() - late.size() - 2; i < expected.size(); ++i) {
    own.Append(expected, i);
  }
  const auto found = fresh->Query(own.View(), Probing(1, fresh->NLists()));
  for (size_t q = 0; q < own.size(); ++q) {
    EXPECT_EQ(RowIds(found, q), std::vector<std::string>{own.ids[q]});
  }
  ExpectBruteForce(fresh->Query(expected.Slice(0, 10).View(), Probing(40, fresh->NLists())),
                   expected, expected.Slice(0, 10), DistanceMetric::Euclidean, 40);
}

TEST_F(TrainingTest, AFailedTrainingLeavesTheListsTheIndexHadAndCanBeRepeated) {
  const Items items = RandomItems(kMinTrainingItems, 4, 28);
  const Items queries = RandomItems(4, 4, 29, "q-");
  auto index = Filled(items);
  stores_.writes().count_config_items = true;  // publishing the training can fail too
  const auto keep = [](size_t i) { return i % 5 == 1; };

  for (uint32_t version : {0u, 1u}) {
    size_t failures = 0;
    const uint64_t lists = index->NLists();
    for (size_t k = 1;; ++k) {
      SCOPED_TRACE("version " + std::to_string(version) + ", write " + std::to_string(k));
      stores_.FailWrite(k);
      log_.Clear();
      ::testing::internal::CaptureStderr();
      try {
        index->TrainIndex({});
        ::testing::internal::GetCapturedStderr();
        break;
      } catch (const std::exception& e) {
        ::testing::internal::GetCapturedStderr();
        ++failures;
        EXPECT_NE(std::string(e.what()).find("injected failure of "), std::string::npos);
        EXPECT_NE(log_.Text().find("Rebuild failed, the previous lists stay: "),
                  std::string::npos);
      }
      stores_.FailWrite(0);
      // The index is as it was: the old lists answer, here and in a new object.
      EXPECT_EQ(index->QuantizerVersion(), version);
      EXPECT_EQ(index->NLists(), lists);
      auto fresh = Load();
      EXPECT_EQ(fresh->QuantizerVersion(), version);
      EXPECT_EQ(fresh->GetNumVectors(), items.size());
      for (EncryptedIndex* object : {index.get(), fresh.get()}) {
        ExpectExact(*object, items, queries, 20);
        ExpectExact(*object, items, queries, 20, R"({"group": 1})", keep);
      }
    }
    stores_.FailWrite(0);
    // The stored configuration and the new entries are plain writes that can fail; the
    // compare-and-set steps (lease, summaries, freeze, switch) retry a failed store call.
    EXPECT_GE(failures, 2u) << "configuration, entries";
    EXPECT_EQ(index->QuantizerVersion(), version + 1);
    ExpectExact(*index, items, queries, 20, R"({"group": 1})", keep);
  }

  // A trained upsert that fails says which step failed, inside the ingest error.
  std::set<std::string> steps;
  const Items extra = RandomItems(1, 4, 30, "extra-");
  for (size_t k = 1; k <= 4; ++k) {
    stores_.FailWrite(k);
    ::testing::internal::CaptureStderr();
    try {
      index->Upsert(extra.ids, extra.View(), {}, {R"({"brand-new-field": 1})"});
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      steps.insert(message.substr(0, message.find("injected")));
    }
    ::testing::internal::GetCapturedStderr();
  }
  stores_.FailWrite(0);
  // Summaries change by compare-and-set, which retries a failed store call.
  EXPECT_EQ(steps, (std::set<std::string>{"Error ingesting: "}));
}

// Another object stores items while a training rebuilds the lists, then the
// training fails: restoring the lists the index had must keep those items too,
// whether the index was untrained (list 0) or trained.
TEST_F(TrainingTest, AFailedTrainingKeepsWhatOthersStoredMeanwhile) {
  Items all = RandomItems(kMinTrainingItems, 4, 33);
  const Items queries = RandomItems(4, 4, 34, "q-");
  auto trainer = Filled(all);
  auto other = Load();
  for (uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Items late = RandomItems(30, 4, 35 + round, "late-" + std::to_string(round) + "-");
    // The rebuild has removed the old lists when it replaces the map: the other
    // object stores its items then, and the trainer's next write fails.
    stores_.db().before_push_map = [&] {
      Upsert(*other, late);
      stores_.FailWrite(1);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(trainer->TrainIndex({}), std::runtime_error);
    ::testing::internal::GetCapturedStderr();
    stores_.FailWrite(0);
    ASSERT_FALSE(stores_.db().before_push_map) << "the training never reached its rebuild";
    EXPECT_EQ(trainer->QuantizerVersion(), round);
    // The old lists were never touched: they hold the late items as they were filed.
    EXPECT_NE(log_.Text().find("Rebuild failed, the previous lists stay: "), std::string::npos);

    for (size_t i = 0; i < late.size(); ++i) all.Append(late, i);
    auto fresh = Load();
    ExpectListed(*fresh, all);
    const auto found = fresh->Query(late.View(), Probing(1, fresh->NLists()));
    for (size_t q = 0; q < late.size(); ++q) {
      EXPECT_EQ(RowIds(found, q), std::vector<std::string>{late.ids[q]});
    }
    for (EncryptedIndex* object : {trainer.get(), fresh.get()}) {
      ExpectExact(*object, all, queries, 20);
    }

    trainer->TrainIndex({});  // the next training files them all
    EXPECT_EQ(trainer->QuantizerVersion(), round + 1);
    ExpectExact(*trainer, all, queries, 20);
  }
}

TEST_F(TrainingTest, AnObjectOpenedBeforeTrainingNeitherUndoesItNorMissesIt) {
  const Items items = RandomItems(kMinTrainingItems, 4, 31);
  // One batch: the map is written once, so the version the stale object reads
  // is the one a rebuild that started the map over would write again.
  auto trainer = Filled(items, DistanceMetric::Euclidean, 0, items.size());
  auto stale = Load();       // read the map before training; closes afterwards
  auto upserter = Load();    // adopts the training at its next upsert
  auto querier = Load();     // ... or query
  trainer->TrainIndex({});
  stale.reset();

  const Items queries = items.Slice(100, 105);
  log_.Clear();
  ExpectBruteForce(querier->Query(queries.View(), Probing(10, 8)), items, queries,
                   DistanceMetric::Euclidean, 10);
  EXPECT_TRUE(log_.Has("INFO", "Quantizer version mismatch detected. Current: 0, Stored: 1"));
  EXPECT_TRUE(querier->IsTrained());

  const Items late = RandomItems(1, 4, 32, "late-");
  log_.Clear();
  Upsert(*upserter, late);
  EXPECT_TRUE(log_.Has("INFO", "Quantizer version mismatch detected. Current: 0, Stored: 1"));
  EXPECT_TRUE(upserter->IsTrained());

  auto fresh = Load();
  EXPECT_EQ(fresh->GetNumVectors(), items.size() + 1);
  // Filed under its nearest new list: the first list a query for it probes.
  EXPECT_EQ(RowIds(fresh->Query(late.View(), Probing(1, 1)), 0),
            std::vector<std::string>{"late-0"});
}

}  // namespace
}  // namespace zorvex::testing
