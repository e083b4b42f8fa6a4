// The rebuild lease of docs/concurrency.md: one rebuild, copy or key rotation
// at a time holds it in the map record. Taking it is one compare-and-set
// through the core; the caller decides whether to wait, follow or give up.
// One caller at a time per core.
#ifndef ZORVEX_INDEX_REBUILD_LEASE_H_
#define ZORVEX_INDEX_REBUILD_LEASE_H_

#include <cstdint>

#include "core/index_core.h"

namespace zorvex {

enum class LeaseAttempt {
  kTaken,  // the lease is the caller's; its epoch number is in *lease_epoch
  kBusy,   // another holds an unexpired lease: nothing written
  kMoved,  // the map's epoch is no longer `base_epoch`: nothing written
};

// Takes the lease of `core`'s map until now + `lease_ms` when no unexpired
// lease is held and the map is still at `base_epoch`. The lease's epoch is
// the map's next epoch number, at least `min_epoch`, and never handed out again.
LeaseAttempt TryTakeLease(internal::IndexCore& core, uint64_t base_epoch, uint64_t min_epoch,
                          uint64_t lease_ms, uint64_t* lease_epoch);

}  // namespace zorvex

#endif  // ZORVEX_INDEX_REBUILD_LEASE_H_
