// The stored configuration checked against oracles that do not share our writer or reader: buffers
// and JSON produced by the FlatBuffers compiler from the schema, and a hand-written walk over the
// raw bytes that knows only the wire rules (little-endian offsets, vtable slot 4 + 2 * field id).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "index/stored_index_config.h"

namespace zorvex {
namespace {

// Runs the schema compiler in a fresh scratch directory for each test. It turns JSON into buffers
// that DeserializeIndexConfig must read, and turns SerializeIndexConfig output back into JSON that
// is compared as a parsed tree. RawTable then walks serialized bytes by field id with no generated
// accessors. SetUp creates the directory, TearDown removes it, and Write, Read and Flatc all
// resolve names inside it, so each test starts with an empty directory. kSchema is the schema path
// that both compiler invocations pass.
const std::string kSchema = std::string(ZV_SCHEMA_DIR) + "/stored_index_config.fbs";

class StoredIndexConfigFlatc : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array. If
    // it fails, the ASSERT returns early and dir_ stays empty, which TearDown checks before
    // removing anything.
    char pattern[] = "/tmp/zv_stored_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the compiler reads it.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    // A file that does not exist reads as an empty string, which the callers then reject, either
    // by assertion or because JSON parsing fails.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs the schema compiler with `args` in the scratch directory; true when it succeeded.
  bool Flatc(const std::string& args) const {
    // -o sends every output into the scratch directory, named after the input's base name: in.json
    // gives in.bin and ours.bin gives ours.json.
    const std::string command = std::string(ZV_FLATC) + " -o '" + dir_ + "' " + args;
    // A non-zero status covers both a compiler that could not be started and a compiler that
    // rejected its input.
    return std::system(command.c_str()) == 0;
  }

  std::string dir_;
};

TEST_F(StoredIndexConfigFlatc, ReadsBuffersBuiltByTheSchemaCompiler) {
  // Expected reader output for one JSON input. The matrices list id, n_rows, n_cols and data in
  // that order, matching how Matrix fills them in the other test file.
  struct Case {
    const char* label;
    const char* json;
    const char* name;
    uint64_t dimension;
    DistanceMetric metric;
    uint64_t n_lists;
    const char* model;
    std::vector<CentroidMatrix> coarse;
    std::vector<CentroidMatrix> auxiliary;
    bool is_trained;
    uint32_t quantizer_version;
  };
  // In the first case, six values with n_cols 3 must read back as n_rows 2, and quantizer_version
  // 3000000000 lies above the int32 maximum, so the field must be read unsigned. The second case
  // leaves every optional field out: each reads back as zero or empty, and the absent model reads
  // back as a present empty string.
  const Case cases[] = {
      {"every field",
       R"({"index_name": "films",
           "index_config": {"index_type": "IVFFLAT", "dimension": 3, "metric": "SquaredEuclidean",
                            "n_lists": 2, "embedding_model": "mini-lm"},
           "quantizers": {"coarse_centroids": [{"id": 2, "n_cols": 3,
                                                "data": [1, 2, 3, 4.5, -5, 6]}],
                          "auxiliary_matrices": [{"id": -1, "n_cols": 1, "data": [0.25]}]},
           "is_trained": true, "quantizer_version": 3000000000})",
       "films", 3, DistanceMetric::SquaredEuclidean, 2, "mini-lm",
       {{2, 2, 3, {1, 2, 3, 4.5f, -5, 6}}}, {{-1, 1, 1, {0.25f}}}, true, 3000000000u},
      {"only what cannot be absent",
       R"({"index_config": {"index_type": "IVFFLAT", "metric": "Cosine"}})",
       "", 0, DistanceMetric::Cosine, 0, "", {}, {}, false, 0},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write("in.json", c.json);
    // -b compiles in.json against the schema into the binary in.bin.
    ASSERT_TRUE(Flatc("-b '" + kSchema + "' '" + Path("in.json") + "'"));
    const std::string raw = Read("in.bin");
    ASSERT_FALSE(raw.empty());

