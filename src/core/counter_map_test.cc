/*
 * Checks CounterMap against an in-memory store that several Writers share through one
 * TestDatabase. The database's hooks reject pushes, fail reads or run another writer's reservation
 * just before a push. Each Writer records its back-off delays instead of sleeping, so a test can
 * count retries exactly from sleeps, and can count writes from push_map_calls. Between them the
 * tests check the numbering of positions, lost races, giving up, refusals that leave the map
 * untouched, and decryption under a wrong key.
 */
#include "core/counter_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/testing/test_keystore.h"
#include "base/testing/log_capture.h"

namespace zorvex::internal {
namespace {

// The lists of an index before any rebuild: epoch 0, `n` of them.
ListGeneration Lists(uint64_t n) { return {0, kUnknownQuantizer, n}; }


using backing_store::StoreRole;
using backing_store::TestDatabase;
using backing_store::TestKeystore;
using Positions = std::vector<uint32_t>;

Key32 KeyOf(uint8_t fill) {
  Key32 key;
  key.fill(fill);
  return key;
}

// One writer's view of an index store shared with other writers through `db`.
struct Writer {
  // The map is handed a sleep callback that records each delay, so attempts can be counted without
  // waiting.
  Writer(std::shared_ptr<TestDatabase> db, zorvex::Logger& logger, Key32 key_bytes = KeyOf(7))
      : key(key_bytes),
        store(std::move(db), "idx", 1000, StoreRole::kIndex),
        map(store, key, logger, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }) {}
  // Declared before map, so it is built before the map borrows it.
  Key32 key;  // the map borrows it
  TestKeystore store;
  std::vector<std::chrono::milliseconds> sleeps;
  CounterMap map;
};

class CounterMapTest : public testing::Test {
 protected:
  zorvex::LogCapture log_;
  std::shared_ptr<TestDatabase> db_ = std::make_shared<TestDatabase>();
};

TEST_F(CounterMapTest, FirstReservationStartsAtZeroAndStoresTheMap) {
  Writer writer(db_, log_.logger());
  // The version is 0 here because Update keeps the version it read; nothing was stored yet.
  EXPECT_EQ(writer.map.Reserve({0, 0, 0}, Lists(1)), (Positions{0, 1, 2}));
  EXPECT_TRUE(log_.Has("WARNING", "No map data found in the backing store. Creating a new map."));
  EXPECT_TRUE(log_.Has("INFO", "Map update succeeded."));
  EXPECT_EQ(writer.map.version(), 0u);  // the version read, not the one written
  EXPECT_TRUE(writer.sleeps.empty());

  Writer reader(db_, log_.logger());
  reader.map.Load(1);
  EXPECT_EQ(reader.map.counters(), (Positions{3}));
  // One accepted write has moved the stored version from 0 to 1.
  EXPECT_EQ(reader.map.version(), 1u);
  EXPECT_TRUE(log_.Has("INFO", "Current counter_map version: 1"));
}

TEST_F(CounterMapTest, ListsCountIndependentlyInInputOrder) {
  Writer writer(db_, log_.logger());
  writer.map.Reserve({0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2}, Lists(3));  // counters 5, 0, 7
  // Counters 5, 0, 7 give list 2 positions 7 and 8, list 0 position 5 and list 1 position 0.
  EXPECT_EQ(writer.map.Reserve({2, 0, 2, 1}, Lists(3)), (Positions{7, 5, 8, 0}));
  writer.map.Load(3);
  EXPECT_EQ(writer.map.counters(), (Positions{6, 1, 9}));
  EXPECT_EQ(writer.map.version(), 2u);
}

TEST_F(CounterMapTest, LosingTheRaceRecountsFromTheWinnersMap) {
  Writer a(db_, log_.logger());
  Writer b(db_, log_.logger());
  a.map.Reserve({0}, Lists(1));
  // b writes between a's read and a's compare-and-set.
  db_->before_push_map = [&] { EXPECT_EQ(b.map.Reserve({0, 0}, Lists(1)), (Positions{1, 2})); };
  EXPECT_EQ(a.map.Reserve({0}, Lists(1)), (Positions{3}));
  ASSERT_EQ(a.sleeps.size(), 1u);
  EXPECT_TRUE(log_.Has("WARNING", "Map update failed. Retrying..."));
  a.map.Load(1);
  EXPECT_EQ(a.map.counters(), (Positions{4}));
}

TEST_F(CounterMapTest, GivesUpAfterExactlyOneHundredRejectedAttempts) {
  Writer writer(db_, log_.logger());
  // Every attempt is rejected, and a back-off follows each of the 100, the last one included.
  db_->reject_push_map = true;
  try {
    writer.map.Reserve({0}, Lists(1));
    ADD_FAILURE() << "a rejected map was reported as reserved";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to update map in 100 retries.");
  }
  EXPECT_EQ(db_->push_map_calls, 100);
  EXPECT_EQ(writer.sleeps.size(), 100u);
  for (auto delay : writer.sleeps) {
    EXPECT_GE(delay.count(), 30);
    EXPECT_LE(delay.count(), 70);
  }
  EXPECT_EQ(log_.Count("WARNING", "Map update failed. Retrying..."), 100);
  // Attempts are numbered from 0, so the 100th is logged as 99.
  EXPECT_TRUE(log_.Has("INFO", "Updating Map. Num retries: 99"));
  EXPECT_FALSE(log_.Has("INFO", "Updating Map. Num retries: 100"));
}

TEST_F(CounterMapTest, StoreErrorsCountAsAttemptsAndAreRetried) {
  Writer writer(db_, log_.logger());
  // The first two reads fail and each one uses up an attempt and a back-off; the third succeeds.
  db_->get_map_failures = 2;
  EXPECT_EQ(writer.map.Reserve({0}, Lists(1)), (Positions{0}));
  ASSERT_EQ(writer.sleeps.size(), 2u);
  const std::string line = "Map update failed: injected GetMap failure. Retrying after " +
                           std::to_string(writer.sleeps[0].count()) + "ms...";
  EXPECT_TRUE(log_.Has("WARNING", line)) << log_.Text();

  // 1000 failures are more than 100 attempts can get past: 100 more back-offs, 102 in all.
  db_->get_map_failures = 1000;
  EXPECT_THROW(writer.map.Reserve({0}, Lists(1)), std::runtime_error);
  EXPECT_EQ(writer.sleeps.size(), 102u);
}

TEST_F(CounterMapTest, ListOutsideTheMapIsRefusedWithoutCounting) {
  Writer writer(db_, log_.logger());
  writer.map.Reserve({0, 1}, Lists(2));
  // A refusal is made before any push, so this count must not move.
  const int pushes = db_->push_map_calls;
  try {
    writer.map.Reserve({1, 2}, Lists(2));
    ADD_FAILURE() << "list 2 of a 2-list map was counted";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "List number 2 is outside the counter map of 2 lists");
  }
  EXPECT_EQ(db_->push_map_calls, pushes);
  EXPECT_TRUE(writer.sleeps.empty());
  writer.map.Load(2);
  // List 1 was not counted again, even though it came before the bad number in the call.
  EXPECT_EQ(writer.map.counters(), (Positions{1, 1}));
}

