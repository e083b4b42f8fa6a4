/*
 * Tests how EncryptedIndex is created, dropped and kept in step with its stored configuration.
 * Some tests use indexes in memory; others use TestKeystore stores over one shared TestDatabase,
 * so several index objects meet in the stores as separate processes would. The friend peer reaches
 * into private state to store a trained configuration, or raw bytes, without running training.
 * Tests then check what another object adopts through SyncWithStoredConfig and what Load returns.
 * Log lines are checked through LogCapture, and stderr is captured where creation also reports its
 * error there.
 */
#include "index/encrypted_index.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/testing/log_capture.h"
#include "backing_store/testing/failing_keystore.h"
#include "backing_store/testing/test_keystore.h"
#include "index/testing/index_fixture.h"

namespace zorvex {

// Plays the other process: changes and stores an index's configuration the way
// training does, without training.
class EncryptedIndexTestPeer {
 public:
  // Marks the writer's own state trained with this version and list count, gives it one centroid
  // matrix of n_lists rows by 2 columns all equal to `fill`, and stores it with PersistConfig;
  // other objects see it only through the stores.
  static void StoreTrained(EncryptedIndex& index, uint64_t n_lists, uint32_t version, float fill) {
    index.state_.is_trained = true;
    index.state_.quantizer_version = version;
    index.state_.config->set_n_lists(n_lists);
    CentroidMatrix centroids;
    centroids.id = static_cast<int32_t>(n_lists);
    centroids.n_rows = n_lists;
    centroids.n_cols = 2;
    centroids.data.assign(n_lists * 2, fill);
    index.state_.coarse_centroids = {centroids};
    index.PersistConfig();
  }
  static void StoreRaw(EncryptedIndex& index, const std::vector<uint8_t>& bytes) {
    // Writes the bytes straight in as the front configuration, with no encoding, so a test can
    // store something that does not decode.
    index.core_->StoreFrontConfig(bytes);
  }
  static const IndexState& State(const EncryptedIndex& index) { return index.state_; }
  static uint64_t Vocabulary(const EncryptedIndex& index) { return index.core_->vocabulary_size(); }
};

namespace {

using Peer = EncryptedIndexTestPeer;
namespace store = zorvex::internal::backing_store;

// Stores that outlive the index objects over them, as a database does.
struct SharedStores {
  // One database per SharedStores: every store built by Builder opens over it, so objects built
  // from the same SharedStores see each other's writes.
  std::shared_ptr<store::TestDatabase> db = std::make_shared<store::TestDatabase>();
  EncryptedIndex::StoreBuilder Builder() const {
    // The lambda holds its own copy of the shared pointer, so the database lives as long as any
    // copy of the builder does.
    return [db = db](const DBConfig&, const std::string& name, uint64_t seed,
                     store::StoreRole role) {
      return std::make_unique<store::TestKeystore>(db, name, seed, role);
    };
  }
  std::map<std::string, zorvex::internal::Bytes>& config_items() { return db->config_items; }
};

EncryptedIndex::Key32 TestKey() { return zorvex::testing::TestIndexKey(); }

// A two-dimensional index.
EncryptedIndex::IndexCoreParams Params(const std::string& name, Location location) {
  return zorvex::testing::IndexParams(name, 2, 0, location);
}

class EncryptedIndexTest : public ::testing::Test {
 protected:
  std::unique_ptr<EncryptedIndex> CreateInMemory(const std::string& name = "idx") {
    // Memory location and null telemetry: no shared stores and no aggregator.
    return EncryptedIndex::Create(name, TestKey(), IndexIVFFlat(2), Params(name, Location::MEMORY),
                                  log_.logger(), nullptr);
  }
  LogCapture log_;
};

TEST_F(EncryptedIndexTest, CreatedIndexReportsItsConfiguration) {
  IndexIVFFlat config(3);
  config.set_metric(DistanceMetric::Cosine);
  auto index = EncryptedIndex::Create("idx", TestKey(), config, Params("idx", Location::MEMORY),
                                      log_.logger(), nullptr);
  // Create kept its own copy, so this change never reaches the index and NLists below still reads
  // 1.
  config.set_n_lists(9);  // the index holds its own copy
  EXPECT_EQ(index->IndexName(), "idx");
  EXPECT_EQ(index->IndexTypeName(), "ivfflat");
  EXPECT_EQ(index->NLists(), 1u);
  EXPECT_EQ(index->Dimension(), 3u);
  EXPECT_EQ(index->MetricName(), "cosine");
  EXPECT_FALSE(index->IsTrained());
  // The thread count comes from the creation parameters; Load leaves it 0 (see
  // LoadingATrainedIndexResizesTheVocabulary).
  EXPECT_EQ(index->CpuThreads(), 2);
  EXPECT_TRUE(log_.Has("INFO", "EncryptedIndex created with new index configuration"));
}

TEST_F(EncryptedIndexTest, CreationRefusesEmptyNameAndZeroLists) {
  IndexIVFFlat valid(2);
  IndexIVFFlat no_lists(2);
  no_lists.set_n_lists(0);
  // The case holds a reference to its configuration; both configurations are locals of this test,
  // so the references stay valid through the loop.
  struct Case {
    std::string name;
    const IndexConfig& config;
    std::string message;
  } cases[] = {{"", valid, "Index name cannot be an empty string."},
               {"idx", no_lists, "n_lists cannot be 0."}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    try {
      EncryptedIndex::Create(c.name, TestKey(), c.config, Params(c.name, Location::MEMORY),
                             log_.logger(), nullptr);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR] Exception in EncryptedIndex: " + c.message + "\n");
    EXPECT_TRUE(log_.Has("ERROR", c.message));
  }
}

TEST_F(EncryptedIndexTest, DropIndexTwice) {
  auto index = CreateInMemory();
  index->DropIndex();
  // These accessors do not run the connection check: after the drop they give an empty name and
  // false instead of throwing.
  EXPECT_EQ(index->IndexName(), "");
  EXPECT_FALSE(index->IsTrained());

  const std::string not_connected =
      "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling "
      "this function.";
  // The second DropIndex still logs "Deleting Index" before the connection check refuses it, so
  // both lines appear after this clear.
  log_.Clear();
  try {
    index->DropIndex();
    FAIL() << "dropped twice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), not_connected);
  }
  EXPECT_TRUE(log_.Has("INFO", "Deleting Index"));
  EXPECT_TRUE(log_.Has("CRITICAL", not_connected));
  // Accessors that need the dropped configuration fail the same way instead of crashing.
  EXPECT_THROW(index->NLists(), std::runtime_error);
  EXPECT_THROW(index->MetricName(), std::runtime_error);
  // SyncWithStoredConfig never throws; on a dropped index it only returns false.
  EXPECT_FALSE(index->SyncWithStoredConfig());
}

TEST_F(EncryptedIndexTest, DropIndexEmptiesEveryStore) {
  SharedStores stores;
  auto params = Params("idx", Location::POSTGRES);
  auto index = EncryptedIndex::Create("idx", TestKey(), IndexIVFFlat(2), params, log_.logger(),
                                      nullptr, stores.Builder());
  // A POSTGRES index keeps its front configuration under the index name plus ".cvs" among the
  // config items.
  EXPECT_EQ(stores.config_items().count("idx.cvs"), 1u);
  index->DropIndex();
  // The drop removes every config item, not only the front configuration.
  EXPECT_TRUE(stores.config_items().empty());
  // Nothing is left to load.
  EXPECT_ANY_THROW(EncryptedIndex::Load("idx", TestKey(), params, log_.logger(), nullptr,
                                        stores.Builder()));
}

TEST_F(EncryptedIndexTest, AFailedCreateLeavesNothingBehind) {
  SharedStores stores;
  auto writes = std::make_shared<store::WriteLog>();
  writes->count_config_items = true;
  // Counting config-item writes and failing the second one lets the core's configuration be stored
  // and the index's fail, which makes Create take the first one back.
  writes->fail_at = 2;  // the core's configuration is stored, the index's is not
  const EncryptedIndex::StoreBuilder failing = [&](const DBConfig& location,
                                                   const std::string& name, uint64_t seed,
                                                   store::StoreRole role) {
    // Each store wraps a real TestKeystore over the shared database, so whatever the failed Create
    // left would show in config_items.
    return std::make_unique<store::FailingKeystore>(writes, role,
                                                    stores.Builder()(location, name, seed, role));
  };
  const auto params = Params("idx", Location::POSTGRES);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(EncryptedIndex::Create("idx", TestKey(), IndexIVFFlat(2), params, log_.logger(),
                                      nullptr, failing),
               std::runtime_error);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stores.config_items().empty());
  // The name is free: creating it again works, and so does loading it then.
  auto index = EncryptedIndex::Create("idx", TestKey(), IndexIVFFlat(2), params, log_.logger(),
                                      nullptr, stores.Builder());
  EXPECT_EQ(EncryptedIndex::Load("idx", TestKey(), params, log_.logger(), nullptr,
                                 stores.Builder())
                ->Dimension(),
            2u);
}

TEST_F(EncryptedIndexTest, FreshMemoryIndexHasNothingToFollowAndReportsNoError) {
  auto index = CreateInMemory();
  log_.Clear();
  EXPECT_FALSE(index->SyncWithStoredConfig());
  // Log lines carry "]" just before the level, so this search matches any ERROR line.
  EXPECT_EQ(log_.Text().find("][ERROR]"), std::string::npos);
  EXPECT_EQ(log_.Text().find("][CRITICAL]"), std::string::npos);
}

// Two index objects over one stored index, as two processes would have.
class SharedIndexTest : public EncryptedIndexTest {
 protected:
  // The writer creates the stored index and the reader loads it before anything is trained;
  // clearing the log leaves each test only its own lines.
  void SetUp() override {
    writer_ = EncryptedIndex::Create("shared", TestKey(), IndexIVFFlat(2), params_, log_.logger(),
                                     nullptr, stores_.Builder());
    reader_ = Load();
    log_.Clear();
  }
  std::unique_ptr<EncryptedIndex> Load() {
    return EncryptedIndex::Load("shared", TestKey(), params_, log_.logger(), nullptr,
                                stores_.Builder());
  }

