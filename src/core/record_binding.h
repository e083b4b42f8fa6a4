// Tamper evidence for item records. A record is authenticated under the data
// key, but nothing in its ciphertext ties it to the storage key it was read
// from: a store could answer item A's key with item B's valid record, or with
// one of another index under the same keys. The id inside the record must hash
// back to the key that was asked for; every reader of item records checks it.
// Pure functions, any thread.
#ifndef ZORVEX_CORE_RECORD_BINDING_H_
#define ZORVEX_CORE_RECORD_BINDING_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backing_store/keystore.h"
#include "crypto/aes_gcm.h"

namespace zorvex::internal {

// The message of a substituted record: it names no id and no plaintext, as
// it reaches logs and telemetry.
inline constexpr char kRecordKeyMismatch[] = "stored record does not match its key";

// Whether the decrypted item record plaintext[0, size) belongs under `key`:
// it holds a whole id whose HashItemId under `data_key` is `key`.
bool RecordMatchesKey(const uint8_t* plaintext, size_t size, uint64_t key, const Key32& data_key);

// Checks every record that was stored: plaintexts[i], the opened records[i],
// must match keys[i], else std::runtime_error kRecordKeyMismatch (reported by
// the operation that fails, not logged here). An absent record (empty
// records[i]) is not checked. All three have the same size.
void CheckRecordKeys(const std::vector<Bytes>& records, const std::vector<Bytes>& plaintexts,
                     const std::vector<uint64_t>& keys, const Key32& data_key);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_RECORD_BINDING_H_
