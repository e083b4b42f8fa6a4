/*
 * Gives filtering access to centroid metadata, loaded through the core, and to the coarse centroid
 * and auxiliary matrices, returned by reference from the shared state.
 */
#include "index/index_filter_context.h"

namespace zorvex {

std::vector<internal::Blob> IndexFilterContext::LoadCentroidMetadata(
    const std::vector<std::string>& identifiers) {
  return core_.LoadCentroidMetadata(identifiers);
}

const std::vector<CentroidMatrix>& IndexFilterContext::coarse_centroids() const {
  return state_.coarse_centroids;
}

const std::vector<CentroidMatrix>& IndexFilterContext::auxiliary_matrices() const {
  return state_.auxiliary_matrices;
}

}  // namespace zorvex
