/*
 * Checks what a default IndexIVFFlat holds, that clone copies the dynamic type into an object
 * independent of the original, and the lower-case names of metrics and index types, including what
 * happens for values outside their enums.
 */
#include "index/index_config.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorvex {
namespace {

TEST(IndexConfig, IvfFlatDefaults) {
  const IndexIVFFlat unset;
  EXPECT_EQ(unset.dimension(), 0u);
  EXPECT_EQ(unset.metric(), DistanceMetric::Euclidean);
  EXPECT_EQ(unset.index_type(), IndexType::IVFFLAT);
  // The embedding model defaults to present but empty, not to nullopt.
  EXPECT_EQ(unset.embedding_model(), std::optional<std::string>(""));
  EXPECT_EQ(unset.n_lists(), 1u);
  EXPECT_EQ(unset.pq_dim(), 0u);
  EXPECT_EQ(unset.pq_bits(), 0u);
  EXPECT_EQ(IndexIVFFlat(768).dimension(), 768u);
}

TEST(IndexConfig, CloneIsAnIndependentCopyOfTheDynamicType) {
  IndexIVFFlat original(64);
  original.set_metric(DistanceMetric::Cosine);
  original.set_n_lists(12);
  original.set_embedding_model("model-a");

  std::unique_ptr<IndexConfig> copy = original.clone();
  // Cloning through the base interface must keep the IndexIVFFlat type, so the list count survives
  // the copy.
  ASSERT_NE(dynamic_cast<IndexIVFFlat*>(copy.get()), nullptr);
  EXPECT_EQ(copy->dimension(), 64u);
  EXPECT_EQ(copy->metric(), DistanceMetric::Cosine);
  EXPECT_EQ(copy->n_lists(), 12u);
  EXPECT_EQ(copy->embedding_model(), std::optional<std::string>("model-a"));

  // Changing every field of the copy, clearing the model too, must leave the original as it was.
  copy->set_n_lists(3);
  copy->set_dimension(5);
  copy->set_embedding_model(std::nullopt);
  EXPECT_EQ(original.n_lists(), 12u);
  EXPECT_EQ(original.dimension(), 64u);
  EXPECT_EQ(original.embedding_model(), std::optional<std::string>("model-a"));
}

TEST(IndexConfig, LowerCaseNames) {
  EXPECT_EQ(DistanceMetricName(DistanceMetric::Cosine), "cosine");
  EXPECT_EQ(DistanceMetricName(DistanceMetric::Euclidean), "euclidean");
  EXPECT_EQ(DistanceMetricName(DistanceMetric::SquaredEuclidean), "squared_euclidean");
  // The test treats -1 and 3 as invalid metrics, so naming either must throw invalid_argument with
  // this exact message.
  for (int32_t bad : {-1, 3}) {
    try {
      DistanceMetricName(static_cast<DistanceMetric>(bad));
      ADD_FAILURE() << "named metric " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid distance metric");
    }
  }
  EXPECT_EQ(IndexTypeName(IndexType::IVFFLAT), "ivfflat");
  // Unlike the metric names, an invalid index type does not throw: 1 comes back as "unknown".
  EXPECT_EQ(IndexTypeName(static_cast<IndexType>(1)), "unknown");
}

}  // namespace
}  // namespace zorvex
