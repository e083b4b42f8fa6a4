// Per-centroid metadata summaries: for each field path, what the items filed under each coarse
// list (centroid) hold, reduced to a numeric range and 32-bit fingerprints of string-like values.
// BuildItemSummaries and MergeFieldSummaries keep the stored FieldSummaryBuffer blobs up to date on
// ingest; ReadFieldSummaries turns blobs back into maps for pre-filtering. Summaries only widen.
// Pure functions of their arguments, safe on any thread.
#ifndef ZORVEX_FILTER_CENTROID_SUMMARY_H_
#define ZORVEX_FILTER_CENTROID_SUMMARY_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::internal {

using Blob = std::vector<uint8_t>;

// The range sentinels. (kRangeLimit, -kRangeLimit) is the empty range: no number seen yet.
// (-kRangeLimit, kRangeLimit) says "no numeric information": what a string or boolean value
// contributes, skipped by merging. The stored format's defaults for min and max are the latter.
inline constexpr double kRangeLimit = 9876543211.0;

struct CentroidSummary {
  uint32_t centroid = 0;
  double min = kRangeLimit;
  double max = -kRangeLimit;
  std::vector<uint32_t> crcs;  // ascending, distinct once merged

  bool HasEmptyRange() const { return min == kRangeLimit && max == -kRangeLimit; }
  bool HasNoNumericInfo() const { return min == -kRangeLimit && max == kRangeLimit; }
};

// Field path -> one entry per (item, field path) occurrence of a batch, in the order met.
using ItemSummaries = std::map<std::string, std::vector<CentroidSummary>>;
// Centroid number -> its summary under one field path.
using CentroidSummaryMap = std::map<uint32_t, CentroidSummary>;

// Metadata nested deeper than this (JSON levels) is refused rather than summarised.
inline constexpr int kMaxMetadataDepth = 256;

// Standard CRC-32 (zlib crc32 from 0) of the bytes: the fingerprint of string-like values.
uint32_t Fingerprint(std::string_view bytes);

// Adds one item's summaries, filed under `centroid`, to the batch: an entry per object key at
// every depth (dotted paths, also inside arrays), and the path to `paths`. Failures are logged at
// CRITICAL and thrown as std::runtime_error "Error while retrieving keys and metadata centroid
// map: " + detail.
void BuildItemSummaries(const nlohmann::json& metadata, uint32_t centroid, ItemSummaries& summaries,
                        std::set<std::string>& paths);

// For each field path (sorted) with its stored blob (same order; empty when absent), the blob to
// store: `stored[i]` itself, byte for byte, when every new entry is already covered, else a new
// buffer holding the union of old and new.
std::vector<Blob> MergeFieldSummaries(const std::vector<std::string>& paths,
                                      const std::vector<Blob>& stored,
                                      const ItemSummaries& summaries);

// Reads each non-empty blob (an empty one is reported at WARNING and gives its path no entry). An unreadable blob is logged at CRITICAL and thrown as std::runtime_error
// "Error while converting buffer to map of centroid map: " + detail.
std::map<std::string, CentroidSummaryMap> ReadFieldSummaries(const std::vector<std::string>& paths,
                                                             const std::vector<Blob>& blobs);

// Whether `stored` (one field's summaries) already covers `entry`: it holds the entry's centroid,
// whose range includes the entry's numbers and whose fingerprints include the entry's.
bool SummaryCovers(const CentroidSummaryMap& stored, const CentroidSummary& entry);

// One stored blob read back; empty gives no entries. An unreadable blob throws as
// ReadFieldSummaries does.
CentroidSummaryMap ReadFieldSummary(const Blob& blob);

// A FieldSummaryBuffer holding `summaries`, entries in ascending centroid order.
Blob WriteFieldSummary(const CentroidSummaryMap& summaries);

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_CENTROID_SUMMARY_H_
