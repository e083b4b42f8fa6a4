/*
 * Turns a location URL into a DBConfig, with the scheme before "://" choosing the branch. Each
 * branch except memory first strips the "table=" query parameter through TakeTable, then checks
 * what remains and builds the connection string. SQLite keeps the path after one slash, PostgreSQL
 * keeps its scheme and the rest with any other parameters, and Redis becomes a
 * "host:...,port:...,db:..." settings string. Every refusal goes through Refuse as
 * std::invalid_argument.
 */
#include "base/db_config_url.h"

#include <optional>
#include <stdexcept>
#include <utility>

namespace zorvex {
namespace {

[[noreturn]] void Refuse(const std::string& message) { throw std::invalid_argument(message); }

// Removes the parameter "table" from the query of `rest` (what follows the
// scheme) and returns its value; the other parameters stay, in order.
std::optional<std::string> TakeTable(std::string& rest) {
  const size_t question = rest.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::optional<std::string> table;
  std::string kept;
  size_t begin = question + 1;
  // The `<=` lets an empty last piece be visited and skipped, as after a trailing '&' or a bare
  // '?'. A repeated table parameter keeps the last value. Example: "h/db?a=1&table=t&b=2" yields
  // table "t" and leaves rest as "h/db?a=1&b=2".
  while (begin <= rest.size()) {
    size_t end = rest.find('&', begin);
    if (end == std::string::npos) end = rest.size();
    const std::string parameter = rest.substr(begin, end - begin);
    if (parameter.rfind("table=", 0) == 0) {
      table = parameter.substr(6);
      if (table->empty()) Refuse("The URL's table parameter is empty.");
    } else if (!parameter.empty()) {
      kept += (kept.empty() ? "" : "&") + parameter;
    }
    begin = end + 1;
  }
  rest = rest.substr(0, question) + (kept.empty() ? "" : "?" + kept);
  return table;
}

DBConfig SqliteFromUrl(std::string rest) {
  std::optional<std::string> table = TakeTable(rest);
  // sqlite:///x is x relative to the working directory; sqlite:////x is /x.
  if (rest.empty() || rest[0] != '/') Refuse("A sqlite URL reads sqlite:///path/to/file.db.");
  std::string path = rest.substr(1);
  if (path.empty()) Refuse("The sqlite URL names no database file.");
  return DBConfig(Location::SQLITE, std::move(table), std::move(path));
}

DBConfig RedisFromUrl(std::string rest, bool tls) {
  std::optional<std::string> table = TakeTable(rest);
  // The query has already been stripped, so an '@' anywhere in what remains refuses the URL,
  // including one in the database part.
  if (rest.find('@') != std::string::npos) {
    Refuse("A redis URL cannot carry a user or password: the Redis store takes neither.");
  }
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  std::string db = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (db.empty()) db = "0";
  if (authority.empty()) Refuse("The redis URL names no host.");
  std::string host = authority;
  std::string port = "6379";
  // The last colon splits host from port, so "cache:6380" gives host "cache" and port "6380".
  // Without a colon the port stays 6379.
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) Refuse("The redis URL names no host or port.");
  // Port and database are non-empty by now, so this only looks for non-digit characters. For
  // example, "h:80/x" is refused.
  for (const std::string* digits : {&port, &db}) {
    if (digits->find_first_not_of("0123456789") != std::string::npos) {
      Refuse("The redis URL's port and database must be numbers.");
    }
  }
  std::string settings = "host:" + host + ",port:" + port + ",db:" + db;
  if (tls) settings += ",ssl:true";
  return DBConfig(Location::REDIS, std::move(table), std::move(settings));
}

}  // namespace

DBConfig DBConfigFromUrl(const std::string& url) {
  const size_t separator = url.find("://");
  if (separator == std::string::npos) {
    Refuse("A location URL starts with memory://, sqlite:///, postgresql:// or redis://.");
  }
  const std::string scheme = url.substr(0, separator);
  std::string rest = url.substr(separator + 3);
  if (scheme == "memory") {
    if (!rest.empty()) Refuse("A memory URL is just memory://.");
    return DBConfig(Location::MEMORY);
  }
  if (scheme == "sqlite") return SqliteFromUrl(std::move(rest));
  if (scheme == "postgresql" || scheme == "postgres") {
    std::optional<std::string> table = TakeTable(rest);
    if (rest.empty()) Refuse("The postgresql URL names no server.");
    if (!table) Refuse("A postgresql URL needs the table: postgresql://.../db?table=<name>.");
    // The scheme as written, postgres or postgresql, goes back in front of the rest, which still
    // holds any non-table query parameters.
    return DBConfig(Location::POSTGRES, std::move(table), scheme + "://" + rest);
  }
  if (scheme == "redis" || scheme == "rediss") return RedisFromUrl(std::move(rest), scheme == "rediss");
  // The scheme is shown only when it is a plain word: anything else may be a
  // mangled URL with a password in it.
  const bool plain = !scheme.empty() && scheme.size() <= 16 &&
                     scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz+.-") == std::string::npos;
  Refuse(std::string("Unsupported URL scheme") + (plain ? " '" + scheme + "'" : "") +
         " (expected memory, sqlite, postgresql or redis).");
}

}  // namespace zorvex
