/*
 * Tests SerializeIndexConfig and DeserializeIndexConfig together. Round trips must be bit-exact,
 * and the writer must refuse any state it could not read back. Buffers built with the generated
 * builders reach reader checks that the writer never triggers, and random bytes may fail only with
 * std::invalid_argument. Most reads go into OldState, whose fields are all filled, so each
 * assertion shows whether the reader replaced a field or left it as it was. ReadErrors uses this
 * to pin down how far a failed read gets.
 */
#include "index/stored_index_config.h"
#include "base/testing/exception_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace zorvex {
namespace {

CentroidMatrix Matrix(int32_t id, uint64_t n_rows, uint64_t n_cols, float first) {
  CentroidMatrix m;
  m.id = id;
  m.n_rows = n_rows;
  m.n_cols = n_cols;
  // The values run from first in steps of 0.5, n_rows x n_cols of them. Matrix(2, 2, 3, 1.0f)
  // holds 1.0 through 3.5, and zero rows or columns give empty data.
  for (uint64_t i = 0; i < n_rows * n_cols; ++i) m.data.push_back(first + 0.5f * i);
  return m;
}

std::unique_ptr<IndexIVFFlat> Config(uint64_t dimension, DistanceMetric metric, uint64_t n_lists,
                                     std::optional<std::string> model) {
  auto config = std::make_unique<IndexIVFFlat>(dimension);
  config->set_metric(metric);
  config->set_n_lists(n_lists);
  config->set_embedding_model(std::move(model));
  return config;
}

IndexState State(std::string name, std::unique_ptr<IndexConfig> config) {
  IndexState state;
  state.index_name = std::move(name);
  state.config = std::move(config);
  return state;
}

// A state with something in every field, so that a read has to replace each of them.
IndexState OldState() {
  IndexState state = State("old", Config(9, DistanceMetric::Cosine, 9, "old-model"));
  state.coarse_centroids = {Matrix(1, 1, 9, -1.0f)};
  state.auxiliary_matrices = {Matrix(1, 1, 9, -2.0f)};
  state.is_trained = true;
  state.quantizer_version = 5;
  // Set so that RoundTrip can see the reader replace probe_recall, including with an empty list
  // when the written state has none.
  state.probe_recall = {0.5f};
  return state;
}

// Bit patterns, so that NaNs compare and -0.0f differs from 0.0f: a round trip must be exact.
std::vector<uint32_t> Bits(const std::vector<float>& values) {
  std::vector<uint32_t> bits(values.size());
  // data() of an empty vector may be null, and memcpy needs valid pointers even for zero bytes, so
  // the copy is skipped in that case.
  if (!values.empty()) std::memcpy(bits.data(), values.data(), 4 * values.size());
  return bits;
}

void ExpectMatricesEq(const std::vector<CentroidMatrix>& actual,
                      const std::vector<CentroidMatrix>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].id, expected[i].id) << "matrix " << i;
    EXPECT_EQ(actual[i].n_rows, expected[i].n_rows) << "matrix " << i;
    EXPECT_EQ(actual[i].n_cols, expected[i].n_cols) << "matrix " << i;
    EXPECT_EQ(Bits(actual[i].data), Bits(expected[i].data)) << "matrix " << i;
  }
}

std::string ErrorOf(const std::vector<uint8_t>& bytes, IndexState& state) {
  // The state is taken by reference, so the caller can inspect what a failed read left behind.
  return testing::MessageOf<std::invalid_argument>([&] { DeserializeIndexConfig(state, bytes); });
}

