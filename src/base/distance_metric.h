// DistanceMetric: how vectors are compared, with the lower-case names the
// module and the configuration dictionary show. A closed enumeration that the
// compute kernels dispatch on by switch.
#ifndef ZORVEX_BASE_DISTANCE_METRIC_H_
#define ZORVEX_BASE_DISTANCE_METRIC_H_

#include <cstdint>
#include <string>

namespace zorvex {

enum class DistanceMetric : int32_t { Cosine = 0, Euclidean = 1, SquaredEuclidean = 2 };

// "cosine", "euclidean", "squared_euclidean"; any other value throws
// std::invalid_argument "Invalid distance metric".
std::string DistanceMetricName(DistanceMetric metric);

}  // namespace zorvex

#endif  // ZORVEX_BASE_DISTANCE_METRIC_H_
