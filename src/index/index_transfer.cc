// EncryptedIndex: copying an index to another name, location or key, and
// rotating its key, while other objects keep writing (docs/concurrency.md,
// "Copy" and "Rotation"). Both fill a staged destination the way a rebuild
// fills a new epoch: a scan in rounds, catch-up passes, a frozen last pass.
#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backing_store/keystore.h"
#include "base/little_endian.h"
#include "core/add_items.h"
#include "core/item_retrieval.h"
#include "core/item_scan.h"
#include "core/key_rotation.h"
#include "core/rebuild_index.h"
#include "core/sealed_record.h"
#include "crypto/hashing.h"
#include "index/encrypted_index.h"
#include "index/item_batch.h"
#include "index/metadata_update.h"
#include "index/operation_guard.h"
#include "index/rebuild_lease.h"

namespace zorvex {
namespace {

using internal::MapRecord;
using internal::WallClockMs;

// How long the transfer may go without renewing its hold on the source; it
// renews after a third of it, between rounds.
// Short, so that a copy killed while frozen holds writers back briefly.
constexpr uint64_t kLeaseMs = 15 * 1000;
// Catch-up passes before the frozen one, as for a rebuild.
constexpr int kPassesBeforeFreeze = 2;
// Items read, decrypted and written again per round.
constexpr size_t kTransferRound = 10000;

struct LeaveMap {};

// Tells the caller's progress callback and, every tenth of the items, the log.
class TransferProgress {
 public:
  TransferProgress(const ProgressCallback& callback, Logger& logger)
      : callback_(callback), logger_(logger) {}

  void Items(uint64_t done, uint64_t total) {
    if (callback_) callback_("copying items", done, total);
    const uint64_t tenth = total == 0 ? 10 : done * 10 / total;
    for (; logged_tenth_ < tenth && logged_tenth_ < 10;) {
      ++logged_tenth_;
      logger_.Info("Copied " + std::to_string(logged_tenth_ * 10) + "% of the items (" +
                   std::to_string(done) + " of " + std::to_string(total) + ")");
    }
  }
  void Step(const char* stage, uint64_t done, uint64_t total) {
    if (callback_) callback_(stage, done, total);
  }

