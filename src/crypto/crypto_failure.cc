/*
 * Logs each failure, then throws it; the two-argument form fills the caller's error string first,
 * so the string holds the message after the catch.
 */
#include "crypto/crypto_failure.h"

#include <stdexcept>

#include "base/logger.h"

namespace zorvex::internal {

void ThrowCryptoFailure(const std::string& message) {
  zorvex::Logger::CurrentLogger().Error(message);
  throw std::runtime_error(message);
}

void ThrowCryptoFailure(const std::string& message, std::string& error) {
  error = message;
  ThrowCryptoFailure(message);
}

}  // namespace zorvex::internal
