// DBConfig: where one of an index's stores lives. A plain copyable value; no
// checks are made here (a PostgreSQL location without a connection string
// fails later, in the store). The location words are how scripts name the
// storage kinds.
#ifndef ZORVEX_BASE_DB_CONFIG_H_
#define ZORVEX_BASE_DB_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zorvex {

// Storage kinds. Value 3 is unused; NONE makes a creation parameter inherit the
// index location. SQLITE (a database file whose path is the connection string)
// came later and was appended so that stored and scripted numbers keep their
// meaning.
enum class Location : int32_t { REDIS = 0, MEMORY = 1, POSTGRES = 2, NONE = 4, SQLITE = 5 };

// "redis", "memory", "postgres", "none", "sqlite" (exact, lower case). Any other
// word throws std::invalid_argument "Invalid location: <word> (expected memory,
// postgres, redis, sqlite or none)".
Location LocationFromName(const std::string& word);
// The word LocationFromName accepts; "unknown" for a value outside the enumeration.
std::string LocationName(Location location);

struct DBConfig {
  Location location = Location::MEMORY;
  std::optional<std::string> table_name;
  std::optional<std::string> connection_string;

  DBConfig() = default;
  DBConfig(Location location, std::optional<std::string> table_name = std::nullopt,
           std::optional<std::string> connection_string = std::nullopt)
      : location(location),
        table_name(std::move(table_name)),
        connection_string(std::move(connection_string)) {}
};

}  // namespace zorvex

#endif  // ZORVEX_BASE_DB_CONFIG_H_
