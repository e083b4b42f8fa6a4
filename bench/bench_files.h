// Reading the raw data files that a benchmark's Python driver writes, so both
// sides of a comparison run on the same numbers.
#ifndef ZORVEX_BENCH_BENCH_FILES_H_
#define ZORVEX_BENCH_BENCH_FILES_H_

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvex_bench {

// `count` native float32 values from the file at `path`; throws when it holds fewer.
inline std::vector<float> ReadFloats(const std::string& path, uint64_t count) {
  std::vector<float> v(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
  if (!in) throw std::runtime_error("cannot read " + path);
  return v;
}

}  // namespace zorvex_bench

#endif  // ZORVEX_BENCH_BENCH_FILES_H_
