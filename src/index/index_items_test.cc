/*
 * Tests the item operations of EncryptedIndex on top of the IndexTest fixture. It checks that Get
 * keeps request order and returns only the chosen fields, how Delete, ListIDs and GetNumVectors
 * count entries, and what usage Query reports. It also checks that a memory index prints nothing
 * at ERROR level. ItemsTest swaps in its own telemetry aggregator so each test can read the
 * pending usage count of an event type through Counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "index/index_sizing.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

using internal::Bytes;
using internal::ItemField;
using internal::TelemetryEventType;

class ItemsTest : public IndexTest {
 protected:
  void SetUp() override {
    internal::TelemetryEndpoint no_host;
    no_host.host.clear();
    // The aggregator is built on an endpoint whose host is cleared. The counts the tests check are
    // its pending ones.
    telemetry_ = std::make_shared<internal::TelemetryAggregator>("test", no_host);
  }
  int32_t Counted(TelemetryEventType type) { return telemetry_->PendingUsage(type); }
};

TEST_F(ItemsTest, GetReturnsTheStoredItemsInRequestOrderWithTheChosenFields) {
  auto index = Create(3);
  const std::vector<float> vectors = {1, 2, 3, -4, 5.5f, 6e-7f};
  // Two vectors of dimension 3 come from one flat buffer: "a" takes 1, 2, 3 and "b" takes -4, 5.5,
  // 6e-7. "b" gets empty contents and empty metadata.
  index->Upsert({"a", "b"}, {2, 3, vectors.data()}, {Bytes{1, 2}, Bytes{}},
                {R"({"k": 1})", ""});
  EXPECT_EQ(Counted(TelemetryEventType::Upsert), 2);

  const auto got = index->Get({"b", "missing", "a"}, {});
  EXPECT_EQ(Counted(TelemetryEventType::Get), 3) << "every requested id counts";
  // Three ids are asked for and two are returned. The missing id is counted but dropped, and the
  // order follows the request, not the upsert.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "b");
  EXPECT_EQ(got[0].vector, (std::vector<float>{-4, 5.5f, 6e-7f}));
  EXPECT_EQ(got[0].contents, Bytes{});
  EXPECT_EQ(got[0].metadata, "");
  EXPECT_EQ(got[1].id, "a");
  EXPECT_EQ(got[1].vector, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(got[1].contents, (Bytes{1, 2}));
  EXPECT_EQ(got[1].metadata, R"({"k": 1})");

  // An empty field list returns every field. Naming fields returns just those, whatever order they
  // are named in.
  struct Case {
    std::vector<ItemField> fields;
    bool vector, contents, metadata;
  } cases[] = {{{ItemField::kContents}, false, true, false},
               {{ItemField::kVector}, true, false, false},
               {{ItemField::kMetadata, ItemField::kVector}, true, false, true}};
  for (const Case& c : cases) {
    const auto only = index->Get({"a"}, c.fields);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].id, "a");
    EXPECT_EQ(!only[0].vector.empty(), c.vector);
    EXPECT_EQ(!only[0].contents.empty(), c.contents);
    EXPECT_EQ(!only[0].metadata.empty(), c.metadata);
  }
}

TEST_F(ItemsTest, DeleteListAndCount) {
  auto index = Create(2);
  EXPECT_TRUE(index->ListIDs().empty());
  EXPECT_TRUE(log_.Has("INFO", "No items in index, returning empty list"));
  EXPECT_EQ(index->GetNumVectors(), 0u);

  index->Delete({"never-stored"});
  EXPECT_EQ(Counted(TelemetryEventType::Delete), 1);

  const std::vector<float> vectors = {1, 1, 2, 2, 3, 3};
  // Two 2-dimensional vectors are stored for "a" and "b", then "a" is upserted again with 3, 3.
  // That makes three entries under two ids.
  index->Upsert({"a", "b"}, {2, 2, vectors.data()}, {}, {});
  index->Upsert({"a"}, {1, 2, vectors.data() + 4}, {}, {});
  EXPECT_EQ(index->GetNumVectors(), 3u) << "an id upserted twice counts twice";
  auto ids = index->ListIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  // ListIDs counts the ids it returns, two here, as Get usage.
  EXPECT_EQ(Counted(TelemetryEventType::Get), 2);

  index->Delete({"a", "b"});
  // One Delete comes from the earlier unknown id, plus two now.
  EXPECT_EQ(Counted(TelemetryEventType::Delete), 3);
  EXPECT_EQ(index->GetNumVectors(), 3u) << "deleting leaves the entries counted";
  log_.Clear();
  EXPECT_TRUE(index->ListIDs().empty());
  EXPECT_FALSE(log_.Has("INFO", "No items in index, returning empty list"))
      << "the entries are still counted, so the items are scanned";
  EXPECT_TRUE(index->Get({"a", "b"}, {}).empty());
  const float query[] = {1, 1};
  // One query over an index holding no live item gives one row that counts zero results.
  EXPECT_EQ(index->Query({1, 2, query}, Probing(10, 0)).counts, (std::vector<int32_t>{0}));

  // After DropIndex every operation must throw runtime_error. Stderr is captured because a failing
  // guarded operation writes an error line there.
  index->DropIndex();
  for (auto operation : std::vector<std::function<void()>>{
           [&] { index->Get({"a"}, {}); }, [&] { index->Delete({"a"}); },
           [&] { index->ListIDs(); }, [&] { index->GetNumVectors(); },
           [&] { index->Query({1, 2, query}, Probing(1, 0)); },
           [&] { index->Upsert({"a"}, {1, 2, query}, {}, {}); },
           [&] { index->TrainIndex({}); }}) {
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(operation(), std::runtime_error);
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(ItemsTest, QueryCountsResultsAskedFor) {
  auto index = Create(2);
  Upsert(*index, RandomItems(20, 2, 1));
  const std::vector<float> queries = RandomVectors(3, 2, 2);
  index->Query({3, 2, queries.data()}, Probing(5, 0));
  // Usage counts queries times top_k, 3 × 5 = 15, whatever the rows hold.
  EXPECT_EQ(Counted(TelemetryEventType::Query), 15);
}

// Every operation of an index in memory, at the default level (ERROR): not a
// line may reach standard output or standard error, warnings included.
TEST(IndexOutput, EveryOperationOfAMemoryIndexIsSilentAtTheDefaultLevel) {
  Logger logger;
  // Only errors may be logged and none is expected, so the warnings this run provokes must stay
  // out of both streams.
  logger.Configure("error", false);
  Logger::SetCurrentLogger(&logger);
  const Items items = RandomItems(kMinTrainingItems, 4, 3);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    // The index lives inside this block, so anything it writes while being destroyed is still
    // captured.
    auto params = IndexParams("quiet", 4, /*cache_lists=*/4, Location::MEMORY);
    auto index = EncryptedIndex::Create("quiet", TestIndexKey(), IndexIVFFlat(4), params, logger,
                                        nullptr);
    // Only the first 100 of the items are stored before the first training attempt.
    Upsert(*index, items.Slice(0, 100));
    index->TrainIndex({});  // too few: a warning
    index->Upsert({"d", "d"}, {2, 4, items.vectors.data()}, {}, {});  // duplicates: a warning
    UpsertInBatches(*index, items.Slice(100, items.size()), 5000);
    index->Query(items.Slice(0, 3).View(), Probing(10, 0, R"({"group": 1})"));
    index->TrainIndex({});
    index->Query(items.Slice(0, 3).View(), Probing(500, 0, R"({"tag": "t2"})"));
    index->Query(items.Slice(0, 3).View(), Probing(10, 100));  // capped: a warning
    index->Get({"item-1", "missing"}, {});
    index->Delete({"item-1", "missing"});
    index->ListIDs();
    index->GetNumVectors();
    Upsert(*index, RandomItems(10, 4, 4, "late-"));
    index->SyncWithStoredConfig();
    index->DropIndex();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The logger is a local, so it is unregistered before it goes out of scope and the current
  // logger cannot dangle.
  Logger::SetCurrentLogger(nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace zorvex::testing
