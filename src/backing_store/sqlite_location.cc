/*
 * Turns a SQLITE DBConfig into what a SQLite store works with: the database file path, the data
 * and config table names built from one checked base name, and an absolute form of a relative file
 * path. The functions share no state, and only ResolveSqliteLocation reads the process's current
 * directory.
 */
#include "backing_store/sqlite_location.h"

#include <filesystem>
#include <stdexcept>

#include "backing_store/table_name.h"

namespace zorvex::internal::backing_store {

namespace fs = std::filesystem;

std::string SqliteFilePath(const zorvex::DBConfig& location) {
  if (!location.connection_string || location.connection_string->empty()) {
    throw std::invalid_argument(
        "A sqlite location needs the database file's path as its connection string");
  }
  return *location.connection_string;
}

SqliteTables SqliteTablesFor(const zorvex::DBConfig& location) {
  // With table name "Items" the checked base is "items", giving "items_data" and "items_config".
  // With no table name the default base gives "zorvex_data" and "zorvex_config".
  const std::string table = CheckedTableName(location.table_name.value_or(kDefaultSqliteTableName));
  return {table + "_data", table + "_config"};
}

zorvex::DBConfig ResolveSqliteLocation(const zorvex::DBConfig& location,
                                       const std::optional<std::string>& working_dir) {
  if (location.location != zorvex::Location::SQLITE || !location.connection_string ||
      location.connection_string->empty()) {
    return location;
  }
  const fs::path path(*location.connection_string);
  if (path.is_absolute()) return location;
  // An empty working_dir counts as absent. A relative one is first made absolute against the
  // current directory, so "rel" gives cwd/rel/index.db.
  const fs::path base = working_dir && !working_dir->empty() ? fs::absolute(*working_dir)
                                                             : fs::current_path();
  zorvex::DBConfig resolved = location;
  // lexically_normal folds "." and ".." without touching the disk, so "./a/../index.db" under
  // "/srv/app/" becomes "/srv/app/index.db".
  resolved.connection_string = (base / path).lexically_normal().string();
  return resolved;
}

}  // namespace zorvex::internal::backing_store
