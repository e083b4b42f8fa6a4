// The field-summary reader and merge on arbitrary stored blobs. Input: a blob, then optionally
// (after kPartSeparator) an item's metadata JSON. A blob either reads or is refused with
// std::runtime_error; what reads writes back to a blob that reads the same; merging the item's
// summaries into it keeps every old entry and covers every new one.
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "filter/centroid_summary.h"
#include "fuzz/fuzz_support.h"

namespace {

using zorvex::internal::Blob;
using zorvex::internal::CentroidSummary;
using zorvex::internal::CentroidSummaryMap;

// Fingerprints are a set: an item's own list may repeat one (an array holding a value twice),
// a merged summary keeps it once.
bool Includes(const std::vector<uint32_t>& all, const std::vector<uint32_t>& some) {
  std::vector<uint32_t> sorted = some;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return std::includes(all.begin(), all.end(), sorted.begin(), sorted.end());
}

bool HasNaN(const CentroidSummary& s) { return std::isnan(s.min) || std::isnan(s.max); }

// Whether `merged` holds `entry`'s centroid with at least its fingerprints and numeric range.
bool Holds(const CentroidSummaryMap& merged, const CentroidSummary& entry) {
  const auto it = merged.find(entry.centroid);
  if (it == merged.end() || !Includes(it->second.crcs, entry.crcs)) return false;
  if (entry.HasEmptyRange() || entry.HasNoNumericInfo() || HasNaN(entry) || HasNaN(it->second)) {
    return true;
  }
  return it->second.min <= entry.min && it->second.max >= entry.max;
}

bool SameSummaries(const CentroidSummaryMap& a, const CentroidSummaryMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [centroid, s] : a) {
    const auto it = b.find(centroid);
    if (it == b.end()) return false;
    const CentroidSummary& t = it->second;
    const bool same_range = (s.min == t.min || (std::isnan(s.min) && std::isnan(t.min))) &&
                            (s.max == t.max || (std::isnan(s.max) && std::isnan(t.max)));
    if (t.centroid != s.centroid || !same_range || t.crcs != s.crcs) return false;
  }
  return true;
}

CentroidSummaryMap ReadOne(const Blob& blob) {
  const auto read = zorvex::internal::ReadFieldSummaries({"f"}, {blob});
  return read.empty() ? CentroidSummaryMap() : read.at("f");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = zorvex::fuzz::Parts(data, size);
  const Blob blob(parts[0].begin(), parts[0].end());
  CentroidSummaryMap old;
  try {
    old = ReadOne(blob);
  } catch (const std::runtime_error&) {
    return 0;
  }
  ZV_FUZZ_CHECK(SameSummaries(ReadOne(zorvex::internal::WriteFieldSummary(old)), old));
  if (parts.size() < 2) return 0;

  const nlohmann::json metadata = nlohmann::json::parse(parts[1], nullptr, false);
  if (metadata.is_discarded()) return 0;
  zorvex::internal::ItemSummaries summaries;
  std::set<std::string> path_set;
  const uint32_t centroid = blob.empty() ? 0 : blob.back() % 4;
  try {
    zorvex::internal::BuildItemSummaries(metadata, centroid, summaries, path_set);
  } catch (const std::runtime_error&) {
    return 0;  // nested too deeply
  }
  const std::vector<std::string> paths(path_set.begin(), path_set.end());
  const std::vector<Blob> merged = zorvex::internal::MergeFieldSummaries(
      paths, std::vector<Blob>(paths.size(), blob), summaries);
  ZV_FUZZ_CHECK(merged.size() == paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const CentroidSummaryMap result = ReadOne(merged[i]);
    for (const auto& [c, entry] : old) ZV_FUZZ_CHECK(Holds(result, entry));
    for (const CentroidSummary& entry : summaries[paths[i]]) ZV_FUZZ_CHECK(Holds(result, entry));
  }
  return 0;
}
