#include "index/operation_guard.h"

#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>

namespace zorvex::internal {
namespace {

thread_local int t_depth = 0;
thread_local bool t_reported = false;

// The standard class an exception belongs to. Telemetry gets this instead of
// the message, which may quote ids, metadata, filter patterns or index names.
const char* ErrorKind(const std::exception& error) {
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "invalid_argument";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "out_of_range";
  if (dynamic_cast<const std::length_error*>(&error)) return "length_error";
  if (dynamic_cast<const std::logic_error*>(&error)) return "logic_error";
  if (dynamic_cast<const std::system_error*>(&error)) return "system_error";
  if (dynamic_cast<const std::runtime_error*>(&error)) return "runtime_error";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "bad_alloc";
  return "exception";
}

}  // namespace

Depth::Depth() { ++t_depth; }

Depth::~Depth() {
  if (--t_depth == 0) t_reported = false;
}

void ReportFailure(const char* tag, internal::TelemetryAggregator* telemetry,
                   const std::exception* error) {
  const std::string prefix = error != nullptr ? std::string("Exception in ") + tag + ": "
                                              : std::string("Unknown exception in ") + tag;
  if (telemetry != nullptr && !t_reported) {
    t_reported = true;
    telemetry->RecordError(error != nullptr ? prefix + ErrorKind(*error) : prefix);
  }
  // Standard error stays on this machine: it gets the whole message.
  std::cerr << "[ERROR] " + prefix + (error != nullptr ? error->what() : "") + "\n";
  std::cerr.flush();
}

}  // namespace zorvex::internal
