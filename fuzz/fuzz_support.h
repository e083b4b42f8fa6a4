// Support shared by the libFuzzer targets of this folder (include it in exactly one file per
// target): a silent logger, a check that crashes (so the fuzzer keeps the input) when a property
// fails, and the split of one input into parts.
#ifndef ZORVEX_FUZZ_FUZZ_SUPPORT_H_
#define ZORVEX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/logger.h"

namespace zorvex::fuzz {


// A broken property is a finding like a crash: report it and abort, so libFuzzer saves the input.
#define ZV_FUZZ_CHECK(condition)                                                          \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// Parts of an input are separated by this (a byte string that seeds and dictionaries can carry).
inline constexpr char kPartSeparator[] = "\n#--#\n";

// The input cut at every kPartSeparator: n separators give n + 1 parts, the empty ones included.
inline std::vector<std::string> Parts(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string separator = kPartSeparator;
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace zorvex::fuzz

// libFuzzer calls this once before the first input. The parsers log every refusal; at millions
// of inputs that would drown the fuzzer's own output. Each target is one translation unit, so
// this definition is made once per binary.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorvex::Logger::Instance().Configure("critical", true, "/dev/null");
  return 0;
}

#endif  // ZORVEX_FUZZ_FUZZ_SUPPORT_H_
