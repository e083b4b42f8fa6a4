/*
 * Checks that CreateBackingStore builds working memory and SQLite stores, and that two SQLite
 * stores over one file and identity see the same data. It then checks how the factory refuses
 * locations it cannot serve: the exception type that comes back, its message, and the CRITICAL
 * line it logs.
 */
#include "backing_store/store_factory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "backing_store/testing/store_contract.h"
#include "base/testing/log_capture.h"
#include "base/testing/scratch_dir.h"

namespace zorvex::internal::backing_store {
namespace {

TEST(StoreFactory, BuildsMemoryStores) {
  zorvex::LogCapture log;
  auto store = CreateBackingStore(zorvex::DBConfig(zorvex::Location::MEMORY), "idx", 10,
                                  StoreRole::kData, log.logger());
  ASSERT_NE(store, nullptr);
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8};
  store->PushItem(1, value);
  const ByteMatrix rows = store->BatchGetItems({1, 2});  // fixed size 8 from the start
  EXPECT_EQ(rows.row_length, 8u);
  // Row 0 holds the pushed value; the zero row for the absent key 2 is not checked here.
  EXPECT_EQ(Bytes(rows.Row(0), rows.Row(0) + 8), value);
}

TEST(StoreFactory, BuildsFileStores) {
  zorvex::LogCapture log;
  zorvex::testing::ScratchDir dir;
  const zorvex::DBConfig location(zorvex::Location::SQLITE, std::nullopt, dir.File("f.db"));
  // The first store is a temporary destroyed at the end of this statement, so the second store
  // reads only what reached the file.
  CreateBackingStore(location, "idx", 10, StoreRole::kData, log.logger())->PushItem(1, B("kept"));
  auto again = CreateBackingStore(location, "idx", 10, StoreRole::kData, log.logger());
  EXPECT_EQ(again->GetItem(1), B("kept"));

  // A store that cannot be built fails like any other kind.
  try {
    // The space makes the table name invalid. The handler catches only std::runtime_error, which
    // std::invalid_argument is not, so reaching it shows that the factory converted the type.
    CreateBackingStore(zorvex::DBConfig(zorvex::Location::SQLITE, "bad name", dir.File("f.db")),
                       "idx", 10, StoreRole::kData, log.logger());
    ADD_FAILURE() << "built a store over an invalid table name";
  } catch (const std::runtime_error& e) {
    // rfind at position 0 checks that the message starts with this prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid table name 'bad name'", 0), 0u) << e.what();
    EXPECT_TRUE(log.Has("CRITICAL", "Failed to create backing store: " + std::string(e.what())));
  }
}

TEST(StoreFactory, RefusesLocationsItCannotServe) {
  struct Case {
    zorvex::Location location;
    bool runtime_error;  // else std::invalid_argument
    std::string message;
    std::string critical;
  };
  // Every case passes table name "table;" and connection string "host=x", and which of them a
  // store rejects depends on its kind. The casts to 3 and 6 are expected to miss every case listed
  // in the factory's first switch.
  const Case cases[] = {
      {zorvex::Location::REDIS, true, "Missing Redis key: 'host'",
       "Failed to create backing store: Missing Redis key: 'host'"},
      {zorvex::Location::NONE, true, "Invalid location for backing store",
       "Failed to create backing store: Invalid location for backing store"},
      {static_cast<zorvex::Location>(3), false, "Invalid location for backing store",
       "Invalid location for backing store"},
      {static_cast<zorvex::Location>(6), false, "Invalid location for backing store",
       "Invalid location for backing store"},
      // Every failure building a PostgreSQL store arrives as std::runtime_error.
      {zorvex::Location::POSTGRES, true,
       "Invalid table name 'table;': use 1 to 63 letters, digits and underscores, not starting "
       "with a digit",
       "Failed to create backing store: Invalid table name 'table;': use 1 to 63 letters, digits "
       "and underscores, not starting with a digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    zorvex::LogCapture log;
    try {
      CreateBackingStore(zorvex::DBConfig(c.location, "table;", "host=x"), "idx", 1,
                         StoreRole::kIndex, log.logger());
      ADD_FAILURE() << "built a store";
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.runtime_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.runtime_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Every path logs at CRITICAL: the wrapped message for build failures and the bare text for
    // unlisted values.
    EXPECT_TRUE(log.Has("CRITICAL", c.critical)) << log.Text();
  }
}

}  // namespace
}  // namespace zorvex::internal::backing_store
