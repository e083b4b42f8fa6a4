/*
 * Tests the index core over an in-process test database rather than a server. The fixture's
 * builder makes every store a TestKeystore over one shared TestDatabase, whatever location the
 * parameters name. Tests can therefore read, corrupt and snapshot stored values and configuration
 * items directly. Each test drives the core through CreateIndexCore and then LoadIndexCore over
 * the same database, so a load sees only what creation and later updates wrote there. Key and
 * token derivation is checked against an external Python script run through popen.
 */
#include "core/index_core.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/testing/test_keystore.h"
#include "base/testing/log_capture.h"
#include "core/sealed_record.h"

namespace zorvex::internal {
namespace {

using backing_store::TestDatabase;
using backing_store::TestKeystore;

// Sets all 32 bytes to one value; fill 7 serves as the index key, and fill 8 as a wrong key.
Key32 KeyOf(uint8_t fill) {
  Key32 key;
  key.fill(fill);
  return key;
}

// Copies the characters of `text` as raw bytes, with no terminator, so B("") is an empty Bytes.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Tests change fields of params_ before calling Create or Load; db_ holds every store's values and
// configuration items across those calls.
class IndexCoreTest : public testing::Test {
 protected:
  IndexCoreTest() {
    // A database-backed index location, so that creation checks for an existing name.
    params_.index_name = "idx";
    params_.index_key = KeyOf(7);
    // The DSN text "db=test" is what the creation log line reports.
    params_.index_location = zorvex::DBConfig(zorvex::Location::POSTGRES, "t", "db=test");
    // This is only the creator's payload size: a later SetPayloadSize call overrides it, and a
    // loader's value is ignored.
    params_.payload_size = 16;
  }

  // Stores over db_, whatever the location says.
  StoreBuilder Builder() {
    // Copies the db_ pointer when Builder is called, so replacing db_ (as the load-failure cases
    // do) affects only cores built afterwards.
    return [db = db_](const zorvex::DBConfig&, const std::string& name, uint64_t seed,
                      backing_store::StoreRole role) {
      return std::make_unique<TestKeystore>(db, name, seed, role);
    };
  }
  // Create and Load pass the test builder; calls to CreateIndexCore without one use the stores
  // that the location itself selects.
  std::unique_ptr<IndexCore> Create() { return CreateIndexCore(params_, log_.logger(), Builder()); }
  std::unique_ptr<IndexCore> Load() { return LoadIndexCore(params_, log_.logger(), Builder()); }

