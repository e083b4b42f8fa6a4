/*
 * Takes the rebuild lease in one map update, which either writes a fresh lease or is abandoned by
 * throwing LeaveMap.
 */
#include "index/rebuild_lease.h"

#include <algorithm>

#include "core/map_record.h"

namespace zorvex {
namespace {

struct LeaveMap {};

}  // namespace

LeaseAttempt TryTakeLease(internal::IndexCore& core, uint64_t base_epoch, uint64_t min_epoch,
                          uint64_t lease_ms, uint64_t* lease_epoch) {
  using internal::WallClockMs;
  LeaseAttempt outcome = LeaseAttempt::kTaken;
  try {
    core.UpdateMap([&](internal::MapRecord& map) {
      if (map.LeaseHeld(WallClockMs())) outcome = LeaseAttempt::kBusy;
      if (map.epoch != base_epoch) outcome = LeaseAttempt::kMoved;
      if (outcome != LeaseAttempt::kTaken) throw LeaveMap{};
      *lease_epoch = std::max({map.next_epoch, map.epoch + 1, min_epoch});
      map.next_epoch = *lease_epoch + 1;
      map.lease_epoch = *lease_epoch;
      map.lease_expiry_ms = WallClockMs() + lease_ms;
      map.frozen = false;
    });
  } catch (const LeaveMap&) {
  }
  return outcome;
}

}  // namespace zorvex
