// Bit flips in stored values: one flipped bit in each kind of value a trained
// index keeps (item records, contents, list entries, the counter map, both
// configuration items, the metadata summaries) makes loading and every read
// either fail with a standard exception or leave the item out; it never
// crashes and never returns data other than what was stored.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/change_log.h"
#include "core/counter_map.h"
#include "crypto/hashing.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

using store::StoreRole;

constexpr uint64_t kDimension = 8;
constexpr size_t kItems = 10000;  // enough to train

class BitFlipTest : public IndexTest {
 protected:
  // The value of `role` that `pick` selects among the store's keys, or null.
  internal::Bytes* Value(StoreRole role, const std::function<bool(uint64_t, size_t)>& pick) {
    const internal::Digest32 hashed = internal::HmacSha3(TestIndexKey(), std::string("idx"));
    const uint64_t identity = internal::DigestWord(hashed) + static_cast<uint64_t>(role);
    for (auto& [key, value] : stores_.db().values[identity]) {
      if (pick(key, value.size())) return &value;
    }
    return nullptr;
  }
};

// Every result of every read, checked against what was stored.
void ReadAndCheck(EncryptedIndex& index, const Items& items, const Items& queries) {
  std::map<std::string, size_t> row_of;
  for (size_t i = 0; i < items.size(); ++i) row_of[items.ids[i]] = i;
  try {
    const internal::QueryResults results = index.Query(queries.View(), Probing(10, 4));
    for (size_t q = 0; q < queries.size(); ++q) {
      for (int32_t j = 0; j < results.counts[q]; ++j) {
        const std::string& id = results.result_ids[q * results.k + j];
        ASSERT_EQ(row_of.count(id), 1u) << "query returned an id never stored: " << id;
        const double truth = OracleDistance(DistanceMetric::Euclidean, queries.Row(q),
                                            items.Row(row_of[id]), kDimension);
        EXPECT_NEAR(results.distances[q * results.k + j], truth, 1e-3 * std::max(1.0, truth))
            << id;
      }
    }
  } catch (const std::exception&) {
    // A clear failure is an answer.
  }
  try {
    const std::vector<std::string> wanted(items.ids.begin(), items.ids.begin() + 300);
    for (const GetResult& got : index.Get(wanted, {})) {
      ASSERT_EQ(row_of.count(got.id), 1u) << got.id;
      const size_t row = row_of[got.id];
      EXPECT_EQ(got.vector, std::vector<float>(items.Row(row), items.Row(row) + kDimension));
      EXPECT_EQ(got.metadata, items.metadata[row]);
      if (!got.contents.empty()) {
        EXPECT_EQ(got.contents, internal::Bytes(got.id.begin(), got.id.end()));
      }
    }
  } catch (const std::exception&) {
  }
  try {
    for (const std::string& id : index.ListIDs()) EXPECT_EQ(row_of.count(id), 1u) << id;
  } catch (const std::exception&) {
  }
}

TEST_F(BitFlipTest, AFlippedBitInAnyStoredValueFailsClearlyOrIsLeftOut) {
  const Items items = ClusteredItems(kItems, kDimension, 8, 5);
  Items with_metadata = items;
  for (size_t i = 0; i < items.size(); ++i) {
    with_metadata.metadata.push_back(R"({"group": )" + std::to_string(i % 5) + "}");
  }
  const Items queries = ClusteredItems(6, kDimension, 8, 6, "q-");
  {
    auto index = Create(kDimension);
    std::vector<internal::Bytes> contents;
    for (const std::string& id : items.ids) contents.emplace_back(id.begin(), id.end());
    index->Upsert(items.ids, items.View(), contents, with_metadata.metadata);
    index->TrainIndex(TrainParams());
    ASSERT_TRUE(index->IsTrained());
  }
  const store::TestDatabase pristine = stores_.db();

  const auto is_entry = [](uint64_t key, size_t size) {
    return size == 8 && key != internal::kMapVersionKey;
  };
  const auto is_summary = [](uint64_t key, size_t size) {
    return size > 8 && key != internal::kMapKey && key != internal::kChangeLogKey;
  };
  struct Case {
    const char* kind;
    std::function<internal::Bytes*()> value;
  } cases[] = {
      {"item record", [&] { return Value(StoreRole::kData, [](auto, auto) { return true; }); }},
      {"contents", [&] { return Value(StoreRole::kItems, [](auto, auto) { return true; }); }},
      {"list entry", [&] { return Value(StoreRole::kIndex, is_entry); }},
      {"counter map",
       [&] {
         return Value(StoreRole::kIndex,
                      [](uint64_t key, size_t) { return key == internal::kMapKey; });
       }},
      {"metadata summary", [&] { return Value(StoreRole::kIndex, is_summary); }},
      {"core configuration", [&] { return &stores_.db().config_items["idx.cei"]; }},
      {"front configuration", [&] { return &stores_.db().config_items["idx.cvs"]; }},
  };
  for (const Case& c : cases) {
    for (const double where : {0.0, 0.5, 1.0}) {
      SCOPED_TRACE(std::string(c.kind) + " at " + std::to_string(where));
      stores_.db() = pristine;
      internal::Bytes* value = c.value();
      ASSERT_NE(value, nullptr);
      ASSERT_FALSE(value->empty());
      const size_t bit = static_cast<size_t>(where * (value->size() * 8 - 1));
      (*value)[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      std::unique_ptr<EncryptedIndex> index;
      try {
        index = Load();
      } catch (const std::exception&) {
        continue;  // refused to load: a clear error
      }
      ReadAndCheck(*index, with_metadata, queries);
    }
  }
}

}  // namespace
}  // namespace zorvex::testing
