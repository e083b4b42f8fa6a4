// Redis connection settings and the parser of the "key:value,key:value"
// connection string that a REDIS location carries. Pure functions; any thread.
#ifndef ZORVEX_BACKING_STORE_REDIS_CONNECTION_STRING_H_
#define ZORVEX_BACKING_STORE_REDIS_CONNECTION_STRING_H_

#include <optional>
#include <string>

namespace zorvex::internal::backing_store {

struct RedisConnectionSettings {
  std::string host;
  int port = 0;
  int db = 0;
  bool ssl = false;
  // TLS files; each is handed to the TLS layer only when present.
  std::optional<std::string> ca_cert;
  std::optional<std::string> ca_path;
  std::optional<std::string> cert;
  std::optional<std::string> key;
};

// Pairs are separated by ","; a key runs up to ":" and its value up to the next
// "," (or the end), both taken verbatim; a later duplicate key wins. host, port
// and db are required ("Missing Redis key: 'host'" etc., std::runtime_error,
// checked in that order). db must be a whole decimal int (std::runtime_error
// "Invalid Redis DB value (not a number): ", "... (out of range): " or
// "Invalid Redis DB value: " + value); port is read like std::stoi, trailing
// characters ignored, and a bad one escapes as std::stoi's own exception. ssl
// is on for exactly "true" or "1".
RedisConnectionSettings ParseRedisConnectionString(const std::string& connection_string);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_REDIS_CONNECTION_STRING_H_
