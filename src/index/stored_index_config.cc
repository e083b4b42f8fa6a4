// GCC 12 at -O3 misreads the builder's first reallocation as an over-read of an empty region.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <flatbuffers/flatbuffers.h>
#pragma GCC diagnostic pop

#include "index/stored_index_config.h"

#include <limits>
#include <stdexcept>
#include <string_view>

namespace zorvex {
namespace {

// Only the builder's starting capacity; it grows past this when the matrices need more room.
constexpr size_t kInitialBuilderSize = 1024;
// The largest value the record's 32-bit dimension and n_lists fields can hold.
// SerializeIndexConfig refuses anything above it rather than letting the cast truncate it.
constexpr uint64_t kMaxStoredCount = std::numeric_limits<uint32_t>::max();
// The only index type name that is written or accepted. IndexConfigFromRecord compares against it
// byte for byte.
constexpr std::string_view kStoredIvfFlat = "IVFFLAT";

using MatrixRecords = flatbuffers::Vector<flatbuffers::Offset<schemas::MatrixRecord>>;

// The stored metric names are part of the format and, unlike the lower-case names, capitalised.
constexpr std::string_view kStoredMetricNames[] = {"Cosine", "Euclidean", "SquaredEuclidean"};

// The enum value is used as a position in kStoredMetricNames, so metric value i is stored as name
// i. A value outside 0..2 throws instead of reading past the array.
std::string_view StoredMetricName(DistanceMetric metric) {
  const auto value = static_cast<int32_t>(metric);
  if (value < 0 || value > 2) throw std::invalid_argument("Unknown distance metric");
  return kStoredMetricNames[value];
}

// The inverse of StoredMetricName: a case-sensitive match against the three stored names,
// returning the matching position cast back to the enum. A missing string or any other text, such
// as "cosine", throws.
DistanceMetric MetricFromStoredName(const flatbuffers::String* name) {
  if (name != nullptr) {
    const std::string_view text(name->c_str(), name->size());
    for (int32_t i = 0; i < 3; ++i) {
      if (text == kStoredMetricNames[i]) return static_cast<DistanceMetric>(i);
    }
  }
  throw std::invalid_argument("Unknown distance metric");
}

// A matrix whose record could not be read back must not be written: the whole index would then
// fail to load.
void CheckWritableShape(const CentroidMatrix& matrix) {
  // Both tests are needed. For example, 12 floats with n_cols 5 fail the modulo test, while 12
  // floats with n_cols 4 and n_rows 2 pass it and fail the quotient test. n_cols 0 is tested
  // first, so neither division can divide by zero.
  const uint64_t size = matrix.data.size();
  if (matrix.n_cols == 0 || matrix.n_cols > std::numeric_limits<uint32_t>::max() ||
      size % matrix.n_cols != 0 || size / matrix.n_cols != matrix.n_rows) {
    throw std::invalid_argument("Invalid centroid matrix shape");
  }
}

// n_rows is not stored; ReadMatrices rebuilds it from the data size. Each record's offset is
// collected, and all of them are written as one vector after the loop.
flatbuffers::Offset<MatrixRecords> WriteMatrices(flatbuffers::FlatBufferBuilder& builder,
                                                 const std::vector<CentroidMatrix>& matrices) {
  std::vector<flatbuffers::Offset<schemas::MatrixRecord>> records;
  records.reserve(matrices.size());
  for (const CentroidMatrix& matrix : matrices) {
    CheckWritableShape(matrix);
    // The data vector is created before the MatrixRecordBuilder starts, because a FlatBuffers
    // builder cannot build a nested object while a table is open.
    auto data = builder.CreateVector(matrix.data);
    schemas::MatrixRecordBuilder record(builder);
    record.add_id(matrix.id);
    record.add_n_cols(static_cast<uint32_t>(matrix.n_cols));
    record.add_data(data);
    records.push_back(record.Finish());
  }
  return builder.CreateVector(records);
}

// A missing list reads as empty. A missing data vector counts as size 0, so it gives 0 rows but
// still needs a nonzero n_cols. For example, 24 floats with n_cols 8 give n_rows 3.
std::vector<CentroidMatrix> ReadMatrices(const MatrixRecords* records) {
  std::vector<CentroidMatrix> matrices;
  if (records == nullptr) return matrices;
  matrices.reserve(records->size());
  for (const schemas::MatrixRecord* record : *records) {
    CentroidMatrix matrix;
    matrix.id = record->id();
    matrix.n_cols = record->n_cols();
    const flatbuffers::Vector<float>* data = record->data();
    const uint64_t size = data == nullptr ? 0 : data->size();
    if (matrix.n_cols == 0 || size % matrix.n_cols != 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    matrix.n_rows = size / matrix.n_cols;
    if (data != nullptr) matrix.data.assign(data->begin(), data->end());
    matrices.push_back(std::move(matrix));
  }
  return matrices;
}

}  // namespace

// Children are built before the parents that refer to them. The order is the type, metric and
// model strings, then the config record, then the matrices and the quantizer record, then the name
// and probe recall, and last the root. Every throw happens before any bytes are returned.
std::vector<uint8_t> SerializeIndexConfig(const IndexState& state) {
  const IndexConfig& config = *state.config;
  flatbuffers::FlatBufferBuilder builder(kInitialBuilderSize);

  if (config.index_type() != IndexType::IVFFLAT) throw std::invalid_argument("Unknown index type");
  auto index_type = builder.CreateString(kStoredIvfFlat.data(), kStoredIvfFlat.size());
  const std::string_view metric_name = StoredMetricName(config.metric());
  auto metric = builder.CreateString(metric_name.data(), metric_name.size());
  // An empty model name is still a value and is written; only an empty optional is left out.
  flatbuffers::Offset<flatbuffers::String> model;
  if (config.embedding_model().has_value()) model = builder.CreateString(*config.embedding_model());
  // Named setters rather than the positional Create helpers: they cannot silently swap two
  // fields of the same type.
  // The record keeps 32 bits of each: a wider value would read back as another index.
  if (config.dimension() > kMaxStoredCount) {
    throw std::invalid_argument("A dimension above 4294967295 cannot be stored");
  }
  if (config.n_lists() > kMaxStoredCount) {
    throw std::invalid_argument("An n_lists above 4294967295 cannot be stored");
  }
  schemas::IndexConfigRecordBuilder record(builder);
  record.add_index_type(index_type);
  record.add_dimension(static_cast<uint32_t>(config.dimension()));
  record.add_metric(metric);
  record.add_n_lists(static_cast<uint32_t>(config.n_lists()));
  record.add_pq_dim(static_cast<uint32_t>(config.pq_dim()));
  record.add_pq_bits(static_cast<uint32_t>(config.pq_bits()));
  if (!model.IsNull()) record.add_embedding_model(model);
  const auto index_config = record.Finish();

  auto coarse = WriteMatrices(builder, state.coarse_centroids);
  auto auxiliary = WriteMatrices(builder, state.auxiliary_matrices);
  schemas::QuantizerRecordBuilder quantizer_record(builder);
  quantizer_record.add_coarse_centroids(coarse);
  quantizer_record.add_auxiliary_matrices(auxiliary);
  const auto quantizers = quantizer_record.Finish();

  const auto name = builder.CreateString(state.index_name);
  flatbuffers::Offset<flatbuffers::Vector<float>> probe_recall;
  // An empty probe recall leaves the field absent. DeserializeIndexConfig reads an absent field
  // back as empty, so both cases load the same way.
  if (!state.probe_recall.empty()) probe_recall = builder.CreateVector(state.probe_recall);
  schemas::StoredIndexConfigBuilder root(builder);
  root.add_index_name(name);
  root.add_index_config(index_config);
  root.add_quantizers(quantizers);
  root.add_is_trained(state.is_trained);
  root.add_quantizer_version(state.quantizer_version);
  if (!probe_recall.IsNull()) root.add_probe_recall(probe_recall);
  builder.Finish(root.Finish());
  // The bytes are copied out because the buffer belongs to the builder and dies with it.
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

const schemas::StoredIndexConfig* VerifiedStoredIndexConfig(const std::vector<uint8_t>& bytes) {
  // The verifier asserts on sizes it cannot address instead of refusing them.
  if (bytes.empty() || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), flatbuffers::Verifier::Options());
  // Passing null skips the file-identifier check, so the buffer is judged on its structure alone.
  if (!verifier.VerifyBuffer<schemas::StoredIndexConfig>(nullptr)) return nullptr;
  // GetRoot does no checks of its own. The pointer refers into `bytes` and is valid only while
  // they live unchanged.
  return flatbuffers::GetRoot<schemas::StoredIndexConfig>(bytes.data());
}

IndexState CopyIndexState(const IndexState& state) {
  IndexState copy;
  copy.index_name = state.index_name;
  // The config is the only field that needs clone(), since a unique_ptr cannot be copied. This
  // dereferences config, so a null config fails here.
  copy.config = state.config->clone();
  copy.coarse_centroids = state.coarse_centroids;
  copy.auxiliary_matrices = state.auxiliary_matrices;
  copy.is_trained = state.is_trained;
  copy.quantizer_version = state.quantizer_version;
  copy.probe_recall = state.probe_recall;
  return copy;
}

void DeserializeIndexConfig(IndexState& state, const std::vector<uint8_t>& bytes) {
  // Tested here as well so that empty input gets its own message rather than "buffer is invalid".
  if (bytes.empty()) {
    throw std::invalid_argument("Could not deserialize index config: buffer is empty");
  }
  const schemas::StoredIndexConfig* root = VerifiedStoredIndexConfig(bytes);
  if (root == nullptr) {
    throw std::invalid_argument("Could not deserialize index config: buffer is invalid");
  }

  state.index_name = root->index_name() == nullptr ? std::string() : root->index_name()->str();
  state.config = IndexConfigFromRecord(root->index_config());

  const schemas::QuantizerRecord* quantizers = root->quantizers();
  // Both matrix lists are read into locals before either is moved in. A bad matrix in either list
  // therefore throws with both old lists still in place, though the name and config have already
  // been replaced.
  std::vector<CentroidMatrix> coarse =
      ReadMatrices(quantizers == nullptr ? nullptr : quantizers->coarse_centroids());
  std::vector<CentroidMatrix> auxiliary =
      ReadMatrices(quantizers == nullptr ? nullptr : quantizers->auxiliary_matrices());
  state.coarse_centroids = std::move(coarse);
  state.auxiliary_matrices = std::move(auxiliary);

  // Absent scalars read as their schema defaults.
  state.is_trained = root->is_trained();
  state.quantizer_version = root->quantizer_version();
  const flatbuffers::Vector<float>* probe_recall = root->probe_recall();
  // Cleared first so that a buffer without probe recall leaves the list empty instead of keeping
  // the previous values.
  state.probe_recall.clear();
  if (probe_recall != nullptr) state.probe_recall.assign(probe_recall->begin(), probe_recall->end());
}

std::unique_ptr<IndexIVFFlat> IndexConfigFromRecord(const schemas::IndexConfigRecord* record) {
  // A null record is handled only here. The throw that follows it ensures the later record->
  // accesses run only for a non-null record.
  const flatbuffers::String* type = record == nullptr ? nullptr : record->index_type();
  if (type == nullptr || std::string_view(type->c_str(), type->size()) != kStoredIvfFlat) {
    throw std::invalid_argument("Unknown index type");
  }
  const DistanceMetric metric = MetricFromStoredName(record->metric());

  // Only the dimension, metric, n_lists and model are taken from the record. A missing model is
  // set as an empty string.
  auto config = std::make_unique<IndexIVFFlat>(record->dimension());
  config->set_metric(metric);
  config->set_n_lists(record->n_lists());
  const flatbuffers::String* model = record->embedding_model();
  config->set_embedding_model(model == nullptr ? std::string() : model->str());
  return config;
}

}  // namespace zorvex
