// The C++ side of bench/python_boundary_bench.py: the same upsert and the
// same one-vector query through the C++ API (Client, EncryptedIndex) on the
// data the script generated, so the script can show what the Python boundary
// adds. Run alone it only says so.
//
// Usage: python_boundary_bench DIR, where DIR holds items.f32 (n × d float32),
// query.f32 (d float32) and shape.txt "n d top_k upsert_repeats query_repeats".
// Prints "upsert seconds" (best of the repeats, each into a fresh index) and
// "query_best seconds" / "query_median seconds" over the query repeats.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_timing.h"
#include "client/client.h"

using zorvex_bench::ReadFloats;

namespace {

zorvex::Client::Key32 BenchKey() {
  zorvex::Client::Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cout << "python_boundary_bench: run bench/python_boundary_bench.py, which supplies the "
                 "data and the Python timings\n";
    return 0;
  }
  const std::string dir = argv[1];
  uint64_t n = 0, d = 0, top_k = 0, upsert_repeats = 0, query_repeats = 0;
  std::ifstream shape(dir + "/shape.txt");
  shape >> n >> d >> top_k >> upsert_repeats >> query_repeats;
  const std::vector<float> items = ReadFloats(dir + "/items.f32", n * d);
  const std::vector<float> query = ReadFloats(dir + "/query.f32", d);
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < n; ++i) ids.push_back("item" + std::to_string(i));

  const zorvex::DBConfig memory(zorvex::Location::MEMORY);
  zorvex::Client client("bench", memory, memory, memory, 2, false);
  const zorvex::IndexIVFFlat config(d);
  const zorvex::internal::EmbeddingMatrix vectors{n, d, items.data()};

  // Each upsert into a fresh index (made and dropped outside the timing), whose
  // list cache holds its one list, as on the Python side.
  std::unique_ptr<zorvex::EncryptedIndex> index;
  double upsert = 1e30;
  for (uint64_t r = 0; r < upsert_repeats; ++r) {
    index.reset();
    index = client.CreateIndex("bench", BenchKey(), config, 1, std::nullopt, nullptr);
    upsert = std::min(upsert,
                      zorvex_bench::BestSeconds(1, [&] { index->Upsert(ids, vectors, {}, {}); }));
  }

  zorvex::QueryParams params;
  params.top_k = top_k;
  params.include = {1, 0};
  const zorvex::internal::EmbeddingMatrix one{1, d, query.data()};
  index->Query(one, params);  // fills the cache
  std::vector<double> seconds;
  for (uint64_t r = 0; r < query_repeats; ++r) {
    seconds.push_back(zorvex_bench::BestSeconds(1, [&] { index->Query(one, params); }));
  }
  std::sort(seconds.begin(), seconds.end());
  std::cout << "upsert " << upsert << "\n";
  std::cout << "query_best " << seconds.front() << "\n";
  std::cout << "query_median " << seconds[seconds.size() / 2] << "\n";
  return 0;
}
