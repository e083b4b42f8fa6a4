#include "index/metadata_update.h"

#include <gtest/gtest.h>

#include "core/testing/test_index.h"
#include "crypto/hashing.h"
#include "filter/centroid_summary.h"

namespace zorvex {
namespace {

using internal::TestIndex;

TEST(UpdateMetadata, SummarisesValidMetadataAndSkipsTheRest) {
  TestIndex index({8, 0, /*lists=*/4});
  internal::IndexCore& core = index.core();
  UpdateMetadata(core, 0, {"", "  \t\r\n", "{bad", R"({"price": 5})"}, {0, 1, 2, 3});
  const std::string log = index.log().Text();
  EXPECT_NE(log.find("[WARNING] Skipping invalid JSON metadata at index 2"), std::string::npos);
  // The user's text stays out of the log.
  EXPECT_EQ(log.find("{bad"), std::string::npos);
  EXPECT_EQ(log.find("Skipping invalid JSON metadata at index 1"), std::string::npos)
      << "blank metadata is skipped silently";
  const auto read = internal::ReadFieldSummaries({"price"}, core.LoadCentroidMetadata({"price"}));
  ASSERT_EQ(read.at("price").size(), 1u);
  EXPECT_EQ(read.at("price").at(3).min, 5.0);

  index.log().Clear();
  UpdateMetadata(core, 0, {"", "[]"}, {0, 1});
  EXPECT_TRUE(index.log().Has("INFO", "No valid metadata found to update, skipping metadata update"));
}

TEST(UpdateMetadata, WritesOnlyTheBlobsThatWiden) {
  TestIndex index({8, 0, /*lists=*/4});
  internal::IndexCore& core = index.core();
  UpdateMetadata(core, 0, {R"({"price": 5, "kind": "a"})", R"({"price": 12})"}, {3, 3});
  // Each field's blob is written by compare-and-set: its version counts its writes.
  auto version_of = [&](const std::string& path) {
    const uint64_t key = internal::HashItemIds({path}, core.centroid_metadata_key())[0];
    const uint64_t version_key = internal::HashItemIds({"v" + path}, core.centroid_metadata_key())[0];
    return core.index_store().GetMap(key, version_key).second;
  };
  ASSERT_EQ(version_of("price"), 1u);
  ASSERT_EQ(version_of("kind"), 1u);

  // Covered by the stored range: nothing to write.
  UpdateMetadata(core, 0, {R"({"price": 7})"}, {3});
  EXPECT_EQ(version_of("price"), 1u);

  // Wider: exactly the price blob is rewritten, and holds the union.
  UpdateMetadata(core, 0, {R"({"price": 20})"}, {1});
  EXPECT_EQ(version_of("price"), 2u);
  EXPECT_EQ(version_of("kind"), 1u);
  const auto read = internal::ReadFieldSummaries({"kind", "price"},
                                                 core.LoadCentroidMetadata({"kind", "price"}));
  EXPECT_EQ(read.at("price").at(3).max, 12.0);
  EXPECT_EQ(read.at("price").at(1).min, 20.0);
  EXPECT_EQ(read.at("kind").count(3), 1u);
}

}  // namespace
}  // namespace zorvex
