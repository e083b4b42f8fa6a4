/*
 * Tests PreFiltering against an in-memory FilterContext that keeps summary blobs in a map by field
 * path and records every batch of identifiers it is asked to load. Ingest builds those blobs the
 * same way a metadata update does, with BuildItemSummaries and MergeFieldSummaries, so each test
 * first ingests items into centroids and then runs PreFiltering on a filter. The checks cover the
 * kept centroid numbers, the restricted coarse rows, the batches loaded and the log lines captured
 * through Logged. The failure tests separate filter errors, which pass through unchanged, from
 * later failures, which are wrapped in std::runtime_error.
 */
#include "filter/pre_filtering.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/logger.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

// An index reduced to what pre-filtering reads: blobs by identifier and a coarse quantizer.
// Ingest plays the front's metadata update (summarise, load, merge, store).
class MemoryFilterContext : public FilterContext {
 public:
  // With the default dimension of 2, row r holds the floats 2r and 2r+1, so kept rows can be
  // checked by value: centroids 0, 3 and 5 give {0, 1, 6, 7, 10, 11}. The id starts at the row
  // count, and the tests expect the restricted matrix's id to equal the number of kept rows.
  explicit MemoryFilterContext(int32_t centroids, uint64_t dim = 2) {
    CentroidMatrix m;
    m.id = centroids;
    m.n_rows = static_cast<uint64_t>(centroids);
    m.n_cols = dim;
    for (uint64_t i = 0; i < m.n_rows * dim; ++i) m.data.push_back(static_cast<float>(i));
    coarse_.push_back(m);
    // A one-value auxiliary matrix lets the tests check that auxiliary matrices come back
    // unchanged.
    CentroidMatrix aux;
    aux.id = 99;
    aux.n_rows = 1;
    aux.n_cols = 1;
    aux.data = {42.0f};
    aux_.push_back(aux);
  }

  // Summarises every item into a single ItemSummaries and collects the field paths, then merges
  // those summaries into the blobs already stored. Repeated calls therefore accumulate. The
  // std::set both sorts and dedups the paths, so merged[i] belongs to sorted[i].
  void Ingest(const std::vector<std::pair<const char*, uint32_t>>& items) {
    ItemSummaries summaries;
    std::set<std::string> paths;
    for (const auto& [text, centroid] : items) {
      BuildItemSummaries(json::parse(text), centroid, summaries, paths);
    }
    const std::vector<std::string> sorted(paths.begin(), paths.end());
    // Uses the private Load rather than LoadCentroidMetadata, so ingestion adds nothing to loads_;
    // the no-usable-filter test relies on loads_ staying empty after an Ingest.
    const std::vector<Blob> merged = MergeFieldSummaries(sorted, Load(sorted), summaries);
    for (size_t i = 0; i < sorted.size(); ++i) blobs_[sorted[i]] = merged[i];
  }

  // Each call appends its batch to loads_, so a test can assert that PreFiltering made exactly one
  // load naming exactly the filtered fields.
  std::vector<Blob> LoadCentroidMetadata(const std::vector<std::string>& identifiers) override {
    loads_.push_back(identifiers);
    return Load(identifiers);
  }
  const std::vector<CentroidMatrix>& coarse_centroids() const override { return coarse_; }
  const std::vector<CentroidMatrix>& auxiliary_matrices() const override { return aux_; }

  // These members are public so tests can corrupt, erase or reshape the stored state directly.
  std::map<std::string, Blob> blobs_;
  std::vector<CentroidMatrix> coarse_;
  std::vector<CentroidMatrix> aux_;
  std::vector<std::vector<std::string>> loads_;

 private:
  // An identifier with no stored blob yields a default Blob; the unknown-field test shows
  // PreFiltering warns about such an empty buffer and keeps no centroid for it.
  std::vector<Blob> Load(const std::vector<std::string>& identifiers) const {
    std::vector<Blob> out;
    for (const auto& id : identifiers) {
      const auto it = blobs_.find(id);
      out.push_back(it == blobs_.end() ? Blob() : it->second);
    }
    return out;
  }
};

