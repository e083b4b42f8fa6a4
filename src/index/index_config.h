// Index configuration: the abstract IndexConfig (dimension, metric, index type,
// embedding model) and its only concrete kind IndexIVFFlat, with the
// lower-case name conversions the module and the configuration dictionary use.
// Values are owned by unique_ptr; clone() makes independent copies.
#ifndef ZORVEX_INDEX_INDEX_CONFIG_H_
#define ZORVEX_INDEX_INDEX_CONFIG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/distance_metric.h"

namespace zorvex {

enum class IndexType : int32_t { IVFFLAT = 0 };

// "ivfflat"; any other value shows as "unknown".
std::string IndexTypeName(IndexType type);

class IndexConfig {
 public:
  virtual ~IndexConfig() = default;
  virtual uint64_t n_lists() const = 0;
  virtual void set_n_lists(uint64_t n) = 0;
  virtual uint64_t pq_dim() const { return 0; }
  virtual uint64_t pq_bits() const { return 0; }
  virtual std::unique_ptr<IndexConfig> clone() const = 0;

  uint64_t dimension() const { return dimension_; }
  DistanceMetric metric() const { return metric_; }
  IndexType index_type() const { return index_type_; }
  const std::optional<std::string>& embedding_model() const { return embedding_model_; }

  void set_dimension(uint64_t dimension) { dimension_ = dimension; }
  void set_metric(DistanceMetric metric) { metric_ = metric; }
  void set_embedding_model(std::optional<std::string> model) { embedding_model_ = std::move(model); }

 protected:
  IndexConfig(uint64_t dimension, DistanceMetric metric, IndexType index_type,
              std::optional<std::string> embedding_model)
      : dimension_(dimension),
        metric_(metric),
        index_type_(index_type),
        embedding_model_(std::move(embedding_model)) {}
  IndexConfig(const IndexConfig&) = default;
  IndexConfig& operator=(const IndexConfig&) = default;

  uint64_t dimension_;
  DistanceMetric metric_;
  IndexType index_type_;
  std::optional<std::string> embedding_model_;
};

class IndexIVFFlat : public IndexConfig {
 public:
  // Dimension 0 (or none) is detected from the first upsert; the metric starts
  // Euclidean, the embedding model present and empty, and the list count 1
  // until training sets it.
  explicit IndexIVFFlat(std::optional<uint64_t> dimension = std::nullopt)
      : IndexConfig(dimension.value_or(0), DistanceMetric::Euclidean, IndexType::IVFFLAT,
                    std::string()) {}

  uint64_t n_lists() const override { return n_lists_; }
  void set_n_lists(uint64_t n) override { n_lists_ = n; }
  std::unique_ptr<IndexConfig> clone() const override {
    return std::make_unique<IndexIVFFlat>(*this);
  }

 private:
  uint64_t n_lists_ = 1;
};

}  // namespace zorvex

#endif  // ZORVEX_INDEX_INDEX_CONFIG_H_
