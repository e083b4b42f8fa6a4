#include "crypto/secret_key.h"

#include <gtest/gtest.h>

#include <new>
#include <type_traits>
#include <utility>

namespace zorvex::internal {
namespace {

static_assert(!std::is_copy_constructible_v<SecretKey> && !std::is_copy_assignable_v<SecretKey>,
              "a key is never copied by accident");

Key32 Pattern() {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

// Volatile reads: in the destruction check the object is gone and only its
// storage is inspected.
bool AllZero(const volatile uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(SecretKey, EveryPlaceAKeyLeavesIsCleansed) {
  // Moving leaves the key in the target only.
  SecretKey first(Pattern());
  SecretKey second(std::move(first));
  EXPECT_EQ(second.get(), Pattern());
  EXPECT_TRUE(AllZero(first.get().data(), 32));  // NOLINT(bugprone-use-after-move)
  SecretKey third;
  third = std::move(second);
  EXPECT_EQ(third.get(), Pattern());
  EXPECT_TRUE(AllZero(second.get().data(), 32));  // NOLINT(bugprone-use-after-move)

  // Taking a derived key cleanses the digest it came in.
  Key32 digest = Pattern();
  SecretKey taken;
  taken.Take(digest);
  EXPECT_EQ(taken.get(), Pattern());
  EXPECT_TRUE(AllZero(digest.data(), digest.size()));

  // Destruction cleanses the object's own storage.
  alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
  SecretKey* key = new (storage) SecretKey(Pattern());
  EXPECT_FALSE(AllZero(storage, sizeof(storage)));
  key->~SecretKey();
  EXPECT_TRUE(AllZero(storage, sizeof(storage)));
}

}  // namespace
}  // namespace zorvex::internal
