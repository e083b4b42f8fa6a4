/*
 * Converts between item batches and the flat byte records laid out in item_records.h, and turns
 * masked list entries into item keys. BuildItemRecords checks every input size, the payload width
 * and each length field before it writes anything, so it either throws or returns all records.
 * DecodeItemRecords reads the records back through ParseItemRecord, which never reads past a
 * record's end and leaves empty any part a short record cannot hold. When no payload size is
 * given, DecodeItemRecords takes it from the first record that has room for one. Every error path
 * logs at ERROR and then throws std::invalid_argument.
 */
#include "core/item_records.h"

#include "base/little_endian.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zorvex::internal {
namespace {

// The payload size implied by the first record that carries one, else 0.
uint64_t InferPayloadSize(const std::vector<Bytes>& records) {
  for (const Bytes& record : records) {
    if (record.size() < kRecordHeaderSize) continue;
    const uint64_t m = LoadLittleEndian<uint32_t>(record.data());
    const uint64_t l = LoadLittleEndian<uint32_t>(record.data() + 4);
    // The size must be strictly greater, because a record of exactly 12 + L + M bytes carries no
    // payload and is skipped. For example, id "a" with metadata "{}" in a 23-byte record gives 23
    // - 12 - 1 - 2 = 8.
    if (kRecordFixedSize + l + m < record.size()) return record.size() - kRecordFixedSize - l - m;
  }
  return 0;
}

}  // namespace

uint32_t RecordLengthField(uint64_t length, const char* what, zorvex::Logger& logger) {
  if (length <= kMaxRecordFieldLength) return static_cast<uint32_t>(length);
  // The same text is logged and thrown. For example, 2^32 bytes for "An item id" reports
  // 4294967296 against the limit 4294967295.
  const std::string message = std::string(what) + " of " + std::to_string(length) +
                              " bytes is longer than an item record can hold (" +
                              std::to_string(kMaxRecordFieldLength) + " bytes)";
  logger.Error(message);
  throw std::invalid_argument(message);
}

void CheckPayloadColumns(uint64_t row_length, uint64_t payload_size, zorvex::Logger& logger) {
  if (row_length == payload_size) return;
  logger.Error("Payload column size does not match expected payload size.\nPayload columns: " +
               std::to_string(row_length) +
               "\nExpected payload size: " + std::to_string(payload_size));
  throw std::invalid_argument("Payload column size does not match expected payload size");
}

std::vector<Bytes> BuildItemRecords(const std::vector<std::string>& ids,
                                    const std::vector<uint32_t>& list_numbers,
                                    const ByteMatrix& payloads, uint64_t first_row,
                                    uint64_t row_count, const std::vector<std::string>& metadata,
                                    uint64_t payload_size, zorvex::Logger& logger) {
  // All checks run before any record is built, so a failure leaves no partial output. first_row +
  // row_count must stay within the matrix: with 2 rows, first_row 1 and row_count 2 fail.
  if (ids.size() != row_count || metadata.size() != row_count ||
      list_numbers.size() != row_count || first_row + row_count > payloads.rows) {
    logger.Error("Mismatched sizes for inputs or invalid row range.\nnum_rows: " +
                 std::to_string(row_count) + "\nitem_ids.size(): " + std::to_string(ids.size()) +
                 "\nmetadata.size(): " + std::to_string(metadata.size()) +
                 "\ninput_tokens.size(): " + std::to_string(list_numbers.size()) +
                 "\nstart_row: " + std::to_string(first_row) +
                 "\npayloads.rows(): " + std::to_string(payloads.rows));
    throw std::invalid_argument("Mismatched sizes for inputs or invalid row range");
  }
  CheckPayloadColumns(payloads.row_length, payload_size, logger);
  for (uint64_t i = 0; i < row_count; ++i) {
    // The return values are dropped. These calls only throw on an over-long text, which makes the
    // 32-bit casts below lossless.
    RecordLengthField(ids[i].size(), "An item id", logger);
    RecordLengthField(metadata[i].size(), "Item metadata", logger);
  }

  std::vector<Bytes> records(row_count);
  for (uint64_t i = 0; i < row_count; ++i) {
    const std::string& id = ids[i];
    const std::string& meta = metadata[i];
    Bytes& record = records[i];
    record.resize(kRecordFixedSize + id.size() + payload_size + meta.size());
    uint8_t* out = record.data();
    // The metadata length comes first and the id length second, the reverse of the order of their
    // bytes in the body.
    StoreLittleEndian<uint32_t>(static_cast<uint32_t>(meta.size()), out);  // checked above
    StoreLittleEndian<uint32_t>(static_cast<uint32_t>(id.size()), out + 4);
    out += kRecordHeaderSize;
    std::memcpy(out, id.data(), id.size());
    out += id.size();
    StoreLittleEndian<uint32_t>(list_numbers[i], out);
    out += 4;
    if (payload_size > 0) std::memcpy(out, payloads.Row(first_row + i), payload_size);
    out += payload_size;
    std::memcpy(out, meta.data(), meta.size());
  }
  return records;
}

