// Copy and key rotation: a rotation broken at every store call leaves an
// index that opens with exactly one of the two keys and answers as before,
// and a second rotation finishes it; and both over Redis, whose stores the
// Client does not build.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/testing/redis_test_support.h"
#include "index/testing/index_fixture.h"

namespace zorvex::testing {
namespace {

constexpr uint64_t kDimension = 8;

// Byte i is start + 5*i cut to eight bits, so OtherKey(200) begins 200, 205, 210, and its byte 12
// wraps from 260 to 4. The starts 90, 150 and 200 differ from each other in every byte.
EncryptedIndex::Key32 OtherKey(uint8_t start) {
  EncryptedIndex::Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(start + 5 * i);
  return key;
}

// Metadata becomes group i % 3, so items 0, 3, 6 fall in group 0, and the filtered query in
// AnswersOf (groups 1 and 2) answers from a subset.
Items TestItems(size_t n) {
  Items items = ClusteredItems(n, kDimension, 4, 11);
  items.metadata.clear();
  for (size_t i = 0; i < n; ++i) {
    items.metadata.push_back("{\"group\": " + std::to_string(i % 3) + "}");
  }
  return items;
}

// Each item gets contents "contents i", then items 0 and 5 are deleted, so the answers also show
// that deleted items stay gone; this needs at least six items.
void Fill(EncryptedIndex& index, const Items& items) {
  std::vector<internal::Bytes> contents;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string text = "contents " + std::to_string(i);
    contents.emplace_back(text.begin(), text.end());
  }
  index.Upsert(items.ids, items.View(), contents, items.metadata);
  index.Delete({items.ids[0], items.ids[5]});
}

// What a user sees of an index: every item in full, and plain and filtered answers.
struct Answers {
  std::vector<std::string> ids;
  std::vector<GetResult> items;
  std::vector<std::string> plain;
  std::vector<std::string> filtered;

  bool operator==(const Answers& other) const {
    auto same_items = [](const std::vector<GetResult>& a, const std::vector<GetResult>& b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].vector != b[i].vector || a[i].contents != b[i].contents ||
            a[i].metadata != b[i].metadata) {
          return false;
        }
      }
      return true;
    };
    return ids == other.ids && same_items(items, other.items) && plain == other.plain &&
           filtered == other.filtered;
  }
};

// The queries use a fixed seed and prefix, so every call asks the same four questions; Get runs on
// the sorted ids, so items line up between calls.
Answers AnswersOf(EncryptedIndex& index) {
  const Items queries = ClusteredItems(4, kDimension, 4, 12, "q-");
  Answers answers;
  answers.ids = index.ListIDs();
  std::sort(answers.ids.begin(), answers.ids.end());
  answers.items = index.Get(answers.ids, {});
  answers.plain = index.Query(queries.View(), Probing(5, 1)).result_ids;
  answers.filtered =
      index.Query(queries.View(), Probing(5, 1, "{\"group\": {\"$in\": [1, 2]}}")).result_ids;
  return answers;
}

