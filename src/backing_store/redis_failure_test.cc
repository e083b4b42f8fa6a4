// What a RedisKeystore does when its server stops answering or goes away:
// a clear std::runtime_error within the read/write timeout, never a hang, a
// crash (SIGPIPE) or a reply that belongs to an earlier command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/redis_keystore.h"
#include "backing_store/testing/redis_test_support.h"
#include "base/testing/exception_message.h"
#include "base/testing/log_capture.h"

namespace zorvex::internal::backing_store {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zorvex::testing::OwnRedisServer;
using zorvex::testing::RedisConnectionString;

// Long enough for one batch of kRoundKeys keys to be answered under the sanitizers
// on a busy machine; a hang still never ends, so the test keeps its point.
constexpr milliseconds kShortTimeout{1500};
constexpr uint64_t kRoundKeys = 100000;

zorvex::DBConfig At(const OwnRedisServer& server) {
  return zorvex::DBConfig(zorvex::Location::REDIS, "t", RedisConnectionString(server.address()));
}

RedisTimeouts Short() {
  RedisTimeouts timeouts;
  timeouts.io = kShortTimeout;
  return timeouts;
}

std::string Message(const std::function<void()>& call) {
  return zorvex::testing::MessageOf<std::runtime_error>(call);
}

TEST(RedisKeystoreFailures, ServerGoneMidOperationFailsWithinTheTimeout) {
  struct Case {
    const char* name;
    bool freeze;  // SIGSTOP (silent server) instead of SIGKILL (connection closed)
  };
  for (const Case& c : {Case{"killed", false}, Case{"frozen", true}}) {
    SCOPED_TRACE(c.name);
    zorvex::LogCapture log;
    OwnRedisServer server;
    RedisKeystore store(At(server), "idx", 1, StoreRole::kData, Short());
    std::vector<uint64_t> keys(kRoundKeys);
    for (uint64_t i = 0; i < keys.size(); ++i) keys[i] = i;
    const ByteMatrix values(keys.size(), 8);
    std::atomic<int> rounds{0};
    std::atomic<int64_t> first_round_us{0};
    std::future<std::string> failure = std::async(std::launch::async, [&] {
      return Message([&] {
        for (;; ++rounds) {
          const auto start = Clock::now();
          store.BatchPushFixedItems(keys, values);
          store.BatchGetItems(keys);
          if (rounds == 0) {
            first_round_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 Clock::now() - start).count();
          }
        }
      });
    });
    // A first round that fails (a loaded machine can miss the short timeout)
    // ends the worker before the server goes: report it instead of waiting.
    while (rounds == 0 && failure.wait_for(milliseconds(5)) != std::future_status::ready) {
    }
    if (rounds == 0) {
      ADD_FAILURE() << "the first round failed with the server up: " << failure.get();
      continue;
    }
    std::this_thread::sleep_for(milliseconds(30));  // into the next round
    const auto gone = Clock::now();
    if (c.freeze) {
      server.Freeze();
    } else {
      server.Kill();
    }
    // The interrupted round may still have its own work to do (queuing and
    // copying the round's values takes seconds on a loaded machine under the
    // sanitizers); then at most two timed-out writes (one that moved some
    // bytes, one that moved none) or one timed-out read. A hang never ends.
    const auto allowed = 2 * std::chrono::microseconds(first_round_us.load()) +
                         4 * kShortTimeout + std::chrono::seconds(2);
    const bool ended = failure.wait_for(allowed) == std::future_status::ready;
    const auto waited = Clock::now() - gone;
    if (!ended) {
      server.Kill();  // unblock the operation before reporting
      failure.wait();
      ADD_FAILURE() << "the operation hung after the server went away";
      continue;
    }
    const std::string message = failure.get();
    EXPECT_TRUE(message == "HSET command failed in batch execution" ||
                message == "HMGET command failed")
        << message;
    EXPECT_TRUE(log.Has("ERROR", message));
    if (c.freeze) {
      EXPECT_GE(waited, kShortTimeout / 2);  // it did wait for the server
    }

    // The connection is finished: later calls say so instead of trying again.
    const std::string later = Message([&] { store.GetItem(1); });
    EXPECT_EQ(later.rfind("Redis connection is unusable after an earlier failure (", 0), 0u)
        << later;
    if (c.freeze) {
      // A new store cannot hang on a silent server either.
      const auto start = Clock::now();
      const std::string refused =
          Message([&] { RedisKeystore(At(server), "idx", 1, StoreRole::kData, Short()); });
      EXPECT_LT(Clock::now() - start, kShortTimeout + std::chrono::seconds(2));
      EXPECT_EQ(refused.rfind("Failed to select Redis database (db=0): ", 0), 0u) << refused;
    }
  }
}

TEST(RedisKeystoreFailures, NoStaleReplyAfterATimedOutPipeline) {
  zorvex::LogCapture log;
  OwnRedisServer server;
  RedisKeystore store(At(server), "idx", 1, StoreRole::kData, Short());
  store.PushItem(1, {'o', 'l', 'd'});
  zorvex::testing::RawRedis raw(server.address());
  // The server reads nothing for twice the timeout.
  const milliseconds pause = 2 * kShortTimeout;
  raw.Command("CLIENT PAUSE %d ALL", static_cast<int>(pause.count()));

  const auto start = Clock::now();
  EXPECT_EQ(Message([&] { store.BatchPushItems({1, 2}, {{'n', 'e', 'w'}, {'t', 'w', 'o'}}); }),
            "HSET command failed in batch execution");
  EXPECT_LT(Clock::now() - start, kShortTimeout + std::chrono::seconds(1));

  // Once the pause ends the server answers the pipeline; those replies must
  // never be taken for the answers of later calls.
  std::this_thread::sleep_for(pause + milliseconds(100));
  const std::string expected = Message([&] { store.GetItem(2); });
  EXPECT_EQ(expected.rfind("Redis connection is unusable after an earlier failure (", 0), 0u)
      << expected;
  EXPECT_EQ(Message([&] { store.CountItems(); }), expected);
  EXPECT_EQ(Message([&] { store.BatchPushItems({3}, {{'x'}}); }), expected);
  EXPECT_TRUE(log.Has("ERROR", expected));

  // What the server did execute stays applied.
  RedisKeystore fresh(At(server), "idx", 1, StoreRole::kData, Short());
  EXPECT_EQ(fresh.GetItem(2), (Bytes{'t', 'w', 'o'}));
}

}  // namespace
}  // namespace zorvex::internal::backing_store
