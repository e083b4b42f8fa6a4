// Several index objects over one stored index, their operations interleaved at
// the exact points where the shared-state protocol (docs/concurrency.md) has to
// hold: a store hook runs another object's whole operation in the middle of
// one object's compare-and-set.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/add_items.h"
#include "core/counter_map.h"
#include "core/map_record.h"
#include "core/sealed_record.h"
#include "crypto/hashing.h"
#include "index/index_sizing.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

class SeveralWritersTest : public IndexTest {
 protected:
  // Every item of `items` is its own nearest neighbour among the index's items
  // when `n_probes` lists are probed (0: all of them), through `index`.
  static void ExpectFound(EncryptedIndex& index, const Items& items, uint64_t n_probes = 0) {
    const auto results =
        index.Query(items.View(), Probing(1, n_probes == 0 ? index.NLists() : n_probes));
    size_t missed = 0;
    for (size_t q = 0; q < items.size(); ++q) {
      if (RowIds(results, q) != std::vector<std::string>{items.ids[q]}) ++missed;
    }
    EXPECT_EQ(missed, 0u) << "of " << items.size() << " at " << n_probes << " probes";
  }
  static void Train(EncryptedIndex& index, uint64_t n_lists,
                    uint64_t max_iters = TrainParams().max_iters) {
    TrainParams params;
    params.n_lists = n_lists;
    params.max_iters = max_iters;
    index.TrainIndex(params);
  }
  std::unique_ptr<EncryptedIndex> Filled(const Items& items, uint64_t cache_lists = 0) {
    auto index = Create(items.dimension, DistanceMetric::Euclidean, cache_lists);
    UpsertInBatches(*index, items, 5000);
    return index;
  }
};

// A training that runs whole between a writer's reservation and its entries:
// the writer's batch is in the new lists, found at one probe, by every object.
TEST_F(SeveralWritersTest, AnUpsertOverlappingATrainingIsInTheNewLists) {
  const Items base = ClusteredItems(kMinTrainingItems, 8, 16, 41);
  auto trainer = Filled(base);
  auto writer = Load();
  const Items batch = ClusteredItems(800, 8, 16, 42, "late-");
  stores_.db().after_push_map = [&] { Train(*trainer, 16); };
  Upsert(*writer, batch);
  ASSERT_FALSE(stores_.db().after_push_map) << "the training never ran";
  ASSERT_TRUE(trainer->IsTrained());
  auto fresh = Load();
  for (EncryptedIndex* object : {trainer.get(), writer.get(), fresh.get()}) {
    ExpectFound(*object, batch);
    ExpectFound(*object, batch, 1);
  }
  ExpectFound(*fresh, base.Slice(0, 500), 1);
}

// A rebuild that switches between a writer's reservation and its entries,
// without its catch-up having read them: the writer sees the new epoch after
// writing and files its batch there itself.
TEST_F(SeveralWritersTest, AWriterFilesAgainWhenTheListsSwitchedUnderIt) {
  const Items base = RandomItems(100, 8, 53);
  auto writer = Create(8);
  Upsert(*writer, base);
  const Items batch = RandomItems(50, 8, 54, "racing-");
  stores_.db().after_push_map = [&] {  // the writer's reservation
    const uint64_t seed = internal::DigestWord(internal::HmacSha3(TestIndexKey(), "idx"));
    store::TestKeystore index_store(stores_.shared_db(), "idx", seed, store::StoreRole::kIndex);
    auto [sealed, version] = index_store.GetMap(internal::kMapKey, internal::kMapVersionKey);
    internal::MapRecord switched =
        internal::DecodeMapRecord(internal::OpenSealedBytes(sealed, TestIndexKey()));
    switched.epoch = 5;
    switched.next_epoch = 6;
    switched.quantizer = 0;
    switched.counters = {0};  // a catch-up that missed the batch: its entries are not there
    ASSERT_TRUE(index_store.PushMap(
        internal::kMapKey, internal::SealBytes(internal::EncodeMapRecord(switched), TestIndexKey()),
        internal::kMapVersionKey, version));
  };
  Upsert(*writer, batch);
  ASSERT_FALSE(stores_.db().after_push_map);
  auto fresh = Load();
  EXPECT_EQ(fresh->GetNumVectors(), batch.size());
  ExpectFound(*fresh, batch);
}