class IndexTransfer : public IndexTest {
 protected:
  // The key goes both into the parameters and to Load, and the stores come from the fixture's
  // builder, so every load shares the test's data and injected failures.
  std::unique_ptr<EncryptedIndex> LoadWith(const EncryptedIndex::Key32& key) {
    EncryptedIndex::IndexCoreParams params = IndexParams("idx", 0);
    params.index_key = key;
    return EncryptedIndex::Load("idx", key, params, log_.logger(), telemetry_, stores_.Builder());
  }
  // Which of the keys opens the index, or null when none does.
  std::unique_ptr<EncryptedIndex> TryLoad(const EncryptedIndex::Key32& key) {
    try {
      return LoadWith(key);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
};

// n walks through the store calls of a rotation: each pass breaks call n and checks what is left,
// until a pass where the rotation runs through; 400 bounds the search.
TEST_F(IndexTransfer, RotationBrokenAtEveryStoreCallLeavesOneKeyAndFinishesOnRetry) {
  const EncryptedIndex::Key32 old_key = TestIndexKey();
  const EncryptedIndex::Key32 new_key = OtherKey(200);
  const Items items = TestItems(300);
  bool finished = false;
  for (size_t n = 1; !finished && n < 400; ++n) {
    SCOPED_TRACE("store call " + std::to_string(n));
    // Fresh stores are made for each n, so a broken rotation from the previous pass does not carry
    // over.
    stores_ = SharedIndexStores();
    stores_.writes().count_config_items = true;
    stores_.writes().count_reads = true;
    Fill(*Create(kDimension), items);
    const Answers before = AnswersOf(*LoadWith(old_key));
    // This object is opened under the old key before rotating; at the end it must refuse with
    // KeyRotated.
    auto holder = LoadWith(old_key);

    stores_.FailWrite(n);
    try {
      LoadWith(old_key)->RotateKey(new_key, {});
      finished = true;
    } catch (const std::exception&) {
    }
    // Failures are switched off before checking, so the loads below see what the broken rotation
    // left.
    stores_.FailWrite(0);

    std::unique_ptr<EncryptedIndex> by_old = TryLoad(old_key);
    std::unique_ptr<EncryptedIndex> by_new = TryLoad(new_key);
    ASSERT_NE(by_old == nullptr, by_new == nullptr) << "exactly one key opens the index";
    EXPECT_TRUE(AnswersOf(by_old ? *by_old : *by_new) == before);
    if (finished) {
      EXPECT_EQ(by_old, nullptr) << "a finished rotation leaves the old key nothing";
    }

    // What a second call does (Client::RotateKey): rotate, or finish a switched rotation.
    if (by_old) {
      by_old->RotateKey(new_key, {});
    } else {
      // The new key already opens the index, so only finishing is left, and that takes the old
      // key.
      by_new->FinishRotation(old_key);
    }
    EXPECT_EQ(TryLoad(old_key), nullptr);
    EXPECT_TRUE(AnswersOf(*LoadWith(new_key)) == before);
    try {
      holder->ListIDs();
      ADD_FAILURE() << "an object holding the old key answered";
    } catch (const internal::KeyRotated&) {
    }
  }
  EXPECT_TRUE(finished) << "the rotation never ran through";
}

// This is the same search as the rotation test, here for CopyTo a second name: each pass leaves
// either no loadable copy or one that answers like the source.
TEST_F(IndexTransfer, CopyBrokenAtEveryStoreCallLeavesTheNameFreeOrACompleteCopy) {
  const Items items = TestItems(200);
  bool finished = false;
  for (size_t n = 1; !finished && n < 400; ++n) {
    SCOPED_TRACE("store call " + std::to_string(n));
    stores_ = SharedIndexStores();
    stores_.writes().count_config_items = true;
    // The source is created and filled before FailWrite, so only calls made by the copy are
    // broken.
    auto source = Create(kDimension);
    Fill(*source, items);
    const Answers before = AnswersOf(*source);

    stores_.FailWrite(n);
    try {
      source->CopyTo(DBConfig(Location::POSTGRES), DBConfig(Location::POSTGRES),
                     std::string("copy"), nullptr, {}, stores_.Builder());
      finished = true;
    } catch (const std::exception&) {
    }
    stores_.FailWrite(0);
    std::unique_ptr<EncryptedIndex> copy;
    try {
      // A load that throws leaves copy null, which counts as the name still being free.
      copy = Load(0, "copy");
    } catch (const std::exception&) {
    }
    if (finished) {
      ASSERT_NE(copy, nullptr);
    }
    if (copy != nullptr) {
      EXPECT_TRUE(AnswersOf(*copy) == before);
    }
    EXPECT_TRUE(AnswersOf(*source) == before);
  }
  EXPECT_TRUE(finished) << "the copy never ran through";
}

// Over Redis, built by the store factory as for any location.
class RedisTransfer : public ::testing::Test {
 protected:
  // All four locations point at this process's one Redis location, and the key is set into the
  // parameters, as in LoadWith.
  EncryptedIndex::IndexCoreParams Params(const std::string& name,
                                         const EncryptedIndex::Key32& key) const {
    EncryptedIndex::IndexCoreParams params = IndexParams(name, kDimension, 0, Location::REDIS);
    params.index_location = params.config_location = params.items_location =
        params.data_location = location_;
    params.index_key = key;
    return params;
  }
  std::unique_ptr<EncryptedIndex> Load(const std::string& name, const EncryptedIndex::Key32& key) {
    return EncryptedIndex::Load(name, key, Params(name, key), log_.logger(), nullptr);
  }

  LogCapture log_;
  const DBConfig location_ = TestRedisLocation(ProcessRedisTable());
  const std::string name_ = "transfer-" + std::to_string(TestRedisSeed());
};

TEST_F(RedisTransfer, CopiesAndRotatesKeys) {
  const EncryptedIndex::Key32 key = TestIndexKey();
  const EncryptedIndex::Key32 copy_key = OtherKey(90);
  const EncryptedIndex::Key32 new_key = OtherKey(150);
  auto source = EncryptedIndex::Create(name_, key, IndexIVFFlat(kDimension), Params(name_, key),
                                       log_.logger(), nullptr);
  Fill(*source, TestItems(500));
  const Answers before = AnswersOf(*source);

  const std::string copy_name = name_ + "-copy";
  // The copy gets its own key, copy_key, and must answer like the source both through the returned
  // object and through a fresh load.
  auto copy = source->CopyTo(location_, location_, copy_name, &copy_key, {});
  EXPECT_TRUE(AnswersOf(*copy) == before);
  EXPECT_TRUE(AnswersOf(*Load(copy_name, copy_key)) == before);
  // A second copy to a taken name throws runtime_error, and the first copy still answers as before
  // under its own key.
  EXPECT_THROW(source->CopyTo(location_, location_, copy_name, &key, {}), std::runtime_error);
  EXPECT_TRUE(AnswersOf(*Load(copy_name, copy_key)) == before);

  // holder keeps the old key across the rotation below and must then refuse with KeyRotated, as a
  // fresh load under that key does.
  auto holder = Load(name_, key);
  source->RotateKey(new_key, {});
  EXPECT_TRUE(AnswersOf(*source) == before);
  EXPECT_TRUE(AnswersOf(*Load(name_, new_key)) == before);
  EXPECT_THROW(Load(name_, key), internal::KeyRotated);
  EXPECT_THROW(holder->ListIDs(), internal::KeyRotated);

  // Both indexes are dropped, so the shared Redis table does not keep them.
  copy->DropIndex();
  source->DropIndex();
}

}  // namespace
}  // namespace zorvex::testing
