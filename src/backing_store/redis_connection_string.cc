#include "backing_store/redis_connection_string.h"

#include <map>
#include <sstream>
#include <stdexcept>

namespace zorvex::internal::backing_store {
namespace {

const std::string& Required(const std::map<std::string, std::string>& pairs,
                            const std::string& key) {
  auto it = pairs.find(key);
  if (it == pairs.end()) throw std::runtime_error("Missing Redis key: '" + key + "'");
  return it->second;
}

std::optional<std::string> Optional(const std::map<std::string, std::string>& pairs,
                                    const std::string& key) {
  auto it = pairs.find(key);
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

int ParseDb(const std::string& value) {
  size_t used = 0;
  int db = 0;
  try {
    db = std::stoi(value, &used);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("Invalid Redis DB value (not a number): " + value);
  } catch (const std::out_of_range&) {
    throw std::runtime_error("Invalid Redis DB value (out of range): " + value);
  }
  if (used != value.size()) throw std::runtime_error("Invalid Redis DB value: " + value);
  return db;
}

}  // namespace

RedisConnectionSettings ParseRedisConnectionString(const std::string& connection_string) {
  std::map<std::string, std::string> pairs;
  std::istringstream in(connection_string);
  std::string key;
  std::string value;
  // A key ends at ":"; text after the last ":" that reaches the end is no pair. A value ends at
  // "," or at the end, so "key:" at the very end is the key with an empty value, as it is
  // anywhere else.
  while (std::getline(in, key, ':') && !in.eof()) {
    std::getline(in, value, ',');
    pairs[key] = value;
  }

  RedisConnectionSettings settings;
  settings.host = Required(pairs, "host");
  const std::string& port = Required(pairs, "port");
  const std::string& db = Required(pairs, "db");
  settings.db = ParseDb(db);
  settings.port = std::stoi(port);
  if (auto ssl = Optional(pairs, "ssl")) settings.ssl = *ssl == "true" || *ssl == "1";
  settings.ca_cert = Optional(pairs, "ca_cert");
  settings.ca_path = Optional(pairs, "ca_path");
  settings.cert = Optional(pairs, "cert");
  settings.key = Optional(pairs, "key");
  return settings;
}

}  // namespace zorvex::internal::backing_store
