// Deleting an index on the Redis test server leaves no key and no
// configuration field of it, including what a rebuild killed before its
// switch left behind: entries, summaries and a configuration copy under an
// epoch no one derives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backing_store/testing/redis_test_support.h"
#include "base/testing/log_capture.h"
#include "core/add_items.h"
#include "core/testing/test_index.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

using zorvex::testing::IdentityBytes;
using zorvex::testing::RawRedis;

// Keys (byte and text identities of the four stores) and configuration
// fields of the index that exist on the server.
std::vector<std::string> WhatIsLeft(RawRedis& redis, const IndexCore& core,
                                    const std::string& table) {
  std::vector<std::string> left;
  for (uint64_t role = 0; role < 4; ++role) {
    const uint64_t identity = core.store_seed() + role;
    for (const std::string& key : {IdentityBytes(identity), std::to_string(identity)}) {
      if (redis.Command("EXISTS %b", key.data(), key.size())->integer != 0) {
        left.push_back("store of role " + std::to_string(role));
      }
    }
  }
  zorvex::testing::Reply fields = redis.Command("HKEYS %s", table.c_str());
  for (size_t i = 0; i < fields->elements; ++i) {
    const std::string field(fields->element[i]->str, fields->element[i]->len);
    if (field.rfind(core.index_name(), 0) == 0) left.push_back(field);
  }
  return left;
}

TEST(IndexDeletionOnRedis, LeavesNothingOfTheIndexNotEvenAKilledRebuildsLists) {
  zorvex::LogCapture log;
  const std::string table = zorvex::testing::TestRedisTable();
  IndexCoreParams params;
  params.index_name = "shred-" + std::to_string(zorvex::testing::TestRedisSeed());
  params.index_key.fill(0x42);
  params.payload_size = 8;
  params.vocabulary_size = 2;
  params.index_location = params.config_location = params.items_location =
      params.data_location = zorvex::testing::TestRedisLocation(table);
  std::unique_ptr<IndexCore> core = CreateIndexCore(params, log.logger());
  core->StoreFrontConfig(Bytes{1, 2, 3});
  const std::vector<std::string> ids = NumberedIds("item-", 10);
  const std::vector<uint32_t> lists = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  AddItems(*core, MakeBatch(ids, lists, 1, true, 8));

  // A rebuild of epoch 7 that died before its switch.
  const uint64_t dead_epoch = 7;
  PushEntriesUnder(*core, core->MakeSaltsAndSeeds(dead_epoch, 2),
                   HashItemIds(ids, core->data_key()), lists, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4});
  core->MergeCentroidMetadata(dead_epoch, {"v"}, [](size_t, const Bytes&) { return Bytes{9}; });
  core->StoreConfigCopy(dead_epoch, Bytes{4, 5, 6});
  // Both epochs' entries and the copy (summaries and the map sit beside them
  // as versioned values).
  ASSERT_EQ(core->index_store().CountItems(), 2 * ids.size() + 1);

  RawRedis redis(zorvex::testing::TestRedisAddress());
  ASSERT_FALSE(WhatIsLeft(redis, *core, table).empty());
  core->DeleteIndexCore(true);
  EXPECT_EQ(WhatIsLeft(redis, *core, table), std::vector<std::string>());
}

}  // namespace
}  // namespace zorvex::internal
