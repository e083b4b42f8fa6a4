/*
 * Reduces JSON metadata to per-path, per-centroid summaries and stores them as FlatBuffers blobs.
 * BuildItemSummaries walks each item's object tree and gives every dotted key path one
 * CentroidSummary per occurrence. MergeFieldSummaries reads each path's stored blob into a
 * CentroidSummaryMap and keeps the blob when SummaryCovers holds for every new entry; otherwise it
 * widens the map with Widen and rewrites it with WriteFieldSummary. ReadBlob verifies the bytes
 * before decoding and puts fingerprints into sorted, distinct order, which Widen's set_union and
 * SummaryCovers' binary_search rely on. Read failures are logged at CRITICAL and thrown.
 */
#include "filter/centroid_summary.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "base/logger.h"
#include "filter/filter_language.h"
#include "flatbuffers/flatbuffers.h"
#include "schemas/field_summary_generated.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

// Booleans are fingerprinted by their JSON spelling, so true and the string "true" give the same
// crc.
uint32_t BooleanFingerprint(bool value) { return Fingerprint(value ? "true" : "false"); }

// Builds the entry for one occurrence, starting from the default empty range. A number gives a
// one-point range. A string or boolean gives the no-numeric-info range plus one fingerprint. An
// array keeps the empty range until a numeric element widens it.
CentroidSummary SummariseValue(const json& value, uint32_t centroid) {
  CentroidSummary entry;
  entry.centroid = centroid;
  switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      entry.min = entry.max = value.get<double>();
      break;
    case json::value_t::string:
      entry.min = -kRangeLimit, entry.max = kRangeLimit;
      entry.crcs.push_back(Fingerprint(value.get_ref<const std::string&>()));
      break;
    case json::value_t::boolean:
      entry.min = -kRangeLimit, entry.max = kRangeLimit;
      entry.crcs.push_back(BooleanFingerprint(value.get<bool>()));
      break;
    case json::value_t::array:
      // An array is fingerprinted first as its compact dump text, then element by element. Strings
      // and booleans add their own crcs and numbers widen the range; null, objects and nested
      // arrays add nothing more. For ["a", 7, -2.5] this gives min -2.5, max 7 and crcs {text, a},
      // unsorted. dump throws on invalid UTF-8, and BuildItemSummaries wraps that.
      entry.crcs.push_back(Fingerprint(value.dump()));
      for (const auto& element : value) {
        if (element.is_string()) {
          entry.crcs.push_back(Fingerprint(element.get_ref<const std::string&>()));
        } else if (element.is_boolean()) {
          entry.crcs.push_back(BooleanFingerprint(element.get<bool>()));
        } else if (element.is_number()) {
          const double number = element.get<double>();
          entry.min = std::min(entry.min, number);
          entry.max = std::max(entry.max, number);
        }
      }
      break;
    default:  // null and objects carry nothing of their own
      break;
  }
  return entry;
}

// Walks the tree depth first, appending one entry per key in the object's iteration order. Arrays
// pass their elements through under the same prefix, so {"list": [{"k": 1}]} files k under
// "list.k". Scalars at the top or inside arrays add nothing.
void Summarise(const json& value, uint32_t centroid, const std::string& prefix,
               ItemSummaries& summaries, std::set<std::string>& paths) {
  if (value.is_array()) {
    for (const auto& element : value) Summarise(element, centroid, prefix, summaries, paths);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    paths.insert(path);
    summaries[path].push_back(SummariseValue(it.value(), centroid));
    // Recursing on every value, scalars included, reaches nested objects; a scalar returns at
    // once.
    Summarise(it.value(), centroid, path, summaries, paths);
  }
}

// Unions `entry` into `into`: the range unless `entry` has no numeric information, and the crcs.
void Widen(CentroidSummary& into, const CentroidSummary& entry) {
  // The empty range (kRangeLimit, -kRangeLimit) is neutral here. Widening an empty `into` with 5
  // gives min(kRangeLimit, 5) = 5 and max(-kRangeLimit, 5) = 5, so a fresh entry takes the first
  // number met.
  if (!entry.HasNoNumericInfo()) {
    into.min = std::min(into.min, entry.min);
    into.max = std::max(into.max, entry.max);
  }
  // The entry's crcs arrive in build order and need sorting. `into.crcs` is already sorted and
  // distinct, as ReadBlob, a fresh try_emplace or an earlier Widen leaves it.
  std::vector<uint32_t> crcs = entry.crcs;
  std::sort(crcs.begin(), crcs.end());
  std::vector<uint32_t> merged;
  merged.reserve(into.crcs.size() + crcs.size());
  std::set_union(into.crcs.begin(), into.crcs.end(), crcs.begin(), crcs.end(),
                 std::back_inserter(merged));
  // set_union keeps repeats within one input, such as the two "a" crcs of ["a", "a"], so unique is
  // still needed.
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  into.crcs = std::move(merged);
}

