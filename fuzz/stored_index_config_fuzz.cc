// The stored index configuration reader on arbitrary bytes: every buffer either loads or is
// refused with std::invalid_argument, and what loads writes back to a buffer that loads the same.
#include <cstring>
#include <stdexcept>

#include "fuzz/fuzz_support.h"
#include "index/stored_index_config.h"

namespace {

bool SameMatrices(const std::vector<zorvex::CentroidMatrix>& a,
                  const std::vector<zorvex::CentroidMatrix>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].n_rows != b[i].n_rows || a[i].n_cols != b[i].n_cols ||
        a[i].data.size() != b[i].data.size()) {
      return false;
    }
    // Bit for bit: NaN payloads must survive too.
    if (!a[i].data.empty() &&
        std::memcmp(a[i].data.data(), b[i].data.data(), a[i].data.size() * sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  zorvex::IndexState state;
  try {
    zorvex::DeserializeIndexConfig(state, bytes);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  ZV_FUZZ_CHECK(state.config != nullptr);
  zorvex::IndexState again;
  zorvex::DeserializeIndexConfig(again, zorvex::SerializeIndexConfig(state));
  ZV_FUZZ_CHECK(again.index_name == state.index_name);
  ZV_FUZZ_CHECK(again.config->dimension() == state.config->dimension());
  ZV_FUZZ_CHECK(again.config->metric() == state.config->metric());
  ZV_FUZZ_CHECK(again.config->n_lists() == state.config->n_lists());
  ZV_FUZZ_CHECK(again.config->embedding_model() == state.config->embedding_model());
  ZV_FUZZ_CHECK(SameMatrices(again.coarse_centroids, state.coarse_centroids));
  ZV_FUZZ_CHECK(SameMatrices(again.auxiliary_matrices, state.auxiliary_matrices));
  ZV_FUZZ_CHECK(again.is_trained == state.is_trained);
  ZV_FUZZ_CHECK(again.quantizer_version == state.quantizer_version);
  return 0;
}
