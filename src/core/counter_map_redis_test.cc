// The counter map's compare-and-set under real contention: several processes
// reserving positions in one list of one index, each through its own
// connection to the Redis test server, must never be handed the same position.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backing_store/testing/redis_test_support.h"
#include "core/counter_map.h"

namespace zorvex::internal {
namespace {

// The lists of an index before any rebuild: epoch 0, `n` of them.
ListGeneration Lists(uint64_t n) { return {0, kUnknownQuantizer, n}; }


constexpr int kProcesses = 4;
constexpr int kReservationsEach = 1000;

Key32 TestKey() {
  Key32 key;
  key.fill(0x3c);
  return key;
}

// Child process: waits for `go` to close, reserves one position at a time and
// writes the positions, then the number of rounds it lost, to `out`. Never
// returns.
[[noreturn]] void ReserveInChild(uint64_t seed, int go, int out) {
  int status = 0;
  try {
    char byte;
    if (::read(go, &byte, 1) != 0) throw std::runtime_error("start signal");
    auto store =
        zorvex::testing::MakeTestRedisKeystore("idx", seed, backing_store::StoreRole::kIndex);
    zorvex::Logger quiet;  // errors only: losing a round is routine here
    std::mt19937 random(std::random_device{}());
    // A short back-off keeps the writers colliding often.
    uint32_t lost = 0;
    const Key32 key = TestKey();
    CounterMap map(*store, key, quiet, [&](std::chrono::milliseconds) {
      ++lost;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    });
    std::vector<uint32_t> positions;
    for (int i = 0; i < kReservationsEach; ++i) positions.push_back(map.Reserve({0}, Lists(1)).at(0));
    positions.push_back(lost);
    const size_t bytes = positions.size() * sizeof(uint32_t);
    if (::write(out, positions.data(), bytes) != static_cast<ssize_t>(bytes)) status = 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reserving child failed: %s\n", e.what());
    status = 1;
  }
  ::_exit(status);
}

TEST(CounterMapOverRedis, ConcurrentProcessesNeverShareAPosition) {
  const uint64_t seed = zorvex::testing::TestRedisSeed();
  zorvex::testing::TestRedisAddress();  // fail here, clearly, without a server
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  std::vector<int> results;
  for (int p = 0; p < kProcesses; ++p) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      ::close(out[0]);
      ReserveInChild(seed, go[0], out[1]);
    }
    ::close(out[1]);
    children.push_back(child);
    results.push_back(out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);  // all start together

  std::set<uint32_t> seen;
  uint64_t lost = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<uint32_t> positions(kReservationsEach + 1);  // + the rounds lost
    const size_t bytes = positions.size() * sizeof(uint32_t);
    size_t got = 0;
    for (ssize_t n; got < bytes && (n = ::read(results[p], reinterpret_cast<char*>(
                                                              positions.data()) + got,
                                                bytes - got)) > 0;) {
      got += static_cast<size_t>(n);
    }
    ::close(results[p]);
    int status = 0;
    ::waitpid(children[p], &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << p << " failed";
    ASSERT_EQ(got, bytes);
    lost += positions.back();
    positions.pop_back();
    for (int i = 1; i < kReservationsEach; ++i) EXPECT_LT(positions[i - 1], positions[i]);
    for (uint32_t position : positions) {
      EXPECT_TRUE(seen.insert(position).second) << "position " << position << " handed out twice";
    }
  }
  // The writers did collide, so the compare-and-set was what kept them apart.
  EXPECT_GT(lost, 0u);
  std::printf("rounds lost to another writer: %llu\n", static_cast<unsigned long long>(lost));
  // No gaps either: positions 0 .. 3,999, and one accepted write per reservation.
  EXPECT_EQ(seen.size(), size_t{kProcesses * kReservationsEach});
  EXPECT_EQ(*seen.rbegin(), uint32_t{kProcesses * kReservationsEach - 1});
  auto store =
      zorvex::testing::MakeTestRedisKeystore("idx", seed, backing_store::StoreRole::kIndex);
  zorvex::Logger quiet;
  const Key32 key = TestKey();
  CounterMap map(*store, key, quiet);
  map.Load(1);
  EXPECT_EQ(map.counters(), std::vector<uint32_t>{kProcesses * kReservationsEach});
  EXPECT_EQ(map.version(), uint64_t{kProcesses * kReservationsEach});
  store->DeleteIndex();
}

}  // namespace
}  // namespace zorvex::internal
