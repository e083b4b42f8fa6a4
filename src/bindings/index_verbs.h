// EncryptedIndex's item verbs: get (by ids, or a page of items picked by a
// filter), delete (by ids or by filter), update, count, list_ids (paged) and
// stats. Registered on the class BindEncryptedIndex makes.
#ifndef ZORVEX_BINDINGS_INDEX_VERBS_H_
#define ZORVEX_BINDINGS_INDEX_VERBS_H_

#include <pybind11/pybind11.h>

#include <memory>

#include "index/encrypted_index.h"

namespace zorvex::bindings {

using EncryptedIndexClass = pybind11::class_<EncryptedIndex, std::shared_ptr<EncryptedIndex>>;

void BindIndexVerbs(EncryptedIndexClass& index_class);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_INDEX_VERBS_H_