// A retrain to the same list count is another set of lists: a writer holding
// the previous centroids files its next batch under the new ones.
TEST_F(SeveralWritersTest, ARetrainToTheSameListCountIsFollowed) {
  const Items base = ClusteredItems(kMinTrainingItems, 8, 16, 43);
  auto trainer = Filled(base);
  Train(*trainer, 16, 3);
  auto writer = Load();  // holds quantizer version 1
  Train(*trainer, 16);
  const Items batch = ClusteredItems(330, 8, 16, 44, "after-");
  Upsert(*writer, batch);
  EXPECT_EQ(writer->QuantizerVersion(), 2u);
  ExpectFound(*trainer, batch, 1);
}

// Two objects widen the summary of one field at once: neither loses the
// other's values, so filtered queries find every match.
TEST_F(SeveralWritersTest, ConcurrentSummaryUpdatesKeepEveryValue) {
  const Items base = ClusteredItems(kMinTrainingItems, 8, 8, 45);
  auto first = Filled(base);
  Train(*first, 8);
  auto second = Load();
  Items reds = ClusteredItems(300, 8, 8, 46, "red-");
  reds.metadata.assign(reds.size(), R"({"colour": "red"})");
  Items blues = ClusteredItems(300, 8, 8, 47, "blue-");
  blues.metadata.assign(blues.size(), R"({"colour": "blue"})");
  // The first object's first compare-and-set is its "colour" summary: the second
  // object's whole upsert lands between its read and its write.
  stores_.db().before_push_map = [&] { Upsert(*second, blues); };
  Upsert(*first, reds);
  ASSERT_FALSE(stores_.db().before_push_map);
  auto fresh = Load();
  size_t missed = 0;
  for (const auto& [items, filter] : {std::pair{&reds, R"({"colour": "red"})"},
                                      std::pair{&blues, R"({"colour": "blue"})"}}) {
    const auto found = fresh->Query(items->View(), Probing(1, 8, filter));
    for (size_t q = 0; q < items->size(); ++q) {
      missed += RowIds(found, q) != std::vector<std::string>{items->ids[q]};
    }
  }
  EXPECT_EQ(missed, 0u);
}

// An item a rebuild's catch-up already filed, written again with a vector of
// another list before the next catch-up pass: the new lists hold it where its
// new vector belongs.
TEST_F(SeveralWritersTest, ACatchUpFilesAnItemRewrittenAfterItCaughtIt) {
  const Items base = ClusteredItems(kMinTrainingItems, 8, 16, 55);
  auto trainer = Filled(base);
  Train(*trainer, 16);
  auto writer = Load();
  // The same id, first next to base item 0, then next to item 1 (another cluster).
  Items first = base.Slice(0, 1);
  Items second = base.Slice(1, 2);
  for (Items* items : {&first, &second}) {
    items->ids = {"moving"};
    for (float& x : items->vectors) x += 0.01f;
  }
  // The trainer's compare-and-sets: its lease, then one per catch-up pass. The
  // first write lands before its scan (so the first pass reads its entry), the
  // second after the second pass read the counters (so the freezing pass reads it).
  int pushes = 0;
  std::function<void()> interleave = [&] {
    ++pushes;
    if (pushes == 1) Upsert(*writer, first);
    if (pushes == 3) {
      Upsert(*writer, second);
      return;
    }
    stores_.db().after_push_map = interleave;
  };
  stores_.db().after_push_map = interleave;
  Train(*trainer, 16);
  stores_.db().after_push_map = nullptr;
  ASSERT_EQ(pushes, 3) << "the training ran without the interleaved writes";
  auto fresh = Load();
  ExpectFound(*fresh, second);
  ExpectFound(*fresh, second, 1);
}

// A reader that fetches a list while a writer has reserved positions but not
// yet written its entries does not keep that list: it finds the items later.
TEST_F(SeveralWritersTest, AReaderNeverCachesAListWithMissingEntries) {
  const Items base = RandomItems(200, 8, 48);
  auto writer = Filled(base);
  auto reader = Load(/*cache_lists=*/4);
  ExpectFound(*reader, base.Slice(0, 10));  // list 0 cached
  const Items batch = RandomItems(207, 8, 49, "new-");
  stores_.db().after_push_map = [&] {  // the writer's reservation, before its entries
    reader->Query(base.View(), Probing(1, 1));
  };
  Upsert(*writer, batch);
  ASSERT_FALSE(stores_.db().after_push_map);
  ExpectFound(*reader, batch);
}

