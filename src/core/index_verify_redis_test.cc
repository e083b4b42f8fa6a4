// VerifyLists over the Redis test server: a healthy index with deletes and
// rewrites, each kind of damage done through the stores themselves, and a
// second writer caught between reserving positions and filing its entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/testing/redis_test_support.h"
#include "base/testing/log_capture.h"
#include "core/add_items.h"
#include "core/index_verify.h"
#include "core/item_retrieval.h"
#include "core/testing/test_index.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

// Alternating(kItems) files these 20 items ten to list 0 and ten to list 1; the expected counts
// below are derived from this number.
constexpr size_t kItems = 20;
// Used both as the index's payload_size and in every MakeBatch call, so the batches always match
// the index.
constexpr uint64_t kPayload = 8;

// A set makes the comparisons ignore both the order and any repeats of problem kinds.
std::set<std::string> KindsOf(const ListVerification& result) {
  std::set<std::string> kinds;
  for (const VerifyProblem& problem : result.problems) kinds.insert(problem.kind);
  return kinds;
}

// The list of item i is (i + first) % 2. For example, Alternating(3) gives {0, 1, 0}, and
// Alternating(2, 4) gives {0, 1}, the opposite of the lists 1 and 0 that items 3 and 4 received in
// SetUp.
std::vector<uint32_t> Alternating(size_t n, uint32_t first = 0) {
  std::vector<uint32_t> lists;
  for (size_t i = 0; i < n; ++i) lists.push_back(static_cast<uint32_t>((i + first) % 2));
  return lists;
}

class VerifyOnRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    // Store identities derive from the key and the name, not the table: tests
    // running at once on one server need names of their own.
    params_.index_name = "verify-" + std::to_string(zorvex::testing::TestRedisSeed());
    params_.index_key.fill(0x21);
    params_.payload_size = kPayload;
    params_.vocabulary_size = 2;
    // All four stores share one table, so the damage helpers write to the same values that verify
    // reads.
    params_.index_location = params_.config_location = params_.items_location =
        params_.data_location = zorvex::testing::TestRedisLocation(
            zorvex::testing::TestRedisTable());
    core_ = CreateIndexCore(params_, log_.logger());
    ids_ = NumberedIds("item-", kItems);
    AddItems(*core_, MakeBatch(ids_, Alternating(kItems), 1, true, kPayload));
  }
  void TearDown() override { core_->DeleteIndexCore(true); }

  // With settle_ms 300, a damaged index makes verify wait at most 3000 ms (ten times settle_ms),
  // polling every 20 ms.
  static VerifyOptions Quick() {
    VerifyOptions options;
    options.settle_ms = 300;
    options.poll_ms = 20;
    return options;
  }
  // An item's store keys are hashes of its id under the data and content keys, so a test can
  // damage the record or contents of one item directly.
  uint64_t RecordKey(size_t i) { return HashItemId(ids_[i], core_->data_key()); }
  uint64_t ContentKey(size_t i) { return HashItemId(ids_[i], core_->content_key()); }

  // Toggling one bit of the middle byte leaves the value present but unreadable under the index
  // key. The ASSERT only returns from Flip, not from the test.
  static void Flip(backing_store::Keystore& store, uint64_t key) {
    Bytes value = store.GetItem(key);
    ASSERT_FALSE(value.empty());
    value[value.size() / 2] ^= 0x01;
    store.PushItem(key, value);
  }
  // The first value is read before it is overwritten. Afterwards both values still open, but each
  // sits under the other item's key.
  static void Swap(backing_store::Keystore& store, uint64_t a, uint64_t b) {
    const Bytes first = store.GetItem(a);
    store.PushItem(a, store.GetItem(b));
    store.PushItem(b, first);
  }
  // The storage key of (list, position) in the current epoch.
  uint64_t EntryToken(uint32_t list, uint32_t position) {
    // Rebuilt from the current epoch for two lists, matching vocabulary_size. A one-position range
    // yields that position's exact token, so the mask is not used.
    const SaltsAndSeeds salts = core_->MakeSaltsAndSeeds(core_->map().epoch, 2);
    uint64_t token = 0;
    uint64_t mask = 0;
    MakeTokenRanges({{list, position, 1, 0}}, salts, static_cast<int32_t>(core_->tree_depth()),
                    &token, &mask);
    return token;
  }

  zorvex::LogCapture log_;
  IndexCoreParams params_;
  std::unique_ptr<IndexCore> core_;
  std::vector<std::string> ids_;
};

