/*
 * Gives each DistanceMetric its lower-case name. A value outside the three enumerators falls past
 * the switch and throws.
 */
#include "base/distance_metric.h"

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

}  // namespace zorvex
