#include "index/metadata_update.h"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <utility>

#include "filter/centroid_summary.h"
#include "filter/json_error.h"

namespace zorvex {

void UpdateMetadata(internal::IndexCore& core, const std::vector<std::string>& metadata,
                    const std::vector<uint32_t>& list_numbers) {
  Logger& logger = core.logger();
  logger.Info("UpdateMetadata");
  if (metadata.size() != list_numbers.size()) {
    throw std::invalid_argument("Mismatch between the number of metadata texts and list numbers");
  }
  internal::ItemSummaries summaries;
  std::set<std::string> paths;
  for (size_t i = 0; i < metadata.size(); ++i) {
    const std::string& text = metadata[i];
    if (text.find_first_not_of(" \t\n\r") == std::string::npos) continue;
    nlohmann::json document;
    try {
      document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      logger.Warning("Skipping invalid JSON metadata at index " + std::to_string(i) + ": " +
                     internal::JsonErrorText(e.what()));
      continue;
    }
    internal::BuildItemSummaries(document, list_numbers[i], summaries, paths);
  }
  if (paths.empty()) {
    logger.Info("No valid metadata found to update, skipping metadata update");
    return;
  }
  const std::vector<std::string> sorted(paths.begin(), paths.end());
  const std::vector<internal::Blob> stored = core.LoadCentroidMetadata(sorted);
  std::vector<internal::Blob> merged = internal::MergeFieldSummaries(sorted, stored, summaries);
  // A blob that already covered the batch comes back unchanged: nothing to write.
  std::vector<std::string> changed_paths;
  std::vector<internal::Blob> changed_blobs;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (merged[i] == stored[i]) continue;
    changed_paths.push_back(sorted[i]);
    changed_blobs.push_back(std::move(merged[i]));
  }
  core.StoreCentroidMetadata(changed_paths, changed_blobs);
}

}  // namespace zorvex
