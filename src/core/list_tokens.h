// List tokens: where the entries of a list live in the index store, and the
// masks that hide their values. Every list c has a 32-byte salt and seed
// derived from the index key; the leaf key of (c, position p) comes from a
// binary tree walk over p's bits starting at the seed (one SHA3-256 per level,
// `rounds` levels); token and mask are Sha3Words of salt and leaf halves.
//
// The batch functions run on the process-wide OpenMP threads and expand shared
// prefixes of the tree walk once, so consecutive positions cost about two
// level hashes each instead of `rounds`. They are reentrant.
#ifndef ZORVEX_CORE_LIST_TOKENS_H_
#define ZORVEX_CORE_LIST_TOKENS_H_

#include <array>
#include <cstdint>
#include <vector>

#include "base/logger.h"
#include "crypto/aes_gcm.h"
#include "crypto/hashing.h"

namespace zorvex::internal {

// Salt of a list (bytes 0-31) followed by its seed (bytes 32-63).
using SaltAndSeed = std::array<uint8_t, 64>;
// Entry i belongs to list i.
using SaltsAndSeeds = std::vector<SaltAndSeed>;

// salt = HmacSha3(hashed_index_name, LE32(list) [|| LE64(epoch)]), seed =
// HmacSha3(index_key, LE32(list) [|| LE64(epoch)]): the epoch takes part from
// epoch 1 on, so the lists of two rebuilds never share a token, while epoch 0
// derives as indexes always have.
SaltAndSeed MakeSaltAndSeed(uint32_t list, uint64_t epoch, const Key32& index_key,
                            const Key32& hashed_index_name);

// Leaf key of `position` under the 32-byte `seed`: for level = rounds - 1 down
// to 0, flip byte 0 by bit (level mod 32) of the position and hash.
Digest32 DeriveListKey(const uint8_t* seed, uint32_t position, int32_t rounds);

struct TokenAndMask {
  uint64_t token;
  uint64_t mask;
};
// token = Sha3Word(salt[0,16) || leaf[0,16)), mask = Sha3Word(salt[16,32) || leaf[16,32)).
TokenAndMask MakeTokenAndMask(const SaltAndSeed& list_entry, const Digest32& leaf);

struct EntryTokens {
  std::vector<uint64_t> list_tokens;  // one per item
  std::vector<uint64_t> masked_keys;  // item key XOR mask, one per item
};
// Tokens and masked keys of n new list entries: item i at positions[i] of
// list_numbers[i]. The three inputs have the same size n (else
// std::invalid_argument), every list number has an entry in
// salts_and_seeds (else std::out_of_range) and rounds >= 1.
EntryTokens MakeEntryTokens(const std::vector<uint32_t>& list_numbers,
                            const std::vector<uint64_t>& item_keys,
                            const SaltsAndSeeds& salts_and_seeds, int32_t rounds,
                            const std::vector<uint32_t>& positions, zorvex::Logger& logger);

struct QueryTokens {
  // k + 1 values: the tokens of probed list j are [offsets[j], offsets[j + 1]).
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> tokens;  // in position order within each list
  std::vector<uint64_t> masks;
};
// Positions first .. first + count - 1 of `list`, whose tokens and masks go to
// slots at .. at + count - 1 of the output arrays.
struct TokenRange {
  uint32_t list;
  uint32_t first;
  uint64_t count;
  uint64_t at;
};
// Derives every range into tokens and masks (each large enough for every
// range's slots). The ranges' list numbers must have salt-and-seed entries
// (unchecked here) and rounds >= 1. The threads split the concatenated
// positions evenly, so one large range uses them all.
void MakeTokenRanges(const std::vector<TokenRange>& ranges, const SaltsAndSeeds& salts_and_seeds,
                     int32_t rounds, uint64_t* tokens, uint64_t* masks);

// Tokens and masks of positions 0 .. counters[list] - 1 of every probed list.
// Every probed list number must have a counter and a salt-and-seed entry (else
// std::out_of_range); rounds >= 1. No lists give three empty vectors.
QueryTokens MakeQueryTokens(const std::vector<uint32_t>& list_numbers,
                            const SaltsAndSeeds& salts_and_seeds,
                            const std::vector<uint32_t>& counters, int32_t rounds,
                            zorvex::Logger& logger);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_LIST_TOKENS_H_
