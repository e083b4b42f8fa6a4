// The one way the cryptographic primitives fail: the message is logged at
// ERROR through the current Logger and thrown as std::runtime_error, and, for
// callers that catch per item inside parallel loops, also left in their error
// string. Never call it inside an OpenMP region unless the caller catches.
#ifndef ZORVEX_CRYPTO_CRYPTO_FAILURE_H_
#define ZORVEX_CRYPTO_CRYPTO_FAILURE_H_

#include <string>

namespace zorvex::internal {

[[noreturn]] void ThrowCryptoFailure(const std::string& message);
// Same, after copying `message` into `error`.
[[noreturn]] void ThrowCryptoFailure(const std::string& message, std::string& error);

}  // namespace zorvex::internal

#endif  // ZORVEX_CRYPTO_CRYPTO_FAILURE_H_