ItemRecordView ParseItemRecord(const uint8_t* record, size_t size, uint64_t payload_size) {
  ItemRecordView view;
  if (size < kRecordHeaderSize) return view;
  const uint64_t m = LoadLittleEndian<uint32_t>(record);
  const uint64_t l = LoadLittleEndian<uint32_t>(record + 4);
  if (kRecordHeaderSize + l <= size) {
    view.id = std::string_view(reinterpret_cast<const char*>(record + kRecordHeaderSize), l);
  }
  const uint64_t payload_at = kRecordFixedSize + l;
  // If the record cannot hold all four list-number bytes, the view keeps list number 0 and has no
  // payload or metadata.
  if (payload_at > size) return view;
  view.list_number = LoadLittleEndian<uint32_t>(record + kRecordHeaderSize + l);
  // Compared as what is left, so that no payload size can wrap the sum past the record's end.
  const uint64_t after_list = size - payload_at;
  // For example, a 22-byte record with id "id" leaves after_list = 22 - 14 = 8. Any payload size
  // above 8, including sizes near 2^64, stops here.
  if (payload_size > after_list) return view;
  if (payload_size > 0) view.payload = record + payload_at;
  // The metadata needs all M bytes after the payload, and bytes past them are ignored. With
  // after_list 8, payload 4 and M = 4, the metadata is read; if the record is one byte shorter, it
  // is empty.
  if (m <= after_list - payload_size) {
    view.metadata =
        std::string_view(reinterpret_cast<const char*>(record + payload_at + payload_size), m);
  }
  return view;
}

DecodedItems DecodeItemRecords(const std::vector<Bytes>& records, uint64_t payload_size) {
  if (payload_size == 0) payload_size = InferPayloadSize(records);
  DecodedItems out;
  out.ids.reserve(records.size());
  out.list_numbers.reserve(records.size());
  out.metadata.reserve(records.size());
  // The matrix is allocated only for a nonzero size. Rows whose record has no payload are never
  // written, so they keep the bytes the matrix was built with, which the tests expect to be zero.
  if (payload_size > 0) out.payloads = ByteMatrix(records.size(), payload_size);
  for (size_t i = 0; i < records.size(); ++i) {
    const ItemRecordView view = ParseItemRecord(records[i].data(), records[i].size(), payload_size);
    out.ids.emplace_back(view.id);
    out.list_numbers.push_back(view.list_number);
    out.metadata.emplace_back(view.metadata);
    if (view.payload != nullptr) std::memcpy(out.payloads.Row(i), view.payload, payload_size);
  }
  return out;
}

std::vector<uint64_t> UnmaskItemKeys(const ByteMatrix& entries, const std::vector<uint64_t>& masks,
                                     zorvex::Logger& logger) {
  // When both inputs are empty, the function returns before the row-length check, so an empty
  // matrix of any row length is accepted.
  if (entries.rows == 0 && masks.empty()) return {};
  if (entries.row_length != 8) {
    logger.Error("Invalid encrypted item ID size\nExpected: 8\nActual: " +
                 std::to_string(entries.row_length));
    throw std::invalid_argument("Invalid encrypted item ID size");
  }
  if (entries.rows != masks.size()) {
    logger.Error("Mismatch between list entries (" + std::to_string(entries.rows) +
                 ") and masks (" + std::to_string(masks.size()) + ")");
    throw std::invalid_argument("Mismatch between list entries and masks");
  }
  std::vector<uint64_t> keys(masks.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // For example, the bytes 01 00 00 00 00 00 00 80 read as 0x8000000000000001, and XOR with that
    // same mask gives key 0.
    keys[i] = LoadLittleEndian<uint64_t>(entries.Row(i)) ^ masks[i];
  }
  return keys;
}

}  // namespace zorvex::internal
