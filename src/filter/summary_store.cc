/*
 * Decides which coarse lists (centroids) may hold an item matching a filter, using only each
 * list's per-field summaries: a numeric min and max and a sorted set of string and boolean
 * fingerprints. Matches treats a filter object's keys as a conjunction and recurses into "$and"
 * and "$or". It passes each field condition to MayHoldField, which tests every operator with
 * MayHold. FilterCentroids runs this test over the store's ascending centroid list. Collect walks
 * the same filter shape on its own to list the field paths whose summaries must be loaded.
 */
#include "filter/summary_store.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/logger.h"
#include "filter/filter_language.h"
#include "filter/filter_match.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

// Adds each field path the filter names to `paths`, joining nested field keys with ".", so {"a":
// {"$gt": 1, "b": 2}} yields "a" and "a.b". Arrays are walked element by element, scalars end the
// walk, and each level passes depth + 1 so CheckFilterDepth bounds the recursion.
void Collect(const json& filter, const std::string& prefix, std::set<std::string>& paths,
             int depth) {
  CheckFilterDepth(depth);
  if (filter.is_array()) {
    for (const auto& element : filter) Collect(element, prefix, paths, depth + 1);
    return;
  }
  if (!filter.is_object()) return;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    switch (ClassifyKey(it.key())) {
      case FilterKey::kAnd:
      case FilterKey::kOr:
        // The callback returns false for each sub-filter, so every branch of the list is walked.
        AnySubFilter(it.value(), [&](const json& sub) {
          Collect(sub, prefix, paths, depth + 1);
          return false;
        });
        break;
      case FilterKey::kField: {
        const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
        paths.insert(path);
        Collect(it.value(), path, paths, depth + 1);
        break;
      }
      default:  // operators, and everything under "$not" and "$nor"
        break;
    }
  }
}

[[noreturn]] void FailIn() {
  const std::string message = "$in/$nin requires an array";
  Logger::CurrentLogger().Critical(message);
  throw std::invalid_argument(message);
}

// summary.crcs must be sorted ascending for the binary search to find a fingerprint.
bool HasCrc(const CentroidSummary& summary, uint32_t crc) {
  return std::binary_search(summary.crcs.begin(), summary.crcs.end(), crc);
}

// Booleans are fingerprinted as the text "true" or "false"; only booleans and strings may reach
// here, since get_ref throws on any other JSON type.
uint32_t FingerprintOf(const json& value) {
  return value.is_boolean() ? Fingerprint(value.get<bool>() ? "true" : "false")
                            : Fingerprint(value.get_ref<const std::string&>());
}

// Whether some item summarised by `s` may satisfy `op` with operand `o`.
bool MayHold(FilterKey op, const json& o, const CentroidSummary& s) {
  // Only these five operators can be judged from a numeric range; any other operator with a number
  // operand, such as "$ne", keeps the centroid.
  const bool ordering = op == FilterKey::kEq || op == FilterKey::kGt || op == FilterKey::kGte ||
                        op == FilterKey::kLt || op == FilterKey::kLte;
  if (o.is_number()) {
    if (op == FilterKey::kIn) FailIn();
    if (!ordering) return true;
    if (s.HasNoNumericInfo()) return false;
    const double u = o.get<double>();
    switch (op) {
      // With min 5 and max 12: "$gt": 10 holds since 10 < 12, "$gt": 12 fails, "$lt": 5 fails
      // since 5 < 5 is false, and "$lte": 5 holds.
      case FilterKey::kEq: return s.min <= u && u <= s.max;
      case FilterKey::kGt: return u < s.max;
      case FilterKey::kGte: return u <= s.max;
      case FilterKey::kLt: return s.min < u;
      default: return s.min <= u;
    }
  }
  if (o.is_string() || o.is_boolean()) {
    if (op == FilterKey::kIn) FailIn();
    // Only equality is checked against fingerprints; other operators on strings or booleans keep
    // the centroid.
    return op != FilterKey::kEq || HasCrc(s, FingerprintOf(o));
  }
  if (o.is_array()) {
    if (op != FilterKey::kIn) return true;
    for (const auto& member : o) {
      if (member.is_number()) {
        const double x = member.get<double>();
        if (s.min <= x && x <= s.max) return true;
      } else if (member.is_string() || member.is_boolean()) {
        if (HasCrc(s, FingerprintOf(member))) return true;
      } else {
        return true;  // null, arrays and objects leave no fingerprint to rule them out
      }
    }
    // No member can be present, so an empty "$in" list rules out every centroid.
    return false;
  }
  if (op == FilterKey::kIn) FailIn();
  return true;
}

