// The filter language on arbitrary filter texts and metadata documents. Input: filter text, then
// after kPartSeparator the metadata text of one item. Both stages run: the exact match that
// post-filtering applies, and the centroid match over the summaries of a list holding the item.
// Failures are the documented ones (std::invalid_argument, or the JSON library's type error for an
// operand of the wrong type). And the centroid stage is conservative: when the item matches, its
// list is kept, whichever of the fields the filter reads the item holds (a filter that reads no
// field keeps every list before any summary is read).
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

// The summaries pre-filtering reads for a filter that collects `paths`, from one list holding
// only `doc`: those of the collected fields alone (fields under "$not" and "$nor" are never
// loaded), a field the item lacks giving no entry. The lists below it hold no items.
zi::SummaryStore SummariesOf(const json& doc, const std::vector<std::string>& paths) {
  zi::ItemSummaries summaries;
  std::set<std::string> item_paths;
  zi::BuildItemSummaries(doc, kCentroid, summaries, item_paths);
  std::vector<std::string> loaded;
  for (const std::string& path : paths) {
    if (item_paths.count(path) != 0) loaded.push_back(path);
  }
  const std::vector<zi::Blob> blobs =
      zi::MergeFieldSummaries(loaded, std::vector<zi::Blob>(loaded.size()), summaries);
  return zi::SummaryStore::FromFields(zi::ReadFieldSummaries(loaded, blobs), kCentroid + 1);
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

  // A filter that reads no field outside "$not" and "$nor" keeps every list without looking at
  // a summary.
  const std::vector<std::string> paths = zi::CollectFilterFields(filter);
  if (paths.empty()) return 0;
  const zi::SummaryStore store = SummariesOf(doc, paths);
  std::vector<uint32_t> kept;
  try {
    kept = zi::FilterCentroids(store, filter, true);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const json::type_error&) {
    return 0;
  }
  for (uint32_t c : kept) ZV_FUZZ_CHECK(c <= kCentroid);
  if (matches) ZV_FUZZ_CHECK(!kept.empty() && kept.back() == kCentroid);
  return 0;
}
