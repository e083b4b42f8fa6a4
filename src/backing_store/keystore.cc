#include "backing_store/keystore.h"

namespace zorvex_encrypted_index::internal::backing_store {

Bytes EncodeMapVersion(uint64_t version) {
  Bytes bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(version >> (8 * i));
  return bytes;
}

std::optional<uint64_t> DecodeMapVersion(const Bytes& bytes) {
  if (bytes.size() != 8) return std::nullopt;
  uint64_t version = 0;
  for (int i = 0; i < 8; ++i) version |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return version;
}

}  // namespace zorvex_encrypted_index::internal::backing_store