TEST(StoredIndexConfig, RoundTrip) {
  struct Case {
    const char* label;
    IndexState state;
    std::optional<std::string> model_read;  // an absent model reads back as present and empty
  };
  std::vector<Case> cases;
  cases.push_back(
      {"fresh untrained", State("docs", std::make_unique<IndexIVFFlat>(128)), std::string()});
  {
    IndexState trained = State("films", Config(3, DistanceMetric::Cosine, 2, "mini-lm"));
    // The second matrix has a negative id and a fractional first value, so both the sign and exact
    // float bits must survive the round trip.
    trained.coarse_centroids = {Matrix(2, 2, 3, 1.0f), Matrix(-4, 1, 3, -7.25f)};
    trained.auxiliary_matrices = {Matrix(0, 3, 1, 100.0f)};
    trained.is_trained = true;
    // 4000000000 lies above the int32 maximum, so a signed read of the field would not return it.
    trained.quantizer_version = 4000000000u;
    trained.probe_recall = {0.25f, 0.875f, 1.0f};
    cases.push_back({"trained with matrices", std::move(trained), std::string("mini-lm")});
  }
  // An empty name, zero dimension and zero n_lists are all written as omitted defaults, and the
  // nullopt model reads back as an empty string.
  cases.push_back({"n_lists 0, no model, squared euclidean",
                   State("", Config(0, DistanceMetric::SquaredEuclidean, 0, std::nullopt)),
                   std::string()});

  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // If the reader left any field untouched, its "old", 9 or 5 value would remain and fail the
    // comparison below.
    IndexState read = OldState();
    DeserializeIndexConfig(read, SerializeIndexConfig(c.state));
    EXPECT_EQ(read.index_name, c.state.index_name);
    // The reader must rebuild an IndexIVFFlat from the stored type name, not some other
    // IndexConfig subclass.
    ASSERT_NE(dynamic_cast<IndexIVFFlat*>(read.config.get()), nullptr);
    EXPECT_EQ(read.config->dimension(), c.state.config->dimension());
    EXPECT_EQ(read.config->metric(), c.state.config->metric());
    EXPECT_EQ(read.config->index_type(), IndexType::IVFFLAT);
    EXPECT_EQ(read.config->n_lists(), c.state.config->n_lists());
    EXPECT_EQ(read.config->embedding_model(), c.model_read);
    ExpectMatricesEq(read.coarse_centroids, c.state.coarse_centroids);
    ExpectMatricesEq(read.auxiliary_matrices, c.state.auxiliary_matrices);
    EXPECT_EQ(read.is_trained, c.state.is_trained);
    EXPECT_EQ(read.quantizer_version, c.state.quantizer_version);
    // Absent (never measured, or written before it was) reads back empty.
    EXPECT_EQ(read.probe_recall, c.state.probe_recall);
  }
}