  SharedStores stores_;
  EncryptedIndex::IndexCoreParams params_ = Params("shared", Location::POSTGRES);
  std::unique_ptr<EncryptedIndex> writer_;
  std::unique_ptr<EncryptedIndex> reader_;
};

TEST_F(SharedIndexTest, AdoptsTrainingAndNewerCentroidsStoredByAnotherObject) {
  // Both objects are untrained with the same list count, so there is nothing to follow and nothing
  // is logged.
  EXPECT_FALSE(reader_->SyncWithStoredConfig()) << "both untrained";
  EXPECT_EQ(log_.Text(), "");

  // Version 1 with 4 lists: the reader sees its training status change, resizes its vocabulary
  // from 1 to 4, and takes 4 rows x 2 columns = 8 centroid values of 0.5.
  Peer::StoreTrained(*writer_, 4, 1, 0.5f);
  EXPECT_TRUE(reader_->SyncWithStoredConfig());
  EXPECT_TRUE(log_.Has("INFO", "Training status changed. Local: untrained, Stored: trained. "
                               "Reloading config..."));
  EXPECT_TRUE(log_.Has("INFO", "Resized vocabulary to match n_lists: 4"));
  EXPECT_TRUE(log_.Has("INFO", "Successfully synced training status and quantizers"));
  EXPECT_TRUE(reader_->IsTrained());
  EXPECT_EQ(reader_->NLists(), 4u);
  EXPECT_EQ(Peer::Vocabulary(*reader_), 4u);
  EXPECT_EQ(Peer::State(*reader_).coarse_centroids.at(0).data, std::vector<float>(8, 0.5f));

  log_.Clear();
  // Same version and list count as the reader already holds: no change, no log line.
  EXPECT_FALSE(reader_->SyncWithStoredConfig()) << "same version, same list count";
  EXPECT_EQ(log_.Text(), "");

  // Same 4 lists at version 2: only the version check fires, and the reader swaps in the eight
  // 0.25 values.
  Peer::StoreTrained(*writer_, 4, 2, 0.25f);
  EXPECT_TRUE(reader_->SyncWithStoredConfig());
  EXPECT_TRUE(log_.Has("INFO", "Quantizer version mismatch detected. Current: 1, Stored: 2"));
  EXPECT_TRUE(log_.Has("INFO", "Reloading quantizers due to version change..."));
  EXPECT_TRUE(log_.Has("INFO", "Successfully reloaded quantizers with version 2"));
  EXPECT_EQ(reader_->QuantizerVersion(), 2u);
  EXPECT_EQ(Peer::State(*reader_).coarse_centroids.at(0).data, std::vector<float>(8, 0.25f));
}

TEST_F(SharedIndexTest, LoadingATrainedIndexResizesTheVocabulary) {
  // A trained index loaded fresh resizes the core's vocabulary from the untrained 1 to the stored
  // 8 lists.
  Peer::StoreTrained(*writer_, 8, 1, 1.0f);
  auto loaded = Load();
  EXPECT_TRUE(log_.Has("INFO", "Index is trained, synchronizing vocabulary size from 1 to 8"));
  EXPECT_TRUE(loaded->IsTrained());
  EXPECT_EQ(Peer::Vocabulary(*loaded), 8u);
  EXPECT_EQ(loaded->CpuThreads(), 0) << "not taken from the parameters when loading";
}

TEST_F(SharedIndexTest, ASyncThatFailsPartWayChangesNothing) {
  // A trained configuration whose list count the core refuses: decoding
  // succeeds, resizing the vocabulary fails.
  Peer::StoreTrained(*writer_, 0, 3, 0.5f);
  EXPECT_FALSE(reader_->SyncWithStoredConfig());
  EXPECT_NE(log_.Text().find("[ERROR] Failed to check/reload quantizers: Vocabulary size must be "
                             "between 1 and "),
            std::string::npos);
  EXPECT_FALSE(reader_->IsTrained());
  EXPECT_EQ(reader_->QuantizerVersion(), 0u);
  EXPECT_EQ(reader_->NLists(), 1u);
  EXPECT_TRUE(Peer::State(*reader_).coarse_centroids.empty());
  EXPECT_EQ(Peer::Vocabulary(*reader_), 1u);
}

TEST_F(SharedIndexTest, BrokenStoredConfigurationIsLoggedNotThrown) {
  // Thirteen bytes that do not decode as a configuration: the sync logs the invalid buffer and
  // returns false.
  Peer::StoreRaw(*writer_, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  EXPECT_FALSE(reader_->SyncWithStoredConfig());
  EXPECT_TRUE(log_.Has("ERROR", "Invalid stored config buffer"));

  // With the front configuration removed, the sync takes its other path; that fails too, is logged
  // rather than thrown, and leaves the reader untrained.
  stores_.config_items().erase("shared.cvs");
  EXPECT_FALSE(reader_->SyncWithStoredConfig());
  EXPECT_TRUE(log_.Has("ERROR", "Failed to check/reload quantizers: Data size must be a multiple "
                                "of the number of columns"));
  EXPECT_FALSE(reader_->IsTrained());
}

}  // namespace
}  // namespace zorvex
