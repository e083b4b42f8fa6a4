/*
 * Tests the item record code: a byte-exact golden layout, round trips through build and decode
 * with known and inferred payload sizes, and blanks for absent and cut records. It also checks
 * parsing under payload sizes that would wrap a 64-bit sum, the 32-bit length limit, and the input
 * checks of BuildItemRecords and UnmaskItemKeys. Error tests compare the full what() text through
 * ExpectThrowWith.
 */
#include "core/item_records.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace zorvex::internal {
namespace {

// Passes only if f throws an Exception whose what() equals the message exactly. No throw is a
// failure, and an exception of any other type escapes the test.
template <typename Exception, typename F>
void ExpectThrowWith(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected an exception with: " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(ItemRecords, GoldenRecordLayout) {
  zorvex::Logger logger;
  ByteMatrix payload = ByteMatrix::FromBytes({1, 2, 3, 4, 5, 6, 7, 8}, 8);
  std::vector<Bytes> records = BuildItemRecords({"a"}, {0}, payload, 0, 1, {"{}"}, 8, logger);
  // The expected bytes are M = 2 and L = 1, then 'a', list number 0 in four bytes, the eight
  // payload bytes and the metadata, 23 bytes in all.
  const Bytes expected = {2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0,
                          0, 1, 2, 3, 4, 5, 6, 7, 8,   '{', '}'};
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], expected);

  // List numbers are little-endian too, and only rows from first_row on are used.
  ByteMatrix two = ByteMatrix::FromBytes({9, 9, 7, 7}, 2);
  // first_row 1 picks the second row {7, 7}, and 0x01020304 is stored as 4 3 2 1.
  records = BuildItemRecords({"xy"}, {0x01020304}, two, 1, 1, {""}, 2, logger);
  EXPECT_EQ(records[0], (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 'x', 'y', 4, 3, 2, 1, 7, 7}));
}

TEST(ItemRecords, DecodeInvertsBuildForRandomItems) {
  zorvex::Logger logger;
  std::mt19937 rng(7);
  // Payload size 0 checks that the inferred size also comes out as 0 and that no payload matrix is
  // built.
  for (uint64_t payload_size : {0u, 4u, 512u}) {
    const size_t n = 40;
    std::vector<std::string> ids(n), metadata(n);
    std::vector<uint32_t> lists(n);
    ByteMatrix payloads(n, payload_size);
    for (uint8_t& b : payloads.data) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < n; ++i) {
      // Empty and 70,000-byte ids, empty and JSON metadata.
      const size_t id_length = i == 0 ? 0 : i == 1 ? 70000 : rng() % 40;
      for (size_t k = 0; k < id_length; ++k) ids[i].push_back(static_cast<char>(rng()));
      metadata[i] = i % 3 == 0 ? "" : "{\"k\":" + std::to_string(rng()) + "}";
      lists[i] = static_cast<uint32_t>(rng());
    }
    std::vector<Bytes> records =
        BuildItemRecords(ids, lists, payloads, 0, n, metadata, payload_size, logger);
    for (uint64_t given : {payload_size, uint64_t{0}}) {  // known, then inferred
      DecodedItems decoded = DecodeItemRecords(records, given);
      EXPECT_EQ(decoded.ids, ids);
      EXPECT_EQ(decoded.metadata, metadata);
      ASSERT_EQ(decoded.list_numbers.size(), n);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(decoded.list_numbers[i], lists[i]);
      if (payload_size == 0) {
        EXPECT_EQ(decoded.payloads.rows, 0u);
      } else {
        EXPECT_EQ(decoded.payloads.rows, n);
        EXPECT_EQ(decoded.payloads.row_length, payload_size);
        EXPECT_EQ(decoded.payloads.data, payloads.data);
      }
    }
  }
}

TEST(ItemRecords, AbsentAndTruncatedRecordsDecodeAsBlanks) {
  zorvex::Logger logger;
  ByteMatrix payload = ByteMatrix::FromBytes({1, 2, 3, 4}, 4);
  Bytes full = BuildItemRecords({"id"}, {5}, payload, 0, 1, {"meta"}, 4, logger)[0];
  // The full record is 12 + 2 + 4 + 4 = 22 bytes.
  Bytes no_metadata(full.begin(), full.end() - 1);  // M says 4, only 3 present
  // The id and list number end at byte 14, which leaves only one of the four payload bytes.
  Bytes no_payload(full.begin(), full.begin() + 15);
  // The first record long enough to carry a payload fixes the inferred size.
  DecodedItems decoded = DecodeItemRecords({{}, {1, 2, 3}, no_payload, full, no_metadata}, 0);
  ASSERT_EQ(decoded.payloads.row_length, 4u);
  EXPECT_EQ(decoded.ids, (std::vector<std::string>{"", "", "id", "id", "id"}));
  EXPECT_EQ(decoded.list_numbers, (std::vector<uint64_t>{0, 0, 5, 5, 5}));
  EXPECT_EQ(decoded.metadata, (std::vector<std::string>{"", "", "", "meta", ""}));
  // The rows of the first three records stay zero, while full and no_metadata both keep their
  // payload.
  EXPECT_EQ(decoded.payloads.data,
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4}));
}

