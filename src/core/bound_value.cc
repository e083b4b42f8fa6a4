/*
 * Frames plaintext as a 12-byte header, the four tag bytes then the key as LE64, followed by the
 * bytes; three bytes bound under any key become fifteen.
 */
#include "core/bound_value.h"

#include <cstring>
#include <stdexcept>

#include "base/little_endian.h"

namespace zorvex::internal {
namespace {

constexpr uint8_t kTag[4] = {'Z', 'V', 'B', '1'};
constexpr size_t kHeader = 4 + 8;

}  // namespace

Bytes BindToKey(const Bytes& plaintext, uint64_t storage_key) {
  Bytes out(kHeader + plaintext.size());
  std::memcpy(out.data(), kTag, 4);
  StoreLittleEndian<uint64_t>(storage_key, out.data() + 4);
  if (!plaintext.empty()) std::memcpy(out.data() + kHeader, plaintext.data(), plaintext.size());
  return out;
}

void UnbindFromKey(Bytes& value, uint64_t storage_key) {
  // Values too short for the header or without the tag count as unbound and are left untouched.
  if (value.size() < kHeader || std::memcmp(value.data(), kTag, 4) != 0) return;
  if (LoadLittleEndian<uint64_t>(value.data() + 4) != storage_key) {
    throw std::runtime_error(kBoundValueMismatch);
  }
  value.erase(value.begin(), value.begin() + kHeader);
}

}  // namespace zorvex::internal
