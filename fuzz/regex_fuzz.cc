// The "$regex" engine on arbitrary patterns and subjects. Input: pattern, then after
// kPartSeparator the subject. A pattern either compiles or is refused with RegexError; a search
// either answers or refuses a too costly lookahead with RegexError; the time each takes is bounded
// (the fuzzer's per-input timeout catches a blow-up).
#include "filter/regex.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = zorvex::fuzz::Parts(data, size);
  const std::string subject = parts.size() > 1 ? parts[1] : std::string();
  try {
    const zorvex::internal::Regex regex(parts[0]);
    regex.Search(subject);
    regex.Search(parts[0]);
  } catch (const zorvex::internal::RegexError&) {
  }
  return 0;
}
