// Item records: the plaintext layout of one stored item, and the batches that
// carry items into and out of the index core.
//
// Record layout, every integer unsigned 32-bit little-endian:
//   metadata length M | id length L | id (L bytes) | list number | payload (P bytes) | metadata
// 12 + L + P + M bytes, no terminator, padding or version; P is the core's
// payload size. Records written by every earlier build must stay readable, so
// this layout never changes. All functions here are pure and reentrant.
#ifndef ZORVEX_CORE_ITEM_RECORDS_H_
#define ZORVEX_CORE_ITEM_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backing_store/keystore.h"
#include "base/logger.h"
#include "base/byte_matrix.h"

namespace zorvex::internal {


// Bytes before the id, and between the id and the payload.
inline constexpr uint64_t kRecordHeaderSize = 8;
inline constexpr uint64_t kRecordFixedSize = 12;

// Items on their way into the core. Parallel per item: list numbers, ids,
// payload rows (row length = the core's payload size; may be empty when the
// payload size is 0), contents (or empty when no item has contents) and
// metadata JSON texts (or empty).
struct ItemBatch {
  std::vector<uint32_t> list_numbers;
  std::vector<std::string> ids;
  ByteMatrix payloads;
  std::vector<Bytes> contents;
  std::vector<std::string> metadata;
};

// Items decoded from records, in record order: ids, list numbers, one payload
// row per record (row length = payload size; an empty matrix when it is 0) and
// metadata texts.
struct DecodedItems {
  std::vector<std::string> ids;
  std::vector<uint64_t> list_numbers;
  ByteMatrix payloads;
  std::vector<std::string> metadata;
};

// Records of rows [first_row, first_row + row_count) of `payloads`; record i
// takes ids[i], list_numbers[i], payload row first_row + i and metadata[i].
// ids, list_numbers and metadata must hold exactly row_count entries and the
// payload row length must equal payload_size, and each id and metadata text
// must fit its 32-bit length field; otherwise logs ERROR and throws
// std::invalid_argument.
std::vector<Bytes> BuildItemRecords(const std::vector<std::string>& ids,
                                    const std::vector<uint32_t>& list_numbers,
                                    const ByteMatrix& payloads, uint64_t first_row,
                                    uint64_t row_count, const std::vector<std::string>& metadata,
                                    uint64_t payload_size, zorvex::Logger& logger);

// The id and metadata lengths are 32-bit fields of the record.
inline constexpr uint64_t kMaxRecordFieldLength = 0xFFFFFFFFu;

// `length` as the record's 32-bit length field of `what` ("An item id", "Item metadata"); a
// longer one is logged at ERROR and thrown as std::invalid_argument "<what> of N bytes is longer
// than an item record can hold (4294967295 bytes)".
uint32_t RecordLengthField(uint64_t length, const char* what, zorvex::Logger& logger);

// Throws std::invalid_argument (after an ERROR line) unless row_length == payload_size.
void CheckPayloadColumns(uint64_t row_length, uint64_t payload_size, zorvex::Logger& logger);

// Decodes records in order. payload_size 0 infers it from the first record
// long enough to carry a payload. An empty (absent) or truncated record yields
// id "", list number 0, a zero payload row and empty metadata for the parts it
// cannot hold.
DecodedItems DecodeItemRecords(const std::vector<Bytes>& records, uint64_t payload_size);

// The parts of one record, viewed in place. A part the record is too short
// to hold entirely is empty (payload: null); a record shorter than 8 bytes
// (an absent item) has no parts.
struct ItemRecordView {
  std::string_view id;
  uint32_t list_number = 0;
  const uint8_t* payload = nullptr;  // payload_size bytes; null when absent or empty
  std::string_view metadata;
};
ItemRecordView ParseItemRecord(const uint8_t* record, size_t size, uint64_t payload_size);

// Item key i = (row i of `entries`, 8 bytes little-endian) XOR masks[i].
// `entries` must have row length 8 (else ERROR and std::invalid_argument
// "Invalid encrypted item ID size") and one row per mask.
std::vector<uint64_t> UnmaskItemKeys(const ByteMatrix& entries, const std::vector<uint64_t>& masks,
                                     zorvex::Logger& logger);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_ITEM_RECORDS_H_
