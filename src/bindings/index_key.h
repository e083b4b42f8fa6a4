// The index key as Python gives it: bytes, a list or tuple, or any object with
// __getitem__ and __len__ (a NumPy integer array, a bytearray), always 32
// integers from 0 to 255; floats and other numbers are refused, never
// truncated. The key is copied straight from the Python
// object into a SecretKey: no intermediate string holds it. Call with the
// interpreter lock held.
#ifndef ZORVEX_BINDINGS_INDEX_KEY_H_
#define ZORVEX_BINDINGS_INDEX_KEY_H_

#include <pybind11/pybind11.h>

#include "crypto/secret_key.h"

namespace zorvex::bindings {

// Throws std::invalid_argument naming the expected form, or the element that
// is not an integer from 0 to 255.
zorvex::internal::SecretKey IndexKeyFromPython(const pybind11::handle& key);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_INDEX_KEY_H_