 private:
  const ProgressCallback& callback_;
  Logger& logger_;
  uint64_t logged_tenth_ = 0;
};

bool IsStored(const internal::IndexCoreParams& params) {
  return params.config_location.location != Location::MEMORY;
}

}  // namespace

std::unique_ptr<EncryptedIndex> EncryptedIndex::Stage(IndexCoreParams params,
                                                      const StoreBuilder& build_store,
                                                      bool new_name) {
  params.staged = true;
  params.tree_depth = static_cast<uint32_t>(core_->tree_depth());
  params.vocabulary_size = static_cast<uint32_t>(core_->vocabulary_size());
  params.payload_size = core_->payload_size();
  std::unique_ptr<EncryptedIndex> dest(
      new EncryptedIndex(params.index_name, params, logger_, telemetry_, build_store));
  // Staged, it keeps nothing in the config store: no one may open it yet.
  dest->config_store_holds_config_ = false;
  dest->shares_dimension_ = false;
  dest->cpu_threads_ = cpu_threads_;
  dest->state_ = CopyIndexState(state_);
  dest->state_.index_name = params.index_name;
  dest->core_ = internal::CreateIndexCore(params, logger_, build_store);
  if (new_name && IsStored(params) &&
      dest->core_->config_store().ConfigItemExists(params.index_name +
                                                   internal::backing_store::kCoreConfigSuffix)) {
    // Before anything is emptied: the name may be this very index.
    const std::string message = "Index name " + params.index_name + " already exists";
    logger_.Error(message);
    throw std::runtime_error(message);
  }
  internal::EmptyRowStores(*dest->core_);
  // Epoch 1 under the source's quantizer version: the centroids are the
  // source's, and the copy below keeps them findable (R5) until published.
  const uint64_t quantizer = state_.quantizer_version;
  const uint64_t n_lists = core_->vocabulary_size();
  dest->core_->UpdateMap([&](MapRecord& map) {
    map = MapRecord();
    map.epoch = 1;
    map.next_epoch = 2;
    map.quantizer = quantizer;
    map.counters.assign(n_lists, 0);
  });
  dest->core_->AdoptGeneration({1, quantizer, n_lists});
  dest->core_->StoreConfigCopy(1, SerializeIndexConfig(dest->state_));
  return dest;
}

void EncryptedIndex::TransferInto(EncryptedIndex& dest, bool keep_frozen,
                                  const ProgressCallback& progress) {
  TransferProgress report(progress, logger_);
  FollowMap();
  uint64_t base_epoch = core_->epoch();

  // 1. The lease: no rebuild switches the source's lists while it is held.
  uint64_t lease = 0;
  for (;;) {
    const LeaseAttempt attempt = TryTakeLease(*core_, base_epoch, 0, kLeaseMs, &lease);
    if (attempt == LeaseAttempt::kTaken) break;
    if (attempt == LeaseAttempt::kMoved) {
      // A rebuild switched since: copy its lists.
      FollowMap();
      base_epoch = core_->epoch();
      continue;
    }
    logger_.Info("A rebuild holds the lists; the copy waits for it");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  transfer_lease_ = lease;
  std::vector<uint32_t> seen = core_->map().counters;
  const internal::SaltsAndSeeds salts = core_->MakeSaltsAndSeeds(base_epoch, seen.size());
  uint64_t renewed_at = WallClockMs();
  // Renews the lease (freezing or not); throws when it was lost: its expiry
  // let a rebuild in, which may switch the lists under the copy.
  auto renew = [&](bool freeze) {
    bool lost = false;
    try {
      core_->UpdateMap([&](MapRecord& map) {
        lost = map.epoch != base_epoch || map.lease_epoch != lease;
        if (lost) throw LeaveMap{};
        map.lease_expiry_ms = WallClockMs() + kLeaseMs;
        map.frozen = freeze;
      });
    } catch (const LeaveMap&) {
    }
    renewed_at = WallClockMs();
    if (lost) {
      const char* message = "The copy lost its hold on the index (its lease expired); try again";
      logger_.Error(message);
      throw std::runtime_error(message);
    }
  };

  std::unordered_set<std::string> copied;
  uint64_t live_items = 0;
  bool frozen = false;
  // No one else writes to the staged destination: its positions are counted
  // here, as a rebuild counts those of its new epoch, and stored at the end.
  std::vector<uint32_t> dest_counters(dest.core_->vocabulary_size(), 0);
  auto file_into_dest = [&](internal::ItemBatch& batch, bool again) {
    dest.AssignLists(dest.state_, batch);
    internal::StoreItemRecords(*dest.core_, batch);
    if (again) {
      // An item written again whose contents were removed since its last copy.
      std::vector<std::string> without;
      for (size_t i = 0; i < batch.ids.size(); ++i) {
        if (batch.contents[i].empty()) without.push_back(batch.ids[i]);
      }
      if (!without.empty()) {
        dest.core_->items_store().BatchDeleteItems(
            internal::HashItemIds(without, dest.core_->content_key()));
      }
    }
    UpdateMetadata(*dest.core_, dest.core_->epoch(), batch.metadata, batch.list_numbers);
    std::vector<uint32_t> positions(batch.ids.size());
    for (size_t i = 0; i < positions.size(); ++i) {
      positions[i] = dest_counters[batch.list_numbers[i]]++;
    }
    internal::PushEntriesUnder(*dest.core_, dest.core_->salts_and_seeds(),
                               internal::HashItemIds(batch.ids, dest.core_->data_key()),
                               batch.list_numbers, positions);
  };
  // Reads the items under `keys` (source data-store keys) in rounds and files
  // them into `dest`: their newest records and contents. `again`: a catch-up.
  auto copy_keys = [&](const std::vector<uint64_t>& keys, bool again) {
    for (size_t begin = 0; begin < keys.size(); begin += kTransferRound) {
      const size_t end = std::min(keys.size(), begin + kTransferRound);
      const std::vector<uint64_t> round(keys.begin() + begin, keys.begin() + end);
      internal::ItemBatch batch = internal::BatchOf(internal::RetrieveItemsByKeys(*core_, round));
      if (!batch.ids.empty()) {
        batch.contents = internal::RetrieveContents(*core_, batch.ids);
        file_into_dest(batch, again);
        copied.insert(batch.ids.begin(), batch.ids.end());
      }
      if (WallClockMs() - renewed_at > kLeaseMs / 3) renew(frozen);
      if (!again) report.Items(end, keys.size());
    }
  };

  try {
    // 2-3. Every stored item, in rounds.
    const std::vector<uint64_t> stored = core_->data_store().GetAllKeys();
    report.Items(0, stored.size());
    copy_keys(stored, false);
    report.Items(stored.size(), stored.size());

    // 4. Catch up with the source's writers, freeze, catch up once more.
    for (int pass = 0;; ++pass) {
      frozen = pass >= kPassesBeforeFreeze;
      renew(frozen);
      const std::vector<uint32_t> counters = core_->map().counters;
      std::vector<uint32_t> present_to;
      const std::vector<uint64_t> keys =
          internal::ReadEntryKeys(*core_, salts, seen, counters, &present_to);
      copy_keys(keys, true);
      // Frozen, a writer whose entry is still missing sees the freeze when it
      // re-reads the map: its upsert is acknowledged after this moment.
      seen = frozen ? counters : present_to;
      if (!frozen) continue;
      // Deletes leave no entry: what the copy holds and the source does not,
      // the source deleted meanwhile.
      const std::vector<uint64_t> now_stored = core_->data_store().GetAllKeys();
      const std::unordered_set<uint64_t> present(now_stored.begin(), now_stored.end());
      const std::vector<std::string> ids(copied.begin(), copied.end());
      const std::vector<uint64_t> id_keys = internal::HashItemIds(ids, core_->data_key());
      std::vector<std::string> gone;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (present.count(id_keys[i]) == 0) gone.push_back(ids[i]);
      }
      if (!gone.empty()) internal::DeleteItems(*dest.core_, gone);
      live_items = copied.size() - gone.size();
      // The freeze held throughout (no writer reserved since): the copy is
      // the source as of now.
      bool held = false;
      try {
        core_->UpdateMap([&](MapRecord& map) {
          if (map.epoch != base_epoch || map.lease_epoch != lease || !map.frozen ||
              map.counters != seen) {
            throw LeaveMap{};
          }
          map.lease_expiry_ms = WallClockMs() + kLeaseMs;
        });
        held = true;
      } catch (const LeaveMap&) {
      }
      if (held) break;
    }
  } catch (const std::exception&) {
    ReleaseTransferLease();
    throw;
  }
  try {
    dest.core_->UpdateMap([&](MapRecord& map) {
      map.counters = dest_counters;
      map.live_items = live_items;
    });
  } catch (const std::exception&) {
    ReleaseTransferLease();
    throw;
  }
  if (!keep_frozen) ReleaseTransferLease();
  logger_.Info("Copied " + std::to_string(copied.size()) + " items");
}

void EncryptedIndex::ReleaseTransferLease() {
  try {
    core_->UpdateMap([&](MapRecord& map) {
      if (map.lease_epoch != transfer_lease_) throw LeaveMap{};
      map.lease_epoch = 0;
      map.lease_expiry_ms = 0;
      map.frozen = false;
    });
  } catch (const LeaveMap&) {
    // Not this object's lease any more: someone else's to release.
  }
}

void EncryptedIndex::PublishConfiguration() {
  config_store_holds_config_ = placement_.config_location.location != Location::MEMORY;
  shares_dimension_ =
      config_store_holds_config_ && placement_.index_location.location != Location::MEMORY;
  if (!config_store_holds_config_) return;
  PersistConfig();
  const uint64_t dimension = state_.config->dimension();
  if (shares_dimension_ && dimension != 0) {
    internal::Bytes claim(sizeof(uint64_t));
    internal::StoreLittleEndian(dimension, claim.data());
    core_->config_store().PushConfigItem(
        core_->index_name() + internal::backing_store::kDimensionSuffix,
        internal::SealBytes(claim, core_->index_key()));
  }
}

std::unique_ptr<EncryptedIndex> EncryptedIndex::CopyTo(const DBConfig& to,
                                                       const DBConfig& to_config,
                                                       const std::optional<std::string>& new_name,
                                                       const Key32* new_key,
                                                       const ProgressCallback& progress,
                                                       const StoreBuilder& build_store) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("CopyIndex", telemetry_.get(), [&] {
    CheckCurrent();
    IndexCoreParams params = placement_;
    params.index_name = new_name.value_or(core_->index_name());
    params.index_key = new_key != nullptr ? *new_key : core_->index_key();
    params.index_location = to;
    params.config_location = to_config;
    params.items_location = to;
    params.data_location = to;
    if (params.index_name.empty() || params.index_name.size() >= 256) {
      throw std::invalid_argument("Index name must be 1 to 255 characters long.");
    }
    if (std::all_of(params.index_key.begin(), params.index_key.end(),
                    [](uint8_t b) { return b == 0; })) {
      throw std::invalid_argument("Index key cannot be an empty array.");
    }
    std::unique_ptr<EncryptedIndex> dest = Stage(params, build_store, true);
    const std::lock_guard<std::mutex> dest_lock(dest->mutex_);
    auto discard = [&] {
      try {
        internal::EmptyRowStores(*dest->core_);
      } catch (const std::exception& e) {
        logger_.Warning(std::string("Could not remove a failed copy's rows: ") + e.what());
      }
    };
    try {
      TransferInto(*dest, false, progress);
    } catch (const std::exception&) {
      discard();
      throw;
    }
    if (IsStored(params)) {
      // R9: the copy takes its name as creation does, after it is complete.
      if (!dest->core_->PublishCoreConfig(true)) {
        discard();
        const std::string message = "Index name " + params.index_name + " already exists";
        logger_.Error(message);
        throw std::runtime_error(message);
      }
      dest->PublishConfiguration();
    }
    return dest;
  });
}

