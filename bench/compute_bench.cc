// Times TopKSearch, AssignCodes and TrainKMeans on data that
// bench/compute_bench.py generates, so that script can compare each with its
// plaintext reference measured in the same run. Run alone it only says so.
//
// Usage: compute_bench DIR [search|kmeans], where DIR holds the raw float32
// files candidates.f32 (n × d), queries.f32 (nq × d) and centroids.f32
// (nc × d) and a text file shape.txt "n nq nc d top_k n_clusters batch iters".
// "search" times TopKSearch and AssignCodes (writing topk_ids.txt and
// codes.u32), "kmeans" times TrainKMeans (writing kmeans_centroids.f32);
// without either it does both. Prints one "name seconds" line per operation.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_timing.h"
#include "compute/code_assignment.h"
#include "compute/kmeans.h"
#include "compute/top_k_search.h"

namespace zi = zorvex::internal;
using zorvex_bench::BestSeconds;
using zorvex_bench::ReadFloats;

namespace {

template <typename T>
void WriteRaw(const std::string& path, const std::vector<T>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(T)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cout << "compute_bench: run bench/compute_bench.py, which supplies the data and the "
                 "reference timings\n";
    return 0;
  }
  const std::string dir = argv[1];
  const std::string ops = argc > 2 ? argv[2] : "";
  const bool search = ops != "kmeans", kmeans = ops != "search";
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

  std::cout << "threads " << omp_get_max_threads() << "\n";
  if (search) {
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
    std::cout << "topk " << topk << "\n" << "assign " << assign << "\n";
  }
  if (kmeans) {
    zi::KMeansParams params;
    params.n_clusters = n_clusters;
    params.max_iters = iters;
    params.batch_size = batch;
    std::vector<zorvex::CentroidMatrix> trained;
    const double seconds = BestSeconds(1, [&] {
      trained = zi::TrainKMeans(cand_view, params, zorvex::DistanceMetric::SquaredEuclidean);
    });
    WriteRaw(dir + "/kmeans_centroids.f32", trained[0].data);
    std::cout << "kmeans " << seconds << "\n";
  }
  return 0;
}
