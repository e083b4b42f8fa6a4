#include "index/operation_guard.h"

#include <iostream>

namespace zorvex::internal {
namespace {

thread_local int t_depth = 0;
thread_local bool t_reported = false;

}  // namespace

Depth::Depth() { ++t_depth; }

Depth::~Depth() {
  if (--t_depth == 0) t_reported = false;
}

void ReportFailure(const char* tag, internal::TelemetryAggregator* telemetry,
                   const std::exception* error) {
  const std::string text = error != nullptr
                               ? std::string("Exception in ") + tag + ": " + error->what()
                               : std::string("Unknown exception in ") + tag;
  if (telemetry != nullptr && !t_reported) {
    t_reported = true;
    telemetry->RecordError(text);
  }
  std::cerr << "[ERROR] " + text + "\n";
  std::cerr.flush();
}

}  // namespace zorvex::internal
