// IndexFilterContext: what pre-filtering reads of an open index, served by the
// index itself: the summary blobs from its core (decrypted there), the coarse
// quantizer and the auxiliary matrices from the front's state. Borrows the
// core and the state, which must outlive it; one query at a time, like the core.
#ifndef ZORVEX_INDEX_INDEX_FILTER_CONTEXT_H_
#define ZORVEX_INDEX_INDEX_FILTER_CONTEXT_H_

#include <string>
#include <vector>

#include "index/stored_index_config.h"
#include "core/index_core.h"
#include "filter/filter_context.h"

namespace zorvex {

class IndexFilterContext : public internal::FilterContext {
 public:
  IndexFilterContext(zorvex::internal::IndexCore& core, const IndexState& state)
      : core_(core), state_(state) {}

  std::vector<internal::Blob> LoadCentroidMetadata(
      const std::vector<std::string>& identifiers) override;
  const std::vector<CentroidMatrix>& coarse_centroids() const override;
  const std::vector<CentroidMatrix>& auxiliary_matrices() const override;

 private:
  zorvex::internal::IndexCore& core_;
  const IndexState& state_;
};

}  // namespace zorvex

#endif  // ZORVEX_INDEX_INDEX_FILTER_CONTEXT_H_
