// The PostgreSQL tables of the stores: the rule for table names, and making
// sure a table of the right layout exists.
//
// Data table (index, items and data stores): key VARCHAR(255) (the unsigned
// decimal text of the 64-bit key), value BYTEA, index_name BIGINT (the store
// identity), primary key (index_name, key), so stores sharing a table each own
// their rows. Config table (config store): index_name VARCHAR(255) primary key
// (the configuration item's name), config BYTEA.
//
// Thread safety: the functions use only their arguments; the connection is the
// caller's and follows its rules.
#ifndef ZORVEX_BACKING_STORE_POSTGRES_SCHEMA_H_
#define ZORVEX_BACKING_STORE_POSTGRES_SCHEMA_H_

#include <optional>
#include <string>

#include "backing_store/postgres_connection.h"

namespace zorvex::internal::backing_store {

enum class TableLayout { kData, kConfig };

// A table name as the stores use it: a plain identifier (ASCII letters, digits
// and underscores, not starting with a digit, 1 to 63 bytes), folded to lower
// case. Anything else, or no name, throws std::invalid_argument; the name is
// then never put into a statement.
std::string PlainTableName(const std::optional<std::string>& table_name);

// `name` (a PlainTableName) quoted as an identifier, so that a name that is
// also a keyword ("user", "order") still names the table.
std::string QuotedTable(const std::string& name);

// Creates the table when missing (another process creating it at the same
// time is fine) and checks that the table found has the layout's columns,
// types and primary key. Failures are logged at ERROR and thrown as
// std::runtime_error.
void EnsureTable(PostgresConnection& connection, const std::string& name, TableLayout layout);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_POSTGRES_SCHEMA_H_