// A payload size near 2^64 (a damaged configuration) must not wrap the bounds
// past the record's end: the parts after the list number are then absent.
TEST(ItemRecords, HugePayloadSizesNeverReachPastTheRecord) {
  zorvex::Logger logger;
  ByteMatrix payload = ByteMatrix::FromBytes({1, 2, 3, 4}, 4);
  const Bytes record = BuildItemRecords({"id"}, {5}, payload, 0, 1, {"meta"}, 4, logger)[0];
  const uint64_t after_list = record.size() - kRecordFixedSize - 2;  // payload and metadata
  // Each size exceeds the 8 bytes left after the list number. With the 14-byte offset, the three
  // wrapping sizes sum to 13, 6 and 0.
  for (uint64_t payload_size : {~uint64_t{0}, ~uint64_t{0} - after_list + 1,
                                uint64_t{0} - kRecordFixedSize - 2, after_list + 1}) {
    SCOPED_TRACE(payload_size);
    const ItemRecordView view = ParseItemRecord(record.data(), record.size(), payload_size);
    EXPECT_EQ(view.id, "id");
    EXPECT_EQ(view.list_number, 5u);
    EXPECT_EQ(view.payload, nullptr);
    EXPECT_TRUE(view.metadata.empty());
  }
  // The largest payload that fits leaves no room for the metadata.
  const ItemRecordView whole = ParseItemRecord(record.data(), record.size(), after_list);
  // The payload starts right after the 12 fixed bytes and the 2-byte id.
  EXPECT_EQ(whole.payload, record.data() + kRecordFixedSize + 2);
  EXPECT_TRUE(whole.metadata.empty());
}

TEST(ItemRecords, LengthFieldsHoldUpTo32Bits) {
  zorvex::Logger logger;
  EXPECT_EQ(RecordLengthField(0, "An item id", logger), 0u);
  EXPECT_EQ(RecordLengthField(kMaxRecordFieldLength, "An item id", logger), 0xFFFFFFFFu);
  // One byte past the limit must give the exact logged-and-thrown text.
  ExpectThrowWith<std::invalid_argument>(
      [&] { RecordLengthField(kMaxRecordFieldLength + 1, "An item id", logger); },
      "An item id of 4294967296 bytes is longer than an item record can hold (4294967295 bytes)");
  ExpectThrowWith<std::invalid_argument>(
      [&] { RecordLengthField(uint64_t{1} << 40, "Item metadata", logger); },
      "Item metadata of 1099511627776 bytes is longer than an item record can hold "
      "(4294967295 bytes)");
}

TEST(ItemRecords, BuildRejectsMismatchedInputs) {
  zorvex::Logger logger;
  ByteMatrix two_rows(2, 4);
  const std::string sizes = "Mismatched sizes for inputs or invalid row range";
  struct Case {
    std::vector<std::string> ids;
    std::vector<uint32_t> lists;
    std::vector<std::string> metadata;
    uint64_t first_row, rows, payload_size;
    std::string message;
  } cases[] = {
      {{"a"}, {0, 0}, {"", ""}, 0, 2, 4, sizes},
      {{"a", "b"}, {0}, {"", ""}, 0, 2, 4, sizes},
      {{"a", "b"}, {0, 0}, {}, 0, 2, 4, sizes},
      {{"a", "b"}, {0, 0}, {"", ""}, 1, 2, 4, sizes},
      {{"a", "b"}, {0, 0}, {"", ""}, 0, 2, 8,
       "Payload column size does not match expected payload size"},
  };
  // The first four cases each break one size check: too few ids, too few list numbers, no
  // metadata, or rows 1 and 2 of a 2-row matrix. The fifth case passes those checks and fails on
  // width 8 against 4.
  for (const Case& c : cases) {
    ExpectThrowWith<std::invalid_argument>(
        [&] {
          BuildItemRecords(c.ids, c.lists, two_rows, c.first_row, c.rows, c.metadata,
                           c.payload_size, logger);
        },
        c.message);
  }
}

TEST(ItemRecords, UnmaskItemKeys) {
  zorvex::Logger logger;
  ByteMatrix entries =
      ByteMatrix::FromBytes({1, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0, 0, 0, 0, 0, 0, 0}, 8);
  // The first row reads as 0x8000000000000001 and cancels its mask to give 0, while 0xff XOR 0x0f
  // gives 0xf0.
  EXPECT_EQ(UnmaskItemKeys(entries, {0x8000000000000001ull, 0x0f}, logger),
            (std::vector<uint64_t>{0, 0xf0}));
  ExpectThrowWith<std::invalid_argument>(
      [&] { UnmaskItemKeys(ByteMatrix(1, 16), {0}, logger); }, "Invalid encrypted item ID size");
  EXPECT_THROW(UnmaskItemKeys(entries, {1}, logger), std::invalid_argument);
}

}  // namespace
}  // namespace zorvex::internal
