/*
 * Exact post-filter over a query's decrypted candidates. PostFiltering parses the filter and
 * returns the input unchanged when there is none. Otherwise MatchingCandidates validates the
 * filter and finds the ascending indices of matching candidates. PostFiltering then copies those
 * ids, metadata texts and payload rows into a new ListItems. Finally it recomputes each probed
 * list's offset as the number of survivors before it. Failures are logged at CRITICAL through
 * Fail, except the payload-shape check, which throws without logging.
 */
#include "filter/post_filtering.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/logger.h"
#include "filter/filter_language.h"
#include "filter/filter_match.h"
#include "filter/json_error.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;
using zorvex::internal::ByteMatrix;

// Logs the message at CRITICAL, then throws it as `Error`. It never returns.
template <typename Error>
[[noreturn]] void Fail(const std::string& message) {
  Logger::CurrentLogger().Critical(message);
  throw Error(message);
}

// Empty metadata stands for {}, so a candidate without metadata matches only what a missing field
// satisfies.
json ParseCandidate(const std::string& text) {
  if (text.empty()) return json::object();
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // The library's quote of the offending text is stripped before the message is logged and
    // thrown.
    Fail<std::invalid_argument>(std::string("Invalid JSON string provided: ") +
                                JsonErrorText(e.what()));
  }
}

// The candidates whose metadata matches, ascending. Each text is parsed and evaluated in turn
// rather than all parsed first, which keeps one document in memory instead of every candidate's;
// when an evaluation fails, a malformed later text still takes precedence, as if all had been
// parsed before any was evaluated.
std::vector<int32_t> MatchingCandidates(const std::vector<std::string>& texts, const json& filter) {
  // The filter is validated before any text is parsed, so a bad filter is reported even when a
  // candidate's metadata is malformed.
  ValidateFilter(filter);
  std::vector<int32_t> kept;
  for (size_t i = 0; i < texts.size(); ++i) {
    const json doc = ParseCandidate(texts[i]);
    bool matches;
    try {
      matches = MatchesFilter(filter, doc);
    } catch (...) {
      // Parsing the remaining texts lets the first later malformed text throw its own parse error
      // in place of the evaluation error. The evaluation error is rethrown only when all later
      // texts parse.
      for (size_t j = i + 1; j < texts.size(); ++j) ParseCandidate(texts[j]);
      throw;
    }
    if (matches) kept.push_back(static_cast<int32_t>(i));
  }
  return kept;
}

}  // namespace

// Each result column holds only the kept entries, in their original order.
ListItems PostFiltering(const ListItems& candidates, const std::string& filter_text) {
  const json filter = ParseFilter(filter_text);
  // A null filter, an empty object or an empty array means no filter. The metadata is then never
  // read, even when it is malformed.
  if (filter.is_null() || (filter.is_structured() && filter.empty())) return candidates;
  Logger::CurrentLogger().Info("PostFiltering");

  const std::vector<int32_t> kept = MatchingCandidates(candidates.metadata, filter);
  ListItems result;
  result.payloads.row_length = candidates.payloads.row_length;
  // With no survivors the result has no ids, metadata or offsets, and zero payload rows; only
  // row_length is carried over.
  if (kept.empty()) return result;

  const ByteMatrix& payloads = candidates.payloads;
  // The payload shape is checked only when something was kept. Zero-length rows or a data size
  // that is not a multiple of row_length are refused.
  if (payloads.row_length == 0 || payloads.data.size() % payloads.row_length != 0) {
    throw std::invalid_argument("Data size must be a multiple of the number of columns");
  }
  const uint64_t payload_rows = payloads.data.size() / payloads.row_length;
  result.ids.reserve(kept.size());
  result.metadata.reserve(kept.size());
  result.payloads.rows = kept.size();
  result.payloads.data.reserve(kept.size() * payloads.row_length);
  for (const int32_t index : kept) {
    const auto i = static_cast<uint64_t>(index);
    // Each column is checked separately, because the kept indices come from the metadata column
    // and the others may be shorter.
    if (i >= candidates.ids.size()) {
      Fail<std::out_of_range>("Index out of bounds while filtering item_ids");
    }
    if (i >= candidates.metadata.size()) {
      Fail<std::out_of_range>("Index out of bounds while filtering metadata");
    }
    if (i >= payload_rows) Fail<std::out_of_range>("Index out of bounds while filtering payloads");
    result.ids.push_back(candidates.ids[i]);
    result.metadata.push_back(candidates.metadata[i]);
    result.payloads.data.insert(result.payloads.data.end(), payloads.Row(i),
                                payloads.Row(i) + payloads.row_length);
  }
  // Each list keeps its position and shrinks to its survivors.
  result.list_offsets.reserve(candidates.list_offsets.size());
  for (const uint64_t offset : candidates.list_offsets) {
    // Counts the kept indices below this offset. For example, kept {1, 4} with offsets {0, 3, 5}
    // gives 0, 1 and 2, so the first list keeps one item and the second keeps one.
    const auto below = std::lower_bound(kept.begin(), kept.end(), offset,
                                        [](int32_t index, uint64_t bound) {
                                          return static_cast<uint64_t>(index) < bound;
                                        });
    result.list_offsets.push_back(static_cast<uint64_t>(below - kept.begin()));
  }
  return result;
}

}  // namespace zorvex::internal
