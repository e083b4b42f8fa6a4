// Filtering throughput: FilterItems over parsed documents, PostFiltering over metadata texts
// (parsing included) and PreFiltering over per-centroid summaries. Each figure is printed with its
// ratio to a reference measured in the same run: the same clauses written by hand against the
// documents, plain JSON parsing of the same texts, and the target time.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "filter/centroid_summary.h"
#include "filter/filter_language.h"
#include "filter/filter_match.h"
#include "filter/post_filtering.h"
#include "filter/pre_filtering.h"
#include "bench_timing.h"
#include "base/logger.h"

namespace {

using nlohmann::json;
using namespace zorvex::internal;
using zorvex::CentroidMatrix;

using zorvex_bench::BestSeconds;

// Builds n documents from a fixed seed 7. Fields: tenant is one of t0..t9, year is 2000..2024, and
// tags holds 0 to 3 of the seven words. A nested author object is included so dotted paths have
// something to reach.
std::vector<json> Documents(size_t n) {
  std::mt19937 rng(7);
  const char* words[] = {"x", "y", "z", "alpha", "beta", "gamma", "delta"};
  std::vector<json> docs;
  docs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    json doc = {{"tenant", "t" + std::to_string(rng() % 10)},
                {"year", 2000 + static_cast<int>(rng() % 25)},
                {"score", (rng() % 1000) / 10.0},
                {"title", "document number " + std::to_string(i)},
                {"lang", rng() % 2 ? "en" : "de"},
                {"pages", static_cast<int>(rng() % 500)},
                {"public", rng() % 2 == 0},
                {"author", {{"name", "a" + std::to_string(rng() % 100)}, {"age", rng() % 80}}},
                {"views", static_cast<uint64_t>(rng())}};
    json tags = json::array();
    // k starts between 0 and 3. With 0 the document gets an empty tags array, which matches
    // neither kFilter nor HandWritten.
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) tags.push_back(words[rng() % 7]);
    doc["tags"] = tags;
    docs.push_back(std::move(doc));
  }
  return docs;
}

// All three clauses must hold. One tenant in 10 and 5 of 25 years pass, so at most about 2% of
// documents reach the tag clause.
const char* kFilter =
    R"({"$and": [{"tenant": "t3"}, {"year": {"$gte": 2020}}, {"tags": {"$in": ["x", "y"]}}]})";

// The three clauses of kFilter written directly against the documents.
size_t HandWritten(const std::vector<json>& docs) {
  size_t kept = 0;
  for (const json& doc : docs) {
    const auto tenant = doc.find("tenant");
    // Each clause drops the document when its field is missing. Year must also be a number, and it
    // is compared as a double.
    if (tenant == doc.end() || *tenant != "t3") continue;
    const auto year = doc.find("year");
    if (year == doc.end() || !year->is_number() || year->get<double>() < 2020) continue;
    const auto tags = doc.find("tags");
    if (tags == doc.end()) continue;
    bool found = false;
    // Once found is true it stays true. An empty tags array leaves it false, and kept += found
    // adds 0 or 1.
    for (const auto& tag : *tags) found = found || tag == "x" || tag == "y";
    kept += found;
  }
  return kept;
}

// In-memory FilterContext for PreFiltering, holding blobs keyed by field path.
// LoadCentroidMetadata uses operator[], so a path with no entry is inserted and returned as an
// empty Blob.
class BenchContext : public FilterContext {
 public:
  std::vector<Blob> LoadCentroidMetadata(const std::vector<std::string>& ids) override {
    std::vector<Blob> out;
    for (const auto& id : ids) out.push_back(blobs[id]);
    return out;
  }
  const std::vector<CentroidMatrix>& coarse_centroids() const override { return coarse; }
  const std::vector<CentroidMatrix>& auxiliary_matrices() const override { return aux; }

  std::map<std::string, Blob> blobs;
  std::vector<CentroidMatrix> coarse;
  std::vector<CentroidMatrix> aux;
};

}  // namespace

