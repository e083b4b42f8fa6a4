// TestIndex (tests only): an index core over in-memory FailingKeystores with a
// LogCapture, plus items whose payload, metadata and contents follow from
// their id and a version number, so a test can tell which write of an item it
// reads back. One index per test; not thread-safe.
#ifndef ZORVEX_CORE_TESTING_TEST_INDEX_H_
#define ZORVEX_CORE_TESTING_TEST_INDEX_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backing_store/testing/failing_keystore.h"
#include "base/testing/log_capture.h"
#include "core/index_core.h"
#include "core/item_records.h"

namespace zorvex::internal {

// The seed starts at version * 31 and takes each byte of the id as seed * 131 + byte, modulo 256;
// byte k of the payload is seed + k. For id "a", version 1 and size 3: 31 * 131 + 97 = 4158, which
// is 62 mod 256, giving 62, 63, 64.
inline Bytes PayloadOf(const std::string& id, int version, uint64_t payload_size) {
  uint8_t seed = static_cast<uint8_t>(version * 31);
  for (char c : id) seed = static_cast<uint8_t>(seed * 131 + static_cast<uint8_t>(c));
  Bytes payload(payload_size);
  for (uint64_t k = 0; k < payload_size; ++k) payload[k] = static_cast<uint8_t>(seed + k);
  return payload;
}
// The metadata is a small JSON object naming the id and the version, so text read back shows which
// write it came from.
inline std::string MetadataOf(const std::string& id, int version) {
  return "{\"id\":\"" + id + "\",\"v\":" + std::to_string(version) + "}";
}
inline Bytes ContentsOf(const std::string& id, int version) {
  const std::string text = "contents of " + id + " v" + std::to_string(version);
  return Bytes(text.begin(), text.end());
}

// Item i goes to lists[i], or to list 0 when `lists` is empty.
inline ItemBatch MakeBatch(const std::vector<std::string>& ids, std::vector<uint32_t> lists,
                           int version, bool with_contents, uint64_t payload_size) {
  ItemBatch batch;
  batch.ids = ids;
  // Nothing here checks that a non-empty `lists` has one entry per id.
  batch.list_numbers = lists.empty() ? std::vector<uint32_t>(ids.size(), 0) : std::move(lists);
  batch.payloads = ByteMatrix(ids.size(), payload_size);
  for (size_t i = 0; i < ids.size(); ++i) {
    const Bytes payload = PayloadOf(ids[i], version, payload_size);
    std::copy(payload.begin(), payload.end(), batch.payloads.Row(i));
    batch.metadata.push_back(MetadataOf(ids[i], version));
    // Contents are added only when asked for, so without them batch.contents stays empty instead
    // of holding one entry per id.
    if (with_contents) batch.contents.push_back(ContentsOf(ids[i], version));
  }
  return batch;
}

inline std::vector<std::string> NumberedIds(const std::string& prefix, size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

struct TestIndexOptions {
  uint64_t payload_size = 8;
  uint64_t cache_lists = 0;
  uint32_t lists = 1;
};

class TestIndex {
 public:
  explicit TestIndex(TestIndexOptions options = {}) {
    IndexCoreParams params;
    params.index_name = "items";
    params.index_key.fill(0x5a);
    params.payload_size = options.payload_size;
    params.vocabulary_size = options.lists;
    params.max_cache_size = options.cache_lists;
    // Every store the core asks for is a FailingKeystore on the same WriteLog, so writes from all
    // store roles land in the one log that writes() returns. The factory holds its own copy of the
    // shared pointer.
    core_ = CreateIndexCore(params, log_.logger(),
                            [writes = writes_](const zorvex::DBConfig&, const std::string& name,
                                               uint64_t seed, backing_store::StoreRole role) {
                              return std::make_unique<backing_store::FailingKeystore>(
                                  writes, name, seed, role);
                            });
  }

  IndexCore& core() { return *core_; }
  backing_store::WriteLog& writes() { return *writes_; }
  zorvex::LogCapture& log() { return log_; }
  uint64_t payload_size() const { return core_->payload_size(); }

 private:
  // These are declared before core_, and members are destroyed in reverse order. The core
  // therefore goes before the log capture and the write log it was given.
  zorvex::LogCapture log_;
  std::shared_ptr<backing_store::WriteLog> writes_ = std::make_shared<backing_store::WriteLog>();
  std::unique_ptr<IndexCore> core_;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_TESTING_TEST_INDEX_H_
