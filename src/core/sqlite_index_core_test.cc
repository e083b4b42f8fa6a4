// The index core over the file store: indexes sharing one file, and processes
// sharing one index's counter map.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/testing/child_process.h"
#include "base/testing/log_capture.h"
#include "base/testing/scratch_dir.h"
#include "core/add_items.h"
#include "core/index_core.h"
#include "core/list_query.h"
#include "core/testing/test_index.h"

namespace zorvex::internal {
namespace {

using zorvex::testing::ChildProcess;
using zorvex::testing::ScratchDir;

// Builds parameters that put all four stores of index `name` in the one SQLite file at `path`, so
// indexes built with different names over one path share that file and differ only by name and
// key.
IndexCoreParams FileIndex(const std::string& path, const std::string& name, uint8_t key_fill) {
  IndexCoreParams params;
  params.index_name = name;
  params.index_key.fill(key_fill);
  params.index_location = params.config_location = params.items_location =
      params.data_location = zorvex::DBConfig(zorvex::Location::SQLITE, std::nullopt, path);
  params.payload_size = 8;
  return params;
}

// The argument is taken by value and sorted, so the comparisons below do not depend on the order a
// query returns ids in.
std::vector<std::string> Sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(SqliteIndexCore, IndexesInOneFileKeepTheirOwnListsCountersAndDeletion) {
  zorvex::LogCapture log;
  ScratchDir dir;
  const std::string path = dir.File("indexes.db");
  auto alpha = CreateIndexCore(FileIndex(path, "alpha", 0x11), log.logger());
  auto beta = CreateIndexCore(FileIndex(path, "beta", 0x22), log.logger());
  const std::vector<std::string> alpha_ids = NumberedIds("alpha-", 30);
  const std::vector<std::string> beta_ids = NumberedIds("beta-", 50);
  // Interleaved upserts, each index reserving positions in its own counter map.
  for (size_t round = 0; round < 2; ++round) {
    // Each round takes the next half: round 0 gives ids [0, n) and round 1 gives [n, 2n). With 30
    // ids n is 15, and with 50 it is 25, so the two rounds together cover every id exactly once.
    const auto half = [&](const std::vector<std::string>& ids) {
      const size_t n = ids.size() / 2;
      return std::vector<std::string>(ids.begin() + round * n, ids.begin() + (round + 1) * n);
    };
    AddItems(*alpha, MakeBatch(half(alpha_ids), {}, 1, true, 8));
    AddItems(*beta, MakeBatch(half(beta_ids), {}, 1, true, 8));
  }
  // There is one list, so the counter map has one entry, and it counts the positions handed out:
  // 15 + 15 for alpha and 25 + 25 for beta, despite the interleaving.
  EXPECT_EQ(alpha->counter_map(), std::vector<uint32_t>{30});
  EXPECT_EQ(beta->counter_map(), std::vector<uint32_t>{50});
  EXPECT_EQ(Sorted(QueryLists(*alpha, {0}).ids), Sorted(alpha_ids));
  EXPECT_EQ(Sorted(QueryLists(*beta, {0}).ids), Sorted(beta_ids));

  // Deleting alpha and dropping both cores before reloading checks that the deletion touched only
  // alpha. Loading alpha then throws, while beta, read fresh from the file, keeps its counter and
  // every item.
  alpha->DeleteIndexCore(true);
  alpha.reset();
  beta.reset();
  EXPECT_THROW(LoadIndexCore(FileIndex(path, "alpha", 0x11), log.logger()), std::runtime_error);
  auto reloaded = LoadIndexCore(FileIndex(path, "beta", 0x22), log.logger());
  EXPECT_EQ(reloaded->counter_map(), std::vector<uint32_t>{50});
  const ListItems items = QueryLists(*reloaded, {0});
  ASSERT_EQ(Sorted(items.ids), Sorted(beta_ids));
  for (size_t i = 0; i < items.ids.size(); ++i) {
    // Payloads were written at version 1 with 8 bytes each, so each returned row must equal
    // PayloadOf recomputed from the id returned beside it.
    EXPECT_EQ(Bytes(items.payloads.Row(i), items.payloads.Row(i) + 8), PayloadOf(items.ids[i], 1, 8));
  }
}

TEST(SqliteIndexCore, AnOpenedCoreNoticesItsIndexDeletedOrCreatedAnew) {
  zorvex::LogCapture log;
  ScratchDir dir;
  const std::string path = dir.File("indexes.db");
  auto created = CreateIndexCore(FileIndex(path, "v", 0x11), log.logger());
  auto opened = LoadIndexCore(FileIndex(path, "v", 0x11), log.logger());
  opened->CheckIncarnation();
  created->SetPayloadSize(16);  // a rewrite of the configuration keeps the incarnation
  opened->CheckIncarnation();
  // After the deletion, the opened core throws StaleIndex on its next check.
  created->DeleteIndexCore(true);
  EXPECT_THROW(opened->CheckIncarnation(), StaleIndex);
  // A successor under the same name, with the same key or another: still not the opened one.
  for (uint8_t key_fill : {0x11, 0x22}) {
    // Each successor passes its own check and is deleted before the next key is tried, so both
    // iterations start from a deleted index.
    auto successor = CreateIndexCore(FileIndex(path, "v", key_fill), log.logger());
    EXPECT_THROW(opened->CheckIncarnation(), StaleIndex);
    successor->CheckIncarnation();
    successor->DeleteIndexCore(true);
  }
}

TEST(SqliteIndexCore, ProcessesReservingPositionsNeverGetTheSameOne) {
  constexpr int kProcesses = 4;
  constexpr int kPositionsEach = 1000;
  zorvex::LogCapture log;
  ScratchDir dir;
  const std::string path = dir.File("shared.db");
  // The index is created and the core is released at once, so every worker loads an existing index
  // instead of creating one.
  CreateIndexCore(FileIndex(path, "shared", 0x33), log.logger()).reset();

  std::vector<std::unique_ptr<ChildProcess>> workers;
  for (int p = 0; p < kProcesses; ++p) {
    // Each reservation asks for 1 to 4 positions, so calls of all sizes race.
    workers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        ZV_STORE_WORKER, "reserve", path, std::to_string(kPositionsEach), std::to_string(p + 1)}));
  }
  // Positions from all workers are pooled; after sorting, any position handed out twice shows up
  // as two equal neighbours.
  std::vector<uint32_t> positions;
  for (auto& worker : workers) {
    const std::vector<std::string> lines = worker->ReadAll();
    const int status = worker->Wait();
    // On failure the worker's last output line is shown, since store_worker prints its error on
    // standard output.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (lines.empty() ? "" : lines.back());
    // The last chunk is trimmed to what remains, so every chunk size still yields exactly
    // kPositionsEach lines; with chunk 3, for example, 1000 = 333 * 3 + 1.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kPositionsEach));
    for (const std::string& line : lines) positions.push_back(std::stoul(line));
  }
  std::sort(positions.begin(), positions.end());
  EXPECT_TRUE(std::adjacent_find(positions.begin(), positions.end()) == positions.end())
      << "a position was handed out twice";
  // No duplicates, with the lowest position 0 and the highest 3999, means the 4000 positions are
  // exactly 0..3999 with no gap. The reloaded counter map must then also read 4000.
  EXPECT_EQ(positions.front(), 0u);
  EXPECT_EQ(positions.back(), static_cast<uint32_t>(kProcesses * kPositionsEach - 1));
  auto index = LoadIndexCore(FileIndex(path, "shared", 0x33), log.logger());
  EXPECT_EQ(index->counter_map(), std::vector<uint32_t>{kProcesses * kPositionsEach});
}

}  // namespace
}  // namespace zorvex::internal
