// UpdateVersioned: the one compare-and-set loop through which every shared
// record of an index changes (the map record, the change log, the per-field
// metadata summaries). Read the value and its version, compute the new value,
// and store it only if the version is still the one read; otherwise another
// writer won: back off 30-70 ms and compute again from its value. Store and
// decryption failures count as attempts too; an exception from `change` ends
// the update at once with nothing written, unless it is a RetryableFailure
// (a stored value that did not decode: the next read may be whole).
//
// Stateless; any thread, but the store must not be used by two threads at once.
#ifndef ZORVEX_CORE_VERSIONED_UPDATE_H_
#define ZORVEX_CORE_VERSIONED_UPDATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "backing_store/keystore.h"
#include "base/logger.h"

namespace zorvex::internal {

inline constexpr int kMaxMapAttempts = 100;

// A uniform 30-70 ms pause between compare-and-set attempts, drawn from a
// per-thread generator so that competing processes do not retry in lockstep.
std::chrono::milliseconds MapBackoffDelay();

class RetryableFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Sleep = std::function<void(std::chrono::milliseconds)>;
void DefaultSleep(std::chrono::milliseconds delay);

// The log lines of one kind of record; the counter map keeps the texts its
// users know.
struct VersionedRecordTexts {
  std::string attempt;         // INFO, followed by the attempt number (empty: none)
  std::string rejected;        // WARNING after a refused compare-and-set
  std::string failed;          // WARNING prefix of a failed attempt, before the message
  std::string give_up_prefix;  // std::runtime_error: prefix + attempts + suffix
  std::string give_up_suffix;
};

// What `change` decides: a new value to store, or nothing (the record is
// right as it is and the update ends without a write).
using VersionedChange =
    std::function<std::optional<Bytes>(const Bytes& stored, uint64_t version)>;

// Returns the version the new value was stored over (the stored version is
// that plus one), or, when `change` wrote nothing, the version it saw.
uint64_t UpdateVersioned(backing_store::Keystore& store, uint64_t key, uint64_t version_key,
                         const VersionedChange& change, const VersionedRecordTexts& texts,
                         zorvex::Logger& logger, const Sleep& sleep);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_VERSIONED_UPDATE_H_
