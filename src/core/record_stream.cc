#include "core/record_stream.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/stopwatch.h"
#include "core/record_binding.h"
#include "crypto/gcm_record.h"

namespace zorvex::internal {
namespace {

// Records per task: small enough to balance two threads, large enough to
// make the task overhead negligible.
constexpr size_t kBlock = 250;

// A decryption context set up for AES-256-GCM; each record brings its key and
// IV. One per block, freed (and with it the key schedule, which OpenSSL
// cleanses) when the block is done: no context keyed with an index's key
// outlives the call. Null if the library cannot provide one.
CipherContext BlockDecryptContext() {
  CipherContext ctx = NewCipherContext();
  if (ctx && EVP_DecryptInit_ex(ctx.get(), Aes256Gcm(), nullptr, nullptr, nullptr) != 1) {
    ctx.reset();
  }
  return ctx;
}

// The message AesGcmDecrypt gives for a record that failed to open (it also logs it).
std::string DecryptionError(const Bytes& record, const Key32& key) {
  std::string error;
  try {
    AesGcmDecrypt(record, key, error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return error.empty() ? "Decryption final step failed" : error;
}

// One round trip's records and what became of them.
struct Chunk {
  size_t first_slot = 0;
  std::vector<Bytes> records;
  std::vector<std::string> errors;  // per record, empty when it opened
  std::atomic<bool> substituted{false};  // a record opened but was another item's
  std::exception_ptr failure;       // what a block could not survive (allocation), if anything
};

struct Shared {
  const Key32& key;
  const std::vector<uint64_t>& keys;
  uint64_t payload_size;
  std::vector<DecodedItems>& segments;
  const std::vector<uint64_t>& starts;
  std::vector<uint8_t>& live;
};

// Decrypts and decodes records [begin, end) of `chunk` into their slots;
// returns the thread time spent in each step.
std::pair<double, double> ProcessBlock(Chunk& chunk, size_t begin, size_t end, Shared& out) {
  const CipherContext block_ctx = BlockDecryptContext();
  EVP_CIPHER_CTX* ctx = block_ctx.get();
  Bytes plaintext;
  double decrypt = 0;
  double decode = 0;
  // Every record of the block has the same key: the context keeps its key
  // schedule from the first record that opened, and each later one brings only
  // its IV (the context may have served another key in the block before).
  bool keyed = false;
  Stopwatch watch;
  for (size_t i = begin; i < end; ++i) {
    const Bytes& record = chunk.records[i];
    if (record.empty()) continue;  // deleted after its list entry was written
    if (ctx == nullptr || record.size() < kRecordOverhead) {
      chunk.errors[i] = DecryptionError(record, out.key);
      continue;
    }
    plaintext.resize(record.size() - kRecordOverhead);
    if (OpenRecord(ctx, keyed ? nullptr : out.key.data(), record.data(), record.size(),
                   plaintext.data()) != GcmStatus::kOk) {
      chunk.errors[i] = DecryptionError(record, out.key);
      keyed = false;
      continue;
    }
    keyed = true;
    decrypt += watch.Lap();
    const size_t slot = chunk.first_slot + i;
    if (!RecordMatchesKey(plaintext.data(), plaintext.size(), out.keys[slot], out.key)) {
      chunk.substituted.store(true, std::memory_order_relaxed);
      continue;
    }
    const size_t segment =
        std::upper_bound(out.starts.begin(), out.starts.end(), slot) - out.starts.begin() - 1;
    DecodedItems& items = out.segments[segment];
    const size_t row = slot - out.starts[segment];
    const ItemRecordView view =
        ParseItemRecord(plaintext.data(), plaintext.size(), out.payload_size);
    items.ids[row].assign(view.id);
    items.list_numbers[row] = view.list_number;
    items.metadata[row].assign(view.metadata);
    if (view.payload != nullptr) {
      std::memcpy(items.payloads.Row(row), view.payload, out.payload_size);
    }
    out.live[slot] = 1;
    decode += watch.Lap();
  }
  return {decrypt, decode};
}

// The first failure among the chunks, if any.
std::string FirstError(const std::vector<std::unique_ptr<Chunk>>& chunks) {
  for (const auto& chunk : chunks) {
    if (chunk->failure) std::rethrow_exception(chunk->failure);
    if (chunk->substituted.load(std::memory_order_relaxed)) return kRecordKeyMismatch;
    for (const std::string& error : chunk->errors) {
      if (!error.empty()) return error;
    }
  }
  return std::string();
}

}  // namespace

std::vector<uint8_t> StreamItemRecords(backing_store::Keystore& store, const Key32& key,
                                       uint64_t payload_size, const std::vector<uint64_t>& keys,
                                       DecodedItems& items, RecordStreamTimes& times) {
  std::vector<DecodedItems> segments(1);
  std::vector<uint8_t> live =
      StreamItemRecords(store, key, payload_size, keys, segments, {0}, times);
  items = std::move(segments[0]);
  return live;
}

std::vector<uint8_t> StreamItemRecords(backing_store::Keystore& store, const Key32& key,
                                       uint64_t payload_size, const std::vector<uint64_t>& keys,
                                       std::vector<DecodedItems>& segments,
                                       const std::vector<uint64_t>& starts,
                                       RecordStreamTimes& times) {
  for (size_t s = 0; s < segments.size(); ++s) {
    const uint64_t end = s + 1 < starts.size() ? starts[s + 1] : keys.size();
    const uint64_t rows = end - starts[s];
    DecodedItems& items = segments[s];
    items.ids.assign(rows, std::string());
    items.list_numbers.assign(rows, 0);
    items.metadata.assign(rows, std::string());
    items.payloads = ByteMatrix(payload_size > 0 ? rows : 0, payload_size);
  }
  std::vector<uint8_t> live(keys.size(), 0);
  Shared out{key, keys, payload_size, segments, starts, live};

  // Nothing may leave the parallel region: the store's exceptions and any
  // other (a failed allocation) are kept and rethrown after it.
  std::exception_ptr store_failure;
  std::exception_ptr failure;
  std::string decryption_failure;
  double decrypt = 0;
  double decode = 0;
  Stopwatch wall;
  double fetch = 0;
  // Outside the region, so that the tasks still borrowing them outlive a
  // failure of the master: the region's end waits for every task.
  std::vector<std::unique_ptr<Chunk>> in_flight;
#pragma omp parallel
#pragma omp master
  try {
    // The master is the calling thread: it alone talks to the store.
    for (size_t begin = 0; begin < keys.size() && decryption_failure.empty();
         begin += kRecordFetchChunk) {
      const size_t end = std::min(keys.size(), begin + kRecordFetchChunk);
      auto chunk = std::make_unique<Chunk>();
      chunk->first_slot = begin;
      Stopwatch fetch_watch;
      try {
        chunk->records =
            store.BatchGetVariable(std::vector<uint64_t>(keys.begin() + begin, keys.begin() + end));
      } catch (...) {
        store_failure = std::current_exception();
        break;
      }
      fetch += fetch_watch.Lap();
      chunk->errors.resize(chunk->records.size());
      Chunk* target = chunk.get();
      in_flight.push_back(std::move(chunk));
      for (size_t block = 0; block < target->records.size(); block += kBlock) {
        const size_t block_end = std::min(target->records.size(), block + kBlock);
#pragma omp task firstprivate(target, block, block_end) shared(out, decrypt, decode)
        try {
          const auto [d, c] = ProcessBlock(*target, block, block_end, out);
#pragma omp atomic
          decrypt += d;
#pragma omp atomic
          decode += c;
        } catch (...) {
#pragma omp critical(zv_record_stream_failure)
          if (!target->failure) target->failure = std::current_exception();
        }
      }
      if (in_flight.size() == kRecordChunksInFlight) {
#pragma omp taskwait
        decryption_failure = FirstError(in_flight);
        in_flight.clear();
      }
    }
#pragma omp taskwait
    if (decryption_failure.empty()) decryption_failure = FirstError(in_flight);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (store_failure) std::rethrow_exception(store_failure);
  if (decryption_failure == kRecordKeyMismatch) throw std::runtime_error(kRecordKeyMismatch);
  if (!decryption_failure.empty()) {
    throw std::runtime_error("Decryption failed: " + decryption_failure);
  }
  const double parallel = std::max(0.0, wall.Lap() - fetch);
  const double busy = decrypt + decode;
  times.fetch += fetch;
  times.decrypt += busy > 0 ? parallel * decrypt / busy : parallel;
  times.decode += busy > 0 ? parallel * decode / busy : 0;
  return live;
}

}  // namespace zorvex::internal
