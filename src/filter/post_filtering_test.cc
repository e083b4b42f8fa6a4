/*
 * Tests PostFiltering over a fixed set of five candidates in two lists: matching, offset
 * shrinking, the no-filter cases, error messages for bad metadata, filters and columns, and
 * hostile metadata.
 */
#include "filter/post_filtering.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zorvex::internal {
namespace {

using zorvex::internal::ByteMatrix;

// Five candidates from two probed lists (three and two items), payload row i filled with i.
ListItems FiveCandidates(std::vector<std::string> metadata) {
  // Offsets {0, 3, 5}: items 0 to 2 form the first list and items 3 and 4 the second.
  ListItems items;
  items.ids = {"id0", "id1", "id2", "id3", "id4"};
  items.list_offsets = {0, 3, 5};
  items.payloads = ByteMatrix(5, 4);
  // Every byte of payload row i is i, so copied rows can be identified by their value.
  for (uint64_t i = 0; i < 5; ++i) std::fill(items.payloads.Row(i), items.payloads.Row(i) + 4, i);
  items.metadata = std::move(metadata);
  return items;
}

TEST(PostFiltering, KeepsMatchesAndShrinksEachList) {
  const ListItems candidates = FiveCandidates(
      {R"({"y": 2019})", R"({"y": 2021})", "", R"({"y": 1})", R"({"y": [2000, 2030]})"});
  // id1 matches with 2021, and id4 because 2030 is at least 2020. id0 (2019), id2 (no metadata)
  // and id3 (1) fail.
  const ListItems kept = PostFiltering(candidates, R"({"y": {"$gte": 2020}})");
  EXPECT_EQ(kept.ids, (std::vector<std::string>{"id1", "id4"}));
  EXPECT_EQ(kept.list_offsets, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(kept.metadata,
            (std::vector<std::string>{candidates.metadata[1], candidates.metadata[4]}));
  EXPECT_EQ(kept.payloads.rows, 2u);
  EXPECT_EQ(kept.payloads.row_length, 4u);
  EXPECT_EQ(kept.payloads.data, (std::vector<uint8_t>{1, 1, 1, 1, 4, 4, 4, 4}));

  // Empty metadata is {}; survivors all in the second list leave the first one empty.
  const ListItems missing = PostFiltering(candidates, R"({"y": {"$exists": false}})");
  EXPECT_EQ(missing.ids, (std::vector<std::string>{"id2"}));
  // Only id2, the empty-metadata item at index 2, survives, so the first list keeps one item and
  // the second none.
  EXPECT_EQ(missing.list_offsets, (std::vector<uint64_t>{0, 1, 1}));
  // id3 matches 1 and id4 matches through 2030, both in the second list.
  EXPECT_EQ(PostFiltering(candidates, R"({"y": {"$in": [1, 2030]}})").list_offsets,
            (std::vector<uint64_t>{0, 0, 2}));

  const ListItems none = PostFiltering(candidates, R"({"y": 7})");
  // No match takes the early return, so even list_offsets is empty rather than all zeros.
  EXPECT_TRUE(none.ids.empty() && none.list_offsets.empty() && none.metadata.empty());
  EXPECT_EQ(none.payloads.rows, 0u);
  EXPECT_TRUE(none.payloads.data.empty());

  // A non-array "$in" operand is refused whole, here as against summaries.
  testing::internal::CaptureStderr();
  // ValidateFilter refuses the operand before any candidate is evaluated.
  EXPECT_THROW(PostFiltering(candidates, R"({"y": {"$in": 1}})"), std::invalid_argument);
  testing::internal::GetCapturedStderr();
}

TEST(PostFiltering, WithoutFilterReturnsTheCandidatesUntouched) {
  // The malformed first text proves that no filter means no metadata is parsed.
  const ListItems candidates = FiveCandidates({"{bad", "", "", "", ""});
  for (const char* filter : {"", "null", "{}", "[]"}) {
    const ListItems same = PostFiltering(candidates, filter);
    EXPECT_EQ(same.ids, candidates.ids);
    EXPECT_EQ(same.list_offsets, candidates.list_offsets);
    EXPECT_EQ(same.payloads.data, candidates.payloads.data);
    EXPECT_EQ(same.metadata, candidates.metadata);
  }
}

// Malformed metadata must throw std::invalid_argument with the given prefix and log it at
// CRITICAL. Invalid filters and unequal columns must fail with their own messages.
TEST(PostFiltering, BadCandidatesAbortWithTheirMessages) {
  struct Case {
    const char* metadata;
    const char* prefix;
  };
  const Case cases[] = {
      {"{bad", "Invalid JSON string provided: [json.exception.parse_error.101]"},
      {"{\"y\": \"\xff\"}", "Invalid JSON string provided: [json.exception.parse_error.101]"},
      {"{\"y\": 1} trailing", "Invalid JSON string provided: [json.exception.parse_error.101]"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    try {
      // The bad text sits at index 1, behind an empty one that parses as {}.
      PostFiltering(FiveCandidates({"", c.metadata, "", "", ""}), R"({"y": 1})");
      ADD_FAILURE() << c.metadata << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[CRITICAL] Invalid JSON string provided"), std::string::npos);
  }

  // A filter no evaluation could read is refused before any text is read.
  testing::internal::CaptureStderr();
  try {
    // The unknown $type name is refused by validation, so the "{bad" text at index 3 is never
    // reached.
    PostFiltering(FiveCandidates({R"({"y": 1})", "", "", "{bad", ""}),
                  R"({"y": {"$type": "date"}})");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "$type requires one of: string, number, boolean, array, object");
  }
  testing::internal::GetCapturedStderr();

  // Columns of unequal length: the kept index runs past the shorter one.
  const std::vector<std::string> all_match(5, R"({"y": 1})");
  ListItems short_ids = FiveCandidates(all_match);
  short_ids.ids.pop_back();
  ListItems short_payloads = FiveCandidates(all_match);
  // Sixteen bytes hold four rows of four, so index 4 is out of range for payloads.
  short_payloads.payloads.data.resize(16);
  ListItems ragged = FiveCandidates(all_match);
  // Eighteen bytes is not a multiple of four, so the shape check throws invalid_argument, without
  // a CRITICAL log.
  ragged.payloads.data.resize(18);
  testing::internal::CaptureStderr();
  const std::pair<const ListItems*, const char*> short_columns[] = {
      {&short_ids, "Index out of bounds while filtering item_ids"},
      {&short_payloads, "Index out of bounds while filtering payloads"}};
  for (const auto& [items, message] : short_columns) {
    try {
      PostFiltering(*items, R"({"y": 1})");
      ADD_FAILURE() << message << " not raised";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_THROW(PostFiltering(ragged, R"({"y": 1})"), std::invalid_argument);
  testing::internal::GetCapturedStderr();
}

// Deeply nested and extreme-number metadata must parse and filter normally, while a number beyond
// double range must fail with the usual parse message.
TEST(PostFiltering, HostileMetadataIsHandled) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"y":)";
  deep += "1";
  for (int i = 0; i < 100000; ++i) deep += "}";
  const std::string huge = R"({"z": -1e308, "w": 123456789012345678901234567890})";
  const ListItems candidates = FiveCandidates({deep, huge, "", R"({"y": "x"})", ""});
  // Only id0 has an object under "y"; id3's "y" is a string and the rest lack the field.
  EXPECT_EQ(PostFiltering(candidates, R"({"y": {"$type": "object"}})").ids,
            (std::vector<std::string>{"id0"}));
  // The 30-digit integer exceeds 64-bit range, so it is parsed as a double of about 1.23e29, above
  // 1e29.
  EXPECT_EQ(PostFiltering(candidates, R"({"w": {"$gt": 1e29}})").ids,
            (std::vector<std::string>{"id1"}));
  EXPECT_EQ(PostFiltering(candidates, R"({"z": {"$lt": -1e307}})").ids,
            (std::vector<std::string>{"id1"}));

  // A number beyond double range is a parse failure like any other, not an escaping library error.
  testing::internal::CaptureStderr();
  try {
    // 1e400 overflows a double, which the parser reports as a parse error, and it is wrapped like
    // other bad metadata.
    PostFiltering(FiveCandidates({R"({"y": 1e400})", "", "", "", ""}), R"({"y": 1})");
    ADD_FAILURE() << "1e400 was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid JSON string provided: "), std::string::npos);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace zorvex::internal
