#include "crypto/crypto_failure.h"

#include <stdexcept>

#include "client/logger.h"

namespace zorvex_encrypted_index::internal {

void ThrowCryptoFailure(const std::string& message) {
  zorvex::Logger::CurrentLogger().Error(message);
  throw std::runtime_error(message);
}

void ThrowCryptoFailure(const std::string& message, std::string& error) {
  error = message;
  ThrowCryptoFailure(message);
}

}  // namespace zorvex_encrypted_index::internal
