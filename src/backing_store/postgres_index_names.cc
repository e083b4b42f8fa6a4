#include "backing_store/postgres_index_names.h"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

#include "base/logger.h"

namespace zorvex::internal::backing_store {
namespace {

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};

[[noreturn]] void Fail(const std::string& message, bool invalid_argument) {
  zorvex::Logger::CurrentLogger().Error(message);
  if (invalid_argument) throw std::invalid_argument(message);
  throw std::runtime_error(message);
}

}  // namespace

std::vector<std::string> ListIndexNames(const zorvex::DBConfig& config_location) {
  if (!config_location.table_name) Fail("table_name is not set in DBConfig.", true);
  if (!config_location.connection_string) {
    Fail("Database connection string is missing in the configuration.", true);
  }
  std::unique_ptr<PGconn, ConnectionCloser> connection(
      PQconnectdb(config_location.connection_string->c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    const std::string error = PQerrorMessage(connection.get());
    connection.reset();
    Fail("Failed to connect to PostgreSQL: " + error, false);
  }
  const std::string query = "SELECT index_name FROM \"" + *config_location.table_name + "\";";
  std::unique_ptr<PGresult, ResultClearer> result(PQexec(connection.get(), query.c_str()));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    const std::string error = PQerrorMessage(connection.get());
    result.reset();
    connection.reset();
    Fail("Failed to execute query: " + error, false);
  }
  static const std::string kSuffix = ".cvs";
  std::vector<std::string> names;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    const std::string value = PQgetvalue(result.get(), row, 0);
    const bool named = value.size() > kSuffix.size();
    if (named && value.compare(value.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      names.push_back(value.substr(0, value.size() - kSuffix.size()));
    }
  }
  return names;
}

}  // namespace zorvex::internal::backing_store
