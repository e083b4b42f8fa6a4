// How ingest failures reach the caller: logged once at CRITICAL, then rethrown
// as std::runtime_error (a StoreError when it was one) with a prefix naming
// the step ("Error ingesting: ", "Error updating metadata: ") in front of the
// original message. A StaleListCount passes unchanged, for the upsert that
// retries on it.
#ifndef ZORVEX_INDEX_PREFIXED_FAILURE_H_
#define ZORVEX_INDEX_PREFIXED_FAILURE_H_

#include <exception>
#include <stdexcept>
#include <string>

#include "backing_store/store_error.h"
#include "base/logger.h"
#include "core/counter_map.h"

namespace zorvex {

template <typename Body>
void RunPrefixingFailures(const char* prefix, Logger& logger, Body&& body) {
  try {
    body();
  } catch (const internal::StaleListCount&) {
    throw;  // not a failure: the caller catches it, catches up and retries
  } catch (const std::exception& e) {
    const std::string message = std::string(prefix) + e.what();
    logger.Critical(message);
    internal::backing_store::ThrowKeepingKind(e, message);
  }
}

}  // namespace zorvex

#endif  // ZORVEX_INDEX_PREFIXED_FAILURE_H_
