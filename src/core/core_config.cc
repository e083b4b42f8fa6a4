/*
 * Turns a CoreConfigValues into a finished FlatBuffers buffer and back. SerializeCoreConfig always
 * writes the reserved text, even an empty one, but writes the incarnation only when it has bytes.
 * DeserializeCoreConfig refuses an empty buffer, then runs the verifier before it reads any field,
 * so a damaged buffer throws instead of being read. Fields the buffer lacks keep the zero or empty
 * defaults of CoreConfigValues.
 */
#include "core/core_config.h"

#include <flatbuffers/flatbuffers.h>

#include <stdexcept>

#include "schemas/core_config_generated.h"

namespace zorvex::internal {

namespace fb = zorvex::schemas;

std::vector<uint8_t> SerializeCoreConfig(const CoreConfigValues& values) {
  // 1024 is only the starting capacity; the builder grows as needed.
  flatbuffers::FlatBufferBuilder builder(1024);
  // Strings and vectors must be built before the table that points at them. Since the text is
  // always created, its field is present even when empty.
  auto reserved = builder.CreateString(values.reserved_text);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> incarnation;
  // A null offset leaves the field out, so the reader sees no incarnation and gets an empty
  // vector.
  if (!values.incarnation.empty()) incarnation = builder.CreateVector(values.incarnation);
  builder.Finish(fb::CreateCoreConfig(builder, values.tree_depth, values.vocabulary_size,
                                     values.payload_size, values.id_size, reserved, incarnation));
  // The builder owns its memory, so the finished bytes are copied out before it is destroyed.
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

CoreConfigValues DeserializeCoreConfig(const std::vector<uint8_t>& buffer,
                                       zorvex::Logger& logger) {
  if (buffer.empty()) {
    const char* message = "Could not deserialize index config: buffer is empty";
    logger.Error(message);
    throw std::invalid_argument(message);
  }
  // These limits bound how much work verification may do on a hostile buffer, and misaligned
  // scalars are rejected.
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(buffer.data(), buffer.size(), options);
  if (!fb::VerifyCoreConfigBuffer(verifier)) {
    const char* message = "Could not deserialize index config: buffer is invalid";
    logger.Error(message);
    throw std::runtime_error(message);
  }
  // Reading through the root is only done after verification has passed.
  const fb::CoreConfig* root = fb::GetCoreConfig(buffer.data());
  CoreConfigValues values;
  values.tree_depth = root->tree_depth();
  values.vocabulary_size = root->vocabulary_size();
  values.payload_size = root->payload_size();
  values.id_size = root->id_size();
  // An absent string leaves reserved_text empty rather than dereferencing null.
  if (root->reserved() != nullptr) values.reserved_text = root->reserved()->str();
  if (root->incarnation() != nullptr) {
    values.incarnation.assign(root->incarnation()->begin(), root->incarnation()->end());
  }
  return values;
}

}  // namespace zorvex::internal
