#include "crypto/hashing.h"
#include "crypto/keccak.h"

namespace zorvex::internal {

std::vector<uint64_t> HashItemIds(const std::vector<std::string>& ids, const Key32& domain_key) {
  std::vector<uint64_t> keys(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Absorbing key and id in two pieces hashes their concatenation without building it.
    Sha3Sponge sponge;
    sponge.Absorb(domain_key.data(), domain_key.size());
    sponge.Absorb(reinterpret_cast<const uint8_t*>(ids[i].data()), ids[i].size());
    keys[i] = sponge.FinishWord();
  }
  return keys;
}

}  // namespace zorvex::internal
