// The item record decoder on arbitrary decrypted records. Input: 8 bytes of payload size
// (little-endian), then records separated by kPartSeparator. Every part a record view names lies
// inside its record, whatever the payload size; records decode under a bounded payload size; a
// record whose parts fill it exactly is rebuilt byte for byte from what was decoded.
#include <cstring>

#include "base/little_endian.h"
#include "core/item_records.h"
#include "fuzz/fuzz_support.h"

namespace {

using zorvex::internal::Bytes;

bool Inside(const uint8_t* begin, size_t size, const void* part, size_t length) {
  const auto* p = static_cast<const uint8_t*>(part);
  return p >= begin && p <= begin + size && length <= static_cast<size_t>(begin + size - p);
}

// Decoding allocates records × payload size; a real payload size is the vector's bytes.
constexpr uint64_t kDecodedPayloadLimit = 1 << 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint64_t payload_size = zorvex::internal::LoadLittleEndian<uint64_t>(data);
  std::vector<Bytes> records;
  for (const std::string& part : zorvex::fuzz::Parts(data + 8, size - 8)) {
    records.emplace_back(part.begin(), part.end());
  }

  for (const Bytes& record : records) {
    const auto view =
        zorvex::internal::ParseItemRecord(record.data(), record.size(), payload_size);
    ZV_FUZZ_CHECK(view.id.empty() ||
                  Inside(record.data(), record.size(), view.id.data(), view.id.size()));
    ZV_FUZZ_CHECK(view.metadata.empty() ||
                  Inside(record.data(), record.size(), view.metadata.data(), view.metadata.size()));
    ZV_FUZZ_CHECK(view.payload == nullptr ||
                  Inside(record.data(), record.size(), view.payload, payload_size));
  }

  const uint64_t decoded_payload = payload_size % kDecodedPayloadLimit;
  const zorvex::internal::DecodedItems items =
      zorvex::internal::DecodeItemRecords(records, decoded_payload);
  ZV_FUZZ_CHECK(items.ids.size() == records.size());
  ZV_FUZZ_CHECK(items.metadata.size() == records.size());
  ZV_FUZZ_CHECK(items.list_numbers.size() == records.size());
  ZV_FUZZ_CHECK(items.payloads.rows == 0 || items.payloads.rows == records.size());
  // An inferred payload size need not be the one any record was built with.
  if (decoded_payload == 0) return 0;

  zorvex::Logger& logger = zorvex::Logger::Instance();
  for (size_t i = 0; i < records.size(); ++i) {
    const Bytes& record = records[i];
    if (record.size() < zorvex::internal::kRecordFixedSize) continue;
    const uint64_t exact = zorvex::internal::kRecordFixedSize + items.ids[i].size() +
                           decoded_payload + items.metadata[i].size();
    const uint64_t m = zorvex::internal::LoadLittleEndian<uint32_t>(record.data());
    const uint64_t l = zorvex::internal::LoadLittleEndian<uint32_t>(record.data() + 4);
    if (exact != record.size() || items.ids[i].size() != l || items.metadata[i].size() != m) {
      continue;
    }
    zorvex::internal::ByteMatrix payload(1, decoded_payload);
    std::memcpy(payload.Row(0), items.payloads.Row(i), decoded_payload);
    const std::vector<Bytes> rebuilt = zorvex::internal::BuildItemRecords(
        {items.ids[i]}, {static_cast<uint32_t>(items.list_numbers[i])}, payload, 0, 1,
        {items.metadata[i]}, decoded_payload, logger);
    ZV_FUZZ_CHECK(rebuilt.size() == 1 && rebuilt[0] == record);
  }
  return 0;
}
