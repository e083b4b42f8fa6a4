// The index core over real PostgreSQL stores: indexes sharing tables, names
// that are hostile SQL, and the lifecycle of create, load and delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/postgres_keystore.h"
#include "core/add_items.h"
#include "core/index_core.h"
#include "core/item_retrieval.h"
#include "core/list_query.h"
#include "core/testing/postgres_core.h"
#include "core/testing/test_index.h"

namespace zorvex::internal {
namespace {

using backing_store::ListIndexNames;
using backing_store::StoreRole;

constexpr uint64_t kPayload = 16;

// Every item of `ids` comes back by id and from a scan of list 0, with the
// payload and metadata it was written with, and nothing else is in the list.
void ExpectHoldsExactly(IndexCore& core, std::vector<std::string> ids) {
  const std::vector<RetrievedItem> items = RetrieveItems(core, ids, {});
  ASSERT_EQ(items.size(), ids.size()) << core.index_name();
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(items[i].id, ids[i]);
    ASSERT_EQ(items[i].payload, PayloadOf(ids[i], 1, kPayload)) << ids[i];
    ASSERT_EQ(items[i].metadata, MetadataOf(ids[i], 1)) << ids[i];
  }
  const ListItems listed = QueryLists(core, {0});
  std::vector<std::string> scanned = listed.ids;
  for (size_t i = 0; i < scanned.size(); ++i) {
    ASSERT_EQ(Bytes(listed.payloads.Row(i), listed.payloads.Row(i) + kPayload),
              PayloadOf(scanned[i], 1, kPayload));
  }
  std::sort(scanned.begin(), scanned.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(scanned, ids) << core.index_name();
}

// Two indexes with the same locations (the normal case) each keep their own
// counter map, list entries and records in the shared tables.
TEST_F(PostgresCoreTest, TwoIndexesInOneTableKeepTheirItems) {
  auto alpha = CreateIndexCore(Params("alpha"), log_.logger());
  auto beta = CreateIndexCore(Params("beta"), log_.logger());
  const std::vector<std::string> alpha_ids = NumberedIds("alpha-", 10000);
  const std::vector<std::string> beta_ids = NumberedIds("beta-", 10000);
  for (size_t round = 0; round < 10; ++round) {
    for (auto [core, ids] : {std::make_pair(alpha.get(), &alpha_ids),
                             std::make_pair(beta.get(), &beta_ids)}) {
      const std::vector<std::string> batch(ids->begin() + round * 1000,
                                           ids->begin() + (round + 1) * 1000);
      AddItems(*core, MakeBatch(batch, {}, 1, false, kPayload));
    }
  }
  ExpectHoldsExactly(*alpha, alpha_ids);
  ExpectHoldsExactly(*beta, beta_ids);

  alpha.reset();
  beta.reset();
  for (const char* name : {"alpha", "beta"}) {
    auto loaded = LoadIndexCore(Params(name), log_.logger());
    EXPECT_EQ(loaded->counter_map(), std::vector<uint32_t>{10000}) << name;
  }
}

TEST_F(PostgresCoreTest, HostileIndexNameIsStoredListedAndLoaded) {
  const std::string name = "x'); DROP TABLE " + tables().data_table() + "; --";
  {
    auto core = CreateIndexCore(Params(name), log_.logger());
    core->StoreFrontConfig({'f'});
    AddItems(*core, MakeBatch({"a", "b", "c"}, {}, 1, false, kPayload));
  }
  EXPECT_EQ(ListIndexNames(tables().Location(StoreRole::kConfig)), std::vector<std::string>{name});
  auto loaded = LoadIndexCore(Params(name), log_.logger());
  EXPECT_EQ(loaded->LoadFrontConfig(), Bytes{'f'});
  ExpectHoldsExactly(*loaded, {"a", "b", "c"});
  EXPECT_EQ(tables().Value("SELECT to_regclass('" + tables().data_table() + "') IS NOT NULL"), "t");
}

// Deleting "ab" removes every row of it and nothing of "abc"; the name can be
// used again. The password of the location never reaches the log.
TEST_F(PostgresCoreTest, DeleteIsExactAndTheNameCanBeUsedAgain) {
  backing_store::PostgresTestTables tables(std::string(backing_store::TestPostgresDsn()) +
                                           " password=CanaryPw8");
  auto params = [&](const std::string& name) { return PostgresCoreParams(tables, name, 0x22); };
  auto ab = CreateIndexCore(params("ab"), log_.logger());
  auto abc = CreateIndexCore(params("abc"), log_.logger());
  for (IndexCore* core : {ab.get(), abc.get()}) {
    core->StoreFrontConfig({'f'});
    AddItems(*core, MakeBatch({"p", "q"}, {}, 1, true, kPayload));
  }
  try {
    CreateIndexCore(params("ab"), log_.logger());
    ADD_FAILURE() << "created ab twice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Index name ab already exists");
  }

  ab->DeleteIndexCore(true);
  ab.reset();
  for (StoreRole role : {StoreRole::kIndex, StoreRole::kData, StoreRole::kItems}) {
    EXPECT_EQ(tables.MakeStore("ab", 0, role)->CountItems(), 0u);
  }
  // What is left in the shared table is abc's: records, contents, list entries, map and version.
  const uint64_t abc_rows = abc->index_store().CountItems() + abc->data_store().CountItems() +
                            abc->items_store().CountItems();
  EXPECT_EQ(abc_rows, 8u);
  EXPECT_EQ(tables.Value("SELECT count(*) FROM " + tables.data_table()), std::to_string(abc_rows));
  try {
    LoadIndexCore(params("ab"), log_.logger());
    ADD_FAILURE() << "loaded a deleted index";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Index name 'ab.cei' does not exist in Postgres.");
  }
  EXPECT_EQ(ListIndexNames(tables.Location(StoreRole::kConfig)), std::vector<std::string>{"abc"});
  ExpectHoldsExactly(*LoadIndexCore(params("abc"), log_.logger()), {"p", "q"});

  auto again = CreateIndexCore(params("ab"), log_.logger());
  EXPECT_TRUE(RetrieveItems(*again, {"p", "q"}, {}).empty());

  const std::string text = log_.Text();
  const std::string shown = std::string(backing_store::TestPostgresDsn()) + " password=********";
  EXPECT_NE(text.find("][INFO] Creating new index with db: " + shown + "\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("CanaryPw8"), std::string::npos);
}

}  // namespace
}  // namespace zorvex::internal