// Dimension and n_lists are 32-bit fields: the widest values that fit come back
// whole, and anything wider is refused instead of being cut to its low bits.
TEST(StoredIndexConfig, CountsUpTo32BitsRoundTripAndWiderAreRefused) {
  constexpr uint64_t kWidest = 0xFFFFFFFFu;
  IndexState widest = State("wide", Config(kWidest, DistanceMetric::Euclidean, kWidest, ""));
  IndexState read;
  DeserializeIndexConfig(read, SerializeIndexConfig(widest));
  EXPECT_EQ(read.config->dimension(), kWidest);
  EXPECT_EQ(read.config->n_lists(), kWidest);

  // Each too-wide value has non-zero low 32 bits: (1 << 62) + 7 would truncate to 7 and (3 << 32)
  // + 11 to 11, so only an explicit refusal passes.
  struct Case {
    uint64_t dimension, n_lists;
    const char* message;
  } cases[] = {
      {kWidest + 1, 1, "A dimension above 4294967295 cannot be stored"},
      {(uint64_t{1} << 62) + 7, 1, "A dimension above 4294967295 cannot be stored"},
      {4, kWidest + 1, "An n_lists above 4294967295 cannot be stored"},
      {4, (uint64_t{3} << 32) + 11, "An n_lists above 4294967295 cannot be stored"},
  };
  for (const Case& c : cases) {
    try {
      SerializeIndexConfig(State("wide", Config(c.dimension, DistanceMetric::Euclidean,
                                                c.n_lists, std::nullopt)));
      // Reached only when no exception was thrown; the expected message names the case that
      // slipped through.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// An index type this format has no name for; only reachable through a new subclass.
class UnstorableConfig : public IndexConfig {
 public:
  UnstorableConfig()
      : IndexConfig(4, DistanceMetric::Euclidean, static_cast<IndexType>(1), std::nullopt) {}
  uint64_t n_lists() const override { return 1; }
  void set_n_lists(uint64_t) override {}
  std::unique_ptr<IndexConfig> clone() const override {
    return std::make_unique<UnstorableConfig>(*this);
  }
};

TEST(StoredIndexConfig, WriterRefusesWhatCouldNotBeReadBack) {
  struct Case {
    const char* label;
    IndexState state;
    const char* message;
  };
  // Every other field of the state is valid, so only the shape check can refuse the matrix.
  auto with_coarse = [](CentroidMatrix m) {
    IndexState s = State("x", std::make_unique<IndexIVFFlat>(4));
    s.coarse_centroids = {std::move(m)};
    return s;
  };
  // Six values shrink to five, which no longer equals 2 x 3.
  CentroidMatrix short_data = Matrix(1, 2, 3, 0.0f);
  short_data.data.pop_back();
  // Six values remain, but the declared 3 x 3 shape needs nine.
  CentroidMatrix wrong_rows = Matrix(1, 2, 3, 0.0f);
  wrong_rows.n_rows = 3;
  IndexState bad_auxiliary = State("x", std::make_unique<IndexIVFFlat>(4));
  bad_auxiliary.auxiliary_matrices = {Matrix(1, 0, 0, 0.0f)};

  std::vector<Case> cases;
  cases.push_back({"index type", State("x", std::make_unique<UnstorableConfig>()),
                   "Unknown index type"});
  cases.push_back({"metric 3", State("x", Config(4, static_cast<DistanceMetric>(3), 1, "")),
                   "Unknown distance metric"});
  cases.push_back({"metric -1", State("x", Config(4, static_cast<DistanceMetric>(-1), 1, "")),
                   "Unknown distance metric"});
  const char* shape = "Invalid centroid matrix shape";
  cases.push_back({"n_cols 0", with_coarse(Matrix(1, 0, 0, 0.0f)), shape});
  cases.push_back({"data not rows x cols", with_coarse(short_data), shape});
  cases.push_back({"n_rows disagrees", with_coarse(wrong_rows), shape});
  // Zero rows gives empty data and a product of 0. A column count of 2^32 would truncate to 0, so
  // the writer must refuse it rather than store it.
  cases.push_back(
      {"n_cols above 32 bits", with_coarse(Matrix(1, 0, uint64_t{1} << 32, 0.0f)), shape});
  cases.push_back({"auxiliary list", std::move(bad_auxiliary), shape});

  for (const Case& c : cases) {
    try {
      SerializeIndexConfig(c.state);
      ADD_FAILURE() << c.label << ": written";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.label;
    }
  }
}

// Buffers the writer would never produce, built field by field with the generated builders.
struct Crafted {
  // With the defaults, the buffer is valid. A null index_type or metric leaves that string field
  // out, and with_config false leaves out the whole configuration table.
  const char* index_type = "IVFFLAT";
  const char* metric = "Euclidean";
  bool with_config = true;
  std::vector<std::pair<uint32_t, std::vector<float>>> coarse;     // (n_cols, data)
  std::vector<std::pair<uint32_t, std::vector<float>>> auxiliary;  // (n_cols, data)
};

std::vector<uint8_t> Craft(const Crafted& c) {
  flatbuffers::FlatBufferBuilder b;
  auto matrices = [&b](const std::vector<std::pair<uint32_t, std::vector<float>>>& specs) {
    std::vector<flatbuffers::Offset<schemas::MatrixRecord>> records;
    for (const auto& [n_cols, data] : specs) {
      // Every record gets id 5, and n_cols is written independently of the data length, so shapes
      // the writer would refuse can be built.
      records.push_back(schemas::CreateMatrixRecord(b, 5, n_cols, b.CreateVector(data)));
    }
    return b.CreateVector(records);
  };
  // FlatBufferBuilder cannot build a child while a table is open, so vectors and nested tables are
  // created before the table that refers to them.
  auto coarse = matrices(c.coarse);
  auto auxiliary = matrices(c.auxiliary);
  auto quantizers = schemas::CreateQuantizerRecord(b, coarse, auxiliary);
  flatbuffers::Offset<schemas::IndexConfigRecord> config;
  if (c.with_config) {
    // Dimension 8 and n_lists 2 differ from OldState's 9, so ReadErrors can tell whether the
    // configuration was replaced.
    config = schemas::CreateIndexConfigRecord(
        b, c.index_type ? b.CreateString(c.index_type) : 0, 8,
        c.metric ? b.CreateString(c.metric) : 0, 2);
  }
  const auto name = b.CreateString("new");
  // Name "new", is_trained false and quantizer_version 1 all differ from OldState, so each
  // replaced field shows.
  b.Finish(schemas::CreateStoredIndexConfig(b, name, config, quantizers, false, 1));
  // The finished bytes lie at the end of the builder's storage; they are copied out before the
  // builder is destroyed.
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(StoredIndexConfig, MatrixRowsComeFromElementCountOverColumns) {
  Crafted c;
  c.coarse = {{3, {1, 2, 3, 4, 5, 6}}};
  IndexState read;
  DeserializeIndexConfig(read, Craft(c));
  ASSERT_EQ(read.coarse_centroids.size(), 1u);
  EXPECT_EQ(read.coarse_centroids[0].id, 5);
  // Six elements over 3 columns give 2 rows.
  EXPECT_EQ(read.coarse_centroids[0].n_rows, 2u);
  EXPECT_EQ(read.coarse_centroids[0].n_cols, 3u);
  EXPECT_EQ(read.coarse_centroids[0].data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// What a failed read leaves behind: the fields it got to are replaced (name, then configuration,
// then both matrix lists together, then the scalars), the rest keep their old values.
enum class ReachedStage { kNothing, kName, kConfig };

TEST(StoredIndexConfig, ReadErrors) {
  const std::vector<uint8_t> valid =
      SerializeIndexConfig(State("v", std::make_unique<IndexIVFFlat>(2)));
  const std::string invalid = "Could not deserialize index config: buffer is invalid";
  const std::string data_size = "Data size must be a multiple of the number of columns";
  auto crafted = [](auto edit) {
    Crafted c;
    edit(c);
    return Craft(c);
  };

  // The first six cases fail before any field is read, so name and config stay old. Unknown metric
  // or type names are found after the name is replaced but before the configuration is. Shape
  // errors come after the configuration is replaced (n_lists 2) but before either matrix list is.
  // A missing configuration table reports as an unknown index type.
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string message;
    ReachedStage reached;
  } cases[] = {
      {"empty", {}, "Could not deserialize index config: buffer is empty", ReachedStage::kNothing},
      {"1 byte", {0x0c}, invalid, ReachedStage::kNothing},
      {"11 zero bytes", std::vector<uint8_t>(11, 0), invalid, ReachedStage::kNothing},
      {"11-byte prefix of a valid buffer",
       std::vector<uint8_t>(valid.begin(), valid.begin() + 11), invalid, ReachedStage::kNothing},
      {"valid buffer missing its last 4 bytes",
       std::vector<uint8_t>(valid.begin(), valid.end() - 4), invalid, ReachedStage::kNothing},
      {"64 bytes of 0xff", std::vector<uint8_t>(64, 0xff), invalid, ReachedStage::kNothing},
      {"lower-case metric", crafted([](Crafted& c) { c.metric = "euclidean"; }),
       "Unknown distance metric", ReachedStage::kName},
      {"no metric", crafted([](Crafted& c) { c.metric = nullptr; }), "Unknown distance metric",
       ReachedStage::kName},
      {"lower-case index type", crafted([](Crafted& c) { c.index_type = "ivfflat"; }),
       "Unknown index type", ReachedStage::kName},
      {"no index type", crafted([](Crafted& c) { c.index_type = nullptr; }), "Unknown index type",
       ReachedStage::kName},
      {"no configuration", crafted([](Crafted& c) { c.with_config = false; }),
       "Unknown index type", ReachedStage::kName},
      {"6 elements, n_cols 4", crafted([](Crafted& c) { c.coarse = {{4, {1, 2, 3, 4, 5, 6}}}; }),
       data_size, ReachedStage::kConfig},
      {"n_cols 0", crafted([](Crafted& c) { c.coarse = {{0, {1, 2}}}; }), data_size,
       ReachedStage::kConfig},
      {"n_cols 0 and no elements", crafted([](Crafted& c) { c.coarse = {{0, {}}}; }), data_size,
       ReachedStage::kConfig},
      {"bad auxiliary after good coarse", crafted([](Crafted& c) {
         // The coarse list alone is valid, yet coarse_centroids still holds the old matrix
         // afterwards, so the two lists are replaced only once both pass.
         c.coarse = {{2, {1, 2}}};
         c.auxiliary = {{2, {1, 2, 3}}};
       }),
       data_size, ReachedStage::kConfig},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    IndexState state = OldState();
    EXPECT_EQ(ErrorOf(c.bytes, state), c.message);
    // "new" is the name that Craft writes; "old" comes from OldState.
    EXPECT_EQ(state.index_name, c.reached == ReachedStage::kNothing ? "old" : "new");
    ASSERT_NE(state.config, nullptr);
    EXPECT_EQ(state.config->n_lists(), c.reached == ReachedStage::kConfig ? 2u : 9u);
    // No case gets as far as the matrices or the scalars.
    ASSERT_EQ(state.coarse_centroids.size(), 1u);
    // -1.0f is the first value of OldState's coarse matrix.
    EXPECT_EQ(state.coarse_centroids[0].data[0], -1.0f);
    ASSERT_EQ(state.auxiliary_matrices.size(), 1u);
    EXPECT_TRUE(state.is_trained);
    EXPECT_EQ(state.quantizer_version, 5u);
  }
}

// Whatever the bytes, a read either succeeds with a state that can be written again unchanged, or
// throws std::invalid_argument. Crashes and out-of-bounds reads are what the sanitizer build of
// this test looks for.
TEST(StoredIndexConfig, ArbitraryBytesOnlyEverFailCleanly) {
  IndexState trained = State("fuzz", Config(4, DistanceMetric::Cosine, 2, "m"));
  trained.coarse_centroids = {Matrix(2, 2, 4, 0.0f)};
  trained.auxiliary_matrices = {Matrix(1, 1, 2, 3.0f)};
  trained.is_trained = true;
  trained.quantizer_version = 3;
  const std::vector<std::vector<uint8_t>> seeds = {
      SerializeIndexConfig(trained),
      SerializeIndexConfig(State("plain", Config(0, DistanceMetric::Euclidean, 0, std::nullopt)))};
  // Boundary byte values are mixed in with uniform random ones.
  const uint8_t interesting[] = {0x00, 0x01, 0x04, 0x7f, 0x80, 0xfc, 0xff};

  // A fixed seed gives the same byte sequences on every run, so a failing iteration number can be
  // reproduced.
  std::mt19937 rng(20261212);
  // Uniform over [0, n - 1]; every call here passes n of at least 1.
  auto below = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  size_t accepted = 0;
  for (int iteration = 0; iteration < 60000; ++iteration) {
    std::vector<uint8_t> bytes;
    // One iteration in four uses up to 159 purely random bytes. The rest make one to four byte
    // edits to a seed, and one in eight of those also resize it anywhere from empty to 15 bytes
    // past its length, padding with zeros.
    if (iteration % 4 == 0) {
      bytes.resize(below(160));
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(below(256));
    } else {
      bytes = seeds[below(seeds.size())];
      const size_t edits = 1 + below(4);
      for (size_t e = 0; e < edits; ++e) {
        const size_t at = below(bytes.size());
        bytes[at] = below(2) ? interesting[below(sizeof(interesting))]
                             : static_cast<uint8_t>(below(256));
      }
      // Applied after the edits, so a truncated buffer can also cut off an edited byte.
      if (below(8) == 0) bytes.resize(below(bytes.size() + 16));
    }

    IndexState state = OldState();
    try {
      DeserializeIndexConfig(state, bytes);
    } catch (const std::invalid_argument&) {
      continue;
    } catch (const std::exception& e) {
      FAIL() << "iteration " << iteration << " threw a non-argument error: " << e.what();
    }
    ++accepted;
    IndexState again;
    // An accepted state must also pass the writer's checks: a throw from SerializeIndexConfig here
    // escapes the loop and fails the test.
    DeserializeIndexConfig(again, SerializeIndexConfig(state));
    ASSERT_EQ(again.index_name, state.index_name) << "iteration " << iteration;
    ASSERT_EQ(again.config->metric(), state.config->metric()) << "iteration " << iteration;
    ASSERT_EQ(again.config->dimension(), state.config->dimension()) << "iteration " << iteration;
    ExpectMatricesEq(again.coarse_centroids, state.coarse_centroids);
    ExpectMatricesEq(again.auxiliary_matrices, state.auxiliary_matrices);
  }
  // Mutations of valid buffers must sometimes survive, or the re-write check above never runs.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace zorvex
