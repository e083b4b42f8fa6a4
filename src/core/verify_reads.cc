/*
 * Reads stored list entries, item records and contents for verification, judging each value on its
 * own. ReadEntrySlots lays the requested ranges end to end, derives a token and a mask for each
 * slot, fetches index entries in batches and unmasks them into item keys. ReadRecords and
 * ReadContents fetch sealed values in rounds of kRecordFetchChunk and hand each round to OpenEach.
 * OpenEach decrypts on OpenMP threads and lets a per-value judge classify the plaintext, and any
 * exception marks only that value unreadable. ReadEntrySlots and ReadRecords report progress after
 * each round.
 */
#include "core/verify_reads.h"

#include <algorithm>
#include <exception>

#include "base/little_endian.h"
#include "core/add_items.h"
#include "core/bound_value.h"
#include "core/item_records.h"
#include "core/record_binding.h"
#include "core/record_stream.h"
#include "crypto/hashing.h"

namespace zorvex::internal {
namespace {

// Opens every value of `sealed` on the OpenMP threads; `judge`(i, plaintext)
// says what an opened value is. Nothing leaves the parallel region: a value
// that throws is unreadable.
template <typename Judge>
std::vector<ValueState> OpenEach(const std::vector<Bytes>& sealed, const Key32& key,
                                 Judge&& judge) {
  // Every slot starts absent, and an empty sealed value is left that way.
  std::vector<ValueState> states(sealed.size(), ValueState::kAbsent);
  const int64_t n = static_cast<int64_t>(sealed.size());
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    if (sealed[i].empty()) continue;
    try {
      std::string error;
      Bytes plaintext = AesGcmDecrypt(sealed[i], key, error);
      // Each iteration writes only states[i], so threads never share a slot; a judge must likewise
      // write only to slot i.
      states[i] = judge(static_cast<size_t>(i), plaintext);
    } catch (...) {
      // Catching everything, bad_alloc included, keeps each exception inside the parallel region,
      // where letting it escape would end the process.
      states[i] = ValueState::kUnreadable;
    }
  }
  return states;
}

}  // namespace

EntrySlots ReadEntrySlots(IndexCore& core, const SaltsAndSeeds& salts,
                          const std::vector<TokenRange>& ranges,
                          const std::function<void(uint64_t, uint64_t)>& read) {
  // Slots are numbered by laying the ranges end to end: counts 3 and 2 give `at` values 0 and 3
  // and a total of 5, whatever `at` the caller set.
  std::vector<TokenRange> placed = ranges;
  uint64_t total = 0;
  for (TokenRange& range : placed) {
    range.at = total;
    total += range.count;
  }
  EntrySlots slots;
  slots.keys.assign(total, 0);
  slots.present.assign(total, 0);
  // With no slots, empty vectors are returned before any tokens are made or the store is touched.
  if (total == 0) return slots;
  std::vector<uint64_t> tokens(total);
  std::vector<uint64_t> masks(total);
  MakeTokenRanges(placed, salts, static_cast<int32_t>(core.tree_depth()), tokens.data(),
                  masks.data());
  // Entries are fetched kItemWriteBatch tokens per round trip, and `read` hears the running count
  // after each round.
  for (size_t begin = 0; begin < total; begin += kItemWriteBatch) {
    const size_t end = std::min<size_t>(total, begin + kItemWriteBatch);
    const ByteMatrix entries = core.index_store().BatchGetItems(
        std::vector<uint64_t>(tokens.begin() + begin, tokens.begin() + end));
    for (size_t i = 0; i < entries.rows; ++i) {
      const uint8_t* row = entries.Row(i);
      // An absent entry reads as zero bytes (a stored one is zero with odds 2^-64).
      if (entries.row_length != 8 || std::all_of(row, row + 8, [](uint8_t b) { return b == 0; })) {
        continue;
      }
      slots.present[begin + i] = 1;
      // XOR with the slot's mask from MakeTokenRanges turns the little-endian entry back into the
      // item key.
      slots.keys[begin + i] = LoadLittleEndian<uint64_t>(row) ^ masks[begin + i];
    }
    if (read) read(end, total);
  }
  return slots;
}

// Walks the ranges in the same end-to-end order that ReadEntrySlots numbers its slots, so slot
// indexes from the two agree. Each position is range.first + k, cut to 32 bits.
void ForEachSlot(const std::vector<TokenRange>& ranges,
                 const std::function<void(uint32_t, uint32_t, size_t)>& visit) {
  size_t slot = 0;
  for (const TokenRange& range : ranges) {
    for (uint64_t k = 0; k < range.count; ++k, ++slot) {
      visit(range.list, static_cast<uint32_t>(range.first + k), slot);
    }
  }
}

RecordCensus ReadRecords(IndexCore& core, const std::vector<uint64_t>& keys,
                         const std::function<void(uint64_t, uint64_t)>& read) {
  RecordCensus census;
  census.states.reserve(keys.size());
  census.content_keys.assign(keys.size(), 0);
  census.metadata.resize(keys.size());
  // States are appended round by round in key order, so states[j] belongs to keys[j].
  for (size_t begin = 0; begin < keys.size(); begin += kRecordFetchChunk) {
    const size_t end = std::min(keys.size(), begin + kRecordFetchChunk);
    const std::vector<Bytes> sealed = core.data_store().BatchGetVariable(
        std::vector<uint64_t>(keys.begin() + begin, keys.begin() + end));
    const std::vector<ValueState> states =
        OpenEach(sealed, core.data_key(), [&](size_t i, const Bytes& plaintext) {
          const size_t slot = begin + i;
          const ItemRecordView view =
              ParseItemRecord(plaintext.data(), plaintext.size(), core.payload_size());
          // A record that parses without an id is unreadable.
          if (view.id.empty()) return ValueState::kUnreadable;
          // The contents key comes from the id before the key check, so a record filed under the
          // wrong key still names the item it really is; only good records also keep their
          // metadata.
          census.content_keys[slot] = HashItemId(view.id, core.content_key());
          if (!RecordMatchesKey(plaintext.data(), plaintext.size(), keys[slot], core.data_key())) {
            return ValueState::kMisplaced;
          }
          census.metadata[slot].assign(view.metadata);
          return ValueState::kGood;
        });
    census.states.insert(census.states.end(), states.begin(), states.end());
    if (read) read(end, keys.size());
  }
  return census;
}

std::vector<ValueState> ReadContents(IndexCore& core, const std::vector<uint64_t>& keys) {
  std::vector<ValueState> states;
  states.reserve(keys.size());
  for (size_t begin = 0; begin < keys.size(); begin += kRecordFetchChunk) {
    const size_t end = std::min(keys.size(), begin + kRecordFetchChunk);
    const std::vector<Bytes> sealed = core.items_store().BatchGetVariable(
        std::vector<uint64_t>(keys.begin() + begin, keys.begin() + end));
    const std::vector<ValueState> round =
        OpenEach(sealed, core.content_key(), [&](size_t i, Bytes& plaintext) {
          try {
            // A binding that does not match keys[begin + i] throws, and that marks the value
            // misplaced rather than unreadable.
            UnbindFromKey(plaintext, keys[begin + i]);
          } catch (const std::exception&) {
            return ValueState::kMisplaced;
          }
          return ValueState::kGood;
        });
    states.insert(states.end(), round.begin(), round.end());
  }
  return states;
}

}  // namespace zorvex::internal