int main() {
  zorvex::Logger::Instance().Configure("error", false);
  const size_t n = 100000;
  const std::vector<json> docs = Documents(n);
  // The filter is parsed once, outside timing, so FilterItems is timed without parsing.
  // PostFiltering below receives the raw text instead.
  const json filter = ParseFilter(kFilter);

  size_t ours = 0;
  size_t reference = 0;
  const double t_items = BestSeconds(3, [&] { ours = FilterItems(docs, filter, true).size(); });
  const double t_hand = BestSeconds(3, [&] { reference = HandWritten(docs); });
  // Both kept counts are printed side by side, so any disagreement between FilterItems and the
  // hand-written clauses is visible.
  std::printf("FilterItems: %zu docs, %zu kept (hand-written %zu)\n", n, ours, reference);
  // Throughput over target: 100,000 docs in 0.05 s is 2,000,000/s, which prints 2.00x the
  // 1,000,000/s target.
  std::printf(
      "  %.0f docs/s = %.2fx the 1,000,000/s target; %.2fx the time of hand-written clauses\n",
              n / t_items, n / t_items / 1e6, t_items / t_hand);

  ListItems candidates;
  // Two lists split the candidates at n / 2: positions 0..49,999 and 50,000..99,999.
  candidates.list_offsets = {0, n / 2, n};
  candidates.payloads = zorvex::internal::ByteMatrix(n, 16);
  for (size_t i = 0; i < n; ++i) {
    candidates.ids.push_back("id" + std::to_string(i));
    // Each candidate's metadata is its document serialised, so PostFiltering parses the same
    // documents FilterItems saw.
    candidates.metadata.push_back(docs[i].dump());
  }
  size_t post_kept = 0;
  const double t_post =
      BestSeconds(3, [&] { post_kept = PostFiltering(candidates, kFilter).ids.size(); });
  // parsed_fields keeps the parse results in use. It is never reset between the 3 runs, so the
  // printed figure is the sum over all of them.
  size_t parsed_fields = 0;
  const double t_parse = BestSeconds(3, [&] {
    for (const auto& text : candidates.metadata) parsed_fields += json::parse(text).size();
  });
  std::printf("PostFiltering: %zu candidates, %zu kept (%zu fields parsed)\n", n, post_kept,
              parsed_fields);
  std::printf("  %.0f candidates/s = %.2fx the 300,000/s target; %.2fx the time of parsing alone\n",
              n / t_post, n / t_post / 3e5, t_post / t_parse);

  // 1,024 centroids summarised from 50,000 items; the filter names five fields.
  const uint32_t centroids = 1024;
  BenchContext context;
  CentroidMatrix coarse;
  // The coarse matrix has 1,024 rows of 64 columns, all set to 0.5; its id is set to the row
  // count.
  coarse.id = centroids;
  coarse.n_rows = centroids;
  coarse.n_cols = 64;
  coarse.data.assign(centroids * 64, 0.5f);
  context.coarse.push_back(coarse);
  ItemSummaries summaries;
  std::set<std::string> paths;
  std::mt19937 rng(11);
  // Each of the first 50,000 documents is given a centroid from 0..1023 (seed 11).
  // BuildItemSummaries adds it to the summaries and its field paths to `paths`.
  for (size_t i = 0; i < 50000; ++i) {
    BuildItemSummaries(docs[i], rng() % centroids, summaries, paths);
  }
  // Paths come out of the set sorted. MergeFieldSummaries starts from one empty blob per path and
  // returns blobs in the same order, so blobs[i] is stored under sorted[i]; LoadCentroidMetadata
  // then finds each by path.
  const std::vector<std::string> sorted(paths.begin(), paths.end());
  const std::vector<Blob> blobs =
      MergeFieldSummaries(sorted, std::vector<Blob>(sorted.size()), summaries);
  for (size_t i = 0; i < sorted.size(); ++i) context.blobs[sorted[i]] = blobs[i];
  // The five fields are tenant, year, tags, score and author.name, the last reached through the
  // nested author object.
  const std::string pre_filter =
      R"({"$and": [{"tenant": "t3"}, {"year": {"$gte": 2020}}, {"tags": {"$in": ["x", "y"]}},
                   {"$or": [{"score": {"$lt": 50}}, {"author.name": "a7"}]}]})";
  size_t pre_kept = 0;
  const double t_pre =
      BestSeconds(5, [&] { pre_kept = PreFiltering(context, pre_filter).centroid_ids.size(); });
  std::printf("PreFiltering: %u centroids, 5 fields, %zu kept\n", centroids, pre_kept);
  // The ratio to target is t_pre / 2 ms; a run of 1.5 ms prints 0.75x.
  std::printf("  %.3f ms = %.2fx the 2 ms target\n", t_pre * 1e3, t_pre / 2e-3);
  return 0;
}
