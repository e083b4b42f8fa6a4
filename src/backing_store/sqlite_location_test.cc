/*
 * Checks case by case how ResolveSqliteLocation rewrites a location's connection string, and that
 * it keeps the location kind and table name unchanged. Then checks that SqliteTablesFor derives
 * both table names from the given or default base name and refuses an invalid one.
 */
#include "backing_store/sqlite_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zorvex::internal::backing_store {
namespace {

using zorvex::DBConfig;
using zorvex::Location;

TEST(SqliteLocation, RelativePathsResolveAgainstTheWorkingDirectoryElseTheCurrentOne) {
  // Read once to build the expected paths of the cases that fall back to the current directory, so
  // the directory must not change while the test runs.
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    DBConfig location;
    std::optional<std::string> working_dir;
    // std::nullopt here means the resolved config must still have no connection string at all.
    std::optional<std::string> resolved;
  } cases[] = {
      {DBConfig(Location::SQLITE, "t", "data/index.db"), "/srv/app", "/srv/app/data/index.db"},
      {DBConfig(Location::SQLITE, "t", "./a/../index.db"), "/srv/app/", "/srv/app/index.db"},
      {DBConfig(Location::SQLITE, "t", "index.db"), std::nullopt, cwd + "/index.db"},
      {DBConfig(Location::SQLITE, "t", "index.db"), "", cwd + "/index.db"},
      {DBConfig(Location::SQLITE, "t", "index.db"), "rel", cwd + "/rel/index.db"},
      {DBConfig(Location::SQLITE, "t", "/abs/index.db"), "/srv/app", "/abs/index.db"},
      // Nothing to resolve: left for the store to refuse, or not a file at all.
      {DBConfig(Location::SQLITE, "t", ""), "/srv/app", ""},
      {DBConfig(Location::SQLITE), "/srv/app", std::nullopt},
      {DBConfig(Location::POSTGRES, "t", "host=x"), "/srv/app", "host=x"},
  };
  for (const auto& c : cases) {
    const DBConfig resolved = ResolveSqliteLocation(c.location, c.working_dir);
    // The streamed connection string names the failing case, with "(none)" marking the case built
    // without one.
    EXPECT_EQ(resolved.connection_string, c.resolved)
        << c.location.connection_string.value_or("(none)");
    EXPECT_EQ(resolved.location, c.location.location);
    EXPECT_EQ(resolved.table_name, c.location.table_name);
  }
}

TEST(SqliteLocation, TablesComeFromTheTableNameOrTheDefault) {
  const SqliteTables named = SqliteTablesFor(DBConfig(Location::SQLITE, "Items", "f.db"));
  EXPECT_EQ(named.data, "items_data");
  EXPECT_EQ(named.config, "items_config");
  const SqliteTables unnamed = SqliteTablesFor(DBConfig(Location::SQLITE, std::nullopt, "f.db"));
  EXPECT_EQ(unnamed.data, "zorvex_data");
  EXPECT_EQ(unnamed.config, "zorvex_config");
  // The table-name check refuses a dash, and the std::invalid_argument it throws passes through
  // SqliteTablesFor unchanged.
  EXPECT_THROW(SqliteTablesFor(DBConfig(Location::SQLITE, "no-dashes", "f.db")),
               std::invalid_argument);
}

}  // namespace
}  // namespace zorvex::internal::backing_store
