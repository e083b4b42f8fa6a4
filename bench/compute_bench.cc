// Times TopKSearch, AssignCodes and TrainKMeans on data that
// bench/compute_bench.py generates, so that script can compare each with its
// plaintext reference measured in the same run. Run alone it only says so.
//
// Usage: compute_bench DIR, where DIR holds the raw float32 files
// candidates.f32 (n × d), queries.f32 (nq × d) and centroids.f32 (nc × d) and
// a text file shape.txt "n nq nc d top_k n_clusters batch iters". Writes
// topk_ids.txt, codes.u32 and kmeans_centroids.f32 to DIR and prints one
// "name seconds" line per operation.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "compute/code_assignment.h"
#include "compute/kmeans.h"
#include "compute/top_k_search.h"

namespace zi = zorvex::internal;

namespace {

std::vector<float> ReadFloats(const std::string& path, uint64_t count) {
  std::vector<float> v(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
  if (!in) throw std::runtime_error("cannot read " + path);
  return v;
}

template <typename T>
void WriteRaw(const std::string& path, const std::vector<T>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Best wall time of `reps` runs of fn.
template <typename Fn>
double BestSeconds(int reps, Fn fn) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cout << "compute_bench: run bench/compute_bench.py, which supplies the data and the "
                 "reference timings\n";
    return 0;
  }
  const std::string dir = argv[1];
  uint64_t n, nq, nc, d, top_k, n_clusters, batch, iters;
  std::ifstream shape(dir + "/shape.txt");
  shape >> n >> nq >> nc >> d >> top_k >> n_clusters >> batch >> iters;
  const std::vector<float> candidates = ReadFloats(dir + "/candidates.f32", n * d);
  const std::vector<float> queries = ReadFloats(dir + "/queries.f32", nq * d);
  zorvex::CentroidMatrix centroids;
  centroids.id = static_cast<int32_t>(nc);
  centroids.n_rows = nc;
  centroids.n_cols = d;
  centroids.data = ReadFloats(dir + "/centroids.f32", nc * d);

  const zi::EmbeddingMatrix cand_view{n, d, candidates.data()};
  const zi::EmbeddingMatrix query_view{nq, d, queries.data()};

  // Top-k: every query scans the one list that holds all candidates, as an
  // untrained index does.
  std::vector<std::string> ids(n), metadata(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = std::to_string(i);
  const std::vector<uint64_t> offsets = {0, n};
  zi::ProbeSelection selection;
  selection.n_queries = nq;
  selection.probed = {0};
  selection.probe_matrix = {nq, 1, std::vector<int32_t>(nq, 0)};
  zi::QueryResults results;
  const double topk = BestSeconds(5, [&] {
    results = zi::TopKSearch(zi::CandidateLists{ids, offsets, metadata}, cand_view, selection,
                             query_view, static_cast<uint32_t>(top_k),
                             zorvex::DistanceMetric::SquaredEuclidean, {0});
  });
  std::ofstream topk_out(dir + "/topk_ids.txt");
  for (const std::string& id : results.result_ids) topk_out << id << "\n";

  zi::CodeAssignment codes;
  const double assign = BestSeconds(3, [&] {
    codes = zi::AssignCodes(cand_view, {centroids}, zorvex::DistanceMetric::SquaredEuclidean);
  });
  WriteRaw(dir + "/codes.u32", codes.codes);

  zi::KMeansParams params;
  params.n_clusters = n_clusters;
  params.max_iters = iters;
  params.batch_size = batch;
  std::vector<zorvex::CentroidMatrix> trained;
  const double kmeans = BestSeconds(1, [&] {
    trained = zi::TrainKMeans(cand_view, params, zorvex::DistanceMetric::SquaredEuclidean);
  });
  WriteRaw(dir + "/kmeans_centroids.f32", trained[0].data);

  std::cout << "threads " << omp_get_max_threads() << "\n"
            << "topk " << topk << "\n"
            << "assign " << assign << "\n"
            << "kmeans " << kmeans << "\n";
  return 0;
}
