#include "crypto/hashing.h"
#include "crypto/keccak.h"

namespace zorvex::internal {

uint64_t HashItemId(std::string_view id, const Key32& domain_key) {
  // Absorbing key and id in two pieces hashes their concatenation without building it.
  Sha3Sponge sponge;
  sponge.Absorb(domain_key.data(), domain_key.size());
  sponge.Absorb(reinterpret_cast<const uint8_t*>(id.data()), id.size());
  return sponge.FinishWord();
}

std::vector<uint64_t> HashItemIds(const std::vector<std::string>& ids, const Key32& domain_key) {
  std::vector<uint64_t> keys(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) keys[i] = HashItemId(ids[i], domain_key);
  return keys;
}

}  // namespace zorvex::internal
