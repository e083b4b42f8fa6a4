// Bound values: plaintext that carries the storage key it belongs under, so
// that a store answering one key with another key's valid ciphertext (another
// item's contents, another list's metadata summary) is caught when the value is
// opened. Item records are bound by the id they hold (core/record_binding.h);
// contents and summaries hold nothing of the kind, so they get a tag and the
// key in front of their bytes.
//
// Values stored before binding existed have no tag and are accepted as they
// are: a store can still swap two of those, never a bound one. Pure functions.
#ifndef ZORVEX_CORE_BOUND_VALUE_H_
#define ZORVEX_CORE_BOUND_VALUE_H_

#include <cstdint>
#include <vector>

#include "base/byte_matrix.h"

namespace zorvex::internal {

// The message of a substituted value: it names nothing of the value.
inline constexpr char kBoundValueMismatch[] = "stored value does not match its key";

// tag || LE64(storage_key) || plaintext.
Bytes BindToKey(const Bytes& plaintext, uint64_t storage_key);
// The plaintext of a bound value stored under `storage_key` (in place), or the
// value itself when it carries no tag. Throws std::runtime_error
// kBoundValueMismatch when it is bound to another key. Empty stays empty.
void UnbindFromKey(Bytes& value, uint64_t storage_key);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_BOUND_VALUE_H_
