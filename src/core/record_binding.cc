#include "core/record_binding.h"

#include <stdexcept>

#include "core/item_records.h"
#include "crypto/hashing.h"

namespace zorvex::internal {

bool RecordMatchesKey(const uint8_t* plaintext, size_t size, uint64_t key, const Key32& data_key) {
  // Shorter than a header, the record holds no id at all; a truncated id parses as empty,
  // which no stored id's key matches.
  if (size < kRecordHeaderSize) return false;
  return HashItemId(ParseItemRecord(plaintext, size, 0).id, data_key) == key;
}

void CheckRecordKeys(const std::vector<Bytes>& records, const std::vector<Bytes>& plaintexts,
                     const std::vector<uint64_t>& keys, const Key32& data_key) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].empty()) continue;
    if (!RecordMatchesKey(plaintexts[i].data(), plaintexts[i].size(), keys[i], data_key)) {
      throw std::runtime_error(kRecordKeyMismatch);
    }
  }
}

}  // namespace zorvex::internal
