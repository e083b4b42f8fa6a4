// What the file store adds to the shared contract (store_contract_test.cc):
// its file and tables, refusal of files it must not touch, all-or-nothing
// writes, waiting for other processes, surviving a killed writer, and several
// indexes in one file.
#include "backing_store/sqlite_keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/sqlite_database.h"
#include "backing_store/store_error.h"
#include "backing_store/testing/store_contract.h"
#include "base/testing/exception_message.h"
#include "base/testing/child_process.h"
#include "base/testing/log_capture.h"
#include "base/testing/scratch_dir.h"

namespace zorvex::internal::backing_store {
namespace {

using zorvex::testing::ChildProcess;
using zorvex::testing::ScratchDir;

constexpr uint64_t kMapKey = ~uint64_t{0};
constexpr uint64_t kVersionKey = 42;

// Builds a SQLITE location whose connection string is the file path; leaving the table unset
// selects the default table name, so the tables are zorvex_data and zorvex_config.
zorvex::DBConfig At(const std::string& path, std::optional<std::string> table = std::nullopt) {
  return zorvex::DBConfig(zorvex::Location::SQLITE, std::move(table), path);
}

// Reads the whole file as raw bytes. The tests compare these snapshots to prove that a refused
// file was left unchanged byte for byte.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The error a store construction throws, or "" when it succeeds.
template <typename Exception>
std::string ConstructionError(const zorvex::DBConfig& location) {
  // The store is built and destroyed inside the lambda, so a successful construction also closes
  // the file before the next case runs.
  return zorvex::testing::MessageOf<Exception>(
      [&] { SqliteKeystore store(location, "idx", 1, StoreRole::kData); });
}

TEST(SqliteKeystore, CreatesFoldersFileAndTables) {
  ScratchDir dir;
  const std::string path = dir.File("a/b/index.db");
  // Both stores share one file but name different tables; the mixed-case name "Vectors_1" appears
  // below in lower case as vectors_1_data and vectors_1_config.
  SqliteKeystore named(At(path, "Vectors_1"), "idx", 1, StoreRole::kData);
  SqliteKeystore unnamed(At(path), "idx", 1, StoreRole::kData);
  named.PushItem(1, B("in vectors_1"));
  // The unnamed store reads zorvex_data, so the row pushed into vectors_1_data is invisible to it,
  // and a missing key reads as empty Bytes.
  EXPECT_EQ(unnamed.GetItem(1), Bytes());  // another table, the default one
  auto db = SqliteDatabase::OpenExisting(path);
  ASSERT_NE(db, nullptr);
  for (const char* table : {"vectors_1_data", "vectors_1_config", "zorvex_data", "zorvex_config"}) {
    EXPECT_TRUE(db->HasTable(table)) << table;
  }
}

TEST(SqliteKeystore, RefusesLocationsItCannotUseAndLeavesFilesAlone) {
  ScratchDir dir;
  const std::string not_a_folder = dir.File("plain-file");
  std::ofstream(not_a_folder) << "just text";
  const std::string not_a_database = dir.File("notes.db");
  std::ofstream(not_a_database) << "these are notes, not a database\n";
  const std::string foreign_table = dir.File("foreign.db");
  // A zorvex_data table with foreign columns: construction must refuse it rather than alter or
  // reuse it.
  SqliteDatabase::OpenForWriting(foreign_table)
      ->Execute("CREATE TABLE zorvex_data (id TEXT, payload TEXT)");
  // A folder carrying a database file's name.
  std::filesystem::create_directory(dir.File("folder.db"));
  const std::string foreign_before = FileBytes(foreign_table);

  struct Case {
    zorvex::DBConfig location;
    std::string message_start;
  };
  const Case argument_errors[] = {
      {zorvex::DBConfig(zorvex::Location::SQLITE), "A sqlite location needs the database file's path"},
      {At(""), "A sqlite location needs the database file's path"},
      {At(dir.File("x.db"), "x'); DROP TABLE t; --"), "Invalid table name 'x'); DROP TABLE t; --'"},
  };
  for (const Case& c : argument_errors) {
    // rfind(prefix, 0) == 0 holds exactly when the message begins with the expected text.
    EXPECT_EQ(ConstructionError<std::invalid_argument>(c.location).rfind(c.message_start, 0), 0u)
        << c.message_start;
  }
  const Case runtime_errors[] = {
      {At(not_a_folder + "/sub/index.db"), "Cannot create folder " + not_a_folder + "/sub"},
      {At(dir.File("folder.db")), "Cannot open database " + dir.File("folder.db") + ": it is a folder"},
      {At(not_a_database), "Cannot open database " + not_a_database + ": file is not a database"},
      {At(foreign_table),
       "Table zorvex_data in " + foreign_table + " exists but does not match the expected schema"},
  };
  for (const Case& c : runtime_errors) {
    // Storage failures, as the one exception type callers can tell from a bad argument.
    EXPECT_EQ(ConstructionError<StoreError>(c.location).rfind(c.message_start, 0), 0u)
        << ConstructionError<std::runtime_error>(c.location);
  }
  EXPECT_EQ(FileBytes(not_a_folder), "just text");
  EXPECT_EQ(FileBytes(not_a_database), "these are notes, not a database\n");
  EXPECT_TRUE(FileBytes(foreign_table) == foreign_before);
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.db")));
}

TEST(SqliteKeystore, AForkedChildNeitherUsesNorClosesTheParentsConnection) {
  ScratchDir dir;
  auto store = std::make_unique<SqliteKeystore>(At(dir.File("forked.db")), "idx", 1,
                                                StoreRole::kData);
  store->PushItem(7, Bytes{1, 2, 3});
  // The child inherits a copy of the store object, including the parent's open connection.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes: 0 refused as it should be, 1 answered, 2 refused otherwise.
    int code = 1;
    try {
      store->GetItem(7);
    } catch (const StoreError& e) {
      // Only a StoreError that mentions another process counts as the expected refusal.
      code = std::string(e.what()).find("another process") != std::string::npos ? 0 : 2;
    } catch (...) {
      code = 2;
    }
    store.reset();  // must leave the parent's connection (and its write-ahead log) alone
    // _exit skips static destructors and atexit handlers, so the child tears down nothing beyond
    // the store it reset.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent can still read and write after the child has gone, so its connection and log were
  // left intact.
  EXPECT_EQ(store->GetItem(7), (Bytes{1, 2, 3}));
  store->PushItem(8, Bytes{4});
  EXPECT_EQ(store->GetItem(8), Bytes{4});
}

TEST(SqliteKeystore, ProcessesCreatingOneNewFileAtOnceAllSucceed) {
  ScratchDir dir;
  const std::string path = dir.File("new/fresh.db");
  std::vector<std::unique_ptr<ChildProcess>> openers;
  for (int p = 0; p < 4; ++p) {
    // Four worker processes race to create the same missing folder and file with the open command.
    openers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{ZV_STORE_WORKER, "open", path}));
  }
  for (auto& opener : openers) {
    // On success each worker prints exactly one line, "ok".
    EXPECT_EQ(opener->ReadAll(), std::vector<std::string>{"ok"});
    const int status = opener->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(SqliteDatabase::OpenExisting(path)->HasTable("zorvex_data"));
}

TEST(SqliteKeystore, ReadOnlyFileIsRefusedAndLeftAlone) {
  ScratchDir dir;
  const std::string path = dir.File("kept.db");
  {
    SqliteKeystore store(At(path), "idx", 1, StoreRole::kData);
    store.PushItem(1, B("precious"));
  }
  const std::string before = FileBytes(path);
  // 0444 makes the file read-only, so opening it for writing must fail without changing a byte.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // Root may write any file, so the attempt runs under an account that may not. That account
  // may not be able to enter the build tree (a checkout under root's 0700 home), so the worker
  // it runs is a copy beside the file, in the scratch folder it can reach.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string worker_copy = dir.File("store_worker");
  std::filesystem::copy_file(ZV_STORE_WORKER, worker_copy);
  ASSERT_EQ(chmod(worker_copy.c_str(), 0755), 0);
  // When the test runs as root, the worker drops to an account that really cannot write the file.
  ChildProcess worker({worker_copy, "open", path}, /*as_nobody=*/geteuid() == 0);
  const std::vector<std::string> output = worker.ReadAll();
  const int status = worker.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  // The worker reports the failure with exit code 1 and a single error line.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0], "error: Cannot open database " + path + " for writing: the file is read-only");
  EXPECT_TRUE(FileBytes(path) == before);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // Once write permission is restored, the value written before the refusal is still there.
  EXPECT_EQ(SqliteKeystore(At(path), "idx", 1, StoreRole::kData).GetItem(1), B("precious"));
}

TEST(SqliteKeystore, FixedReadsCutAndPad) {
  ScratchDir dir;
  // The default fixed value size gives 8-byte rows here, as the assertion below checks.
  SqliteKeystore store(At(dir.File("s.db")), "idx", 1, StoreRole::kIndex);
  store.PushItem(1, B("0123456789"));
  store.PushItem(2, B("abc"));
  const ByteMatrix rows = store.BatchGetItems({1, 2, 3});
  ASSERT_EQ(rows.row_length, 8u);
  // Key 1's ten bytes are cut to "01234567", key 2's "abc" is padded with five zeros, and missing
  // key 3 fills a row of eight zeros: 24 bytes in all.
  EXPECT_EQ(Bytes(rows.data.begin(), rows.data.end()),
            [] {
              Bytes want = B("01234567");
              for (uint8_t c : B("abc")) want.push_back(c);
              want.resize(24, 0);
              return want;
            }());
}

TEST(SqliteKeystore, VersionIsEightBytesAndAMalformedOneCountsAsZero) {
  zorvex::LogCapture log;
  ScratchDir dir;
  SqliteKeystore store(At(dir.File("s.db")), "idx", 1, StoreRole::kIndex);
  // Four bytes instead of eight make the stored version malformed.
  store.PushItem(kVersionKey, Bytes{1, 0, 0, 0});
  // A malformed version reads as 0 and the absent map row reads as empty, with a warning logged.
  EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(Bytes(), uint64_t{0}));
  EXPECT_TRUE(log.Has("WARNING", "Version data has incorrect size"));
  // The expected version 0 matches, so the map is written and the version becomes 1, stored in the
  // eight-byte encoding.
  EXPECT_TRUE(store.PushMap(kMapKey, B("map"), kVersionKey, 0));
  EXPECT_EQ(store.GetItem(kVersionKey), EncodeMapVersion(1));
  // A writer still expecting version 0 loses to the stored version 1: the call returns false and
  // logs the mismatch.
  EXPECT_FALSE(store.PushMap(kMapKey, B("late"), kVersionKey, 0));
  EXPECT_TRUE(log.Has("WARNING", "Version mismatch: expected 0, got 1"));
}