void EncryptedIndex::RotateKey(const Key32& new_key, const ProgressCallback& progress) {
  const std::lock_guard<std::mutex> lock(mutex_);
  GuardOperation("RotateKey", telemetry_.get(), [&] {
    CheckCurrent();
    if (std::all_of(new_key.begin(), new_key.end(), [](uint8_t b) { return b == 0; })) {
      throw std::invalid_argument("Index key cannot be an empty array.");
    }
    if (new_key == core_->index_key()) {
      // Staging under the same key would empty the index itself.
      throw std::invalid_argument("The new key is the index's current key.");
    }
    IndexCoreParams params = placement_;
    params.index_name = core_->index_name();
    params.index_key = new_key;
    std::unique_ptr<EncryptedIndex> dest = Stage(params, build_store_, false);
    const std::lock_guard<std::mutex> dest_lock(dest->mutex_);
    const bool stored = IsStored(placement_);
    TransferProgress report(progress, logger_);
    // Before the switch the old key still opens the index: a failure takes
    // back the staged rows and the freeze.
    auto undo = [&] {
      try {
        internal::EmptyRowStores(*dest->core_);
        if (stored) ReleaseTransferLease();
      } catch (const std::exception& e) {
        logger_.Warning(std::string("Could not undo a failed rotation: ") + e.what());
      }
    };
    try {
      TransferInto(*dest, stored, progress);
      if (stored) {
        report.Step("switching key", 0, 3);
        internal::StoreRotatedMarker(*core_);
      }
    } catch (const std::exception&) {
      undo();
      throw;
    }
    if (stored) {
      report.Step("switching key", 1, 3);
      // The switch: from this write on the index opens with the new key only.
      try {
        dest->core_->PublishCoreConfig(false);
      } catch (const std::exception&) {
        // The write may have landed all the same: the stored item says.
        const std::exception_ptr failure = std::current_exception();
        try {
          dest->core_->CheckIncarnation();
        } catch (const internal::StaleIndex&) {
          undo();  // it did not: the old key still opens the index
          std::rethrow_exception(failure);
        } catch (const std::exception&) {
          // Unknown: the staged rows and the freeze stay, and rotate_key
          // again finds out which key opens the index.
          std::rethrow_exception(failure);
        }
      }
    }
    logger_.Info("The index key was switched");
    std::unique_ptr<internal::IndexCore> old_core = std::move(core_);
    core_ = std::move(dest->core_);
    state_ = std::move(dest->state_);
    if (!stored) return;
    report.Step("switching key", 2, 3);
    try {
      PublishConfiguration();
      internal::RetireIdentity(*old_core);
    } catch (const std::exception& e) {
      const std::string message =
          std::string("The key was rotated, but finishing failed (rotate_key again finishes): ") +
          e.what();
      logger_.Error(message);
      throw std::runtime_error(message);
    }
    report.Step("switching key", 3, 3);
  });
}

void EncryptedIndex::FinishRotation(const Key32& old_key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  GuardOperation("RotateKey", telemetry_.get(), [&] {
    CheckCurrent();
    if (old_key == core_->index_key()) {
      throw std::invalid_argument("The old key is the index's current key.");
    }
    PublishConfiguration();
    IndexCoreParams params = placement_;
    params.index_name = core_->index_name();
    params.index_key = old_key;
    params.staged = true;
    const std::unique_ptr<internal::IndexCore> old_core =
        internal::CreateIndexCore(params, logger_, build_store_);
    internal::RetireIdentity(*old_core);
    logger_.Info("Finished a rotation of the index key");
  });
}

}  // namespace zorvex
