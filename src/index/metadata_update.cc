/*
 * Turns a batch's JSON metadata texts into per-list field summaries, merges each field path's
 * summary into the stored centroid metadata of one epoch, and reports the paths it touched.
 */
#include "index/metadata_update.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

#include "filter/centroid_summary.h"
#include "filter/json_error.h"

namespace zorvex {

void UpdateMetadata(internal::IndexCore& core, uint64_t epoch,
                    const std::vector<std::string>& metadata,
                    const std::vector<uint32_t>& list_numbers, std::set<std::string>* all_paths) {
  Logger& logger = core.logger();
  logger.Info("UpdateMetadata");
  if (metadata.size() != list_numbers.size()) {
    throw std::invalid_argument("Mismatch between the number of metadata texts and list numbers");
  }
  internal::ItemSummaries summaries;
  std::set<std::string> paths;
  for (size_t i = 0; i < metadata.size(); ++i) {
    const std::string& text = metadata[i];
    // Empty or whitespace-only texts are skipped without the warning that unparseable ones get.
    if (text.find_first_not_of(" \t\n\r") == std::string::npos) continue;
    nlohmann::json document;
    try {
      document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      // The text is the user's: neither it nor the parser's excerpt of it is logged.
      logger.Warning("Skipping invalid JSON metadata at index " + std::to_string(i));
      continue;
    }
    internal::BuildItemSummaries(document, list_numbers[i], summaries, paths);
  }
  // Reached when every text was blank, invalid or gave no field path, such as "[]" in the test;
  // nothing is stored.
  if (paths.empty()) {
    logger.Info("No valid metadata found to update, skipping metadata update");
    return;
  }
  // Paths are in ascending order, and the merge callback's index i picks sorted[i], the path whose
  // stored blob it widens.
  const std::vector<std::string> sorted(paths.begin(), paths.end());
  // A blob that already covers the batch comes back unchanged: nothing is written.
  core.MergeCentroidMetadata(epoch, sorted, [&](size_t i, const internal::Blob& stored) {
    return internal::MergeFieldSummaries({sorted[i]}, {stored}, summaries)[0];
  });
  if (all_paths != nullptr) all_paths->insert(paths.begin(), paths.end());
}

}  // namespace zorvex