    IndexState state;
    // The state starts default-constructed; every field checked below must come from the buffer.
    DeserializeIndexConfig(state, std::vector<uint8_t>(raw.begin(), raw.end()));
    EXPECT_EQ(state.index_name, c.name);
    EXPECT_EQ(state.config->dimension(), c.dimension);
    EXPECT_EQ(state.config->metric(), c.metric);
    EXPECT_EQ(state.config->n_lists(), c.n_lists);
    EXPECT_EQ(state.config->embedding_model(), std::optional<std::string>(c.model));
    ASSERT_EQ(state.coarse_centroids.size(), c.coarse.size());
    for (size_t i = 0; i < c.coarse.size(); ++i) {
      EXPECT_EQ(state.coarse_centroids[i].id, c.coarse[i].id);
      EXPECT_EQ(state.coarse_centroids[i].n_rows, c.coarse[i].n_rows);
      EXPECT_EQ(state.coarse_centroids[i].n_cols, c.coarse[i].n_cols);
      EXPECT_EQ(state.coarse_centroids[i].data, c.coarse[i].data);
    }
    ASSERT_EQ(state.auxiliary_matrices.size(), c.auxiliary.size());
    for (size_t i = 0; i < c.auxiliary.size(); ++i) {
      EXPECT_EQ(state.auxiliary_matrices[i].id, c.auxiliary[i].id);
      EXPECT_EQ(state.auxiliary_matrices[i].data, c.auxiliary[i].data);
    }
    EXPECT_EQ(state.is_trained, c.is_trained);
    EXPECT_EQ(state.quantizer_version, c.quantizer_version);
  }
}

TEST_F(StoredIndexConfigFlatc, SchemaCompilerDecodesOurBuffers) {
  IndexState state;
  state.index_name = "books";
  auto config = std::make_unique<IndexIVFFlat>(2);
  config->set_metric(DistanceMetric::Cosine);
  config->set_n_lists(2);
  state.config = std::move(config);
  // Four values with n_cols 2 form a 2 x 2 matrix; any other shape would make the writer refuse
  // the state.
  state.coarse_centroids = {{2, 2, 2, {0.5f, -1.0f, 2.0f, 8.0f}}};
  state.is_trained = true;
  state.quantizer_version = 6;

  const std::vector<uint8_t> bytes = SerializeIndexConfig(state);
  Write("ours.bin", std::string(bytes.begin(), bytes.end()));
  // --raw-binary lets the compiler decode a buffer without checking for a file identifier. The --
  // separates the schema from the binary inputs, and --strict-json quotes keys so that nlohmann
  // can parse the result.
  ASSERT_TRUE(Flatc("--json --strict-json --raw-binary '" + kSchema + "' -- '" +
                    Path("ours.bin") + "'"));
  const nlohmann::json decoded = nlohmann::json::parse(Read("ours.json"));

  // Zero scalars are left out, as the default writer options do; everything else is present.
  const nlohmann::json expected = nlohmann::json::parse(R"({
      "index_name": "books",
      "index_config": {"index_type": "IVFFLAT", "dimension": 2, "metric": "Cosine", "n_lists": 2,
                       "embedding_model": ""},
      "quantizers": {"coarse_centroids": [{"id": 2, "n_cols": 2, "data": [0.5, -1.0, 2.0, 8.0]}],
                     "auxiliary_matrices": []},
      "is_trained": true, "quantizer_version": 6})");
  // Comparing parsed trees ignores key order and whitespace; on a mismatch the decoded tree is
  // printed indented.
  EXPECT_EQ(decoded, expected) << decoded.dump(2);
}

// A table inside a raw buffer, read by the wire rules alone.
class RawTable {
 public:
  // A table starts with a signed 32-bit offset that is subtracted from the table's position to
  // find its vtable. For example, a table at 20 holding 6 has its vtable at 14; a negative value
  // puts the vtable after the table.
  RawTable(const std::vector<uint8_t>& buf, size_t pos) : buf_(buf), pos_(pos) {
    vtable_ = pos_ - static_cast<int32_t>(U32At(pos_));
  }
  // Byte 0 holds the root table's offset, counted from the start of the buffer.
  static RawTable Root(const std::vector<uint8_t>& buf) { return RawTable(buf, U32At(buf, 0)); }