TEST(SqliteKeystore, ConfigurationItemsBelongToTheConfigStore) {
  zorvex::LogCapture log;
  ScratchDir dir;
  const std::string path = dir.File("s.db");
  SqliteKeystore data(At(path), "idx", 1, StoreRole::kData);
  try {
    // A data-role store refuses configuration items outright.
    data.PushConfigItem("idx.cei", B("x"));
    ADD_FAILURE() << "a data store kept a configuration item";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot store config items in a non-config keystore");
  }
  SqliteKeystore config(At(path), "idx", 1, StoreRole::kConfig);
  EXPECT_FALSE(config.ConfigItemExists("idx.cei"));
  try {
    // Loading a missing item throws the same "does not exist" message that RequireSqliteConfigItem
    // uses.
    config.LoadConfigItem("idx.cei");
    ADD_FAILURE() << "loaded a missing item";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Index name 'idx.cei' does not exist in " + path + ".");
  }
}

// Triggers that fail every write of one key, the way a full disk or an I/O
// error fails a write halfway through a transaction.
void FailWritesOfKey(const std::string& path, uint64_t key) {
  // The key goes into the trigger SQL as decimal text.
  const std::string k = std::to_string(key);
  // Failing both INSERT and UPDATE catches new rows and overwrites of existing ones alike. The
  // triggers are named fail_INSERT_<key> and fail_UPDATE_<key> so they can be dropped later.
  for (const char* event : {"INSERT", "UPDATE"}) {
    SqliteDatabase::OpenExisting(path)->Execute(
        std::string("CREATE TRIGGER fail_") + event + "_" + k + " BEFORE " + event +
        " ON zorvex_data WHEN NEW.key = " + k + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  }
}

TEST(SqliteKeystore, WritesAreAllOrNothing) {
  zorvex::LogCapture log;
  ScratchDir dir;
  const std::string path = dir.File("s.db");
  SqliteKeystore store(At(path), "idx", 1, StoreRole::kIndex);
  store.BatchPushItems({1, 2}, {B("old 1"), B("old 2")});
  // The map now stands at version 1; the failed PushMap below expects exactly that version.
  ASSERT_TRUE(store.PushMap(kMapKey, B("map v1"), kVersionKey, 0));
  FailWritesOfKey(path, 666);
  FailWritesOfKey(path, kVersionKey);

  // A 3×8 matrix filled with the byte 9.
  ByteMatrix rows(3, 8);
  rows.data.assign(24, 9);
  struct Case {
    const char* operation;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"BatchPushItems",
       [&] { store.BatchPushItems({1, 666, 3}, {B("new 1"), B("new 666"), B("new 3")}); }},
      {"BatchPushFixedItems", [&] { store.BatchPushFixedItems({2, 3, 666}, rows); }},
      // The map row is written first, then the failing version row.
      {"PushMap", [&] { store.PushMap(kMapKey, B("map v2"), kVersionKey, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Expected format: "SqliteKeystore <operation> failed: " followed by SQLite's message, which
    // names the file.
    const std::string message = std::string("SqliteKeystore ") + c.operation +
                                " failed: SQLite error on " + path + ": injected failure";
    try {
      c.write();
      ADD_FAILURE() << "the write went through";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_TRUE(log.Has("ERROR", message));
    // After every failed case the old values remain and key 3 is still absent.
    EXPECT_EQ(store.BatchGetVariable({1, 2, 3}), (std::vector<Bytes>{B("old 1"), B("old 2"), Bytes()}));
    EXPECT_EQ(store.GetMap(kMapKey, kVersionKey), std::make_pair(B("map v1"), uint64_t{1}));
  }
  // The store stays usable once the fault is gone.
  SqliteDatabase::OpenExisting(path)->Execute("DROP TRIGGER fail_INSERT_666; DROP TRIGGER fail_UPDATE_666");
  // Only the triggers on key 666 are dropped; writes to the version key still fail, but this batch
  // does not touch it.
  store.BatchPushItems({1, 666}, {B("new 1"), B("new 666")});
  EXPECT_EQ(store.BatchGetVariable({1, 666}), (std::vector<Bytes>{B("new 1"), B("new 666")}));
}

TEST(SqliteKeystore, WaitsForAnotherWriterInsteadOfFailing) {
  ScratchDir dir;
  const std::string path = dir.File("s.db");
  SqliteKeystore store(At(path), "idx", 1, StoreRole::kData);
  auto other = SqliteDatabase::OpenExisting(path);
  // BEGIN IMMEDIATE takes the file's write lock and holds it until the thread below commits, about
  // 300 ms later.
  other->Execute("BEGIN IMMEDIATE");  // another writer holds the file's write lock
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other->Execute("COMMIT");
  });
  const uint64_t expected = 0;
  // This call must wait for the lock rather than fail as busy; expected version 0 succeeds on a
  // fresh file.
  EXPECT_TRUE(store.PushMap(kMapKey, B("map"), kVersionKey, expected));
  store.BatchPushItems({1}, {B("one")});
  release.join();
  EXPECT_EQ(store.GetItem(1), B("one"));
}

// Two indexes, each with its four stores, in one file and one pair of tables.
struct IndexStores {
  // The four stores are kept in a fixed role order, and the index() and config() accessors rely on
  // that order.
  IndexStores(const std::string& path, const std::string& name, uint64_t seed) {
    for (StoreRole role : {StoreRole::kIndex, StoreRole::kConfig, StoreRole::kItems, StoreRole::kData}) {
      // Every store of both indexes opens the same file and the same default tables; each store's
      // identity is its seed plus its role.
      stores.push_back(std::make_unique<SqliteKeystore>(At(path), name, seed, role));
    }
  }
  Keystore& index() { return *stores[0]; }
  Keystore& config() { return *stores[1]; }
  std::vector<std::unique_ptr<SqliteKeystore>> stores;
};

TEST(SqliteKeystore, SeveralIndexesInOneFileKeepTheirOwnRows) {
  ScratchDir dir;
  const std::string path = dir.File("shared.db");
  IndexStores alpha(path, "alpha", 1000);
  IndexStores beta(path, "beta", 5000);
  std::vector<uint64_t> keys;
  // Keys 0, 7919, 15838, … up to 999 × 7919 = 7911081, the same set for every store.
  for (uint64_t k = 0; k < 1000; ++k) keys.push_back(k * 7919);
  for (size_t role = 0; role < 4; ++role) {
    // Writing the same keys twice checks that a second push overwrites the rows rather than adding
    // to them.
    for (size_t round = 0; round < 2; ++round) {  // interleaved writes of the same keys
      for (IndexStores* index : {&alpha, &beta}) {
        std::vector<Bytes> values;
        // Each value depends on role and index, so any read that crosses stores shows up. For key
        // 7919 in role 2, alpha stores PatternValue(7939) and beta PatternValue(7940).
        for (uint64_t key : keys) values.push_back(PatternValue(key + role * 10 + (index == &beta), 40));
        index->stores[role]->BatchPushItems(keys, values);
      }
    }
  }
  ASSERT_TRUE(alpha.index().PushMap(kMapKey, B("alpha map"), kVersionKey, 0));
  ASSERT_TRUE(beta.index().PushMap(kMapKey, B("beta map"), kVersionKey, 0));
  // Beta advances to version 2 while alpha stays at 1.
  ASSERT_TRUE(beta.index().PushMap(kMapKey, B("beta map 2"), kVersionKey, 1));
  alpha.config().PushConfigItem("alpha.cei", B("alpha config"));
  beta.config().PushConfigItem("beta.cei", B("beta config"));
  EXPECT_EQ(alpha.index().GetMap(kMapKey, kVersionKey), std::make_pair(B("alpha map"), uint64_t{1}));

  // Every alpha role deletes its rows, and the config store also deletes alpha's configuration
  // items.
  for (auto& store : alpha.stores) store->DeleteIndex();
  for (size_t role = 0; role < 4; ++role) {
    EXPECT_EQ(alpha.stores[role]->CountItems(), 0u);
    std::vector<Bytes> want;
    // Beta's values carry the +1 they were written with, untouched by alpha's deletion.
    for (uint64_t key : keys) want.push_back(PatternValue(key + role * 10 + 1, 40));
    EXPECT_TRUE(beta.stores[role]->BatchGetVariable(keys) == want) << "role " << role;
  }
  EXPECT_EQ(beta.index().GetMap(kMapKey, kVersionKey), std::make_pair(B("beta map 2"), uint64_t{2}));
  // The item keys plus the map row and the version row; the map and version keys are not among the
  // item keys.
  EXPECT_EQ(beta.index().CountItems(), keys.size() + 2);
  // The config table is shared, so this is a real check that alpha's item is gone and not merely
  // hidden.
  EXPECT_FALSE(beta.config().ConfigItemExists("alpha.cei"));
  EXPECT_EQ(beta.config().LoadConfigItem("beta.cei"), B("beta config"));
}

TEST(SqliteKeystore, KilledWriterLosesNothingCommitted) {
  constexpr uint64_t kBatch = 5000;
  constexpr size_t kValueBytes = 600;
  ScratchDir dir;
  const std::string path = dir.File("crash.db");
  std::mt19937 rng(20240601);
  uint64_t next_batch = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The worker pushes batches of 5000 keys with 600-byte values, starting at batch next_batch.
    ChildProcess writer({ZV_STORE_WORKER, "push", path, std::to_string(next_batch), "1000",
                         std::to_string(kBatch), std::to_string(kValueBytes)});
    // Let a few batches commit, then kill the writer somewhere inside the next one.
    uint64_t acknowledged = 0;
    for (int i = 0; i < 3; ++i) {
      const auto line = writer.ReadLine();
      ASSERT_TRUE(line.has_value());
      // Each line acknowledges one committed batch; the number after the first space is that
      // batch's index.
      acknowledged = std::stoull(line->substr(line->find(' ') + 1));
    }
    // A random delay of 0 to 29 ms, so the kill lands at varying points inside a batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    writer.Kill(SIGKILL);
    const int status = writer.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
    while (auto line = writer.ReadLine()) acknowledged = std::stoull(line->substr(line->find(' ') + 1));

    auto db = SqliteDatabase::OpenExisting(path);
    // SQLite's integrity_check must report "ok" after the abrupt kill.
    SqliteStatement check(*db, "PRAGMA integrity_check");
    auto run = check.Start();
    ASSERT_TRUE(run.Step());
    EXPECT_EQ(run.Text(0), "ok");

    // The test reads the worker's rows through this store identity.
    SqliteKeystore store(At(path), "crash", 77, StoreRole::kData);
    // Every batch acknowledged so far, across all rounds, must be present in full.
    for (uint64_t b = 0; b <= acknowledged; ++b) {
      std::vector<uint64_t> keys;
      std::vector<Bytes> want;
      for (uint64_t k = b * kBatch; k < (b + 1) * kBatch; ++k) {
        keys.push_back(k);
        want.push_back(PatternValue(k, kValueBytes));
      }
      ASSERT_TRUE(store.BatchGetVariable(keys) == want) << "committed batch " << b;
    }
    // The batch it was writing is there whole or not at all.
    const uint64_t stored = store.CountItems();
    // The batch in progress was either fully committed or absent. For example, with 2 acknowledged
    // the count is 15000, or 20000 if the kill came after the commit but before the
    // acknowledgement.
    EXPECT_TRUE(stored == (acknowledged + 1) * kBatch || stored == (acknowledged + 2) * kBatch)
        << stored;
    // The next round resumes at the first batch not stored; 20000 / 5000 gives batch 4.
    next_batch = stored / kBatch;
  }
}

TEST(SqliteKeystore, ListsIndexNamesWithoutCreatingAnything) {
  ScratchDir dir;
  const std::string path = dir.File("sub/config.db");
  // A missing file lists nothing, and checking it creates no folder.
  EXPECT_TRUE(ListSqliteIndexNames(At(path)).empty());
  EXPECT_FALSE(std::filesystem::exists(dir.File("sub")));
  {
    // This store creates the tables but leaves zorvex_config empty.
    SqliteKeystore data(At(path), "a", 1, StoreRole::kData);  // tables, but no configuration
  }
  EXPECT_TRUE(ListSqliteIndexNames(At(path)).empty());
  SqliteKeystore config(At(path), "a", 1, StoreRole::kConfig);
  // Only "a.cvs" and "bb.cvs" count: "a.cei" has the wrong suffix, ".cvs" has an empty name, and
  // "c.cvs.old" does not end with ".cvs".
  for (const char* name : {"bb.cvs", "a.cei", "a.cvs", ".cvs", "c.cvs.old"}) {
    config.PushConfigItem(name, B("x"));
  }
  EXPECT_EQ(ListSqliteIndexNames(At(path)), (std::vector<std::string>{"a", "bb"}));
  // Another table name in the same file holds no configuration.
  EXPECT_TRUE(ListSqliteIndexNames(At(path, "other")).empty());

  const std::string not_a_database = dir.File("notes.db");
  std::ofstream(not_a_database) << "these are notes, not a database\n";
  EXPECT_THROW(ListSqliteIndexNames(At(not_a_database)), std::runtime_error);
}

}  // namespace
}  // namespace zorvex::internal::backing_store
