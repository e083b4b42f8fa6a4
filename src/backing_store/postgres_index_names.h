// ListIndexNames: the names of the indexes whose front configuration items
// (name + ".cvs") a PostgreSQL configuration table holds. Opens and closes its
// own connection; logs failures through the process-wide current Logger.
#ifndef ZORVEX_BACKING_STORE_POSTGRES_INDEX_NAMES_H_
#define ZORVEX_BACKING_STORE_POSTGRES_INDEX_NAMES_H_

#include <string>
#include <vector>

#include "base/db_config.h"

namespace zorvex::internal::backing_store {

// Names in the table's row order. Throws std::invalid_argument without a table
// name or connection string, std::runtime_error when the server cannot be
// reached or the table cannot be read.
std::vector<std::string> ListIndexNames(const zorvex::DBConfig& config_location);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_POSTGRES_INDEX_NAMES_H_
