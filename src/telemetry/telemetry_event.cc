/*
 * Names the telemetry event kinds, generates random version-4 ids, and builds the two JSON event
 * shapes, counted and error. Each shape carries an id, a type and an epoch-seconds timestamp.
 */
#include "telemetry/telemetry_event.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

namespace zorvex::internal {

const char* TelemetryEventTypeName(TelemetryEventType type) {
  switch (type) {
    case TelemetryEventType::Get:
      return "get";
    case TelemetryEventType::Upsert:
      return "upsert";
    case TelemetryEventType::Query:
      return "query";
    case TelemetryEventType::Delete:
      return "delete";
    case TelemetryEventType::Init:
      return "init";
  }
  // Reached only for values outside the enumerators, since every case returns.
  return "unknown";
}

std::string MakeEventUuid() {
  struct Source {
    std::mutex mutex;
    // Seeded once from the random device; the mutex serialises draws from this single generator
    // across threads.
    std::mt19937 generator{std::random_device("/dev/urandom")()};
  };
  // Never destroyed: an aggregator torn down during static destruction still draws ids.
  static Source* source = new Source();
  uint32_t a, b, c, d;
  {
    std::lock_guard<std::mutex> lock(source->mutex);
    a = source->generator();
    b = source->generator();
    c = source->generator();
    d = source->generator();
  }
  // Room for 36 characters plus the terminating NUL.
  char text[37];
  // Four 32-bit draws fill the id. The low 12 bits of b take version nibble 4; the high half of c
  // keeps 14 bits with variant bits 10 set; the low half of c and all of d form the 12-digit last
  // group.
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%04x%08x", a, b >> 16,
                (b & 0x0fffu) | 0x4000u, ((c >> 16) & 0x3fffu) | 0x8000u, c & 0xffffu, d);
  return text;
}

// Truncated to whole seconds.
int64_t TelemetryNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// nlohmann::json objects keep their keys sorted, so these serialise as count, timestamp, type,
// uuid whatever the listing order.
nlohmann::json MakeCountedEvent(TelemetryEventType type, int64_t count, int64_t timestamp) {
  return {{"uuid", MakeEventUuid()},
          {"type", TelemetryEventTypeName(type)},
          {"count", count},
          {"timestamp", timestamp}};
}

nlohmann::json MakeErrorEvent(const std::string& description, int64_t timestamp) {
  return {{"uuid", MakeEventUuid()},
          {"type", "error"},
          {"description", description},
          {"timestamp", timestamp}};
}

}  // namespace zorvex::internal
