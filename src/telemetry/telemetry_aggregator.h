// TelemetryAggregator: collects usage counts and error descriptions and posts
// them as JSON over HTTPS from a background worker, every 10 seconds and once
// more at destruction. Failed batches wait in a bounded retry queue.
//
// Shared (std::shared_ptr) by a client and every index it opens; the last owner
// stops the worker. Every public method is safe to call from any thread.
// Recording and SendInitEvent never wait on the network (init events are
// handed to the worker); Flush and PostEvents do, and are the worker's.
// With an empty host the aggregator counts as usual but sends and prints nothing.
#ifndef ZORVEX_TELEMETRY_TELEMETRY_AGGREGATOR_H_
#define ZORVEX_TELEMETRY_TELEMETRY_AGGREGATOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/telemetry_event.h"

typedef void CURL;

namespace zorvex::internal {

// Where and how events are delivered. The defaults are the shipped ones; tests
// point the aggregator at their own server.
struct TelemetryEndpoint {
  // host[:port] of the HTTPS endpoint; the build's setting by default.
  std::string host = BuiltInTelemetryHost();
  // CA bundle to trust; empty picks the first readable system bundle.
  std::string ca_file;
  // Pauses after a failed first and second attempt of one delivery.
  std::chrono::milliseconds first_retry_wait{1000};
  std::chrono::milliseconds second_retry_wait{2000};

  static std::string BuiltInTelemetryHost();
};

// Initialises libcurl's global state (all features) once per process.
void EnsureCurlGlobalInit();

class TelemetryAggregator {
 public:
  static constexpr size_t kMaxErrors = 128;
  static constexpr size_t kMaxRetryQueue = 1000;
  static constexpr std::chrono::seconds kFlushInterval{10};

  // Starts the worker. Throws std::runtime_error when no HTTP handle can be made
  // and std::system_error when the thread cannot start.
  explicit TelemetryAggregator(std::string api_key, TelemetryEndpoint endpoint = {});
  // Stops the worker, then flushes once more (including init events the worker
  // had not sent yet) on the destroying thread. Never throws.
  ~TelemetryAggregator();
  TelemetryAggregator(const TelemetryAggregator&) = delete;
  TelemetryAggregator& operator=(const TelemetryAggregator&) = delete;

  // Adds `amount` to the count of `type` (saturating at the 32-bit maximum).
  void RecordUsage(TelemetryEventType type, int32_t amount);
  // The count of `type` recorded and not yet flushed.
  int32_t PendingUsage(TelemetryEventType type);
  // Keeps the last kMaxErrors descriptions with the time they were recorded;
  // an empty description is ignored.
  void RecordError(const std::string& description);
  // Queues one "init" event and wakes the worker to post it at once, on its own,
  // bypassing counters and retry queue.
  void SendInitEvent();
  // Posts retry queue, counts and errors in one request. On failure the batch
  // joins the retry queue; when that overflows, the oldest events are dropped
  // and std::runtime_error "[Telemetry] Retry queue size limit reached" thrown.
  void Flush();
  // Posts {"events": events} with up to 3 attempts; true on a 2xx status.
  bool PostEvents(const std::vector<nlohmann::json>& events);

 private:
  void WorkerLoop();
  void FlushWith(std::vector<nlohmann::json> leading);
  void AppendError(std::string description, int64_t timestamp);  // error lock held
  bool Attempt(const std::string& body, int attempt);

  const std::string api_key_;
  const TelemetryEndpoint endpoint_;
  const std::string url_;

  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::condition_variable wake_;
  std::mutex wake_mutex_;
  std::vector<nlohmann::json> pending_init_;  // guarded by wake_mutex_

  std::mutex counter_mutex_;
  std::unordered_map<TelemetryEventType, int32_t> counters_;

  std::mutex error_mutex_;
  std::vector<std::pair<std::string, int64_t>> errors_;

  std::mutex retry_mutex_;
  std::vector<nlohmann::json> retry_queue_;

  struct CurlCleanup {
    void operator()(CURL* handle) const;
  };
  std::mutex http_mutex_;
  std::unique_ptr<CURL, CurlCleanup> http_;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_TELEMETRY_TELEMETRY_AGGREGATOR_H_
