// The Redis connection-string parser on arbitrary text. Failures are the documented ones
// (std::runtime_error for a missing key or a bad db, std::stoi's std::invalid_argument or
// std::out_of_range for a bad port); settings that parse, written out again in the same form,
// parse to the same settings.
#include <stdexcept>

#include "backing_store/redis_connection_string.h"
#include "fuzz/fuzz_support.h"

namespace {

using zorvex::internal::backing_store::ParseRedisConnectionString;
using zorvex::internal::backing_store::RedisConnectionSettings;

std::string Written(const RedisConnectionSettings& s) {
  std::string text = "host:" + s.host + ",port:" + std::to_string(s.port) +
                     ",db:" + std::to_string(s.db) + ",ssl:" + (s.ssl ? "true" : "false");
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"ca_cert", &s.ca_cert}, {"ca_path", &s.ca_path}, {"cert", &s.cert}, {"key", &s.key}};
  for (const auto& [name, value] : files) {
    if (value->has_value()) text += std::string(",") + name + ":" + **value;
  }
  return text;
}

bool Same(const RedisConnectionSettings& a, const RedisConnectionSettings& b) {
  return a.host == b.host && a.port == b.port && a.db == b.db && a.ssl == b.ssl &&
         a.ca_cert == b.ca_cert && a.ca_path == b.ca_path && a.cert == b.cert && a.key == b.key;
}

// A value holding "," would be cut when written out: such settings have no written form.
bool Writable(const RedisConnectionSettings& s) {
  for (const std::optional<std::string>& v :
       {std::optional<std::string>(s.host), s.ca_cert, s.ca_path, s.cert, s.key}) {
    if (v.has_value() && v->find(',') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RedisConnectionSettings settings;
  try {
    settings = ParseRedisConnectionString(text);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  if (!Writable(settings)) return 0;
  ZV_FUZZ_CHECK(Same(ParseRedisConnectionString(Written(settings)), settings));
  return 0;
}
