// Several processes writing one PostgreSQL-backed index at once, and a writer
// killed in the middle of a batch. The processes are zorvex_postgres_worker
// (core/testing/postgres_worker_main.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/postgres_keystore.h"
#include "core/index_core.h"
#include "core/testing/postgres_core.h"
#include "core/testing/postgres_worker_values.h"

extern char** environ;

namespace zorvex::internal {
namespace {

using backing_store::StoreRole;

// Starts the worker with `args`, its standard output going to `out_path`.
pid_t StartWorker(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<std::string> all = {ZV_POSTGRES_WORKER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << "cannot start " << argv[0];
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string OutPath(const std::string& name) {
  return "/tmp/zorvex_worker_" + std::to_string(::getpid()) + "_" + name + ".out";
}

// Four processes reserving positions of one list through the counter map at
// the same time never get the same position, and none is lost.
TEST_F(PostgresCoreTest, FourProcessesNeverShareAPosition) {
  CreateIndexCore(Params("shared", 0x33), log_.logger()).reset();
  constexpr int kWorkers = 4;
  constexpr int kReservations = 25;  // of 1, 2, 3, 1, ... positions: 49 each
  std::vector<pid_t> pids;
  for (int w = 0; w < kWorkers; ++w) {
    pids.push_back(StartWorker({"reserve", tables().dsn(), tables().data_table(),
                                tables().config_table(), "shared", std::to_string(0x33),
                                std::to_string(kReservations)},
                               OutPath("reserve" + std::to_string(w))));
  }
  std::vector<uint32_t> positions;
  for (int w = 0; w < kWorkers; ++w) {
    const int status = WaitFor(pids[w]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << w;
    std::ifstream out(OutPath("reserve" + std::to_string(w)));
    for (uint32_t position; out >> position;) positions.push_back(position);
    std::remove(OutPath("reserve" + std::to_string(w)).c_str());
  }
  const uint32_t total = kWorkers * 49;
  ASSERT_EQ(positions.size(), total);
  std::sort(positions.begin(), positions.end());
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(positions[i], i) << "position given twice or lost";
  EXPECT_EQ(LoadIndexCore(Params("shared", 0x33), log_.logger())->counter_map(),
            std::vector<uint32_t>{total});
}

// A writer killed with SIGKILL while its batch is half sent leaves every value
// written before intact, none of the batch, and a store that takes new writes.
TEST_F(PostgresCoreTest, KilledWriterLeavesEveryEarlierValueIntact) {
  constexpr uint64_t kSeed = 77;
  constexpr uint64_t kEarlier = 20000;
  constexpr uint64_t kBatch = 60000;
  auto store = tables().MakeStore("worker", kSeed, StoreRole::kData);
  std::vector<uint64_t> keys;
  std::vector<Bytes> earlier;
  for (uint64_t key = 0; key < kBatch; ++key) keys.push_back(key);
  for (uint64_t key = 0; key < kEarlier; ++key) earlier.push_back(WorkerValue(key, 1));
  store->BatchPushItems(std::vector<uint64_t>(keys.begin(), keys.begin() + kEarlier), earlier);

  // The batch rewrites the earlier keys and adds 40,000 more.
  const std::string app = "zv_killed_" + std::to_string(::getpid());
  const pid_t pid =
      StartWorker({"write", tables().dsn() + " application_name=" + app, tables().data_table(),
                   std::to_string(kSeed), "0", std::to_string(kBatch), "2"},
                  OutPath("write"));
  const std::string writing = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                              app + "' AND backend_xid IS NOT NULL";
  bool mid_batch = false;
  for (int i = 0; i < 5000 && !mid_batch; ++i) {
    mid_batch = tables().Value(writing) == "1";
    if (!mid_batch) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  const int status = WaitFor(pid);
  std::remove(OutPath("write").c_str());
  ASSERT_TRUE(mid_batch) << "the writer never showed a write transaction";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The server ends the orphaned transaction once it finds the client gone.
  const std::string connected =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'";
  for (int i = 0; i < 1000 && tables().Value(connected) != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::vector<Bytes> found = store->BatchGetVariable(keys);
  for (uint64_t key = 0; key < kBatch; ++key) {
    ASSERT_EQ(found[key], key < kEarlier ? WorkerValue(key, 1) : Bytes()) << "key " << key;
  }
  store->BatchPushItems({kBatch, 1}, {WorkerValue(kBatch, 3), WorkerValue(1, 3)});
  EXPECT_EQ(store->BatchGetVariable({kBatch, 1, 2}),
            (std::vector<Bytes>{WorkerValue(kBatch, 3), WorkerValue(1, 3), WorkerValue(2, 1)}));
  EXPECT_TRUE(store->PushMap(kBatch + 10, {1}, kBatch + 11, 0));
}

}  // namespace
}  // namespace zorvex::internal
