#include "backing_store/keystore.h"

#include "base/little_endian.h"

namespace zorvex::internal::backing_store {

Bytes EncodeMapVersion(uint64_t version) {
  Bytes bytes(8);
  StoreLittleEndian<uint64_t>(version, bytes.data());
  return bytes;
}

std::optional<uint64_t> DecodeMapVersion(const Bytes& bytes) {
  if (bytes.size() != 8) return std::nullopt;
  return LoadLittleEndian<uint64_t>(bytes.data());
}

}  // namespace zorvex::internal::backing_store
