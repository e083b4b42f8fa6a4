/*
 * Runs a read-modify-write of a versioned map value, with retries. Each attempt reads the value
 * and its version, asks `change` for the next value, and pushes it on the condition that the
 * version is unchanged. A store error, a RetryableFailure from `change` or a rejected push each
 * sleeps for a random 30 to 70 ms and tries again. After kMaxMapAttempts attempts it throws.
 */
#include "core/versioned_update.h"

#include <exception>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace zorvex::internal {

std::chrono::milliseconds MapBackoffDelay() {
  // The generator is per thread, so concurrent callers need no lock, and the random spread keeps
  // competing writers from retrying in step.
  thread_local std::mt19937 random(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 70)(random));
}

void DefaultSleep(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

uint64_t UpdateVersioned(backing_store::Keystore& store, uint64_t key, uint64_t version_key,
                         const VersionedChange& change, const VersionedRecordTexts& texts,
                         zorvex::Logger& logger, const Sleep& sleep) {
  auto back_off_after = [&](const std::exception& e) {
    const std::chrono::milliseconds delay = MapBackoffDelay();
    sleep(delay);
    logger.Warning(texts.failed + e.what() + ". Retrying after " + std::to_string(delay.count()) +
                   "ms...");
  };
  for (int attempt = 0;; ++attempt) {
    if (!texts.attempt.empty()) logger.Info(texts.attempt + std::to_string(attempt));
    bool read = false;
    std::optional<Bytes> next;
    Bytes stored;
    uint64_t version = 0;
    try {
      std::tie(stored, version) = store.GetMap(key, version_key);
      read = true;
    } catch (const std::exception& e) {
      back_off_after(e);
    }
    if (read) {
      try {
        // Exceptions from `change` other than RetryableFailure are not caught and leave the call
        // at once.
        next = change(stored, version);
      } catch (const RetryableFailure& e) {
        back_off_after(e);
        read = false;
      }
    }
    if (read) {
      // A change that returns nothing ends the call without writing and returns the version read.
      if (!next.has_value()) return version;
      try {
        if (store.PushMap(key, *next, version_key, version)) return version;
        sleep(MapBackoffDelay());
        logger.Warning(texts.rejected);
      } catch (const std::exception& e) {
        back_off_after(e);
      }
    }
    if (attempt + 1 >= kMaxMapAttempts) {
      throw std::runtime_error(texts.give_up_prefix + std::to_string(kMaxMapAttempts) +
                               texts.give_up_suffix);
    }
  }
}

}  // namespace zorvex::internal
