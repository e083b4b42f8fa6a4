// Telemetry events: the counted kinds with their JSON names, the random event
// id, and the two event shapes (counted and error) the aggregator posts.
// Thread-safe: MakeEventUuid serialises its draws from one shared generator.
#ifndef ZORVEX_TELEMETRY_TELEMETRY_EVENT_H_
#define ZORVEX_TELEMETRY_TELEMETRY_EVENT_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zorvex::internal {

enum class TelemetryEventType : int32_t { Get = 0, Upsert = 1, Query = 2, Delete = 3, Init = 4 };

// "get", "upsert", "query", "delete", "init"; any other value "unknown".
const char* TelemetryEventTypeName(TelemetryEventType type);

// A random version-4 id in the 8-4-4-4-12 lower-case hexadecimal layout, drawn
// from one process-wide mt19937 seeded once from the random device.
std::string MakeEventUuid();

// Seconds since the epoch.
int64_t TelemetryNow();

// {"count", "timestamp", "type", "uuid"} for `count` events of `type`.
nlohmann::json MakeCountedEvent(TelemetryEventType type, int64_t count, int64_t timestamp);
// {"description", "timestamp", "type": "error", "uuid"}.
nlohmann::json MakeErrorEvent(const std::string& description, int64_t timestamp);

}  // namespace zorvex::internal

#endif  // ZORVEX_TELEMETRY_TELEMETRY_EVENT_H_
