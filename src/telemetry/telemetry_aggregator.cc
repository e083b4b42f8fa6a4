/*
 * Counts usage, keeps recent error descriptions and posts both as JSON events over HTTPS from a
 * background thread. Callers record into mutex-guarded counters and an error list; every
 * kFlushInterval the worker's FlushWith drains them, places them after any events waiting for
 * retry, and sends one batch through PostEvents and Attempt on a single shared curl handle. Init
 * events take a separate path: SendInitEvent queues them under wake_mutex_ and wakes the worker,
 * which posts each on its own. A failed batch goes back to the bounded retry queue, and the
 * destructor stops the worker before a last flush.
 */
#include "telemetry/telemetry_aggregator.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#ifndef ZV_TELEMETRY_HOST
#define ZV_TELEMETRY_HOST ""
#endif

namespace zorvex::internal {
namespace {

constexpr int kAttempts = 3;
constexpr const char* kPath = "/v1/telemetry/events";

const char* const kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt",
    "/etc/ssl/cert.pem"};

std::string FirstReadableCaBundle() {
  for (const char* path : kCaBundles) {
    // A stream that opened the file is good, so the first bundle that can be opened wins, checked
    // in the array's order.
    if (std::ifstream(path).good()) return path;
  }
  return {};
}

// Returning every byte tells curl the body was consumed; a smaller count would make curl end the
// transfer with a write error.
size_t DiscardResponse(char*, size_t size, size_t count, void*) { return size * count; }

// One write per line so that lines from the worker and callers never interleave.
void WriteLine(const std::string& line) {
  // The line and its newline go out as one insertion, so two threads cannot split them.
  std::cerr << line + "\n";
  std::cerr.flush();
}

}  // namespace

std::string TelemetryEndpoint::BuiltInTelemetryHost() { return ZV_TELEMETRY_HOST; }

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  // call_once lets concurrent constructors run curl's global setup just once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void TelemetryAggregator::CurlCleanup::operator()(CURL* handle) const {
  curl_easy_cleanup(handle);
}

// url_ is built from endpoint_, which works only because endpoint_ is declared before url_ in the
// class.
TelemetryAggregator::TelemetryAggregator(std::string api_key, TelemetryEndpoint endpoint)
    : api_key_(std::move(api_key)),
      endpoint_(std::move(endpoint)),
      url_("https://" + endpoint_.host + kPath) {
  EnsureCurlGlobalInit();
  http_.reset(curl_easy_init());
  // This throws before the worker exists, so no thread is left to join.
  if (!http_) throw std::runtime_error("[Telemetry] Failed to initialize curl handle");
  CURL* http = http_.get();
  curl_easy_setopt(http, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(http, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = endpoint_.ca_file.empty() ? FirstReadableCaBundle() : endpoint_.ca_file;
  // With no bundle found, curl keeps its own default CA setting.
  if (!ca.empty()) curl_easy_setopt(http, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(http, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(http, CURLOPT_CONNECTTIMEOUT, 5L);
  // Time-outs must not rely on signals: requests run on the worker thread.
  curl_easy_setopt(http, CURLOPT_NOSIGNAL, 1L);

  // Every event type starts at zero in the map before any caller or the worker can touch it.
  for (auto type : {TelemetryEventType::Get, TelemetryEventType::Upsert, TelemetryEventType::Query,
                    TelemetryEventType::Delete, TelemetryEventType::Init}) {
    counters_[type] = 0;
  }
  errors_.reserve(kMaxErrors);
  // The thread starts last because WorkerLoop reads the members set above.
  worker_ = std::thread(&TelemetryAggregator::WorkerLoop, this);
}

TelemetryAggregator::~TelemetryAggregator() {
  // exchange makes a second destructor run return at once.
  if (stop_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // Notifying under wake_mutex_ means the worker cannot miss the wake between testing its
    // predicate and starting to wait.
    wake_.notify_all();
  }
  worker_.join();
  // Init events are taken only after join, so the worker can no longer be sending them.
  std::vector<nlohmann::json> unsent_init;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    unsent_init.swap(pending_init_);
  }
  try {
    FlushWith(std::move(unsent_init));
  } catch (...) {
    // Delivery problems were already written to standard error; a destructor must not throw.
  }
}

void TelemetryAggregator::RecordUsage(TelemetryEventType type, int32_t amount) {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  int32_t& count = counters_[type];
  // The sum is done in 64 bits and clamped: a count of 2147483600 plus 100 becomes 2147483647
  // rather than wrapping.
  const int64_t sum = static_cast<int64_t>(count) + amount;
  count = static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max()));
}

int32_t TelemetryAggregator::PendingUsage(TelemetryEventType type) {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  const auto it = counters_.find(type);
  return it == counters_.end() ? 0 : it->second;
}

void TelemetryAggregator::RecordError(const std::string& description) {
  if (description.empty()) return;
  const int64_t now = TelemetryNow();
  std::lock_guard<std::mutex> lock(error_mutex_);
  AppendError(description, now);
}

void TelemetryAggregator::AppendError(std::string description, int64_t timestamp) {
  // When full, the oldest entry is dropped, so the list keeps the latest kMaxErrors.
  if (errors_.size() >= kMaxErrors) errors_.erase(errors_.begin());
  errors_.emplace_back(std::move(description), timestamp);
}

void TelemetryAggregator::SendInitEvent() {
  nlohmann::json event = MakeCountedEvent(TelemetryEventType::Init, 1, TelemetryNow());
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    pending_init_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void TelemetryAggregator::WorkerLoop() {
  while (!stop_) {
    // The deadline is fixed for the round, so init events arriving mid-round do not postpone the
    // periodic flush.
    const auto deadline = std::chrono::steady_clock::now() + kFlushInterval;
    std::unique_lock<std::mutex> lock(wake_mutex_);
    // The predicate form returns true whenever init events are pending, even at the deadline, and
    // false only once time runs out with nothing to do.
    while (wake_.wait_until(lock, deadline, [this] { return stop_ || !pending_init_.empty(); })) {
      if (stop_) return;  // the destructor flushes, and sends what is still pending
      std::vector<nlohmann::json> init_events;
      init_events.swap(pending_init_);
      // The lock is released while posting so SendInitEvent callers never wait on the network.
      lock.unlock();
      for (const auto& event : init_events) PostEvents({event});
      lock.lock();
    }
    lock.unlock();
    if (stop_) return;
    try {
      Flush();
    } catch (...) {
      // The overflow was reported on standard error and recorded as an error event.
    }
  }
}

void TelemetryAggregator::Flush() { FlushWith({}); }

void TelemetryAggregator::FlushWith(std::vector<nlohmann::json> fresh) {
  const int64_t now = TelemetryNow();
  std::vector<std::pair<TelemetryEventType, int32_t>> taken;
  {
    std::lock_guard<std::mutex> lock(counter_mutex_);
    for (auto& [type, count] : counters_) {
      // Only positive counts are sent and reset; a count at zero or below stays in the map.
      if (count > 0) {
        taken.emplace_back(type, count);
        count = 0;
      }
    }
  }
  for (const auto& [type, count] : taken) fresh.push_back(MakeCountedEvent(type, count, now));

  std::vector<std::pair<std::string, int64_t>> errors;
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    errors.swap(errors_);
    // The swap left errors_ with the empty vector's capacity, so room for kMaxErrors is reserved
    // again.
    errors_.reserve(kMaxErrors);
  }
  for (const auto& [description, timestamp] : errors) {
    fresh.push_back(MakeErrorEvent(description, timestamp));
  }

  std::vector<nlohmann::json> batch;
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    // With nothing queued or new, no request is made.
    if (retry_queue_.empty() && fresh.empty()) return;
    // Events waiting for retry go first, ahead of the fresh ones.
    batch.swap(retry_queue_);
  }
  batch.insert(batch.end(), std::make_move_iterator(fresh.begin()),
               std::make_move_iterator(fresh.end()));

  if (PostEvents(batch)) return;

  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    const size_t queued = retry_queue_.size();
    const size_t n = batch.size();
    if (queued + n <= kMaxRetryQueue) {
      retry_queue_.insert(retry_queue_.end(), std::make_move_iterator(batch.begin()),
                          std::make_move_iterator(batch.end()));
      return;
    }
    // The newest events in the batch are kept: with queued 0 and n 1030, keep is 1000 and the 30
    // oldest are discarded.
    const size_t keep = queued < kMaxRetryQueue ? std::min(n, kMaxRetryQueue - queued) : 0;
    retry_queue_.insert(retry_queue_.end(), std::make_move_iterator(batch.end() - keep),
                        std::make_move_iterator(batch.end()));
    WriteLine("[Telemetry] Warning: Retry queue size limit reached, discarding " +
              std::to_string(n - keep) + " older events.");
    // retry_mutex_ is still held, so the lock order here is retry then error.
    std::lock_guard<std::mutex> error_lock(error_mutex_);
    AppendError("Retry queue size limit reached, discarding older events.", TelemetryNow());
  }
  throw std::runtime_error("[Telemetry] Retry queue size limit reached");
}

