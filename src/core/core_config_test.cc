// CoreConfig checked against oracles that share neither our writer nor our
// reader: a walk over the raw bytes that knows only the wire rules
// (little-endian offsets, vtable slot 4 + 2 * field id), and buffers built by
// the FlatBuffers compiler from JSON.
#include "core/core_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"

namespace zorvex::internal {
namespace {

using Buffer = std::vector<uint8_t>;

// Assembles a T from sizeof(T) bytes, least significant first. The .at() bounds check turns a bad
// offset into an exception rather than a read past the end.
template <typename T>
T ReadLe(const Buffer& buffer, size_t at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(buffer.at(at + i)) << (8 * i);
  return value;
}

// Position of field `id` in the root table, or 0 when the field is absent.
size_t FieldPosition(const Buffer& buffer, int id) {
  // With no identifier or size prefix, byte 0 holds the uoffset of the root table.
  const size_t table = ReadLe<uint32_t>(buffer, 0);
  // A table begins with a signed offset, and the vtable sits that many bytes before the table.
  const size_t vtable = table - ReadLe<int32_t>(buffer, table);
  // Entry 0 of the vtable is its own size and entry 1 is the table size, so field slots start at
  // byte 4. For example, field 2 is at slot 8.
  const size_t slot = 4 + 2 * id;
  // A vtable shorter than the slot means every field from this one on is absent.
  if (slot >= ReadLe<uint16_t>(buffer, vtable)) return 0;
  const uint16_t offset = ReadLe<uint16_t>(buffer, vtable + slot);
  // A zero entry also marks the field as absent; otherwise the field is that many bytes into the
  // table.
  return offset == 0 ? 0 : table + offset;
}

// vocabulary_size is 0, which equals the default, so the builder leaves it out. payload_size has
// eight different bytes, so a wrong byte order would not match.
TEST(CoreConfig, WireLayoutOmitsZeroScalarsButNeverTheText) {
  CoreConfigValues values;
  values.tree_depth = 32;
  values.vocabulary_size = 0;
  values.payload_size = 0x0102030405060708ull;
  values.id_size = 8;
  const Buffer buffer = SerializeCoreConfig(values);

  EXPECT_EQ(ReadLe<uint64_t>(buffer, FieldPosition(buffer, 0)), 32u);
  EXPECT_EQ(FieldPosition(buffer, 1), 0u);
  EXPECT_EQ(ReadLe<uint64_t>(buffer, FieldPosition(buffer, 2)), values.payload_size);
  EXPECT_EQ(ReadLe<uint64_t>(buffer, FieldPosition(buffer, 3)), 8u);
  const size_t text = FieldPosition(buffer, 4);
  ASSERT_NE(text, 0u);
  // A string field holds an offset relative to its own position, and the string starts with its
  // uint32 length.
  const size_t string_at = text + ReadLe<uint32_t>(buffer, text);
  EXPECT_EQ(ReadLe<uint32_t>(buffer, string_at), 0u);  // empty, yet present
}

TEST(CoreConfig, ReadsBuffersBuiltByTheSchemaCompiler) {
  // mkdtemp replaces the six Xs in place, giving a directory of its own for each run.
  char pattern[] = "/tmp/zv_core_config_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/config.json")
      << R"({"tree_depth": 32, "vocabulary_size": 16, "payload_size": 512, "id_size": 8,
             "reserved": "note"})";
  // The schema compiler's -b converts the JSON into a binary buffer, config.bin, using the schema.
  // The compiler path and schema directory come from build macros.
  const std::string command = std::string(ZV_FLATC) + " -o " + dir + " -b " + ZV_SCHEMA_DIR +
                              "/core_config.fbs " + dir + "/config.json";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir + "/config.bin", std::ios::binary);
  // The whole file is read into the buffer, from the stream iterator up to the default-constructed
  // end.
  const Buffer buffer{std::istreambuf_iterator<char>(in), {}};
  std::system(("rm -rf " + dir).c_str());

  zorvex::LogCapture log;
  const CoreConfigValues values = DeserializeCoreConfig(buffer, log.logger());
  EXPECT_EQ(values.tree_depth, 32u);
  EXPECT_EQ(values.vocabulary_size, 16u);
  EXPECT_EQ(values.payload_size, 512u);
  EXPECT_EQ(values.id_size, 8u);
  EXPECT_EQ(values.reserved_text, "note");
  EXPECT_TRUE(values.incarnation.empty());  // written before indexes had one
  // And what we write, we read.
  CoreConfigValues incarnated = values;
  incarnated.incarnation = {7, 8, 9};
  const CoreConfigValues again =
      DeserializeCoreConfig(SerializeCoreConfig(incarnated), log.logger());
  EXPECT_EQ(again.vocabulary_size, 16u);
  EXPECT_EQ(again.reserved_text, "note");
  EXPECT_EQ(again.incarnation, (std::vector<uint8_t>{7, 8, 9}));
}

TEST(CoreConfig, RefusesEmptyAndInvalidBuffers) {
  zorvex::LogCapture log;
  try {
    DeserializeCoreConfig({}, log.logger());
    ADD_FAILURE() << "read an empty buffer";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Could not deserialize index config: buffer is empty");
  }
  // Aggregate order: tree_depth 32, vocabulary 1, payload 16, id 8, reserved "x". Cutting off the
  // last 6 bytes leaves offsets that point past the end.
  Buffer truncated = SerializeCoreConfig(CoreConfigValues{32, 1, 16, 8, "x", {}});
  truncated.resize(truncated.size() - 6);
  for (const Buffer& bad : {truncated, Buffer{1, 2, 3}}) {
    try {
      DeserializeCoreConfig(bad, log.logger());
      ADD_FAILURE() << "read an invalid buffer";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Could not deserialize index config: buffer is invalid");
    }
  }
  // One invalid-buffer error is logged for each of the two bad buffers.
  EXPECT_EQ(log.Count("ERROR", "Could not deserialize index config: buffer is invalid"), 2);
  EXPECT_TRUE(log.Has("ERROR", "Could not deserialize index config: buffer is empty"));
}

}  // namespace
}  // namespace zorvex::internal
