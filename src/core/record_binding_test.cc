#include "core/record_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "backing_store/testing/test_keystore.h"
#include "base/testing/exception_message.h"
#include "base/testing/log_capture.h"
#include "core/add_items.h"
#include "core/item_retrieval.h"
#include "core/item_scan.h"
#include "core/list_query.h"
#include "core/testing/test_index.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

using backing_store::StoreRole;
using backing_store::TestDatabase;
using backing_store::TestKeystore;

// An index named "items" over its own TestDatabase, so that a test can rewrite
// what the data store answers. Enough items to span several decryption blocks
// of a list query.
struct StoredIndex {
  explicit StoredIndex(uint8_t key_byte) {
    IndexCoreParams params;
    params.index_name = "items";
    params.index_key.fill(key_byte);
    params.payload_size = 8;
    core = CreateIndexCore(params, log.logger(),
                           [db = db](const zorvex::DBConfig&, const std::string& name,
                                     uint64_t seed, StoreRole role) {
                             return std::make_unique<TestKeystore>(db, name, seed, role);
                           });
    AddItems(*core, MakeBatch(NumberedIds("item-", 600), {}, 1, true, 8));
  }

  // The data store's value under the storage key of `id`.
  Bytes& Record(const std::string& id) {
    return db->values[core->store_seed() + static_cast<uint64_t>(StoreRole::kData)]
                     [HashItemId(id, core->data_key())];
  }

  zorvex::LogCapture log;
  std::shared_ptr<TestDatabase> db = std::make_shared<TestDatabase>();
  std::unique_ptr<IndexCore> core;
};

// The three readers of item records, each made to read "item-3".
const std::pair<const char*, std::function<void(IndexCore&)>> kReaders[] = {
    {"get", [](IndexCore& core) { RetrieveItems(core, {"item-3"}, {}); }},
    {"list query", [](IndexCore& core) { QueryLists(core, {0}); }},
    {"full scan", [](IndexCore& core) { RetrieveAllItems(core); }},
};

std::string FailureOf(const std::function<void(IndexCore&)>& read, IndexCore& core) {
  return zorvex::testing::MessageOf<std::runtime_error>([&] { read(core); });
}

TEST(RecordBinding, SubstitutedRecordsFailEveryReaderWithoutNamingTheItem) {
  struct Case {
    const char* name;
    // Replaces what the store of `victim` answers for "item-3".
    std::function<void(StoredIndex& victim)> tamper;
    bool opens;  // the substituted record is authentic under this index's keys
  } cases[] = {
      {"two records swapped",
       [](StoredIndex& victim) { std::swap(victim.Record("item-3"), victim.Record("item-597")); },
       true},
      {"another index's record, same name and key",
       [](StoredIndex& victim) {
         StoredIndex other(0x5a);
         AddItems(*other.core, MakeBatch({"intruder"}, {}, 2, false, 8));
         victim.Record("item-3") = other.Record("intruder");
       },
       true},
      {"another index's record under another key",
       [](StoredIndex& victim) { victim.Record("item-3") = StoredIndex(0x33).Record("item-3"); },
       false},
  };
  for (const Case& c : cases) {
    for (const auto& [reader, read] : kReaders) {
      SCOPED_TRACE(std::string(c.name) + ", " + reader);
      StoredIndex victim(0x5a);
      // Untouched, every reader succeeds: the check rejects only substitutions.
      EXPECT_EQ(FailureOf(read, *victim.core), "");
      c.tamper(victim);
      const std::string failure = FailureOf(read, *victim.core);
      if (c.opens) {
        EXPECT_EQ(failure, kRecordKeyMismatch);
      } else {
        // A record under another key does not even open: a decryption failure.
        EXPECT_NE(failure, "");
        EXPECT_NE(failure, kRecordKeyMismatch);
      }
      for (const char* plaintext : {"item-3", "item-597", "intruder", "contents of"}) {
        EXPECT_EQ(failure.find(plaintext), std::string::npos) << failure;
      }
    }
  }
}

TEST(RecordBinding, UntouchedItemsStayReadableAndDeletedOnesStayAbsent) {
  StoredIndex index(0x5a);
  std::swap(index.Record("item-3"), index.Record("item-597"));
  // Items the store answers honestly are unaffected by the substitution of others.
  const std::vector<RetrievedItem> items = RetrieveItems(*index.core, {"item-4", "item-5"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].id, "item-5");
  EXPECT_EQ(items[1].payload, PayloadOf("item-5", 1, 8));

  // A record that is gone is absent, not a substitution.
  StoredIndex deleted(0x5a);
  DeleteItems(*deleted.core, {"item-3"});
  EXPECT_TRUE(RetrieveItems(*deleted.core, {"item-3"}, {}).empty());
  EXPECT_EQ(QueryLists(*deleted.core, {0}).ids.size(), 599u);
  EXPECT_EQ(RetrieveAllItems(*deleted.core).ids.size(), 599u);
}

}  // namespace
}  // namespace zorvex::internal