  zorvex::LogCapture log_;
  // Shared with every store the builder makes, so inspecting or editing it sees exactly what the
  // core stored.
  std::shared_ptr<TestDatabase> db_ = std::make_shared<TestDatabase>();
  IndexCoreParams params_;
};

TEST_F(IndexCoreTest, CreatedIndexLoadsBackWithItsStateAndKeys) {
  auto created = Create();
  EXPECT_TRUE(log_.Has("INFO", "Creating new index with db: db=test"));
  EXPECT_TRUE(log_.Has("INFO", "Index successfully created"));
  created->SetPayloadSize(64);
  created->StoreFrontConfig(B("front config"));
  // Two positions in list 0 come back as 0 and 1, which leaves that list's counter at 2.
  EXPECT_EQ(created->ReserveListPositions({0, 0}), (std::vector<uint32_t>{0, 1}));
  const Key32 data_key = created->data_key();
  const Key32 content_key = created->content_key();
  const Key32 metadata_key = created->centroid_metadata_key();
  const uint64_t seed = created->store_seed();
  created.reset();

  // Shape parameters are the creator's; a loader's are ignored.
  params_.tree_depth = 5;
  params_.vocabulary_size = 9;
  params_.payload_size = 3;
  // The values checked below come from what creation stored, not from the 5, 9 and 3 set just
  // before loading.
  auto loaded = Load();
  EXPECT_TRUE(log_.Has("INFO", "Index successfully loaded"));
  EXPECT_EQ(loaded->tree_depth(), 32u);
  EXPECT_EQ(loaded->vocabulary_size(), 1u);
  EXPECT_EQ(loaded->payload_size(), 64u);
  EXPECT_EQ(loaded->id_size(), 8u);
  EXPECT_EQ(loaded->reserved_text(), "");
  // The counter of 2 written by the two reservations survived the reload, so the next reservation
  // continues at 2.
  EXPECT_EQ(loaded->counter_map(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(loaded->LoadFrontConfig(), B("front config"));
  EXPECT_EQ(loaded->data_key(), data_key);
  EXPECT_EQ(loaded->content_key(), content_key);
  EXPECT_EQ(loaded->centroid_metadata_key(), metadata_key);
  EXPECT_EQ(loaded->store_seed(), seed);
  // The derived keys must differ from one another, not merely round-trip.
  EXPECT_NE(data_key, content_key);
  EXPECT_NE(data_key, metadata_key);
  EXPECT_EQ(loaded->ReserveListPositions({0}), (std::vector<uint32_t>{2}));
}

TEST_F(IndexCoreTest, CreateRefusesAnExistingNameUnlessTheIndexIsInMemory) {
  // The first Create stores the configuration under "idx"; the second finds it and must throw and
  // log the error.
  Create().reset();
  try {
    Create();
    ADD_FAILURE() << "created idx twice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Index name idx already exists");
  }
  EXPECT_TRUE(log_.Has("ERROR", "Index name idx already exists"));

  params_.index_location = zorvex::DBConfig(zorvex::Location::MEMORY);
  // With a memory index location, creation skips the existence check, even though the test builder
  // still uses db_.
  EXPECT_NO_THROW(Create());
}

TEST_F(IndexCoreTest, DeleteEmptiesEveryStoreAndTheNameCanBeReused) {
  auto core = Create();
  core->StoreFrontConfig(B("front"));
  core->ReserveListPositions({0});
  // The callback gets each path's index and its previous summary, and returns the new summary to
  // store.
  core->MergeCentroidMetadata(0, {"c0"}, [](size_t, const Bytes&) { return B("summary"); });
  core->data_store().PushItem(1, B("record"));
  core->items_store().PushItem(2, B("contents"));
  // The loop below checks all four stores afterwards, and the test database's configuration items
  // separately.
  core->DeleteIndexCore(true);
  for (backing_store::Keystore* store : {&core->index_store(), &core->data_store(), &core->config_store(),
                          &core->items_store()}) {
    EXPECT_EQ(store->CountItems(), 0u);
  }
  EXPECT_TRUE(db_->config_items.empty());
  core.reset();
  // Proves that destroying the core after deletion wrote nothing back into any store.
  for (const auto& [identity, values] : db_->values) {
    EXPECT_TRUE(values.empty()) << "destruction wrote to store " << identity;
  }

  auto again = Create();
  // A fresh index under the reused name starts its list counters at 0 again.
  EXPECT_EQ(again->ReserveListPositions({0}), (std::vector<uint32_t>{0}));
}

TEST_F(IndexCoreTest, DeleteReportsAStoreThatKeptItems) {
  auto core = Create();
  core->ReserveListPositions({0});
  // Makes the test database keep index items through deletion, so the core's post-delete count
  // must catch it.
  db_->delete_index_keeps_items = true;
  try {
    core->DeleteIndexCore(true);
    ADD_FAILURE() << "reported a failed delete as done";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Some items in the index backing store weren't deleted");
  }
  EXPECT_TRUE(log_.Has("ERROR", "Some items in the index backing store weren't deleted"));
}

// Every way the stored configuration can be wrong fails the load cleanly:
// the expected exception, and nothing written to the stores.
TEST_F(IndexCoreTest, LoadFailsCleanlyOnBadStoredState) {
  // The configuration item field for the index named "idx", as the test database keys it.
  const std::string cei = "idx.cei";
  // A correctly sealed record of zero bytes: decryption succeeds and yields nothing, which reaches
  // the empty-buffer path and not a decrypt failure.
  auto empty_record = [] {
    std::string error;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes record = AesGcmEncrypt(Bytes(), KeyOf(7), ctx, error);
    EVP_CIPHER_CTX_free(ctx);
    return record;
  };
  struct Case {
    const char* name;
    std::function<void(TestDatabase&, IndexCoreParams&)> spoil;
    // Selects which of the two exception types the case must throw; the message is compared
    // exactly.
    bool invalid_argument;  // else std::runtime_error
    std::string message;
  };
  // Wrong key, a flipped bit at byte 20 and truncation to 10 bytes all fail authentication, while
  // a missing record fails a size check as invalid_argument.
  const std::vector<Case> cases = {
      {"wrong key", [](TestDatabase&, IndexCoreParams& p) { p.index_key = KeyOf(8); }, false,
       "Failed to decrypt 1 ciphertexts"},
      {"flipped bit", [&](TestDatabase& db, IndexCoreParams&) { db.config_items[cei][20] ^= 1; },
       false, "Failed to decrypt 1 ciphertexts"},
      {"truncated", [&](TestDatabase& db, IndexCoreParams&) { db.config_items[cei].resize(10); },
       false, "Failed to decrypt 1 ciphertexts"},
      {"missing", [&](TestDatabase& db, IndexCoreParams&) { db.config_items.erase(cei); }, true,
       "Data size must be a multiple of the number of columns"},
      {"not a config",
       [&](TestDatabase& db, IndexCoreParams&) {
         // Sealed with the right key, so decryption passes and parsing of the configuration must
         // fail instead.
         db.config_items[cei] = SealBytes(B("definitely not a flatbuffer"), KeyOf(7));
       },
       false, "Could not deserialize index config: buffer is invalid"},
      {"empty config",
       [&](TestDatabase& db, IndexCoreParams&) { db.config_items[cei] = empty_record(); }, true,
       "Could not deserialize index config: buffer is empty"},
      {"corrupted counter map",
       [](TestDatabase& db, IndexCoreParams&) {
         // Flips the top bit of the map value's last byte in whichever store holds kMapKey, so the
         // map's decryption fails.
         for (auto& [identity, values] : db.values) {
           if (values.count(kMapKey)) values[kMapKey].back() ^= 0x80;
         }
       },
       false, "Failed to decrypt 1 ciphertexts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a fresh database and the right key, because the "wrong key" case changes
    // params_.index_key.
    db_ = std::make_shared<TestDatabase>();
    params_.index_key = KeyOf(7);
    // The reservation matters: without a stored counter map, the map-corruption case would have
    // nothing to spoil.
    Create()->ReserveListPositions({0});  // leaves a stored counter map
    c.spoil(*db_, params_);
    // Snapshots taken after spoiling, so the comparisons below show that a failing load writes
    // nothing.
    const auto values_before = db_->values;
    const auto config_before = db_->config_items;
    try {
      Load();
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid_argument);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.invalid_argument);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(db_->values, values_before);
    EXPECT_EQ(db_->config_items, config_before);
  }
}

TEST_F(IndexCoreTest, MemoryConfigStoreCannotBeLoadedAgain) {
  params_.index_location = zorvex::DBConfig(zorvex::Location::MEMORY);
  params_.config_location = params_.items_location = params_.data_location =
      params_.index_location;
  // Called without the test builder, so real memory stores are used; they keep no configuration
  // for a later load.
  auto core = CreateIndexCore(params_, log_.logger());
  EXPECT_TRUE(log_.Has("INFO", "Creating new index with db: Memory"));
  EXPECT_EQ(core->ReserveListPositions({0, 0}), (std::vector<uint32_t>{0, 1}));
  try {
    LoadIndexCore(params_, log_.logger());
    ADD_FAILURE() << "loaded an index whose configuration was never kept";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
  }
}

TEST_F(IndexCoreTest, ResizeStartsOverOnlyWhenTheStoredSizeDiffers) {
  auto core = Create();
  // Three reservations in list 0 leave a stored map of {3}.
  core->ReserveListPositions({0, 0, 0});
  core->ResizeVocabulary(16);
  EXPECT_TRUE(log_.Has("INFO", "Resizing vocabulary from 1 to 16"));
  EXPECT_TRUE(log_.Has(
      "INFO", "Counter map size mismatch (has 1, needs 16), creating new empty counter map"));
  // The stored map had size 1 against the 16 needed, so the context now holds 16 zero counters.
  EXPECT_EQ(core->counter_map(), std::vector<uint32_t>(16, 0));
  EXPECT_EQ(core->salts_and_seeds().size(), 16u);
  // Resizing writes nothing; the rebuild that follows training stores the new map.
  EXPECT_EQ(Load()->counter_map(), (std::vector<uint32_t>{3}));
  // Stores a 16-entry map, so the next load finds one of the right size.
  core->UpdateMap([](MapRecord& map) { map.counters.assign(16, 0); });
  core.reset();

  core = Load();  // the stored configuration still says one list until the front resizes
  EXPECT_EQ(core->vocabulary_size(), 1u);
  core->ResizeVocabulary(16);
  // Positions count per list: two entries in list 3 get 0 and 1, and list 15 starts at 0.
  EXPECT_EQ(core->ReserveListPositions({3, 3, 15}), (std::vector<uint32_t>{0, 1, 0}));
  log_.Clear();
  core->ResizeVocabulary(16);
  EXPECT_TRUE(log_.Has("INFO", "Loaded existing counter map with correct size (16)"));
  EXPECT_EQ(core->counter_map()[3], 2u);
  EXPECT_EQ(core->counter_map()[15], 1u);
  EXPECT_TRUE(log_.Has("INFO", "Vocabulary resized and salts/seeds regenerated"));

  // Zero and 2^32+1 are both rejected, and the vocabulary stays at 16.
  for (uint64_t bad : {uint64_t{0}, (uint64_t{1} << 32) + 1}) {
    EXPECT_THROW(core->ResizeVocabulary(bad), std::invalid_argument);
  }
  EXPECT_EQ(core->vocabulary_size(), 16u);
  // A map that cannot be read leaves the context as it was.
  db_->get_map_failures = 1;
  EXPECT_THROW(core->ResizeVocabulary(4), std::runtime_error);
  EXPECT_EQ(core->vocabulary_size(), 16u);
  EXPECT_EQ(core->counter_map()[3], 2u);
  EXPECT_EQ(core->salts_and_seeds().size(), 16u);
}

TEST_F(IndexCoreTest, SaltsAndSeedsFollowTheVocabulary) {
  auto core = Create();
  EXPECT_TRUE(core->salts_and_seeds().empty());  // built when first needed
  core->RegenerateSaltsAndSeeds();
  ASSERT_EQ(core->salts_and_seeds().size(), 1u);
  // Copied by value so the check after resizing compares it with list 0's entry as it was before.
  const SaltAndSeed list0 = core->salts_and_seeds()[0];
  core->ResizeVocabulary(3);
  ASSERT_EQ(core->salts_and_seeds().size(), 3u);
  // Growing from 1 to 3 keeps list 0's salt and seed and derives new ones for the added lists,
  // without logging a regeneration by mismatch.
  EXPECT_EQ(core->salts_and_seeds()[0], list0);
  EXPECT_NE(core->salts_and_seeds()[1], list0);
  EXPECT_FALSE(log_.Has("INFO",
                        "Regenerating salts_and_seeds due to size mismatch. Current size: 1, "
                        "Expected: 3"));
}

TEST_F(IndexCoreTest, DestructionWritesNothing) {
  // Every change of the map is stored when made; a map written back at the end
  // could only be as old as the one this context last read.
  auto core = Create();
  core->ResizeVocabulary(4);
  core.reset();
  core = Load();
  // The resize to 4 was never stored, so the load sees creation's one-counter map at version 0.
  EXPECT_EQ(core->counter_map_version(), 0u);
  EXPECT_EQ(core->counter_map(), (std::vector<uint32_t>{0}));
}

TEST_F(IndexCoreTest, CentroidMetadataIsStoredEncryptedAndBoundToItsKey) {
  auto core = Create();
  const std::vector<std::string> paths = {"c0", "c1"};
  core->MergeCentroidMetadata(0, paths, [](size_t i, const Bytes&) {
    // Path c1 gets an empty summary, which loads the same as a path never stored.
    return i == 0 ? B("summary of c0") : Bytes();
  });
  // Results follow the request order, with empty Bytes for c1 and for "missing".
  EXPECT_EQ(core->LoadCentroidMetadata({"c1", "missing", "c0"}),
            (std::vector<Bytes>{Bytes(), Bytes(), B("summary of c0")}));
  // The summary's store key is the hash of its path under the centroid metadata key.
  const uint64_t key = HashItemIds({"c0"}, core->centroid_metadata_key())[0];
  const Bytes stored = core->index_store().GetItem(key);
  EXPECT_EQ(std::string(stored.begin(), stored.end()).find("summary"), std::string::npos);

  // A store that answers one field's key with another's summary is caught.
  core->MergeCentroidMetadata(0, {"c2"}, [](size_t, const Bytes&) { return B("summary of c2"); });
  const uint64_t other = HashItemIds({"c2"}, core->centroid_metadata_key())[0];
  // Puts c0's sealed summary under c2's key, so loading c2 must fail rather than return c0's
  // summary.
  core->index_store().PushItem(other, stored);
  EXPECT_THROW(core->LoadCentroidMetadata({"c2"}), std::runtime_error);

  // Another epoch's summaries are others: nothing of epoch 0 is seen under epoch 5.
  core->MergeCentroidMetadata(5, {"c0"}, [](size_t, const Bytes& was) {
    EXPECT_TRUE(was.empty());
    return B("epoch 5");
  });
  // The epoch-5 write did not touch the epoch-0 summary, which this load still returns.
  EXPECT_EQ(core->LoadCentroidMetadata({"c0"}), (std::vector<Bytes>{B("summary of c0")}));
  // An empty front configuration is rejected as invalid_argument.
  EXPECT_THROW(core->StoreFrontConfig(Bytes()), std::invalid_argument);
}

// Two lowercase hex digits per byte; hex[3] leaves room for snprintf's terminator.
template <typename Bytes32>
std::string Hex(const Bytes32& bytes) {
  std::string out;
  char hex[3];
  for (uint8_t byte : bytes) {
    std::snprintf(hex, sizeof(hex), "%02x", byte);
    out += hex;
  }
  return out;
}

// Always 16 zero-padded digits, so 0x2a gives "000000000000002a"; the cast matches %llx.
std::string Hex(uint64_t word) {
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(word));
  return hex;
}

// Expected values from tests/list_token_oracle.py, which derives them with
// Python's hashlib and hmac only.
std::map<std::string, std::string> Oracle(const Key32& key, const std::string& name,
                                          uint32_t list, uint32_t position, int32_t rounds) {
  // All five arguments travel on the command line, with the key given as 64 hex digits.
  const std::string command = std::string("python3 ") + ZV_SOURCE_DIR +
                              "/tests/list_token_oracle.py " + Hex(key) + " " + name + " " +
                              std::to_string(list) + " " + std::to_string(position) + " " +
                              std::to_string(rounds);
  std::map<std::string, std::string> values;
  FILE* pipe = popen(command.c_str(), "r");
  // An empty map makes the caller's size check report that the script did not run.
  if (pipe == nullptr) return values;
  // The widths 63 and 128 leave room for the terminator in label and value.
  char label[64], value[129];
  while (std::fscanf(pipe, "%63s %128s", label, value) == 2) values[label] = value;
  pclose(pipe);
  return values;
}

TEST_F(IndexCoreTest, DerivationMatchesAnIndependentImplementation) {
  struct Case {
    uint8_t key_fill;
    const char* name;
    uint32_t list;
    uint32_t position;
    int32_t rounds;
  };
  // The cases cover position 0, the largest 32-bit position, and round counts of 3 and 40 as well
  // as 32.
  const Case cases[] = {
      {0xab, "idx", 5, 6, 32},          {0xab, "idx", 0, 0, 32},
      {0xab, "idx", 7, 0xFFFFFFFF, 32}, {0x01, "other-index", 3, 1234567, 40},
      {0x01, "other-index", 2, 9, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " list " + std::to_string(c.list) + " position " +
                 std::to_string(c.position));
    params_.index_key = KeyOf(c.key_fill);
    params_.index_name = c.name;
    // A memory location skips the existing-name check, so cases reusing "idx" over the shared db_
    // can each create anew.
    params_.index_location = zorvex::DBConfig(zorvex::Location::MEMORY);
    auto core = Create();
    const auto expected = Oracle(core->index_key(), c.name, c.list, c.position, c.rounds);
    // The script prints ten labelled values, one for each comparison below.
    ASSERT_EQ(expected.size(), 10u) << "the oracle script did not run";

    EXPECT_EQ(Hex(core->hashed_index_name()), expected.at("hashed_name"));
    EXPECT_EQ(Hex(core->store_seed()), expected.at("store_seed"));
    EXPECT_EQ(Hex(core->data_key()), expected.at("data_key"));
    EXPECT_EQ(Hex(core->content_key()), expected.at("content_key"));
    EXPECT_EQ(Hex(core->centroid_metadata_key()), expected.at("centroid_metadata_key"));

    // Builds salts and seeds for lists 0 through 7, which covers every list the cases use.
    core->ResizeVocabulary(8);
    const SaltAndSeed& entry = core->salts_and_seeds()[c.list];
    // Each entry is a 32-byte salt followed by the seed; the seed feeds DeriveListKey.
    EXPECT_EQ(Hex(std::vector<uint8_t>(entry.begin(), entry.begin() + 32)), expected.at("salt"));
    EXPECT_EQ(Hex(std::vector<uint8_t>(entry.begin() + 32, entry.end())), expected.at("seed"));
    EXPECT_EQ(Hex(DeriveListKey(entry.data() + 32, c.position, c.rounds)), expected.at("leaf"));

    const uint64_t item_key = 0x0123456789abcdefull;
    const EntryTokens written = MakeEntryTokens({c.list}, {item_key}, core->salts_and_seeds(),
                                                c.rounds, {c.position}, core->logger());
    EXPECT_EQ(Hex(written.list_tokens[0]), expected.at("token"));
    // XOR with the item key recovers the mask, since the masked key is the item key XORed with it.
    EXPECT_EQ(Hex(written.masked_keys[0] ^ item_key), expected.at("mask"));
  }
}

TEST(IndexCoreParams, EveryCopyCleansesItsKeyWhenItGoes) {
  IndexCoreParams original;
  original.index_key = KeyOf(7);
  // Raw aligned storage keeps the key's bytes readable after the destructor has run.
  alignas(IndexCoreParams) unsigned char storage[sizeof(IndexCoreParams)];
  auto* copy = new (storage) IndexCoreParams(original);
  // The key's byte offset inside the object, used to find those bytes again once the object is
  // gone.
  const size_t at = reinterpret_cast<unsigned char*>(copy->index_key.data()) - storage;
  EXPECT_EQ(copy->index_key, KeyOf(7));
  copy->~IndexCoreParams();
  // Read through volatile: the object is gone, what matters is what its storage still holds.
  const volatile unsigned char* left = storage + at;
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(left[i], 0) << i;
  EXPECT_EQ(original.index_key, KeyOf(7));  // the original keeps its own until it goes
}

}  // namespace
}  // namespace zorvex::internal