// A writer whose configuration predates another process's training holds
// list numbers of the old lists; counting them in the new map would file its
// items under lists that no query for them reads.
TEST_F(CounterMapTest, MapOfAnotherListCountIsStaleAndCountsNothing) {
  Writer trainer(db_, log_.logger());
  // Update writes an 8-list map directly, as a process with the new lists would.
  trainer.map.Update(8, [](MapRecord& m) { m.counters = {4, 0, 9, 1, 0, 0, 2, 3}; });
  Writer untrained(db_, log_.logger());
  const int pushes = db_->push_map_calls;
  try {
    untrained.map.Reserve({0, 0}, Lists(1));
    ADD_FAILURE() << "counted list 0 of a one-list configuration in an eight-list map";
  } catch (const StaleListCount& e) {
    EXPECT_EQ(std::string(e.what()),
              "The stored lists (epoch 0, 8 lists) are not the ones assigned to (epoch 0, 1 lists): the index was rebuilt meanwhile");
  }
  EXPECT_EQ(db_->push_map_calls, pushes);
  EXPECT_TRUE(untrained.sleeps.empty());
  // Once it has the new list count, it counts as anyone does.
  EXPECT_EQ(untrained.map.Reserve({0, 2}, Lists(8)), (Positions{4, 9}));
}

// A list's counter is 32 bits: it reaches 4294967295 and stops there, because a
// wrapped counter would hand out position 0 again and overwrite its entry.
TEST_F(CounterMapTest, FullListIsRefusedWithoutCountingAndNeverWraps) {
  Writer writer(db_, log_.logger());
  constexpr uint32_t kLast = kMaxListCounter;
  // List 0 starts 3 below its limit; list 1 has plenty of room.
  writer.map.Update(2, [](MapRecord& m) { m.counters = {kLast - 3, 5}; });
  EXPECT_EQ(writer.map.Reserve({0, 1, 0}, Lists(2)), (Positions{kLast - 3, 5, kLast - 2}));
  // After this the counter equals kMaxListCounter, so no position is left in list 0.
  EXPECT_EQ(writer.map.Reserve({0}, Lists(2)), (Positions{kLast - 1}));  // the last position

  struct Case {
    Positions lists;
    const char* message;
  };
  // In the second case list 1 has room, but the whole call is refused, so list 1 is not counted
  // either. The reload below shows list 1 still at 6.
  const Case cases[] = {
      {{0}, "List 0 cannot take 1 more entries: it holds 4294967295 of at most 4294967295"},
      {{1, 0, 1}, "List 0 cannot take 1 more entries: it holds 4294967295 of at most 4294967295"},
  };
  for (const Case& c : cases) {
    const int pushes = db_->push_map_calls;
    try {
      writer.map.Reserve(c.lists, Lists(2));
      ADD_FAILURE() << "a full list took another entry";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_TRUE(log_.Has("ERROR", c.message));
    }
    EXPECT_EQ(db_->push_map_calls, pushes);
  }
  writer.map.Load(2);
  EXPECT_EQ(writer.map.counters(), (Positions{kLast, 6}));
  // The other lists still count.
  EXPECT_EQ(writer.map.Reserve({1}, Lists(2)), (Positions{6}));
}

TEST_F(CounterMapTest, MapUnderAnotherKeyFailsDecryption) {
  Writer owner(db_, log_.logger());
  owner.map.Reserve({0}, Lists(1));
  // Same store, but the key differs from the owner's.
  Writer stranger(db_, log_.logger(), KeyOf(8));
  EXPECT_THROW(stranger.map.Load(1), std::runtime_error);
  // An empty map cannot be offered at all.
  stranger.map.Reset(0);
  EXPECT_THROW(stranger.map.Store(), std::invalid_argument);
}

}  // namespace
}  // namespace zorvex::internal