bool TelemetryAggregator::PostEvents(const std::vector<nlohmann::json>& events) {
  if (events.empty()) return true;
  // Without a configured endpoint the events are simply dropped.
  if (endpoint_.host.empty()) return true;
  // Descriptions come from exception texts, which need not be valid UTF-8: invalid bytes
  // become U+FFFD instead of failing the whole batch.
  const std::string body = nlohmann::json{{"events", events}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Up to three attempts with waits after the first and second; with the default waits a failed
  // delivery spends three seconds paused.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (Attempt(body, attempt)) return true;
    if (attempt == 1) std::this_thread::sleep_for(endpoint_.first_retry_wait);
    if (attempt == 2) std::this_thread::sleep_for(endpoint_.second_retry_wait);
  }
  return false;
}

bool TelemetryAggregator::Attempt(const std::string& body, int attempt) {
  // The single curl handle is shared by the worker and the destroying thread, so each request
  // holds http_mutex_.
  std::lock_guard<std::mutex> lock(http_mutex_);
  CURL* http = http_.get();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("x-api-key: " + api_key_).c_str());
  curl_easy_setopt(http, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(http, CURLOPT_POST, 1L);
  // curl keeps a pointer to body rather than a copy, so body must live until curl_easy_perform
  // returns, which it does here.
  curl_easy_setopt(http, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(http, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(http, CURLOPT_WRITEFUNCTION, &DiscardResponse);
  curl_easy_setopt(http, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(http);
  long status = 0;
  // On a transport error status stays 0.
  if (code == CURLE_OK) curl_easy_getinfo(http, CURLINFO_RESPONSE_CODE, &status);
  // The option is cleared before the list is freed so the handle never points at freed headers.
  curl_easy_setopt(http, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (code != CURLE_OK) {
    WriteLine(std::string("[Telemetry] CURL error: ") + curl_easy_strerror(code) + " on attempt " +
              std::to_string(attempt));
    return false;
  }
  if (status >= 200 && status <= 299) return true;
  WriteLine("[Telemetry] HTTP error " + std::to_string(status) + " on attempt " +
            std::to_string(attempt));
  return false;
}

}  // namespace zorvex::internal
