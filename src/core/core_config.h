// CoreConfig: the index core's stored configuration (tree depth, vocabulary
// size, payload size, id size, a reserved text and the incarnation) as a finished FlatBuffers
// buffer without identifier or size prefix. The counter map and the salts and
// seeds are not part of it.
#ifndef ZORVEX_CORE_CORE_CONFIG_H_
#define ZORVEX_CORE_CORE_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/logger.h"

namespace zorvex::internal {

struct CoreConfigValues {
  uint64_t tree_depth = 0;
  uint64_t vocabulary_size = 0;
  uint64_t payload_size = 0;
  uint64_t id_size = 0;
  std::string reserved_text;
  std::vector<uint8_t> incarnation;  // empty for indexes stored before it existed
};

std::vector<uint8_t> SerializeCoreConfig(const CoreConfigValues& values);

// An empty buffer throws std::invalid_argument, one that fails verification
// std::runtime_error; both are logged at ERROR first. Missing fields read as
// 0 or empty.
CoreConfigValues DeserializeCoreConfig(const std::vector<uint8_t>& buffer,
                                       zorvex::Logger& logger);

}  // namespace zorvex::internal

#endif  // ZORVEX_CORE_CORE_CONFIG_H_
