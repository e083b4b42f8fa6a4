/*
 * Checks the keyed and item hashes against references built from the library's SHA3-256: HMAC by
 * its formula, and item keys by hashing the concatenated bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/testing/crypto_test_support.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

using zorvex::testing::BigEndianWord;
using zorvex::testing::LibrarySha3;
using zorvex::testing::RandomBytes;
using zorvex::testing::RandomKey;

// HMAC by its definition over the library's SHA3-256: H((K ^ opad) || H((K ^ ipad) || m)),
// the key zero-padded to the 136-byte block.
Digest32 DefinitionHmac(const Key32& key, const std::vector<uint8_t>& message) {
  // 136 bytes is the SHA3-256 block. XORing the 32-byte key into a pad-filled buffer leaves bytes
  // 32-135 as plain pad, which is the same result as a zero-padded key.
  std::vector<uint8_t> inner(136, 0x36), outer(136, 0x5c);
  for (size_t i = 0; i < key.size(); ++i) {
    inner[i] ^= key[i];
    outer[i] ^= key[i];
  }
  inner.insert(inner.end(), message.begin(), message.end());
  const auto inner_digest = LibrarySha3(inner.data(), inner.size());
  outer.insert(outer.end(), inner_digest.begin(), inner_digest.end());
  return LibrarySha3(outer.data(), outer.size());
}

TEST(HmacSha3, MatchesDefinition) {
  std::mt19937_64 rng(11);
  // The sizes straddle the 32-byte key length and the 136-byte block.
  for (size_t size : {0, 1, 31, 32, 135, 136, 137, 300}) {
    const Key32 key = RandomKey(rng);
    const std::vector<uint8_t> message = RandomBytes(rng, size);
    EXPECT_EQ(HmacSha3(key, message.data(), message.size()), DefinitionHmac(key, message))
        << "size " << size;
  }
}

TEST(HmacSha3, StringOverloadHashesTheTextBytes) {
  std::mt19937_64 rng(12);
  const Key32 key = RandomKey(rng);
  const std::string name = "orders.data";
  EXPECT_EQ(HmacSha3(key, name), DefinitionHmac(key, {name.begin(), name.end()}));
  EXPECT_NE(HmacSha3(key, "orders.data"), HmacSha3(key, "orders.content"));
}

TEST(HashItemIds, HashesDomainKeyFollowedByIdBytes) {
  std::mt19937_64 rng(13);
  const Key32 data_key = RandomKey(rng);
  const Key32 content_key = RandomKey(rng);
  // The ids cover an empty id, a duplicate, an embedded zero byte kept by the explicit length,
  // non-ASCII bytes, and 200 bytes; with the 32-byte key, that last one runs past one block.
  const std::vector<std::string> ids = {"doc-1", "", "doc-1", std::string("a\0b", 3),
                                        "\xc3\xa9t\xc3\xa9", std::string(200, 'x')};

  const std::vector<uint64_t> keys = HashItemIds(ids, data_key);
  ASSERT_EQ(keys.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // The reference hashes the concatenated key and id, while HashItemId absorbs them in two
    // pieces, so agreement shows the split is invisible.
    std::vector<uint8_t> buffer(data_key.begin(), data_key.end());
    buffer.insert(buffer.end(), ids[i].begin(), ids[i].end());
    EXPECT_EQ(keys[i], BigEndianWord(LibrarySha3(buffer.data(), buffer.size()).data()))
        << "id " << i;
  }
  EXPECT_EQ(keys[0], keys[2]);

  // A different domain key must change the key of every id, the empty one included.
  const std::vector<uint64_t> content_keys = HashItemIds(ids, content_key);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_NE(keys[i], content_keys[i]) << "id " << i;
  EXPECT_TRUE(HashItemIds({}, data_key).empty());
}

}  // namespace
}  // namespace zorvex::internal