// Logs the full message at CRITICAL before throwing it, so callers receive the same text the log
// shows.
[[noreturn]] void FailRead(const std::string& detail) {
  const std::string message = "Error while converting buffer to map of centroid map: " + detail;
  Logger::CurrentLogger().Critical(message);
  throw std::runtime_error(message);
}

// Decodes a non-empty stored blob; the blob is untrusted, so it is verified first.
CentroidSummaryMap ReadBlob(const Blob& blob) {
  // Verification comes before GetRoot, so offsets in the blob are followed only after the bounds
  // checks pass. The null identifier skips the file-identifier check, which matches a writer that
  // finishes without one.
  flatbuffers::Verifier verifier(blob.data(), blob.size());
  if (!verifier.VerifyBuffer<schema::FieldSummaryTable>(nullptr)) {
    FailRead("buffer is not a valid FieldSummaryBuffer");
  }
  CentroidSummaryMap result;
  const auto* centroids = flatbuffers::GetRoot<schema::FieldSummaryTable>(blob.data())->centroids();
  // A buffer with no centroids vector reads as an empty map.
  if (centroids == nullptr) return result;
  for (const auto* table : *centroids) {
    CentroidSummary entry;
    entry.centroid = table->centroid();
    // Omitted scalars read as the schema's defaults, so a table without min and max yields the
    // no-numeric-info range.
    entry.min = table->min();
    entry.max = table->max();
    // A missing crcs vector leaves the list empty.
    if (table->crcs() != nullptr) entry.crcs.assign(table->crcs()->begin(), table->crcs()->end());
    // Our writer keeps crcs sorted and distinct; a foreign writer may not, and lookups need both.
    std::sort(entry.crcs.begin(), entry.crcs.end());
    entry.crcs.erase(std::unique(entry.crcs.begin(), entry.crcs.end()), entry.crcs.end());
    // A repeated centroid overwrites the earlier table, so the last one in the buffer wins.
    result[entry.centroid] = std::move(entry);
  }
  return result;
}

}  // namespace

// Returns false when the centroid is missing or when any of the entry's numbers or crcs fall
// outside what is stored. The entry's own crcs may be unsorted, since each is looked up alone.
bool SummaryCovers(const CentroidSummaryMap& stored, const CentroidSummary& entry) {
  const auto it = stored.find(entry.centroid);
  if (it == stored.end()) return false;
  const CentroidSummary& known = it->second;
  // Widen skips an entry without numeric information, so its range is not asked for.
  const bool has_range = !entry.HasEmptyRange() && !entry.HasNoNumericInfo();
  // For stored 5..9, an entry of 10 fails here because max 10 > 9. An entry with the empty range,
  // such as an object or null, skips the check. A stored no-numeric-info range spans any number
  // within ±kRangeLimit.
  if (has_range && (entry.min < known.min || entry.max > known.max)) return false;
  for (uint32_t crc : entry.crcs) {
    // binary_search needs known.crcs sorted, which ReadBlob and Widen ensure.
    if (!std::binary_search(known.crcs.begin(), known.crcs.end(), crc)) return false;
  }
  return true;
}

CentroidSummaryMap ReadFieldSummary(const Blob& blob) {
  // Unlike ReadFieldSummaries, this reports nothing for an empty blob.
  return blob.empty() ? CentroidSummaryMap() : ReadBlob(blob);
}