// A query while a training switches never raises and finds every untouched item,
// also when the new lists are fewer than the reader's.
TEST_F(SeveralWritersTest, QueriesAcrossATrainingFindEveryItem) {
  const Items base = ClusteredItems(kMinTrainingItems, 8, 32, 50);
  auto trainer = Filled(base);
  Train(*trainer, 32);
  auto reader = Load();
  ExpectFound(*reader, base.Slice(0, 300));
  // Each compare-and-set of the retraining (lease, summaries, freeze, switch) lets the
  // reader query once more.
  int queries = 0;
  std::function<void()> query = [&] {
    ++queries;
    ExpectFound(*reader, base.Slice(300, 400));
    stores_.db().before_push_map = query;
  };
  stores_.db().before_push_map = query;
  Train(*trainer, 8);
  stores_.db().before_push_map = nullptr;
  EXPECT_GE(queries, 3);
  ExpectFound(*reader, base.Slice(0, 1000));
  EXPECT_EQ(reader->NLists(), 8u);
}

// A trainer that dies after its switch, before rewriting the front
// configuration: every object follows the map to the new centroids.
TEST_F(SeveralWritersTest, TheMapNotTheFrontConfigurationNamesTheCentroids) {
  const Items base = ClusteredItems(kMinTrainingItems, 8, 16, 51);
  auto trainer = Filled(base);
  Train(*trainer, 4);
  const std::vector<uint8_t> before = stores_.db().config_items.at("idx.cvs");
  Train(*trainer, 16);
  stores_.db().config_items["idx.cvs"] = before;  // as if the trainer died before writing it
  auto fresh = Load();
  EXPECT_EQ(fresh->NLists(), 16u);
  EXPECT_EQ(fresh->QuantizerVersion(), 2u);
  ExpectFound(*fresh, base.Slice(0, 500), 1);
}

// Rewriting the same items again and again keeps the entries near the items:
// the writer that notices compacts.
TEST_F(SeveralWritersTest, RewritesAreReclaimed) {
  const Items items = RandomItems(5000, 4, 52);
  auto index = Create(4);
  for (int round = 0; round < 12; ++round) Upsert(*index, items);
  const uint64_t entries = index->GetNumVectors();
  EXPECT_LE(entries, 2 * items.size() + kCompactionSlack + items.size());
  ExpectFound(*index, items.Slice(0, 200));
  EXPECT_EQ(index->ListIDs().size(), items.size());
}

// An upsert of several write rounds that fails in its second: the items of the
// first round were rewritten, and an object caching their old lists learns it
// from the change log rather than answering their old vectors.
TEST_F(SeveralWritersTest, AFailedUpsertStillReportsTheRoundsThatLanded) {
  const size_t n = internal::kItemWriteBatch + 100;
  const Items base = ClusteredItems(n, 8, 16, 61);
  auto writer = Filled(base);
  Train(*writer, 16);
  auto reader = Load(/*cache_lists=*/1 << 10);
  ExpectFound(*reader, base.Slice(0, 50));  // every list cached
  Items moved = ClusteredItems(n, 8, 16, 62);
  moved.ids = base.ids;

  // A rehearsal on a copy of the stores numbers the writes: the second push of
  // records is the second round's.
  const store::TestDatabase before = stores_.db();
  const size_t first = stores_.writes().next();
  Upsert(*writer, moved);
  size_t record_pushes = 0, second_round = 0;
  for (size_t w = first - 1; w < stores_.writes().writes.size() && second_round == 0; ++w) {
    const auto& write = stores_.writes().writes[w];
    if (write.role == store::StoreRole::kData && write.operation == "BatchPushItems" &&
        ++record_pushes == 2) {
      second_round = w + 2 - first;
    }
  }
  ASSERT_NE(second_round, 0u) << "the upsert wrote its records in one round";
  stores_.db() = before;

  stores_.FailWrite(second_round);
  EXPECT_THROW(Upsert(*writer, moved), std::exception);
  stores_.FailWrite(0);
  ExpectFound(*reader, moved.Slice(0, 50));
}

}  // namespace
}  // namespace zorvex::testing
