// What a SQLITE location names: the database file (its connection string)
// and the two tables in it (from its table name). Also the resolution of a
// relative file path, which the Client applies once when it is built, so that
// its indexes keep using the same file whatever the process's current
// directory becomes later. Pure functions apart from reading the current
// directory; any thread.
#ifndef ZORVEX_BACKING_STORE_SQLITE_LOCATION_H_
#define ZORVEX_BACKING_STORE_SQLITE_LOCATION_H_

#include <optional>
#include <string>

#include "base/db_config.h"

namespace zorvex::internal::backing_store {

inline constexpr char kDefaultSqliteTableName[] = "zorvex";

struct SqliteTables {
  std::string data;    // values of every store: T + "_data"
  std::string config;  // configuration items: T + "_config"
};

// The database file path. Throws std::invalid_argument when the location has
// no connection string or an empty one.
std::string SqliteFilePath(const zorvex::DBConfig& location);
// The tables named by the location's table name (default "zorvex"), checked
// and folded to lower case as CheckedTableName does.
SqliteTables SqliteTablesFor(const zorvex::DBConfig& location);
// `location` with a relative database path made absolute against
// `working_dir` when it is given and non-empty, else against the current
// directory. Any other location, or one without a path, comes back unchanged.
zorvex::DBConfig ResolveSqliteLocation(const zorvex::DBConfig& location,
                                       const std::optional<std::string>& working_dir);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_SQLITE_LOCATION_H_