TEST_F(VerifyOnRedis, AHealthyIndexWithDeletesAndRewritesHasNoProblems) {
  // Deleting three items leaves 17 records. Their three old entries become the dead entries, which
  // are counted but not reported as a problem.
  DeleteItems(*core_, {ids_[0], ids_[1], ids_[2]});
  // Rewritten into the other list: their old entries still lead to live records.
  AddItems(*core_, MakeBatch({ids_[3], ids_[4]}, Alternating(2, 4), 2, true, kPayload));
  // Expected: 20 original entries plus 2 from the rewrite give 22 entries, and the 2 rewritten
  // items each appear in both lists.
  const ListVerification result = VerifyLists(*core_, Quick());
  // front() is only evaluated when the expectation fails, which means problems is not empty.
  EXPECT_TRUE(result.problems.empty()) << result.problems.front().kind;
  EXPECT_EQ(result.counts.items, kItems - 3);
  EXPECT_EQ(result.counts.lists, 2u);
  EXPECT_EQ(result.counts.entries, kItems + 2);
  EXPECT_EQ(result.counts.dead_entries, 3u);
  EXPECT_EQ(result.counts.unlisted_items, 0u);
  // Every readable item with metadata is handed on with the lists holding it.
  ASSERT_EQ(result.items.size(), kItems - 3);
  size_t moved = 0;
  for (const VerifiedItem& item : result.items) moved += item.lists.size() == 2;
  EXPECT_EQ(moved, 2u);
}

// The forward declaration is needed because Damage holds a pointer to a VerifyDamage member before
// that class is defined.
class VerifyDamage;
struct Damage {
  const char* name;
  void (VerifyDamage::*apply)();
  // These are the exact problem kinds expected, compared as a set.
  std::set<std::string> kinds;
};

class VerifyDamage : public VerifyOnRedis, public ::testing::WithParamInterface<Damage> {
 public:
  void FlipRecord() { Flip(core_->data_store(), RecordKey(5)); }
  void SwapRecords() { Swap(core_->data_store(), RecordKey(5), RecordKey(6)); }
  // The contents stay without a record, which makes them an orphan (there are no unreadable
  // records to offset the count). The item's entry now counts only as a dead entry.
  void DeleteRecordOnly() { core_->data_store().DeleteItem(RecordKey(5)); }
  void FlipContents() { Flip(core_->items_store(), ContentKey(5)); }
  void SwapContents() { Swap(core_->items_store(), ContentKey(5), ContentKey(6)); }
  // The position stays below list 1's counter with no entry, and that entry's item has no other
  // entry, so it is also unlisted.
  void DropEntry() { core_->index_store().DeleteItem(EntryToken(1, 3)); }
  void FlipMap() {
    auto [sealed, version] = core_->index_store().GetMap(kMapKey, kMapVersionKey);
    sealed[sealed.size() / 2] ^= 0x01;
    // The write passes back the version that was just read, and the ASSERT checks that it took
    // effect.
    ASSERT_TRUE(core_->index_store().PushMap(kMapKey, sealed, kMapVersionKey, version));
  }
  // Records are still judged without a map.
  void FlipMapAndRecord() {
    FlipMap();
    FlipRecord();
  }
  // The map and its version live in the index store's hash of versioned values.
  void DeleteMap() {
    zorvex::testing::RawRedis redis(zorvex::testing::TestRedisAddress());
    const std::string hash = std::to_string(core_->store_seed());
    redis.Command("HDEL %s %s %s", hash.c_str(), std::to_string(kMapKey).c_str(),
                  std::to_string(kMapVersionKey).c_str());
    ASSERT_TRUE(core_->index_store().GetMap(kMapKey, kMapVersionKey).first.empty());
  }
  void LowerCounter() {
    // The last reserved position of list 0 now lies above its counter. Re-looks only read
    // positions where counters grew, so the entry stays above, and its item stays unlisted.
    core_->UpdateMap([](MapRecord& map) { map.counters[0] -= 1; });
  }
};

