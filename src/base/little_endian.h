// Unsigned integers as stored records and formats hold them: sizeof(T) bytes,
// least significant first, whatever the host's byte order. `out` and `in`
// point at least sizeof(T) bytes.
#ifndef ZORVEX_BASE_LITTLE_ENDIAN_H_
#define ZORVEX_BASE_LITTLE_ENDIAN_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zorvex::internal {

template <typename T>
inline void StoreLittleEndian(T value, uint8_t* out) {
  static_assert(std::is_unsigned_v<T>, "unsigned integers only");
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
inline T LoadLittleEndian(const uint8_t* in) {
  static_assert(std::is_unsigned_v<T>, "unsigned integers only");
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(in[i]) << (8 * i);
  return value;
}

}  // namespace zorvex::internal

#endif  // ZORVEX_BASE_LITTLE_ENDIAN_H_
