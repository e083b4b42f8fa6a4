/*
 * Makes sure a PostgreSQL table with one of two fixed layouts exists and has the expected columns,
 * column types and primary key. EnsureTable picks the expected Layout and checks for the table
 * with to_regclass. If the table is missing it creates it, and a creation that another session won
 * is accepted with a warning. It then verifies the table's schema against the catalogue in every
 * case. Failures are logged at error level and thrown as StoreError.
 */
#include "backing_store/postgres_schema.h"

#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include "backing_store/table_name.h"
#include "backing_store/store_error.h"
#include "base/logger.h"

namespace zorvex::internal::backing_store {
namespace {

// SQLSTATE codes are compared as text against what the failed CREATE TABLE reports.
constexpr char kDuplicateTable[] = "42P07";
// Two sessions creating one table at once can also collide in the type
// catalogue: as a unique violation, or as "type ... already exists".
constexpr char kUniqueViolation[] = "23505";
constexpr char kDuplicateObject[] = "42710";

// columns is the SQL text appended right after the quoted table name in CREATE TABLE. types and
// primary_key are what VerifyTableSchema compares the catalogue against.
struct Layout {
  const char* columns;
  std::map<std::string, std::string> types;  // column -> type as format_type names it
  std::set<std::string> primary_key;
};

const Layout& LayoutOf(TableLayout layout) {
  static const Layout kData{
      " (key VARCHAR(255) NOT NULL, value BYTEA NOT NULL, index_name BIGINT NOT NULL, "
      "PRIMARY KEY (index_name, key));",
      {{"key", "character varying"}, {"value", "bytea"}, {"index_name", "bigint"}},
      {"index_name", "key"}};
  static const Layout kConfig{" (index_name VARCHAR(255) PRIMARY KEY, config BYTEA NOT NULL);",
                              {{"index_name", "character varying"}, {"config", "bytea"}},
                              {"index_name"}};
  // Any layout other than kData yields the config layout.
  return layout == TableLayout::kData ? kData : kConfig;
}

[[noreturn]] void Fail(const std::string& message) {
  zorvex::Logger::CurrentLogger().Error(message);
  throw StoreError(message);
}

bool TableExists(PostgresConnection& connection, const std::string& name) {
  // to_regclass resolves the name the way every statement will (search_path),
  // unlike a catalogue lookup by name, which also finds tables in other schemas.
  PgParams params;
  params.AddText(QuotedTable(name));
  const PgResult result = connection.Exec("SELECT to_regclass($1) IS NOT NULL;", params);
  if (!result.tuples_ok() || result.rows() != 1) {
    zorvex::Logger::CurrentLogger().Error("Failed to check if table exists: " + result.error());
    throw StoreError(result.error());
  }
  // A boolean comes back as the text "t" or "f", so only the first character is checked.
  return result.value(0, 0)[0] == 't';
}

void VerifyTableSchema(PostgresConnection& connection, const std::string& name,
                       const Layout& layout) {
  PgParams params;
  params.AddText(QuotedTable(name));
  // The query returns one row per live user column. The third field is true when the column is in
  // the primary-key index. Through the LEFT JOIN and COALESCE, a table without a primary key still
  // lists its columns, with false. A name that to_regclass cannot resolve gives zero rows.
  const PgResult result = connection.Exec(
      "SELECT a.attname, format_type(a.atttypid, NULL), "
      "COALESCE(a.attnum = ANY(i.indkey), false) "
      "FROM pg_attribute a LEFT JOIN pg_index i "
      "ON i.indrelid = a.attrelid AND i.indisprimary "
      "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped;",
      params);
  if (!result.tuples_ok()) {
    Fail("Failed to verify schema for table " + name + ": " + result.error());
  }
  std::map<std::string, std::string> types;
  std::set<std::string> primary_key;
  for (int row = 0; row < result.rows(); ++row) {
    types[result.text(row, 0)] = result.text(row, 1);
    if (result.value(row, 2)[0] == 't') primary_key.insert(result.text(row, 0));
  }
  // Extra columns in the table are tolerated, but the primary-key set must match exactly. Each
  // layout column must be present with the identical type name, so a data table whose key column
  // is TEXT reports "text", not "character varying", and fails.
  bool matches = primary_key == layout.primary_key;
  for (const auto& [column, type] : layout.types) {
    auto found = types.find(column);
    matches = matches && found != types.end() && found->second == type;
  }
  if (!matches) Fail("Table " + name + " exists but does not match the expected schema.");
}

}  // namespace

std::string PlainTableName(const std::optional<std::string>& table_name) {
  // A missing name throws before any character check is made.
  if (!table_name) throw std::invalid_argument("table_name is not set in DBConfig.");
  return CheckedTableName(*table_name);
}

std::string QuotedTable(const std::string& name) { return "\"" + name + "\""; }

void EnsureTable(PostgresConnection& connection, const std::string& name, TableLayout layout) {
  const Layout& expected = LayoutOf(layout);
  if (!TableExists(connection, name)) {
    const PgResult created =
        connection.Exec("CREATE TABLE " + QuotedTable(name) + expected.columns);
    if (!created.command_ok()) {
      const std::string state = created.sqlstate();
      // A unique or duplicate-object error counts as a lost race only if the table is now visible.
      // Otherwise it is a real failure.
      const bool catalogue_race = state == kUniqueViolation || state == kDuplicateObject;
      const bool raced =
          state == kDuplicateTable || (catalogue_race && TableExists(connection, name));
      if (!raced) Fail("Failed to create postgres table: " + created.error());
      const std::string warning = "Table " + name + " already exists.";
      zorvex::Logger::CurrentLogger().Warning(warning);
      std::cerr << warning + "\n";
      std::cerr.flush();
    }
  }
  // Verification runs even right after this call created the table, and also after a lost race,
  // when the other session's table may differ.
  VerifyTableSchema(connection, name, expected);
}

}  // namespace zorvex::internal::backing_store
