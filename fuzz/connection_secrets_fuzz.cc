// The PostgreSQL connection-string reading that keeps passwords out of what the library shows,
// on arbitrary connection strings: it never fails, and the password that libpq itself reads from
// the string appears nowhere in the redacted string.
#include <libpq-fe.h>

#include <cstring>

#include "backing_store/connection_secrets.h"
#include "fuzz/fuzz_support.h"

namespace {

// The password libpq reads from `text`, or empty when the string does not parse.
std::string LibpqPassword(const std::string& text) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  std::string password;
  if (options == nullptr) return password;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) {
      password = option->val;
    }
  }
  PQconninfoFree(options);
  return password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libpq reads the string up to its first NUL, like every C caller would pass it.
  const char* chars = reinterpret_cast<const char*>(data);
  const std::string text(chars, strnlen(chars, size));
  const std::string redacted = zorvex::internal::backing_store::RedactedConnectionString(text);
  const std::string password = LibpqPassword(text);
  // Masks written for other candidates could spell a password holding the mask character.
  if (password.empty() || password.find('*') != std::string::npos) return 0;
  ZV_FUZZ_CHECK(redacted.find(password) == std::string::npos);
  return 0;
}