uint32_t Fingerprint(std::string_view bytes) {
  // crc32_z takes its length as z_size_t, so long strings are not cut to zlib's uInt.
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

void BuildItemSummaries(const json& metadata, uint32_t centroid, ItemSummaries& summaries,
                        std::set<std::string>& paths) {
  // Any exception from the depth check or from the walk, such as a dump of invalid UTF-8, is
  // caught and rethrown with the common prefix. Entries and paths added before the failure stay in
  // the batch.
  try {
    // Runs before the recursive Summarise, which has no depth limit of its own.
    if (JsonDepth(metadata, kMaxMetadataDepth) > kMaxMetadataDepth) {
      throw std::invalid_argument("metadata is nested more than " +
                                  std::to_string(kMaxMetadataDepth) + " levels deep");
    }
    Summarise(metadata, centroid, "", summaries, paths);
  } catch (const std::exception& e) {
    const std::string message =
        std::string("Error while retrieving keys and metadata centroid map: ") + e.what();
    Logger::CurrentLogger().Critical(message);
    throw std::runtime_error(message);
  }
}

std::vector<Blob> MergeFieldSummaries(const std::vector<std::string>& paths,
                                      const std::vector<Blob>& stored,
                                      const ItemSummaries& summaries) {
  // A size mismatch throws std::invalid_argument without logging, unlike the read path.
  if (stored.size() != paths.size()) {
    throw std::invalid_argument("MergeFieldSummaries needs one stored buffer per field path");
  }
  // A path the batch never mentions gets this empty list. all_of over it is true, so its stored
  // blob, even an empty one, is handed back unchanged.
  static const std::vector<CentroidSummary> kNone;
  std::vector<Blob> result;
  result.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto found = summaries.find(paths[i]);
    const std::vector<CentroidSummary>& entries = found == summaries.end() ? kNone : found->second;
    // The blob is read, and so verified, before the coverage test, so a corrupt stored blob throws
    // even when the batch adds nothing to its path.
    CentroidSummaryMap map = ReadFieldSummary(stored[i]);
    const bool all_covered =
        std::all_of(entries.begin(), entries.end(),
                    [&](const CentroidSummary& e) { return SummaryCovers(map, e); });
    // When every entry is covered, the stored bytes are returned and no new buffer is built.
    if (all_covered) {
      result.push_back(stored[i]);
      continue;
    }
    // Otherwise the whole batch is folded in, and a new centroid starts with the default empty
    // range and no crcs. From an empty blob, price entries 5 and 12 under centroid 3 widen it to
    // 5..12. A string keeps the range empty, because Widen skips no-numeric-info.
    for (const CentroidSummary& entry : entries) {
      auto [it, inserted] = map.try_emplace(entry.centroid);
      if (inserted) it->second.centroid = entry.centroid;
      Widen(it->second, entry);
    }
    result.push_back(WriteFieldSummary(map));
  }
  return result;
}

std::map<std::string, CentroidSummaryMap> ReadFieldSummaries(const std::vector<std::string>& paths,
                                                             const std::vector<Blob>& blobs) {
  // A size mismatch goes through FailRead, so it is logged at CRITICAL and thrown as
  // runtime_error.
  if (blobs.size() != paths.size()) FailRead("expected one buffer per field path");
  std::map<std::string, CentroidSummaryMap> result;
  for (size_t i = 0; i < paths.size(); ++i) {
    // An empty blob is logged at WARNING, and its path is absent from the result rather than
    // mapped to an empty map.
    if (blobs[i].empty()) {
      const std::string line = "Warning: Empty metadata buffer for field '" + paths[i] + "'.";
      Logger::CurrentLogger().Warning(line);
      continue;
    }
    // A non-empty blob that fails verification throws, and the maps read so far are discarded.
    result[paths[i]] = ReadBlob(blobs[i]);
  }
  return result;
}

Blob WriteFieldSummary(const CentroidSummaryMap& summaries) {
  // 1024 is only the builder's initial capacity; the builder grows as needed.
  flatbuffers::FlatBufferBuilder builder(1024);
  std::vector<flatbuffers::Offset<schema::CentroidSummaryTable>> tables;
  tables.reserve(summaries.size());
  // The map iterates in ascending centroid order, which is the order the tables are written in.
  for (const auto& [centroid, entry] : summaries) {
    flatbuffers::Offset<flatbuffers::Vector<uint32_t>> crcs;
    // A vector must be built before the table that refers to it. An empty list gets no vector at
    // all, only a null offset, which ReadBlob reads back as empty.
    if (!entry.crcs.empty()) crcs = builder.CreateVector(entry.crcs);
    tables.push_back(
        schema::CreateCentroidSummaryTable(builder, centroid, entry.min, entry.max, crcs));
  }
  // The buffer is finished without a file identifier, which is why ReadBlob verifies with a null
  // identifier.
  builder.Finish(schema::CreateFieldSummaryTable(builder, builder.CreateVector(tables)));
  // The bytes are copied out because the builder owns its buffer and frees it when it goes out of
  // scope.
  return Blob(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

}  // namespace zorvex::internal
