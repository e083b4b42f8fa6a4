// Table names that stores paste into SQL. A name is accepted only when it is a
// plain identifier, so no quoting or escaping is ever needed, and it is folded
// to lower case once so that every statement, existence check and listing
// refers to the same table. Pure functions; any thread.
#ifndef ZORVEX_BACKING_STORE_TABLE_NAME_H_
#define ZORVEX_BACKING_STORE_TABLE_NAME_H_

#include <string>

namespace zorvex::internal::backing_store {

// PostgreSQL's identifier limit, kept for every store so names move between them.
inline constexpr size_t kMaxTableNameBytes = 63;

// `name` in lower case. Throws std::invalid_argument unless it is 1 to 63
// ASCII letters, digits and underscores, not starting with a digit.
std::string CheckedTableName(const std::string& name);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_TABLE_NAME_H_
