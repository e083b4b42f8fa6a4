// StoreError: the one exception type of a storage failure (a lost connection,
// a server's refusal, an I/O error of a database file, a connection used in a
// process that did not open it). A std::runtime_error, so callers that catch
// those keep working; the module reports it as its own Python type, so a
// script can tell "the store failed" from "the call was wrong".
//
// ThrowKeepingKind rethrows a caught failure with a new message, keeping it a
// StoreError when it was one: the layers above add their prefixes without
// hiding what failed.
#ifndef ZORVEX_BACKING_STORE_STORE_ERROR_H_
#define ZORVEX_BACKING_STORE_STORE_ERROR_H_

#include <exception>
#include <stdexcept>
#include <string>

namespace zorvex::internal::backing_store {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void ThrowKeepingKind(const std::exception& cause, const std::string& message) {
  if (dynamic_cast<const StoreError*>(&cause) != nullptr) throw StoreError(message);
  throw std::runtime_error(message);
}

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_STORE_ERROR_H_