  // The field's offset inside the table; 0 when the field is absent (a zero vtable entry or an
  // entry beyond the end of a trimmed vtable).
  uint16_t FieldOffset(int id) const {
    // A vtable starts with two 16-bit sizes, its own byte length and the table's length, so field
    // n's entry sits at 4 + 2n. An 8-byte vtable holds entries for ids 0 and 1 only; id 2's slot
    // is 8, which is not below 8, so id 2 reads as absent.
    const size_t slot = 4 + 2 * static_cast<size_t>(id);
    if (slot >= U16At(vtable_)) return 0;
    return U16At(vtable_ + slot);
  }
  // Every byte access goes through at(), so a bad offset throws std::out_of_range instead of
  // reading past the buffer.
  uint8_t U8(int id) const { return buf_.at(Field(id)); }
  uint32_t U32(int id) const { return U32At(Field(id)); }
  RawTable Table(int id) const { return RawTable(buf_, Target(id)); }
  std::string String(int id) const {
    const size_t at = Target(id);
    const uint32_t length = U32At(at);
    // A string is a 32-bit length followed by that many bytes and a terminating NUL, which the
    // length does not count.
    EXPECT_EQ(buf_.at(at + 4 + length), 0) << "strings end in a NUL";
    return std::string(buf_.begin() + at + 4, buf_.begin() + at + 4 + length);
  }
  uint32_t VectorLength(int id) const { return U32At(Target(id)); }
  RawTable VectorTable(int id, size_t i) const {
    // A vector of tables holds one 32-bit offset per element, each relative to its own slot;
    // element i's slot lies 4 + 4i bytes past the vector's length word.
    const size_t element = Target(id) + 4 + 4 * i;
    return RawTable(buf_, element + U32At(element));
  }
  std::vector<float> Floats(int id) const {
    const size_t at = Target(id);
    std::vector<float> out(U32At(at));
    for (size_t i = 0; i < out.size(); ++i) {
      const uint32_t bits = U32At(at + 4 + 4 * i);
      std::memcpy(&out[i], &bits, 4);
    }
    return out;
  }

 private:
  static uint32_t U32At(const std::vector<uint8_t>& buf, size_t at) {
    // The value is built one byte at a time, so the little-endian read gives the same result on
    // any host.
    return uint32_t{buf.at(at)} | uint32_t{buf.at(at + 1)} << 8 | uint32_t{buf.at(at + 2)} << 16 |
           uint32_t{buf.at(at + 3)} << 24;
  }
  uint32_t U32At(size_t at) const { return U32At(buf_, at); }
  uint16_t U16At(size_t at) const { return uint16_t(buf_.at(at) | buf_.at(at + 1) << 8); }
  size_t Field(int id) const {
    const uint16_t offset = FieldOffset(id);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a non-void function.
    // An absent field records a failure, and the read then goes on at pos_ itself.
    EXPECT_NE(offset, 0) << "field " << id << " is absent";
    return pos_ + offset;
  }
  // Where an offset field points: offsets are relative to their own position.
  size_t Target(int id) const {
    const size_t at = Field(id);
    return at + U32At(at);
  }

  // The buffer is held by reference, so every RawTable must stay within the lifetime of the vector
  // it was built from.
  const std::vector<uint8_t>& buf_;
  size_t pos_;
  size_t vtable_;
};

