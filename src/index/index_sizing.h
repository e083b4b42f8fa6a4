// Sizing rules of an index: the edition's item limit, when training is worth
// it, how many lists it makes and how many a query probes. Pure functions.
#ifndef ZORVEX_INDEX_INDEX_SIZING_H_
#define ZORVEX_INDEX_INDEX_SIZING_H_

#include <cstdint>

namespace zorvex {

// Items an index of this edition may hold.
inline constexpr uint64_t kEditionItemLimit = 1000000;
// Training needs at least this many stored items.
inline constexpr uint64_t kMinTrainingItems = 10000;
// The stored configuration keeps the dimension in 32 bits.
inline constexpr uint64_t kMaxDimension = 0xFFFFFFFFu;
// Dead entries (of deleted or rewritten items) tolerated beyond twice the live
// items before a writer compacts the lists.
inline constexpr uint64_t kCompactionSlack = 10000;
// Compactions one writer runs in a row while the lists stay wasteful.
inline constexpr int kCompactionPasses = 3;
// Beyond this many entries an untrained (exhaustive) query is slow.
inline constexpr uint64_t kUntrainedQueryWarningEntries = 50000;

// The list count training chooses for `items` items: the largest power of two
// not above items / 1000 (0 below 1000 items).
uint64_t AutomaticListCount(uint64_t items);

// The probe count a query chooses: about 80 * top_k candidates under evenly
// filled lists, ceil(80 * top_k * n_lists / entries); 1 when nothing is stored.
// Saturates instead of overflowing (the caller caps it to n_lists).
uint64_t AutomaticProbeCount(uint64_t top_k, uint64_t n_lists, uint64_t entries);

}  // namespace zorvex

#endif  // ZORVEX_INDEX_INDEX_SIZING_H_
