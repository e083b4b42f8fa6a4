// Regex: the "$regex" engine. Patterns use ECMAScript syntax with default flags and are matched
// byte by byte, searching anywhere in the subject (not a full match). Matching simulates the
// pattern's automaton over all positions at once, so time is bounded by subject length times
// pattern size and stack use does not grow with the subject: hostile patterns such as (a+)+$ or
// megabyte subjects cannot hang or crash the process. Backreferences are refused at compile time,
// as they cannot be matched within that bound. A compiled Regex is immutable; Search may run on
// several threads at once.
#ifndef ZORVEX_FILTER_REGEX_H_
#define ZORVEX_FILTER_REGEX_H_

#include <bitset>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::internal {

// A pattern that does not compile, or a lookahead that exceeds its evaluation budget; what()
// describes the problem.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  // Throws RegexError for a pattern outside the supported syntax.
  explicit Regex(std::string_view pattern);

  // True when the pattern matches some substring of `subject`. Throws RegexError only when a
  // lookahead would need more than a fixed amount of work (quadratic cases on huge subjects).
  bool Search(std::string_view subject) const;

  // Largest pattern program, in instructions; bigger patterns (large counted repeats) are refused.
  // Search time grows with subject length times this size, so it also bounds the worst case.
  static constexpr size_t kMaxProgramSize = 10000;
  // Deepest group nesting accepted.
  static constexpr int kMaxNesting = 200;

  enum class Op : uint8_t {
    kByte,       // consume `arg` exactly
    kClass,      // consume a byte in classes_[arg]
    kAny,        // consume any byte but a line terminator
    kSplit,      // continue at `arg` and at `arg2`
    kJump,       // continue at `arg`
    kBegin,      // assert start of subject
    kEnd,        // assert end of subject
    kWordEdge,   // assert \b
    kNotWordEdge,  // assert \B
    kLook,       // assert that lookahead program `arg` matches here (arg2 != 0: does not match)
    kMatch,
  };
  struct Inst {
    Op op;
    uint32_t arg = 0;
    uint32_t arg2 = 0;
  };
  using Program = std::vector<Inst>;

 private:
  struct Scratch;
  bool Run(size_t program, std::string_view subject, size_t start, bool anchored,
           Scratch& scratch) const;

  std::vector<Program> programs_;  // [0] is the pattern; the rest are lookahead bodies
  std::vector<std::bitset<256>> classes_;
};

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_REGEX_H_