bool MayHoldField(const SummaryStore& store, const std::string& path, const json& condition,
                  uint32_t centroid) {
  // Summaries record the values present, never which items lack the field, so any list may hold
  // an item that satisfies such a condition by lacking it.
  if (HoldsForMissingValue(condition)) return true;
  // With no summary under this path for any centroid, no summarised item carries the field, so a
  // condition needing a value cannot hold.
  const auto field = store.fields.find(path);
  if (field == store.fields.end()) return false;
  const auto summary = field->second.find(centroid);
  if (summary == field->second.end()) return false;
  if (!condition.is_object()) return MayHold(FilterKey::kEq, condition, summary->second);
  // All operators must be possible together; one impossible operator rules the centroid out.
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    if (!MayHold(ClassifyKey(it.key()), it.value(), summary->second)) return false;
  }
  return true;
}

bool Matches(const SummaryStore& store, const json& filter, uint32_t centroid, int depth) {
  CheckFilterDepth(depth);
  if (!filter.is_object()) return true;  // exact evaluation reports it; keep the centroid
  const auto sub_matches = [&](const json& sub) {
    return Matches(store, sub, centroid, depth + 1);
  };
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    bool holds = true;
    switch (ClassifyKey(it.key())) {
      case FilterKey::kField:
        holds = MayHoldField(store, it.key(), it.value(), centroid);
        break;
      case FilterKey::kAnd:
        holds = !AnySubFilter(it.value(), [&](const json& sub) { return !sub_matches(sub); });
        break;
      case FilterKey::kOr:
        // "$or" holds when some sub-filter may match, so "$or": [] keeps nothing.
        holds = AnySubFilter(it.value(), sub_matches);
        break;
      default:
        // "$not" and "$nor": a summary says what a centroid may hold, never what all its items
        // hold, so negating it could drop centroids with matches. Keep them.
        break;
    }
    // Sibling keys combine as a conjunction: the first that cannot hold rejects the centroid.
    if (!holds) return false;
  }
  return true;
}

}  // namespace

// Summaries under centroids 0, 1, 3 and 7 give 0 to 8 with listed_below 9, or 0, 1, 3, 7 with
// listed_below 0; the set removes duplicates and sorts ascending.
SummaryStore SummaryStore::FromFields(std::map<std::string, CentroidSummaryMap> fields,
                                      uint32_t listed_below) {
  SummaryStore store;
  std::set<uint32_t> centroids;
  for (uint32_t c = 0; c < listed_below; ++c) centroids.insert(c);
  for (const auto& [path, summaries] : fields) {
    for (const auto& [centroid, summary] : summaries) centroids.insert(centroid);
  }
  store.fields = std::move(fields);
  store.centroids.assign(centroids.begin(), centroids.end());
  return store;
}

std::vector<std::string> CollectFilterFields(const json& filter) {
  std::set<std::string> paths;
  Collect(filter, "", paths, 1);
  return {paths.begin(), paths.end()};
}

bool MatchesCentroid(const SummaryStore& store, const json& filter, uint32_t centroid) {
  return Matches(store, filter, centroid, 1);
}

std::vector<uint32_t> FilterCentroids(const SummaryStore& store, const json& filter,
                                      bool validate) {
  if (validate) ValidateFilter(filter);
  std::vector<uint32_t> kept;
  // store.centroids is ascending, so kept stays ascending.
  for (uint32_t centroid : store.centroids) {
    if (MatchesCentroid(store, filter, centroid)) kept.push_back(centroid);
  }
  return kept;
}

}  // namespace zorvex::internal
