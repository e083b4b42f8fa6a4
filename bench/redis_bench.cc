// The Redis store's batch push and batch get of 100,000 fixed-size values
// against the same work done with plain hiredis calls (pipelined HSET, one
// HMGET) from this program, on the same server, in the same run. Needs a
// server: ZV_TEST_REDIS_HOST / ZV_TEST_REDIS_PORT (scripts/bench.sh starts one).
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backing_store/redis_keystore.h"
#include "base/little_endian.h"
#include "bench_timing.h"

namespace {

using zorvex::internal::ByteMatrix;
using zorvex::internal::StoreLittleEndian;
using zorvex::internal::backing_store::RedisKeystore;
using zorvex::internal::backing_store::StoreRole;
using zorvex_bench::BestSeconds;

// Every run pushes and reads back this many values, so the printed rates are kItems divided by the
// best time.
constexpr uint64_t kItems = 100000;
constexpr uint64_t kValueSize = 8;  // what the store's fixed-size batches carry: list entries
constexpr int kRepeats = 5;
// Seed of the RedisKeystore; in the index role the store's hash is named by this seed plus zero,
// which store_hash below rebuilds.
constexpr uint64_t kStoreSeed = 0x5eed0000;
// Name of the hash the hiredis reference writes, different from the store's hash so the two sides
// never read each other's values.
constexpr uint64_t kRawIdentity = 0x7a770000;

// Encodes a value as 8 little-endian bytes; for example 1 gives 01 followed by seven zero bytes.
// Used for both hash names.
std::string Le8(uint64_t value) {
  std::string bytes(8, '\0');
  StoreLittleEndian<uint64_t>(value, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

// The reference: what a program would write with hiredis alone.
class RawClient {
 public:
  // redisConnect can return null or a context with err set; ok() covers both, and main checks it
  // before any command.
  RawClient(const char* host, int port) : context_(redisConnect(host, port)) {}
  ~RawClient() { redisFree(context_); }
  bool ok() const { return context_ != nullptr && context_->err == 0; }

  void Delete(const std::string& hash) {
    freeReplyObject(redisCommand(context_, "DEL %b", hash.data(), hash.size()));
  }
  // Queues one HSET per key with redisAppendCommand and only then reads the replies, one per
  // command in order, so the whole batch is a single pipelined round of writes. Each field is the
  // key's 8 little-endian bytes, and any failed reply aborts the program.
  void PipelinedHset(const std::string& hash, const std::vector<uint64_t>& keys,
                     const ByteMatrix& values) {
    for (uint64_t i = 0; i < keys.size(); ++i) {
      uint8_t field[8];
      StoreLittleEndian<uint64_t>(keys[i], field);
      redisAppendCommand(context_, "HSET %b %b %b", hash.data(), hash.size(), field, size_t{8},
                         values.Row(i), static_cast<size_t>(values.row_length));
    }
    for (uint64_t i = 0; i < keys.size(); ++i) {
      void* reply = nullptr;
      if (redisGetReply(context_, &reply) != REDIS_OK) std::abort();
      freeReplyObject(reply);
    }
  }
  // Builds one HMGET argv whose field pointers point into `fields`. That buffer is sized before
  // the loop and never grows, so the pointers stay valid until redisCommandArgv sends them.
  ByteMatrix Hmget(const std::string& hash, const std::vector<uint64_t>& keys) {
    std::vector<uint8_t> fields(keys.size() * 8);
    std::vector<const char*> argv = {"HMGET", hash.data()};
    std::vector<size_t> lengths = {5, hash.size()};
    for (uint64_t i = 0; i < keys.size(); ++i) {
      StoreLittleEndian<uint64_t>(keys[i], &fields[i * 8]);
      argv.push_back(reinterpret_cast<const char*>(&fields[i * 8]));
      lengths.push_back(8);
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (reply == nullptr) std::abort();
    ByteMatrix out(keys.size(), kValueSize);
    // Replies come back in the order of the requested fields, so element i fills row i. A missing
    // field or a value of the wrong length leaves that row as the ByteMatrix was constructed.
    for (uint64_t i = 0; i < reply->elements; ++i) {
      const redisReply* element = reply->element[i];
      if (element->type == REDIS_REPLY_STRING && element->len == kValueSize) {
        std::memcpy(out.Row(i), element->str, kValueSize);
      }
    }
    freeReplyObject(reply);
    return out;
  }

 private:
  redisContext* context_;
};

}  // namespace

int main() {
  const char* host = std::getenv("ZV_TEST_REDIS_HOST");
  const char* port = std::getenv("ZV_TEST_REDIS_PORT");
  // Without a server the bench reports that it was skipped and exits 0.
  if (host == nullptr || port == nullptr) {
    std::printf("redis bench: ZV_TEST_REDIS_HOST / ZV_TEST_REDIS_PORT not set; skipped\n");
    return 0;
  }
  const std::string dsn = std::string("host:") + host + ",port:" + port + ",db:0";
  RedisKeystore store(zorvex::DBConfig(zorvex::Location::REDIS, "bench", dsn), "bench",
                      kStoreSeed, StoreRole::kIndex);
  RawClient raw(host, std::atoi(port));
  if (!raw.ok()) {
    std::printf("redis bench: cannot connect to %s:%s\n", host, port);
    return 1;
  }

  // The fixed seed gives the same keys and values on every run, so runs can be compared.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> keys(kItems);
  for (auto& key : keys) key = rng();
  ByteMatrix values(kItems, kValueSize);
  for (auto& byte : values.data) byte = static_cast<uint8_t>(rng());
  const std::string store_hash = Le8(kStoreSeed);  // index role: identity = seed + 0
  const std::string raw_hash = Le8(kRawIdentity);

  // Both sides start every push from an empty hash and read back what was written.
  double store_push = 1e30, raw_push = 1e30, store_get = 1e30, raw_get = 1e30;
  // Each repeat deletes the hash before its push, so every push starts from an empty hash and the
  // get that follows reads exactly what was just written.
  for (int r = 0; r < kRepeats; ++r) {
    // The raw client deletes the store's hash too, because store_hash names the same hash the
    // store writes.
    raw.Delete(store_hash);
    store_push =
        std::min(store_push, BestSeconds(1, [&] { store.BatchPushFixedItems(keys, values); }));
    raw.Delete(raw_hash);
    raw_push =
        std::min(raw_push, BestSeconds(1, [&] { raw.PipelinedHset(raw_hash, keys, values); }));
    // Declared outside the timed lambdas so the results can still be compared after timing ends.
    ByteMatrix ours, theirs;
    store_get = std::min(store_get, BestSeconds(1, [&] { ours = store.BatchGetItems(keys); }));
    raw_get = std::min(raw_get, BestSeconds(1, [&] { theirs = raw.Hmget(raw_hash, keys); }));
    // Whole-buffer equality requires every row to come back in key order with its exact bytes.
    if (ours.data != values.data || theirs.data != values.data) {
      std::printf("redis bench: MISMATCH in what was read back\n");
      return 1;
    }
  }
  // Leaves the server without either bench hash.
  raw.Delete(store_hash);
  raw.Delete(raw_hash);

  std::printf("redis store, %llu values of %llu bytes (best of %d):\n",
              static_cast<unsigned long long>(kItems), static_cast<unsigned long long>(kValueSize),
              kRepeats);
  // Rates are kItems / seconds / 1e3; for example a 0.5 s push prints 200 k items/s. A ratio above
  // 1 means the store took longer than plain hiredis.
  std::printf("  batch push: store %.0f k items/s, raw pipelined HSET %.0f k items/s, "
              "ratio store/raw time = %.2fx (target <= 1.3x)\n",
              kItems / store_push / 1e3, kItems / raw_push / 1e3, store_push / raw_push);
  std::printf("  batch get:  store %.0f k items/s, raw HMGET %.0f k items/s, "
              "ratio store/raw time = %.2fx (target <= 1.3x)\n",
              kItems / store_get / 1e3, kItems / raw_get / 1e3, store_get / raw_get);
  return 0;
}
