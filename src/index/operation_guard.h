// The operation error guard: every public Client and EncryptedIndex operation
// runs its body through GuardOperation, which reports a failure to telemetry
// once, however many guarded operations it passes through, prints it to
// standard error at every level, and rethrows it unchanged. Telemetry leaves
// the machine, so it learns the failure's kind, never its message: messages
// may carry item ids, metadata, filter patterns or index names.
//
// The nesting depth and the "already reported" flag are per thread, so guarded
// operations on different threads never interfere.
#ifndef ZORVEX_INDEX_OPERATION_GUARD_H_
#define ZORVEX_INDEX_OPERATION_GUARD_H_

#include <exception>
#include <string>

#include "telemetry/telemetry_aggregator.h"

namespace zorvex {

namespace internal {

// Counts one guarded call on this thread for its lifetime; the reported flag
// clears when the outermost call ends.
class Depth {
 public:
  Depth();
  ~Depth();
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
};

// Reports the failure `error` (null for a non-standard exception) of the
// operation `tag`: "Exception in <tag>: <kind>" (the standard exception class,
// such as "invalid_argument") to telemetry when it exists and nothing was
// reported yet on this thread, "[ERROR] Exception in <tag>: <message>" to
// standard error always.
void ReportFailure(const char* tag, internal::TelemetryAggregator* telemetry,
                   const std::exception* error);

}  // namespace internal

// Runs `body` and returns its result; see above for failures. `telemetry` may be null.
template <typename Body>
decltype(auto) GuardOperation(const char* tag, internal::TelemetryAggregator* telemetry,
                              Body&& body) {
  internal::Depth depth;
  try {
    return body();
  } catch (const std::exception& error) {
    internal::ReportFailure(tag, telemetry, &error);
    throw;
  } catch (...) {
    internal::ReportFailure(tag, telemetry, nullptr);
    throw;
  }
}

}  // namespace zorvex

#endif  // ZORVEX_INDEX_OPERATION_GUARD_H_
