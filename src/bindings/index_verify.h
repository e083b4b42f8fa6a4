// Verify for Python: index.verify() and client.verify_index(name, key), both
// returning the report as a dict (ok, problems, counts). Messages name kinds
// and counts, never ids, metadata or contents.
#ifndef ZORVEX_BINDINGS_INDEX_VERIFY_H_
#define ZORVEX_BINDINGS_INDEX_VERIFY_H_

#include <pybind11/pybind11.h>

#include "bindings/index_verbs.h"

namespace zorvex::bindings {

// Runs index.Verify without the interpreter lock, showing progress when asked.
pybind11::dict VerifyIndex(EncryptedIndex& index, bool show_progress);

void BindIndexVerify(EncryptedIndexClass& index_class);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_INDEX_VERIFY_H_
