/*
 * Checks, for one epoch, that the stored metadata summaries still cover every verified item. Each
 * item's metadata is parsed twice: once to collect the field paths of all items, then per item for
 * its summary entries. The summary for each path is fetched in one batch, then decrypted, unbound
 * from its storage key and parsed; any failure along the way counts as unreadable. An item is
 * covered when at least one of its lists covers all of its entries, and a problem is reported only
 * for a non-zero count.
 */
#include "index/summary_check.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/bound_value.h"
#include "filter/centroid_summary.h"

namespace zorvex {
namespace {

using internal::CentroidSummaryMap;

// The item's summaries filed under list 0 (the caller moves them to each of
// its lists), or nothing when the metadata is blank or not JSON.
std::optional<internal::ItemSummaries> SummariesOf(const std::string& metadata,
                                                   std::set<std::string>& paths) {
  // Empty or whitespace-only metadata yields no summaries.
  if (metadata.find_first_not_of(" \t\n\r") == std::string::npos) return std::nullopt;
  // With exceptions turned off, invalid JSON returns a discarded value instead of throwing.
  const nlohmann::json document = nlohmann::json::parse(metadata, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  internal::ItemSummaries summaries;
  internal::BuildItemSummaries(document, 0, summaries, paths);
  return summaries;
}

// Count(1, ...) gives "1 item's metadata is"; Count(3, ...) gives "3 items' metadata is".
std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

SummaryCheck CheckSummaries(internal::IndexCore& core, uint64_t epoch,
                            const std::vector<internal::VerifiedItem>& items) {
  SummaryCheck check;
  std::set<std::string> all_paths;
  for (const internal::VerifiedItem& item : items) SummariesOf(item.metadata, all_paths);
  // No item has a parseable field path, so the store is never read and every count stays zero.
  if (all_paths.empty()) return check;
  const std::vector<std::string> paths(all_paths.begin(), all_paths.end());
  check.fields = paths.size();

  // Each summary opened on its own: one that fails is counted, not fatal.
  const std::vector<uint64_t> keys = core.SummaryStorageKeys(epoch, paths);
  // Results are indexed in step with keys and paths.
  const std::vector<internal::Bytes> sealed = core.index_store().BatchGetVariable(keys);
  std::map<std::string, CentroidSummaryMap> stored;
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      internal::Bytes blob;
      // An empty stored value skips decryption, and the empty blob goes to ReadFieldSummary as it
      // is.
      if (!sealed[i].empty()) {
        std::string error;
        blob = internal::AesGcmDecrypt(sealed[i], core.centroid_metadata_key(), error);
        internal::UnbindFromKey(blob, keys[i]);
      }
      stored[paths[i]] = internal::ReadFieldSummary(blob);
    } catch (const std::exception&) {
      ++check.unreadable_summaries;
    }
  }

  std::set<std::string> unused;
  for (const internal::VerifiedItem& item : items) {
    const std::optional<internal::ItemSummaries> summaries = SummariesOf(item.metadata, unused);
    if (!summaries) continue;
    auto covered_in = [&](uint32_t list) {
      for (const auto& [path, entries] : *summaries) {
        const auto found = stored.find(path);
        if (found == stored.end()) continue;  // unreadable: reported above
        for (internal::CentroidSummary entry : entries) {
          // entry is a copy, so setting its list leaves the parsed summaries unchanged for the
          // next list tried.
          entry.centroid = list;
          if (!internal::SummaryCovers(found->second, entry)) return false;
        }
      }
      return true;
    };
    bool covered = false;
    // The || stops at the first covering list. An item with no lists is never covered and is
    // counted.
    for (uint32_t list : item.lists) covered = covered || covered_in(list);
    if (!covered) ++check.uncovered_items;
  }

  if (check.unreadable_summaries > 0) {
    check.problems.push_back(
        {kSummaryUnreadable,
         Count(check.unreadable_summaries, "metadata summary does", "metadata summaries do") +
             " not open under the index key: the index store altered them, and filtered "
             "queries fail. Training the index writes them anew."});
  }
  if (check.uncovered_items > 0) {
    check.problems.push_back(
        {kSummaryIncomplete,
         Count(check.uncovered_items, "item's metadata is", "items' metadata is") +
             " missing from the summary of its list, so filtered queries may skip it: the "
             "index store lost or rolled back summaries. Training the index writes them anew."});
  }
  return check;
}

}  // namespace zorvex
