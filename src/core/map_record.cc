/*
 * Turns a MapRecord into bytes and back. It uses the bare counter layout when every non-counter
 * field it checks still has its default, and the tagged layout otherwise. DecodeMapRecord reads a
 * buffer that begins with kTag as a fixed 57-byte header followed by the counters, and any other
 * buffer as counters alone. All integers are little-endian.
 */
#include "core/map_record.h"

#include <chrono>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "base/little_endian.h"

namespace zorvex::internal {
namespace {

// "ZVM2": no original record starts with it, as its first counter would have
// to exceed the edition's item limit by far.
constexpr uint8_t kTag[4] = {'Z', 'V', 'M', '2'};
// The tag, six 64-bit fields, the frozen byte and the 32-bit counter count: 4 + 48 + 1 + 4 = 57
// bytes.
constexpr size_t kTaggedHeader = 4 + 8 * 6 + 1 + 4;

// next_epoch may be 0 or 1 here, so a record that never handed out an epoch still takes the
// original form.
bool Original(const MapRecord& record) {
  return record.epoch == 0 && record.quantizer == kUnknownQuantizer && record.next_epoch <= 1 &&
         record.lease_epoch == 0 && !record.frozen && record.live_items == 0;
}

}  // namespace

uint64_t MapRecord::Entries() const {
  // Summed as uint64_t, so many large 32-bit counters do not wrap.
  return std::accumulate(counters.begin(), counters.end(), uint64_t{0});
}

// This is system_clock, which can jump; LeaseHeld bounds how far ahead an expiry may lie.
uint64_t WallClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

Bytes EncodeMapRecord(const MapRecord& record) {
  const size_t n = record.counters.size();
  const bool original = Original(record);
  const size_t header = original ? 0 : kTaggedHeader;
  // Example: three counters take 12 bytes in the original form and 57 + 12 = 69 bytes in the
  // tagged one.
  Bytes out(header + 4 * n);
  if (!original) {
    uint8_t* at = out.data();
    std::memcpy(at, kTag, 4);
    at += 4;
    for (uint64_t value : {record.epoch, record.quantizer, record.next_epoch, record.lease_epoch,
                           record.lease_expiry_ms, record.live_items}) {
      StoreLittleEndian<uint64_t>(value, at);
      at += 8;
    }
    *at++ = record.frozen ? 1 : 0;
    StoreLittleEndian<uint32_t>(static_cast<uint32_t>(n), at);
  }
  for (size_t i = 0; i < n; ++i) {
    StoreLittleEndian<uint32_t>(record.counters[i], &out[header + 4 * i]);
  }
  return out;
}

MapRecord DecodeMapRecord(const Bytes& plaintext) {
  MapRecord record;
  size_t header = 0;
  if (plaintext.size() >= 4 && std::memcmp(plaintext.data(), kTag, 4) == 0) {
    if (plaintext.size() < kTaggedHeader) throw std::runtime_error("The map record is malformed");
    const uint8_t* at = plaintext.data() + 4;
    uint64_t* fields[] = {&record.epoch,       &record.quantizer,       &record.next_epoch,
                          &record.lease_epoch, &record.lease_expiry_ms, &record.live_items};
    for (uint64_t* field : fields) {
      *field = LoadLittleEndian<uint64_t>(at);
      at += 8;
    }
    record.frozen = *at++ != 0;
    const uint32_t n = LoadLittleEndian<uint32_t>(at);
    header = kTaggedHeader;
    // The bytes after the header must be whole 32-bit words, exactly n of them. With n = 3, 69
    // bytes pass, while 70 bytes, or 69 bytes with n = 4, throw.
    if ((plaintext.size() - header) / 4 != n || (plaintext.size() - header) % 4 != 0) {
      throw std::runtime_error("The map record is malformed");
    }
  }
  // For untagged input, header is still 0, so every byte belongs to the counters.
  record.counters.resize((plaintext.size() - header) / 4);
  for (size_t i = 0; i < record.counters.size(); ++i) {
    record.counters[i] = LoadLittleEndian<uint32_t>(&plaintext[header + 4 * i]);
  }
  return record;
}

}  // namespace zorvex::internal
