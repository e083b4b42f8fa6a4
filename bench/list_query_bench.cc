// List retrieval, where the time of an encrypted query goes: list 0 holding
// 50,000 items (dimension 128, 50-byte metadata) on the in-memory store, with
// the share of each step. Cold (no list cache) with the tokens derived afresh
// and with the tokens kept from earlier queries (the steady state); served from
// the list cache, read in place (QueryListViews, what a query ranks) and
// copied out flat (QueryLists). The reference, measured in the same run, is the
// bare decryption of the same 50,000 records with one cipher context per
// thread, the floor of any cold query.
#include <omp.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "base/logger.h"
#include "core/add_items.h"
#include "core/index_core.h"
#include "core/list_query.h"
#include "crypto/aes_gcm.h"
#include "crypto/gcm_record.h"

namespace zi = zorvex::internal;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kItems = 50000;
constexpr uint64_t kPayload = 128 * 4;
constexpr int kRepeats = 5;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unique_ptr<zi::IndexCore> MakeIndex(uint64_t cache_lists, zorvex::Logger& logger) {
  zi::IndexCoreParams params;
  params.index_name = "bench";
  params.index_key.fill(3);
  params.payload_size = kPayload;
  params.max_cache_size = cache_lists;
  params.cpu_threads = omp_get_max_threads();
  auto core = zi::CreateIndexCore(params, logger);

  std::mt19937 rng(1);
  zi::ItemBatch batch;
  batch.payloads = zi::ByteMatrix(kItems, kPayload);
  for (uint8_t& b : batch.payloads.data) b = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < kItems; ++i) {
    batch.ids.push_back("item-" + std::to_string(i));
    batch.list_numbers.push_back(0);
    std::string meta = "{\"category\":\"c" + std::to_string(i % 97) + "\",\"n\":" +
                       std::to_string(i) + "}";
    meta.resize(50, ' ');
    batch.metadata.push_back(meta);
  }
  zi::AddItems(*core, batch);
  return core;
}

// The bare cost of opening every record of the index once: the floor of a cold query.
double ReferenceDecryption(zi::IndexCore& core) {
  const std::vector<uint64_t> keys = core.data_store().GetAllKeys();
  const std::vector<zi::Bytes> records = core.data_store().BatchGetVariable(keys);
  std::vector<uint8_t> out(records[0].size() * records.size());
  return zorvex_bench::BestSeconds(kRepeats, [&] {
#pragma omp parallel
    {
      zi::CipherContext ctx = zi::NewCipherContext();
      EVP_DecryptInit_ex(ctx.get(), zi::Aes256Gcm(), nullptr, nullptr, nullptr);
      // The key is set once per context; each record brings its IV.
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, core.data_key().data(), nullptr);
#pragma omp for schedule(static)
      for (int64_t i = 0; i < static_cast<int64_t>(records.size()); ++i) {
        zi::OpenRecord(ctx.get(), nullptr, records[i].data(), records[i].size(),
                       out.data() + i * records[0].size());
      }
    }
  });
}

struct Run {
  double seconds = 1e30;
  zi::QueryListsProfile profile;
  size_t items = 0;
};

enum class Mode {
  kFreshTokens,  // the token cache emptied before every query
  kKeptTokens,   // tokens kept from the unmeasured first query
  kInPlace,      // views of the cached list
  kCopied,       // the cached list copied out flat
};

// Best of kRepeats queries of list 0, after one unmeasured query.
Run Measure(zi::IndexCore& core, Mode mode) {
  zi::QueryListViews(core, {0});
  Run best;
  for (int r = 0; r < kRepeats; ++r) {
    if (mode == Mode::kFreshTokens) core.list_token_cache().Clear();
    zi::QueryListsProfile profile;
    const auto start = Clock::now();
    size_t items = 0;
    if (mode == Mode::kCopied) {
      items = zi::QueryLists(core, {0}, &profile).ids.size();
    } else {
      items = zi::QueryListViews(core, {0}, &profile).size();
    }
    const double seconds = Seconds(start);
    if (seconds < best.seconds) best = {seconds, profile, items};
  }
  return best;
}

void Print(const char* name, const Run& run) {
  const zi::QueryListsProfile& p = run.profile;
  const double total = run.seconds;
  auto share = [&](double part) { return 100.0 * part / total; };
  std::printf("%-14s %8.2f ms  %10.0f items/s  (%zu items)\n", name, 1e3 * total,
              run.items / total, run.items);
  std::printf(
      "               tokens %4.1f%%  entry fetch %4.1f%%  unmask %4.1f%%  record fetch %4.1f%%  "
      "decrypt %4.1f%%  decode %4.1f%%  merge %4.1f%%  other %4.1f%%\n",
      share(p.tokens), share(p.entry_fetch), share(p.unmask), share(p.record_fetch),
      share(p.decrypt), share(p.decode), share(p.merge),
      share(total - p.tokens - p.entry_fetch - p.unmask - p.record_fetch - p.decrypt - p.decode -
            p.merge));
}

}  // namespace

int main() {
  zorvex::Logger logger;  // ERROR level: progress lines are not printed
  zorvex::Logger::SetCurrentLogger(&logger);
  std::printf("QueryLists of one list: %zu items, dimension 128, 50-byte metadata, %d threads\n",
              kItems, omp_get_max_threads());

  auto cold_index = MakeIndex(0, logger);
  const double reference = ReferenceDecryption(*cold_index);
  const Run fresh = Measure(*cold_index, Mode::kFreshTokens);
  const Run kept = Measure(*cold_index, Mode::kKeptTokens);
  cold_index.reset();
  auto cached_index = MakeIndex(1, logger);
  const Run in_place = Measure(*cached_index, Mode::kInPlace);
  const Run copied = Measure(*cached_index, Mode::kCopied);

  Print("cold, tokens", fresh);
  Print("cold, kept", kept);
  Print("cached, views", in_place);
  Print("cached, copy", copied);
  std::printf("reference: bare decryption of the same records %.1f ms (%.0f items/s)\n",
              1e3 * reference, kItems / reference);
  std::printf("cold with kept tokens: %.2f x faster than deriving them; %.2f x the bare "
              "decryption (target >= 1,200,000 items/s cold)\n",
              fresh.seconds / kept.seconds, kept.seconds / reference);
  std::printf("cached read in place: %.0f x faster than cold, %.0f x faster than copying the "
              "cached list out\n",
              kept.seconds / in_place.seconds, copied.seconds / in_place.seconds);
  return 0;
}
