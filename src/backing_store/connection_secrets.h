// ConnectionSecrets: keeps the password of a database connection string out of
// every text the library shows. libpq echoes parts of a connection string it
// cannot parse (a malformed URI comes back whole), so every message that may
// quote it passes through Redact before it is logged or thrown.
//
// The password is found in both forms libpq accepts, key=value
// ("password=..." quoted or not) and URI ("postgresql://user:password@..." and
// "?password=..."), raw and percent-decoded, even when the string does not
// parse as a whole. A value type; immutable after construction, so any thread
// may use it.
#ifndef ZORVEX_BACKING_STORE_CONNECTION_SECRETS_H_
#define ZORVEX_BACKING_STORE_CONNECTION_SECRETS_H_

#include <string>
#include <vector>

namespace zorvex::internal::backing_store {

class ConnectionSecrets {
 public:
  explicit ConnectionSecrets(const std::string& connection_string);

  // `text` with every occurrence of the password replaced by kMask.
  std::string Redact(std::string text) const;

  static constexpr char kMask[] = "********";

 private:
  // Longest first, so that a password containing another candidate is masked whole.
  std::vector<std::string> secrets_;
};

// The connection string as it may be shown: its password masked.
std::string RedactedConnectionString(const std::string& connection_string);

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_CONNECTION_SECRETS_H_
