#include "compute/kmeans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "base/testing/log_capture.h"
#include "compute/testing/compute_test_util.h"

namespace zorvex::internal {
namespace {

using testing::kAllMetrics;
using testing::RandomVectors;
using testing::View;

KMeansParams Params(uint64_t n_clusters, uint64_t max_iters, uint64_t batch_size,
                    uint64_t n_subvectors = 1) {
  KMeansParams p;
  p.n_subvectors = n_subvectors;
  p.n_clusters = n_clusters;
  p.max_iters = max_iters;
  p.batch_size = batch_size;
  return p;
}

// Which of `points` have a centroid of `c` within `tolerance` in every
// coordinate.
std::set<uint64_t> PointsHit(const CentroidMatrix& c, const std::vector<std::vector<float>>& points,
                             float tolerance) {
  std::set<uint64_t> hit;
  for (uint64_t r = 0; r < c.n_rows; ++r) {
    for (uint64_t g = 0; g < points.size(); ++g) {
      bool close = true;
      for (uint64_t t = 0; t < c.n_cols; ++t) {
        close = close && std::abs(c.Row(r)[t] - points[g][t]) <= tolerance;
      }
      if (close) hit.insert(g);
    }
  }
  return hit;
}

// Four groups of identical vectors along different axes (so apart in angle as
// well as in space), 25 copies each, shuffled together.
std::vector<float> FourGroups(uint64_t d, std::vector<std::vector<float>>* centers) {
  centers->clear();
  for (uint64_t g = 0; g < 4; ++g) {
    std::vector<float> c(d, 0.0f);
    c[g] = 10.0f + static_cast<float>(g);
    centers->push_back(c);
  }
  std::vector<float> data;
  for (int i = 0; i < 100; ++i) {
    const auto& c = (*centers)[(i * 7) % 4];
    data.insert(data.end(), c.begin(), c.end());
  }
  return data;
}

// Seeding picks one member of each group and every centroid stays on its group
// (its updates average identical vectors). With max_iters 0 the seeds come back.
TEST(TrainKMeans, RecoversSeparatedGroupsExactly) {
  const uint64_t d = 8;
  std::vector<std::vector<float>> centers;
  const std::vector<float> data = FourGroups(d, &centers);
  for (DistanceMetric metric : kAllMetrics) {
    for (uint64_t iters : {0u, 20u}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(metric) << " iters " << iters);
      const std::vector<CentroidMatrix> result =
          TrainKMeans(View(data, d), Params(4, iters, 16), metric);
      ASSERT_EQ(result.size(), 1u);
      const CentroidMatrix& c = result[0];
      EXPECT_EQ(c.id, 4);
      EXPECT_EQ(c.n_rows, 4u);
      EXPECT_EQ(c.n_cols, d);
      ASSERT_EQ(c.data.size(), 4 * d);
      // Seeds are copies; updates toward identical vectors may round in the last bit.
      const float tolerance = iters == 0 ? 0.0f : 1e-5f;
      EXPECT_EQ(PointsHit(c, centers, tolerance).size(), 4u);
    }
  }
}

// Noisy blobs: every blob ends with a centroid near its centre. Seeding can
// still pick a second seed inside a covered blob with probability about the
// ratio of within-blob to between-blob weights (here near 1e-7 per draw), so
// the blobs are kept far apart and tight.
TEST(TrainKMeans, FindsNoisyBlobs) {
  const uint64_t d = 16, k = 6, per = 300;
  const std::vector<float> noise = RandomVectors(k * per, d, 5);
  std::vector<float> data(noise.size());
  for (uint64_t i = 0; i < k * per; ++i) {
    for (uint64_t t = 0; t < d; ++t) {
      data[i * d + t] = 0.01f * noise[i * d + t] + (t == i % k ? 100.0f : 0.0f);
    }
  }
  for (DistanceMetric metric : kAllMetrics) {
    const std::vector<CentroidMatrix> result =
        TrainKMeans(View(data, d), Params(k, 30, 128), metric);
    for (uint64_t blob = 0; blob < k; ++blob) {
      double best = 1e30;
      for (uint64_t r = 0; r < k; ++r) {
        double ss = 0;
        for (uint64_t t = 0; t < d; ++t) {
          const double want = t == blob ? 100.0 : 0.0;
          ss += (result[0].Row(r)[t] - want) * (result[0].Row(r)[t] - want);
        }
        best = std::min(best, ss);
      }
      EXPECT_LT(best, 0.05) << "metric " << static_cast<int>(metric) << " blob " << blob;
    }
  }
}

// One cluster, one full batch per iteration: every vector moves the centroid
// by 1/(count + 1), so after t passes over n vectors the centroid is
// (seed + t·Σx) / (t·n + 1), the seed being one of the vectors.
TEST(TrainKMeans, UpdateIsARunningMeanThatCountsTheSeed) {
  const uint64_t n = 5, d = 3;
  const std::vector<float> data = {1, 2, 3, 4, 0, 2, -1, 5, 1, 0, 0, 8, 2, 2, 2};
  for (uint64_t passes : {1u, 3u}) {
    const CentroidMatrix c =
        TrainKMeans(View(data, d), Params(1, passes, 0), DistanceMetric::Euclidean)[0];
    std::vector<double> seed(d);
    for (uint64_t t = 0; t < d; ++t) {
      double sum = 0;
      for (uint64_t i = 0; i < n; ++i) sum += data[i * d + t];
      seed[t] = c.data[t] * (passes * n + 1) - passes * sum;
    }
    bool seed_is_a_vector = false;
    for (uint64_t i = 0; i < n; ++i) {
      bool same = true;
      for (uint64_t t = 0; t < d; ++t) same = same && std::abs(seed[t] - data[i * d + t]) < 1e-4;
      seed_is_a_vector = seed_is_a_vector || same;
    }
    EXPECT_TRUE(seed_is_a_vector) << "passes " << passes;
  }
}

TEST(TrainKMeans, SubvectorsAreClusteredSeparately) {
  // First half of each vector is one of two points, second half one of two others.
  const std::vector<float> a = {0, 0, 5, 5}, b = {9, 9, -5, -5};
  std::vector<float> data;
  for (int i = 0; i < 40; ++i) {
    const auto& lo = i % 2 ? a : b;
    const auto& hi = i % 3 ? a : b;
    data.insert(data.end(), lo.begin(), lo.begin() + 2);
    data.insert(data.end(), hi.begin() + 2, hi.end());
  }
  const std::vector<CentroidMatrix> result =
      TrainKMeans(View(data, 4), Params(2, 5, 8, 2), DistanceMetric::SquaredEuclidean);
  ASSERT_EQ(result.size(), 2u);
  const std::vector<std::vector<float>> want[] = {{{0, 0}, {9, 9}}, {{5, 5}, {-5, -5}}};
  for (uint64_t s = 0; s < 2; ++s) {
    EXPECT_EQ(result[s].n_cols, 2u);
    EXPECT_EQ(result[s].n_rows, 2u);
    EXPECT_EQ(PointsHit(result[s], want[s], 1e-5f).size(), 2u) << "codebook " << s;
  }
}

TEST(TrainKMeans, WarnsWhenTheSampleIsSmallerThanTheClusterCount) {
  const std::vector<float> five = RandomVectors(5, 2, 8);
  const std::string warning =
      "Warning: Initialization sample size (3) is smaller than the number of clusters (4). "
      "KMeans++ may fail to select enough unique centroids.";
  struct Case {
    uint64_t n;
    bool warned;
  } cases[] = {{5, false}, {3, true}};
  for (const Case& c : cases) {
    LogCapture log;
    ::testing::internal::CaptureStderr();
    const auto result = TrainKMeans(EmbeddingMatrix{c.n, 2, five.data()}, Params(4, 3, 1),
                                    DistanceMetric::Euclidean);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only through the logger";
    EXPECT_EQ(log.Has("WARNING", warning), c.warned) << "n = " << c.n;
    EXPECT_EQ(result[0].data.size(), 8u);
  }
}

TEST(TrainKMeans, NonFiniteInputDoesNotCrash) {
  std::vector<float> data = RandomVectors(50, 4, 9);
  data[7] = std::numeric_limits<float>::quiet_NaN();
  data[20] = std::numeric_limits<float>::infinity();
  std::vector<float> zeros(40, 0.0f);
  for (DistanceMetric metric : kAllMetrics) {
    EXPECT_EQ(TrainKMeans(View(data, 4), Params(5, 10, 8), metric)[0].data.size(), 20u);
    // All-zero data: every minimum distance is 0, seeds repeat, training still ends.
    EXPECT_EQ(TrainKMeans(View(zeros, 4), Params(3, 2, 0), metric)[0].data.size(), 12u);
  }
}

TEST(TrainKMeans, Failures) {
  const std::vector<float> data(40, 1.0f);
  struct Case {
    EmbeddingMatrix vectors;
    KMeansParams params;
    DistanceMetric metric;
    const char* message;
  } cases[] = {
      {View(data, 10), Params(2, 1, 0, 3), DistanceMetric::Euclidean,
       "Vector dimension must be divisible by the number of subvectors."},
      {View(data, 10), Params(2, 1, 0, 0), DistanceMetric::Euclidean,
       "Vector dimension must be divisible by the number of subvectors."},
      {View(data, 10), Params(2, 1, 0), static_cast<DistanceMetric>(3),
       "Unsupported distance metric."},
      {EmbeddingMatrix{4, 0, data.data()}, Params(2, 1, 0), DistanceMetric::Euclidean,
       "Data size must be a multiple of the number of columns"},
      {View(data, 10), Params(0, 1, 0), DistanceMetric::Euclidean,
       "K-means needs at least one cluster."},
      {EmbeddingMatrix{0, 10, data.data()}, Params(2, 1, 0), DistanceMetric::Cosine,
       "K-means needs at least one vector."},
  };
  for (const Case& c : cases) {
    try {
      TrainKMeans(c.vectors, c.params, c.metric);
      ADD_FAILURE() << "no throw: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace zorvex::internal
