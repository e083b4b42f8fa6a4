/*
 * Maps distance metrics and index types to lowercase display names; an unlisted metric value
 * throws std::invalid_argument, while an unlisted type becomes "unknown".
 */
#include "client/index_config.h"

#include <stdexcept>

namespace zorvex {

std::string DistanceMetricName(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return "cosine";
    case DistanceMetric::Euclidean:
      return "euclidean";
    case DistanceMetric::SquaredEuclidean:
      return "squared_euclidean";
  }
  throw std::invalid_argument("Invalid distance metric");
}

std::string IndexTypeName(IndexType type) {
  return type == IndexType::IVFFLAT ? "ivfflat" : "unknown";
}

}  // namespace zorvex
