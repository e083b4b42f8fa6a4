/*
 * Checks UpdateMetadata on a four-list test index: which texts are summarised, what the log may
 * show, and that a field's blob is rewritten only when new values widen its stored summary.
 */
#include "index/metadata_update.h"

#include <gtest/gtest.h>

#include "core/testing/test_index.h"
#include "filter/centroid_summary.h"

namespace zorvex {
namespace {

using internal::TestIndex;

TEST(UpdateMetadata, SummarisesValidMetadataAndSkipsTheRest) {
  TestIndex index({8, 0, /*lists=*/4});
  internal::IndexCore& core = index.core();
  // Only the text under list 3 is valid JSON, so price gets one list with min 5, and text 2 warns
  // by its index.
  UpdateMetadata(core, {"", "  \t\r\n", "{bad", R"({"price": 5})"}, {0, 1, 2, 3});
  const std::string log = index.log().Text();
  EXPECT_NE(log.find("[WARNING] Skipping invalid JSON metadata at index 2: "), std::string::npos);
  EXPECT_EQ(log.find("{bad"), std::string::npos) << "metadata text never reaches the log";
  EXPECT_EQ(log.find("Skipping invalid JSON metadata at index 1"), std::string::npos)
      << "blank metadata is skipped silently";
  const auto read = internal::ReadFieldSummaries({"price"}, core.LoadCentroidMetadata({"price"}));
  ASSERT_EQ(read.at("price").size(), 1u);
  EXPECT_EQ(read.at("price").at(3).min, 5.0);

  index.log().Clear();
  UpdateMetadata(core, {"", "[]"}, {0, 1});
  EXPECT_TRUE(index.log().Has("INFO", "No valid metadata found to update, skipping metadata update"));
}

TEST(UpdateMetadata, WritesOnlyTheBlobsThatWiden) {
  TestIndex index({8, 0, /*lists=*/4});
  internal::IndexCore& core = index.core();
  UpdateMetadata(core, {R"({"price": 5, "kind": "a"})", R"({"price": 12})"}, {3, 3});
  // Baseline write count once list 3 stores price 5 to 12 and kind "a".
  const size_t writes = index.writes().writes.size();

  // Covered by the stored range: nothing to write.
  UpdateMetadata(core, {R"({"price": 7})"}, {3});
  // 7 lies inside 5..12 for list 3, so the merge returns the stored blob and nothing is written.
  EXPECT_EQ(index.writes().writes.size(), writes);

  // Wider: exactly the price blob is rewritten, and holds the union.
  UpdateMetadata(core, {R"({"price": 20})"}, {1});
  // List 1 is new for price, so there is one write of one key, the price blob, while kind is
  // untouched.
  ASSERT_EQ(index.writes().writes.size(), writes + 1);
  EXPECT_EQ(index.writes().writes.back().keys, 1u);
  const auto read = internal::ReadFieldSummaries({"kind", "price"},
                                                 core.LoadCentroidMetadata({"kind", "price"}));
  EXPECT_EQ(read.at("price").at(3).max, 12.0);
  EXPECT_EQ(read.at("price").at(1).min, 20.0);
  EXPECT_EQ(read.at("kind").count(3), 1u);
}

}  // namespace
}  // namespace zorvex