TEST_P(VerifyDamage, IsNamedByKind) {
  (this->*GetParam().apply)();
  const ListVerification result = VerifyLists(*core_, Quick());
  EXPECT_EQ(KindsOf(result), GetParam().kinds);
  for (const VerifyProblem& problem : result.problems) {
    // Messages must carry only kinds and counts: no item id may appear in them.
    for (const std::string& id : ids_) EXPECT_EQ(problem.message.find(id), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, VerifyDamage,
    ::testing::Values(
        Damage{"FlipRecord", &VerifyDamage::FlipRecord,
               {kRecordUnreadable}},
        Damage{"SwapRecords",
               &VerifyDamage::SwapRecords,
               {kRecordMisplaced}},
        Damage{"DeleteRecordOnly",
               &VerifyDamage::DeleteRecordOnly,
               {kOrphanContents}},
        Damage{"FlipContents",
               &VerifyDamage::FlipContents,
               {kContentsUnreadable}},
        Damage{"SwapContents",
               &VerifyDamage::SwapContents,
               {kContentsMisplaced}},
        Damage{"DropEntry", &VerifyDamage::DropEntry,
               {kMissingEntry, kUnlistedItem}},
        Damage{"FlipMap", &VerifyDamage::FlipMap,
               {kMapUnreadable}},
        Damage{"FlipMapAndRecord", &VerifyDamage::FlipMapAndRecord,
               {kMapUnreadable, kRecordUnreadable}},
        Damage{"DeleteMap", &VerifyDamage::DeleteMap,
               {kMapMissing, kEntryAboveCounter, kUnlistedItem}},
        Damage{"LowerCounter",
               &VerifyDamage::LowerCounter,
               {kEntryAboveCounter, kUnlistedItem}}),
    [](const auto& info) { return std::string(info.param.name); });

// A second object has stored records and reserved positions, but not yet
// written the entries: verify waits for them, and only a writer that never
// finishes is reported.
TEST_F(VerifyOnRedis, AWriterStillFilingIsWaitedForAndADeadOneReported) {
  // A second core on the same stores acts as the other writer; its quiet logger keeps its output
  // out of log_.
  zorvex::Logger quiet;
  std::unique_ptr<IndexCore> writer = LoadIndexCore(params_, quiet);
  auto start_writing = [&](const std::string& prefix) {
    const std::vector<std::string> ids = NumberedIds(prefix, 3);
    const std::vector<uint32_t> lists = Alternating(3);
    // Records are stored and positions reserved but no entries written, which leaves open
    // positions below the counters and items in no list.
    StoreItemRecords(*writer, MakeBatch(ids, lists, 1, true, kPayload));
    writer->RegenerateSaltsAndSeeds();
    const std::vector<uint32_t> positions = writer->ReserveListPositions(lists);
    // writer is captured by reference, while ids, lists and positions are copied so the returned
    // closure outlives this lambda.
    return [&writer, ids, lists, positions] {
      PushEntriesUnder(*writer, writer->salts_and_seeds(), HashItemIds(ids, writer->data_key()),
                       lists, positions);
    };
  };

  const std::function<void()> finish = start_writing("slow-");
  ListVerification waited;
  VerifyOptions options = Quick();
  // The entries land about 300 ms in, well before the 1500 ms an open position must stay empty, so
  // verify is still polling when finish() runs.
  options.settle_ms = 1500;
  std::thread verify([&] { waited = VerifyLists(*core_, options); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  finish();
  verify.join();
  EXPECT_TRUE(waited.problems.empty()) << waited.problems.front().kind;
  // 20 + 3 items and 23 entries: the re-look filed the late entries and removed their items from
  // the unlisted set.
  EXPECT_EQ(waited.counts.items, kItems + 3);
  EXPECT_EQ(waited.counts.entries, kItems + 3);

  // The returned closure is dropped, so the three reserved positions stay empty past settle_ms and
  // their three items stay unlisted.
  start_writing("dead-");  // never finishes
  const ListVerification dead = VerifyLists(*core_, Quick());
  EXPECT_EQ(KindsOf(dead), (std::set<std::string>{kMissingEntry, kUnlistedItem}));
  EXPECT_EQ(dead.counts.missing_entries, 3u);
  EXPECT_EQ(dead.counts.unlisted_items, 3u);
}

}  // namespace
}  // namespace zorvex::internal
