// The index core's configuration reader on arbitrary bytes: every buffer either loads or is
// refused (std::invalid_argument when empty, std::runtime_error when it does not verify), and what
// loads writes back to a buffer that loads the same.
#include <stdexcept>

#include "core/core_config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorvex::internal::CoreConfigValues;
  zorvex::Logger& logger = zorvex::Logger::Instance();
  CoreConfigValues values;
  try {
    values =
        zorvex::internal::DeserializeCoreConfig(std::vector<uint8_t>(data, data + size), logger);
  } catch (const std::invalid_argument&) {
    ZV_FUZZ_CHECK(size == 0);
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  const CoreConfigValues again = zorvex::internal::DeserializeCoreConfig(
      zorvex::internal::SerializeCoreConfig(values), logger);
  ZV_FUZZ_CHECK(again.tree_depth == values.tree_depth);
  ZV_FUZZ_CHECK(again.vocabulary_size == values.vocabulary_size);
  ZV_FUZZ_CHECK(again.payload_size == values.payload_size);
  ZV_FUZZ_CHECK(again.id_size == values.id_size);
  ZV_FUZZ_CHECK(again.reserved_text == values.reserved_text);
  ZV_FUZZ_CHECK(again.incarnation == values.incarnation);
  return 0;
}
