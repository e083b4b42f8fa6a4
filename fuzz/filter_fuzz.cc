// The filter language on arbitrary filter texts and metadata documents. Input: filter text, then
// after kPartSeparator the metadata text of one item. Both stages run: the exact match that
// post-filtering applies, and the centroid match over the summaries of a list holding the item.
// Failures are the documented ones (std::invalid_argument, or the JSON library's type error for an
// operand of the wrong type). And the centroid stage is conservative: when the item matches and
// its list has a summary under every field the filter reads, the list is kept.
#include <set>
#include <stdexcept>

#include "filter/centroid_summary.h"
#include "filter/filter_language.h"
#include "filter/filter_match.h"
#include "filter/metadata_check.h"
#include "filter/summary_store.h"
#include "fuzz/fuzz_support.h"

namespace {

using nlohmann::json;
namespace zi = zorvex::internal;

constexpr uint32_t kCentroid = 3;

// The summaries of one list holding only `doc`, as pre-filtering would read them back.
zi::SummaryStore SummariesOf(const json& doc) {
  zi::ItemSummaries summaries;
  std::set<std::string> path_set;
  zi::BuildItemSummaries(doc, kCentroid, summaries, path_set);
  const std::vector<std::string> paths(path_set.begin(), path_set.end());
  const std::vector<zi::Blob> blobs =
      zi::MergeFieldSummaries(paths, std::vector<zi::Blob>(paths.size()), summaries);
  return zi::SummaryStore::FromFields(zi::ReadFieldSummaries(paths, blobs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = zorvex::fuzz::Parts(data, size);
  json filter;
  try {
    filter = zi::ParseFilter(parts[0]);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (parts.size() < 2) return 0;
  const std::string& text = parts[1];
  if (zi::MetadataProblem(text).has_value()) return 0;  // such metadata is never stored
  const json doc = text.empty() ? json::object() : json::parse(text);

  bool matches = false;
  try {
    matches = zi::MatchesFilter(filter, doc);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const json::type_error&) {
    return 0;
  }
  if (!filter.is_object() || filter.empty()) return 0;  // no filter: nothing is pre-filtered

  const zi::SummaryStore store = SummariesOf(doc);
  std::vector<uint32_t> kept;
  try {
    kept = zi::FilterCentroids(store, filter, true);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const json::type_error&) {
    return 0;
  }
  for (uint32_t c : kept) ZV_FUZZ_CHECK(c == kCentroid);
  if (!matches) return 0;
  for (const std::string& field : zi::CollectFilterFields(filter)) {
    const auto it = store.fields.find(field);
    if (it == store.fields.end() || it->second.count(kCentroid) == 0) return 0;
  }
  ZV_FUZZ_CHECK(kept.size() == 1);
  return 0;
}