// Runs `fn` with an INFO-level current logger and returns what it printed (stdout + stderr).
template <typename Fn>
std::string Logged(Fn&& fn) {
  // The logger is made current only while fn runs and is reset to nullptr before the captures are
  // read.
  Logger logger;
  logger.Configure("info", false);
  Logger::SetCurrentLogger(&logger);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();  // must not throw: the captures would stay open
  Logger::SetCurrentLogger(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  return out + testing::internal::GetCapturedStderr();
}

// Returns what() of a std::runtime_error from PreFiltering, or an empty string when nothing is
// thrown; everything printed meanwhile goes to *log. Other exception types are not caught here.
std::string RuntimeErrorOf(MemoryFilterContext& context, const std::string& filter,
                           std::string* log) {
  std::string message;
  *log = Logged([&] {
    try {
      PreFiltering(context, filter);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });
  return message;
}

TEST(PreFiltering, KeepsMatchingCentroidsAndTheirRows) {
  MemoryFilterContext context(6);
  // Centroid 3 holds prices 5 and 12 (type image), centroid 0 holds price 30, and centroid 5 holds
  // price 25 (type text). For the $or below, price > 20 keeps 0 and 5 and type image keeps 3,
  // giving {0, 3, 5}.
  context.Ingest({{R"({"price": 5})", 3}, {R"({"price": 12, "type": "image"})", 3},
                  {R"({"price": 30})", 0}, {R"({"price": 25, "type": "text"})", 5}});
  PreFilterResult result;
  const std::string log = Logged([&] {
    result = PreFiltering(context, R"({"$or": [{"price": {"$gt": 20}}, {"type": "image"}]})");
  });
  EXPECT_NE(log.find("[INFO] PreFiltering\n"), std::string::npos) << log;
  // Both fields named anywhere in the $or are fetched together in one batch.
  EXPECT_EQ(context.loads_, (std::vector<std::vector<std::string>>{{"price", "type"}}));
  EXPECT_EQ(result.centroid_ids, (std::vector<int32_t>{0, 3, 5}));
  ASSERT_EQ(result.coarse_centroids.size(), 1u);
  const CentroidMatrix& m = result.coarse_centroids[0];
  EXPECT_EQ(m.id, 3);
  EXPECT_EQ(m.n_rows, 3u);
  EXPECT_EQ(m.n_cols, 2u);
  EXPECT_EQ(m.data, (std::vector<float>{0, 1, 6, 7, 10, 11}));
  ASSERT_EQ(result.auxiliary_matrices.size(), 1u);
  EXPECT_EQ(result.auxiliary_matrices[0].data, context.aux_[0].data);

  // price > 10 keeps 3 (12), 0 (30) and 5 (25); nothing exceeds 40, so the second filter keeps no
  // centroid.
  EXPECT_EQ(PreFiltering(context, R"({"price": {"$gt": 10}})").centroid_ids,
            (std::vector<int32_t>{0, 3, 5}));
  EXPECT_TRUE(PreFiltering(context, R"({"price": {"$gt": 40}})").centroid_ids.empty());
}

// Only list 1 holds items with a type; lists 0, 2 and 3 hold items without one, which match
// every filter a missing field satisfies.
TEST(PreFiltering, ListsWhoseItemsLackTheFieldAreKeptWhenLackingItMatches) {
  MemoryFilterContext context(4);
  context.Ingest({{R"({"type": "image"})", 1}});
  struct Case {
    const char* filter;
    std::vector<int32_t> kept;
  };
  const Case cases[] = {
      {R"({"type": "image"})", {1}},
      {R"({"type": {"$exists": true}})", {1}},
      {R"({"type": {"$exists": false}})", {0, 1, 2, 3}},
      {R"({"type": {"$nin": ["image"]}})", {0, 1, 2, 3}},
      {R"({"colour": {"$exists": false}})", {0, 1, 2, 3}},  // no item has a colour
      {R"({"$or": [{"type": "text"}, {"$not": {"type": "image"}}]})", {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    const PreFilterResult result = PreFiltering(context, c.filter);
    EXPECT_EQ(result.centroid_ids, c.kept) << c.filter;
    // For every case the restricted coarse matrix has exactly one row per kept centroid.
    EXPECT_EQ(result.coarse_centroids[0].n_rows, c.kept.size()) << c.filter;
  }
}

TEST(PreFiltering, KeepsEverythingWithoutUsableFilter) {
  MemoryFilterContext context(4);
  context.Ingest({{R"({"type": "image"})", 1}});
  struct Case {
    const char* filter;
    const char* line;
  };
  // The empty text, null, an empty array and an empty object all count as no filter. A filter
  // whose only field sits under $not reaches the empty-buffers path instead; both paths keep all 4
  // centroids with the coarse data untouched.
  const Case cases[] = {
      {"", "[INFO] No filters, returning all 4 centroids\n"},
      {"null", "[INFO] No filters, returning all 4 centroids\n"},
      {"[]", "[INFO] No filters, returning all 4 centroids\n"},
      {"{}", "[INFO] No filters, returning all 4 centroids\n"},
      {R"({"$not": {"type": "image"}})",
       "[INFO] Client metadata buffers are empty, returning all 4 centroids\n"},
  };
  for (const Case& c : cases) {
    PreFilterResult result;
    const std::string log = Logged([&] { result = PreFiltering(context, c.filter); });
    EXPECT_NE(log.find(c.line), std::string::npos) << c.filter << ": " << log;
    EXPECT_EQ(result.centroid_ids, (std::vector<int32_t>{0, 1, 2, 3})) << c.filter;
    EXPECT_EQ(result.coarse_centroids[0].data, context.coarse_[0].data);
  }
  // No case in the loop loaded any blob.
  EXPECT_TRUE(context.loads_.empty());
}

TEST(PreFiltering, FailuresAreWrappedOnceAndFilterErrorsPassThrough) {
  MemoryFilterContext context(4);
  context.Ingest({{R"({"x": 1})", 0}});
  std::string log;
  // An operand no evaluation could read is a filter error: refused whole, before any summary.
  log = Logged([&] {
    // A non-array $in operand is rejected as std::invalid_argument with an ERROR line, and it is
    // not wrapped in the pre-filtering message.
    EXPECT_THROW(PreFiltering(context, R"({"x": {"$in": 5}})"), std::invalid_argument);
  });
  EXPECT_NE(log.find("[ERROR] $in/$nin requires an array\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error while pre-filtering"), std::string::npos) << log;

  // Eight bytes that are not a valid FieldSummaryBuffer make decoding fail, and the failure is
  // wrapped exactly once.
  context.blobs_["x"] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(RuntimeErrorOf(context, R"({"x": 1})", &log),
            "Error while pre-filtering: Error while converting buffer to map of centroid map: "
            "buffer is not a valid FieldSummaryBuffer");

  // Erasing the blob and ingesting again restores a valid summary for x, so the next failure comes
  // from the coarse matrix: zero columns cannot divide its data.
  context.blobs_.erase("x");
  context.Ingest({{R"({"x": 1})", 0}});
  context.coarse_[0].n_cols = 0;
  EXPECT_EQ(RuntimeErrorOf(context, R"({"x": 1})", &log),
            "Error while pre-filtering: Data size must be a multiple of the number of columns");

  // Captures stderr only to keep the expected error output out of the test log, then discards it.
  testing::internal::CaptureStderr();
  EXPECT_THROW(
      {
        try {
          // Two top-level keys are refused with this exact message; rethrowing lets EXPECT_THROW
          // see the exception type.
          PreFiltering(context, R"({"a": 1, "b": 2})");
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "The filters argument must contain exactly one top-level filter.");
          throw;
        }
      },
      std::invalid_argument);
  testing::internal::GetCapturedStderr();
}

TEST(PreFiltering, UnknownFieldsAndStaleCentroids) {
  MemoryFilterContext context(4);
  // Summaries from an earlier training with more lists still name centroid 9.
  context.Ingest({{R"({"x": 1})", 2}, {R"({"x": 1})", 9}});
  PreFilterResult result;
  // No blob exists for y, so its buffer is empty: a warning is logged, no centroid is kept and the
  // coarse matrix has zero rows.
  const std::string log = Logged([&] { result = PreFiltering(context, R"({"y": 1})"); });
  EXPECT_NE(log.find("[WARNING] Warning: Empty metadata buffer for field 'y'.\n"),
            std::string::npos);
  EXPECT_TRUE(result.centroid_ids.empty());
  EXPECT_EQ(result.coarse_centroids[0].n_rows, 0u);

  // Centroids 2 and 9 both hold x = 1, but only centroid 2 exists among the 4, so a single row is
  // kept: row 2, {4, 5}.
  result = PreFiltering(context, R"({"x": 1})");
  EXPECT_EQ(result.centroid_ids, (std::vector<int32_t>{2}));
  EXPECT_EQ(result.coarse_centroids[0].id, 1);
  EXPECT_EQ(result.coarse_centroids[0].data, (std::vector<float>{4, 5}));
}

}  // namespace
}  // namespace zorvex::internal