TEST(StoredIndexConfigBytes, FieldIdsAndOmittedDefaults) {
  IndexState fresh;
  fresh.index_name = "docs";
  fresh.config = std::make_unique<IndexIVFFlat>(128);
  // The expectations that follow show what a fresh IndexIVFFlat(128) writes by default: metric
  // Euclidean, n_lists 1, no quantizer_version.
  const std::vector<uint8_t> untrained = SerializeIndexConfig(fresh);

  // Root field ids follow the argument order of CreateStoredIndexConfig: 0 name, 1 config, 2
  // quantizers, 3 is_trained, 4 quantizer_version.
  RawTable root = RawTable::Root(untrained);
  EXPECT_EQ(root.String(0), "docs");
  EXPECT_EQ(root.FieldOffset(3), 0) << "is_trained false is omitted";
  EXPECT_EQ(root.FieldOffset(4), 0) << "quantizer_version 0 is omitted";
  // Config field ids: 0 index type name, 1 dimension, 2 metric name, 3 n_lists, 4 pq_dim, 5
  // pq_bits, 6 embedding model.
  RawTable config = root.Table(1);
  EXPECT_EQ(config.String(0), "IVFFLAT");
  EXPECT_EQ(config.U32(1), 128u);
  EXPECT_EQ(config.String(2), "Euclidean");
  EXPECT_EQ(config.U32(3), 1u);
  EXPECT_EQ(config.FieldOffset(4), 0) << "pq_dim 0 is omitted";
  EXPECT_EQ(config.FieldOffset(5), 0) << "pq_bits 0 is omitted";
  EXPECT_EQ(config.String(6), "") << "an empty model name is still written";
  RawTable quantizers = root.Table(2);
  // Empty matrix lists are still written as zero-length vectors; if they were omitted, Field would
  // record an absent-field failure here.
  EXPECT_EQ(quantizers.VectorLength(0), 0u);
  EXPECT_EQ(quantizers.VectorLength(1), 0u);

  IndexState trained;
  trained.index_name = "t";
  auto unset = std::make_unique<IndexIVFFlat>();
  unset->set_metric(DistanceMetric::SquaredEuclidean);
  unset->set_n_lists(0);
  unset->set_embedding_model(std::nullopt);
  trained.config = std::move(unset);
  trained.coarse_centroids = {{-3, 1, 2, {1.5f, -2.0f}}};
  trained.auxiliary_matrices = {{0, 1, 1, {7.0f}}};
  trained.is_trained = true;
  // Each of the four bytes differs, so a read with the wrong byte order or a shifted offset cannot
  // return the same value.
  trained.quantizer_version = 0x01020304;
  const std::vector<uint8_t> bytes = SerializeIndexConfig(trained);

  RawTable root2 = RawTable::Root(bytes);
  // A bool is stored as a single byte.
  EXPECT_EQ(root2.U8(3), 1);
  EXPECT_EQ(root2.U32(4), 0x01020304u);
  RawTable config2 = root2.Table(1);
  EXPECT_EQ(config2.FieldOffset(1), 0) << "dimension 0 is omitted";
  EXPECT_EQ(config2.String(2), "SquaredEuclidean");
  EXPECT_EQ(config2.FieldOffset(3), 0) << "n_lists 0 is omitted";
  EXPECT_EQ(config2.FieldOffset(6), 0) << "no model, no field";
  RawTable quantizers2 = root2.Table(2);
  ASSERT_EQ(quantizers2.VectorLength(0), 1u);
  RawTable matrix = quantizers2.VectorTable(0, 0);
  // The id is stored as a 32-bit two's-complement value, so -3 appears as 0xFFFFFFFD and the cast
  // restores the sign.
  EXPECT_EQ(static_cast<int32_t>(matrix.U32(0)), -3);
  // A matrix table stores 0 id, 1 n_cols and 2 data, with no row count: readers derive rows from
  // the data length.
  EXPECT_EQ(matrix.U32(1), 2u);
  EXPECT_EQ(matrix.Floats(2), (std::vector<float>{1.5f, -2.0f}));
  ASSERT_EQ(quantizers2.VectorLength(1), 1u);
  RawTable auxiliary = quantizers2.VectorTable(1, 0);
  // An id of 0 is the field's default, so the auxiliary matrix table has no id entry at all.
  EXPECT_EQ(auxiliary.FieldOffset(0), 0) << "id 0 is omitted";
  EXPECT_EQ(auxiliary.Floats(2), (std::vector<float>{7.0f}));
}

}  // namespace
}  // namespace zorvex
