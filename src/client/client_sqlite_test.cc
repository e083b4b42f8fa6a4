// Clients whose indexes live in a database file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/scratch_dir.h"
#include "client/client.h"

namespace zorvex {
namespace {

internal::TelemetryEndpoint NoTelemetry() {
  internal::TelemetryEndpoint endpoint;
  endpoint.host = "";
  return endpoint;
}

// Keys that differ only in their last byte, so each index in a test gets its own key and a wrong
// key differs from the right one in a single byte.
Client::Key32 KeyOf(uint8_t last) {
  Client::Key32 key{};
  key[31] = last;
  return key;
}

TEST(ClientSqlite, IndexesAreCreatedListedLoadedAndDroppedInOneFile) {
  LogCapture log;
  testing::ScratchDir dir;
  // A relative path: the client resolves it against its working directory.
  const DBConfig file(Location::SQLITE, std::nullopt, "data/indexes.db");
  // The constructor taking dir.path() as working directory; the empty listing and the missing data
  // directory show that constructing and listing create no file yet.
  Client client("k", file, file, file, 1, false, dir.path(), NoTelemetry());
  EXPECT_TRUE(client.ListIndexes().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.File("data")));

  client.CreateIndex("second", KeyOf(2), std::nullopt, std::nullopt, &log.logger());
  auto first = client.CreateIndex("first", KeyOf(1), IndexIVFFlat(16), std::nullopt,
                                  DistanceMetric::Cosine, &log.logger());
  // Creating an index makes the missing data directory and the database file under the working
  // directory.
  EXPECT_TRUE(std::filesystem::exists(dir.File("data/indexes.db")));
  // Listed in name order, not creation order: second was created first.
  EXPECT_EQ(client.ListIndexes(), (std::vector<std::string>{"first", "second"}));
  try {
    client.CreateIndex("first", KeyOf(9), std::nullopt, std::nullopt, &log.logger());
    ADD_FAILURE() << "created a second index named first";
  } catch (const std::runtime_error& e) {
    // The index's duplicate-name error reaches the caller wrapped in the CreateIndex prefix.
    EXPECT_EQ(std::string(e.what()), "Failed to create index: Index name first already exists");
  }

  auto loaded = client.LoadIndex("first", KeyOf(1), std::nullopt, &log.logger());
  EXPECT_EQ(loaded->Dimension(), 16u);
  EXPECT_EQ(loaded->MetricName(), "cosine");
  try {
    client.LoadIndex("first", KeyOf(7), std::nullopt, &log.logger());
    ADD_FAILURE() << "loaded with the wrong key";
  } catch (const std::runtime_error& e) {
    // A wrong key surfaces as a decryption failure, thrown as std::runtime_error without the
    // CreateIndex-style prefix.
    EXPECT_EQ(std::string(e.what()), "Failed to decrypt 1 ciphertexts");
  }

  // Dropping through the object made earlier removes that name from the shared file, while the
  // other index stays loadable.
  first->DropIndex();
  EXPECT_EQ(client.ListIndexes(), std::vector<std::string>{"second"});
  EXPECT_THROW(client.LoadIndex("first", KeyOf(1), std::nullopt, &log.logger()), std::runtime_error);
  EXPECT_EQ(client.LoadIndex("second", KeyOf(2), std::nullopt, &log.logger())->IndexName(), "second");
}

TEST(ClientSqlite, FilesMixWithServersButNotWithMemory) {
  testing::ScratchDir dir;
  const DBConfig file(Location::SQLITE, std::nullopt, dir.File("f.db"));
  const DBConfig memory(Location::MEMORY);
  const DBConfig server(Location::POSTGRES, "t", "host=127.0.0.1 port=1");
  const std::string refused =
      "sqlite and memory locations cannot be mixed: an index lives all in memory or all in "
      "persistent storage.";
  // Each row names the three locations and whether the constructor accepts them: files combine
  // with PostgreSQL, but a memory location beside a SQLite one is refused.
  const struct {
    DBConfig index, config, items;
    bool accepted;
  } cases[] = {
      {file, file, file, true},           {file, server, file, true},
      {server, file, server, true},       {file, file, memory, false},
      {memory, file, memory, false},      {file, memory, file, false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    try {
      Client client("k", c.index, c.config, c.items, 1, false, NoTelemetry());
      EXPECT_TRUE(c.accepted);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(std::string(e.what()), refused);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A refused combination is printed once to standard error with the Client prefix; accepted
    // ones print nothing.
    EXPECT_EQ(err, c.accepted ? "" : "[ERROR] Exception in Client: " + refused + "\n");
  }
}

}  // namespace
}  // namespace zorvex
