/*
 * Builds the matrix distance forms. Prepare fixes the metric and precomputes what depends only on
 * B: unit columns for cosine, squared column norms otherwise. Each Compute then turns one BLAS
 * product Bᵀ·A into distances, using scratch held in the object between calls. Prepare must run
 * before Compute, because Compute dereferences the B pointer that Prepare sets. The file also
 * holds the metric check and the bounds check for codebook views.
 */
#include "compute/distance_matrix.h"

#include <stdexcept>

#include "compute/vector_kernels.h"

namespace zorvex::internal {
namespace {

// Zero-length vectors get no column pointers: an empty Armadillo view may have
// no memory at all.
void ColumnSquaredNorms(const arma::fmat& m, arma::fvec& out) {
  // Resizing only when the size changes lets reused scratch keep its memory from one block to the
  // next.
  if (out.n_elem != m.n_cols) out.set_size(m.n_cols);
  if (m.n_rows == 0) {
    out.zeros();
    return;
  }
  for (arma::uword i = 0; i < m.n_cols; ++i) out[i] = SquaredNorm(m.colptr(i), m.n_rows);
}

// Copies `m` into `out` with every non-zero column scaled to unit length.
void UnitColumns(const arma::fmat& m, arma::fmat& out) {
  out.set_size(m.n_rows, m.n_cols);
  if (m.n_rows == 0) return;
  for (arma::uword i = 0; i < m.n_cols; ++i) {
    const float* src = m.colptr(i);
    float* dst = out.colptr(i);
    const float norm = std::sqrt(SquaredNorm(src, m.n_rows));
    // Zero columns are copied unchanged, so a zero vector's products are 0 and its cosine distance
    // is 1.
    for (arma::uword t = 0; t < m.n_rows; ++t) dst[t] = norm != 0.0f ? src[t] / norm : src[t];
  }
}

}  // namespace

bool IsSupportedMetric(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine:
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return true;
  }
  // Reached for any enum value outside the three cases, such as a cast 3.
  return false;
}

void RequireSupportedMetric(DistanceMetric metric) {
  if (!IsSupportedMetric(metric)) throw std::runtime_error(kUnsupportedMetricMessage);
}

arma::fmat CodebookView(const CentroidMatrix& codebook, uint64_t sub_dimension) {
  // The negative id is tested before the cast, so the cast never turns it into a huge count that
  // would pass the size check.
  if (codebook.id < 0 ||
      codebook.data.size() < static_cast<uint64_t>(codebook.id) * sub_dimension) {
    throw std::invalid_argument(
        "Centroid matrix holds fewer values than its centroid count and dimension require.");
  }
  return ConstView(codebook.data.data(), sub_dimension, static_cast<uint64_t>(codebook.id));
}

void DistanceMatrix::Prepare(DistanceMetric metric, const arma::fmat& b) {
  RequireSupportedMetric(metric);
  cosine_ = metric == DistanceMetric::Cosine;
  if (cosine_) {
    UnitColumns(b, b_unit_);
    // b_ points at the object's own copy, so the caller's B is not needed after Prepare.
    b_ = &b_unit_;
  } else {
    ColumnSquaredNorms(b, b_norms_);
    b_ = &b;
  }
}

void DistanceMatrix::Compute(const arma::fmat& a, arma::fmat& out) {
  const arma::fmat* a_used = &a;
  if (cosine_) {
    UnitColumns(a, a_unit_);
    a_used = &a_unit_;
  }
  if (out.n_rows != b_->n_cols || out.n_cols != a.n_cols) out.set_size(b_->n_cols, a.n_cols);
  if (out.n_elem == 0) return;
  if (a.n_rows == 0) {
    // Zero-length vectors: every norm and product is 0.
    out.fill(cosine_ ? 1.0f : 0.0f);
    return;
  }
  // out(j, i) = ⟨b_j, a_i⟩; for cosine both sides have unit columns, so this is already the cosine
  // similarity.
  out = b_->t() * (*a_used);  // the one BLAS product
  const arma::uword nb = out.n_rows;
  if (cosine_) {
    float* d = out.memptr();
    for (arma::uword e = 0; e < out.n_elem; ++e) d[e] = 1.0f - d[e];
    return;
  }
  ColumnSquaredNorms(a, a_norms_);
  const float* bn = b_norms_.memptr();
  for (arma::uword i = 0; i < out.n_cols; ++i) {
    float* col = out.colptr(i);
    const float an = a_norms_[i];
    // Example: a = (1, 2) and b = (3, 0) give 5 + 9 − 2·3 = 8, which equals (1−3)² + 2².
    for (arma::uword j = 0; j < nb; ++j) col[j] = (-2.0f * col[j] + an) + bn[j];
  }
}

}  // namespace zorvex::internal
