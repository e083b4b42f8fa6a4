// FilterContext: what pre-filtering needs of an open index: its stored per-field summary blobs
// and its coarse quantizer. The index front implements it over its index core and configuration.
// Borrowed by PreFiltering for the duration of one call; used from one thread at a time.
#ifndef ZORVEX_FILTER_FILTER_CONTEXT_H_
#define ZORVEX_FILTER_FILTER_CONTEXT_H_

#include <string>
#include <vector>

#include "compute/centroid_matrix.h"
#include "filter/centroid_summary.h"

namespace zorvex::internal {

class FilterContext {
 public:
  FilterContext() = default;
  FilterContext(const FilterContext&) = delete;
  FilterContext& operator=(const FilterContext&) = delete;
  virtual ~FilterContext() = default;

  // The decrypted summary blobs stored under each identifier (a field path), in the same order;
  // an identifier with nothing stored gives an empty blob. One batched call per query.
  virtual std::vector<Blob> LoadCentroidMetadata(const std::vector<std::string>& identifiers) = 0;

  // The trained coarse quantizer: the first matrix's `id` is the number of centroids.
  virtual const std::vector<CentroidMatrix>& coarse_centroids() const = 0;
  // The second matrix list of the stored configuration, passed through unchanged.
  virtual const std::vector<CentroidMatrix>& auxiliary_matrices() const = 0;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_FILTER_CONTEXT_H_
