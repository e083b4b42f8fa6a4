/*
 * Maps an IndexType to its lower-case name, with "unknown" for any other value.
 */
#include "index/index_config.h"

namespace zorvex {

std::string IndexTypeName(IndexType type) {
  return type == IndexType::IVFFLAT ? "ivfflat" : "unknown";
}

}  // namespace zorvex
