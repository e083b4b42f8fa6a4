#include "index/index_filter_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/log_capture.h"
#include "filter/centroid_summary.h"
#include "filter/filter_language.h"
#include "filter/filter_match.h"
#include "filter/pre_filtering.h"

namespace zorvex {
namespace {

namespace zi = zorvex::internal;
using internal::Blob;
using nlohmann::json;

// One metadata text filed under one centroid.
using Item = std::pair<std::string, uint32_t>;

// A trained-looking index: a real core over the memory stores and a front state with four
// two-dimensional centroids (centroid r holds 10r, 10r + 1) and one auxiliary matrix.
class IndexFilterContextTest : public testing::Test {
 protected:
  IndexFilterContextTest() {
    CentroidMatrix coarse;
    coarse.id = 4;
    coarse.n_rows = 4;
    coarse.n_cols = 2;
    for (int r = 0; r < 4; ++r) coarse.data.insert(coarse.data.end(), {10.0f * r, 10.0f * r + 1});
    state_.coarse_centroids = {coarse};
    CentroidMatrix aux;
    aux.id = 7;
    aux.n_rows = 1;
    aux.n_cols = 3;
    aux.data = {1, 2, 3};
    state_.auxiliary_matrices = {aux};
  }

  static std::unique_ptr<zi::IndexCore> MakeCore(Logger& logger) {
    zi::IndexCoreParams params;
    params.index_name = "shop";
    params.index_key.fill(0x3c);
    params.payload_size = 8;
    params.vocabulary_size = 4;
    return zi::CreateIndexCore(params, logger);
  }

  // The metadata update of an ingest: summarise the batch, merge with what the context loads,
  // store the result through the core.
  void Ingest(const std::vector<Item>& items) {
    internal::ItemSummaries summaries;
    std::set<std::string> path_set;
    for (const auto& [text, centroid] : items) {
      internal::BuildItemSummaries(json::parse(text), centroid, summaries, path_set);
    }
    const std::vector<std::string> paths(path_set.begin(), path_set.end());
    // What the context loads is what the merge starts from.
    const std::vector<Blob> loaded = context_.LoadCentroidMetadata(paths);
    core_->MergeCentroidMetadata(0, paths, [&](size_t i, const Blob& stored) {
      EXPECT_EQ(stored, loaded[i]);
      return internal::MergeFieldSummaries({paths[i]}, {stored}, summaries)[0];
    });
  }

  LogCapture log_;
  std::unique_ptr<zi::IndexCore> core_ = MakeCore(log_.logger());
  IndexState state_;
  IndexFilterContext context_{*core_, state_};
};

TEST_F(IndexFilterContextTest, PreFilteringKeepsTheCentroidsWhoseStoredSummariesCanMatch) {
  // Centroid 2 holds nothing; two batches, so the second merges into stored blobs.
  const std::vector<Item> first = {{R"({"price": 30, "type": "text"})", 0},
                                   {R"({"type": "image"})", 1},
                                   {R"({"price": 5})", 3}};
  const std::vector<Item> second = {{R"({"price": 40, "tags": ["x", "y"]})", 0},
                                    {R"({"type": "image", "meta": {"color": "red"}})", 1},
                                    {R"({"price": 12, "type": "text"})", 3}};
  Ingest(first);
  Ingest(second);
  std::vector<Item> items = first;
  items.insert(items.end(), second.begin(), second.end());

  struct Case {
    const char* filter;
    std::vector<int32_t> kept;
  };
  const Case cases[] = {
      {R"({"price": {"$gt": 20}})", {0}},
      {R"({"price": {"$gt": 10}})", {0, 3}},
      {R"({"type": "image"})", {1}},
      {R"({"type": "text"})", {0, 3}},
      {R"({"type": {"$ne": "image"}})", {0, 1, 3}},
      {R"({"tags": "y"})", {0}},
      {R"({"meta.color": "red"})", {1}},
      {R"({"$or": [{"type": "image"}, {"price": {"$lt": 6}}]})", {1, 3}},
      // The range [5, 12] cannot rule out 9: centroid 3 stays although no item matches.
      {R"({"$and": [{"price": {"$gt": 8}}, {"price": {"$lt": 10}}]})", {3}},
      {R"({"type": "video"})", {}},
      {R"({"$not": {"type": "image"}})", {0, 1, 2, 3}},
      {"{}", {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const internal::PreFilterResult result = internal::PreFiltering(context_, c.filter);
    EXPECT_EQ(result.centroid_ids, c.kept);

    // Never drops a centroid holding a match.
    const json filter = internal::ParseFilter(c.filter);
    for (const auto& [text, centroid] : items) {
      if (filter.empty() || internal::MatchesFilter(filter, json::parse(text))) {
        EXPECT_NE(std::find(result.centroid_ids.begin(), result.centroid_ids.end(),
                            static_cast<int32_t>(centroid)),
                  result.centroid_ids.end())
            << text;
      }
    }

    // The quantizer narrowed to the kept centroids, in their order; the rest passed through.
    ASSERT_EQ(result.coarse_centroids.size(), 1u);
    const CentroidMatrix& narrowed = result.coarse_centroids[0];
    EXPECT_EQ(narrowed.id, static_cast<int32_t>(c.kept.size()));
    std::vector<float> rows;
    for (const int32_t r : c.kept) rows.insert(rows.end(), {10.0f * r, 10.0f * r + 1});
    EXPECT_EQ(narrowed.data, rows);
    ASSERT_EQ(result.auxiliary_matrices.size(), 1u);
    EXPECT_EQ(result.auxiliary_matrices[0].data, state_.auxiliary_matrices[0].data);
  }
}

}  // namespace
}  // namespace zorvex
