/*
 * Checks Regex in three ways: search results are compared with std::regex ECMAScript search on
 * small inputs, refused patterns must give exact RegexError messages, and searches on long hostile
 * subjects must finish.
 */
#include "filter/regex.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace zorvex::internal {
namespace {

// Short patterns and subjects where the standard library's ECMAScript engine is safe to run: it
// serves as the oracle for search semantics.
TEST(Regex, AgreesWithStandardEcmaScriptSearch) {
  // The patterns cover anchors, an empty alternative, lazy and counted quantifiers, classes with a
  // literal '-' or ']', shorthand sets, word edges, hex escapes, both kinds of lookahead, nested
  // quantifiers and a literal '}' or ']'.
  const char* patterns[] = {
      "abc", "^ab", "bc$", "^$", "a|b|", "(ab|cd)+e", "a*", "a+?b", "colou?r", "a{2}", "a{2,}",
      "^a{1,3}$", "x{0}y", "[a-c]+", "[^a-c]", "[-a]", "[a-]", "[\\]]", "[\\d.]+$", "\\d{3}",
      "\\D", "\\w+@\\w+\\.com", "\\W", "\\s", "\\S+", "\\bcat\\b", "\\Bat", "c.t", "^.*$",
      "\\.", "\\x41", "\\u0042", "\\t", "(?:ab)*c", "a(?=b)", "a(?!b)", "(?=.*\\d)\\w+",
      "^(a+)+$", "(a|ab)(c|bcd)(d*)", "[\\w-]+", "\\$\\d+", "}", "]", "a{1}b{0,1}", "[\\b]",
      "(x*)*y", "\\0", "[\\s\\S]", "(^a|b$)",
  };
  // The subjects include line terminators, a tab, a backspace and a NUL byte; the NUL needs the
  // std::string constructor because a literal would end there.
  const std::string subjects[] = {
      "",        "a",        "ab",      "abc",     "xabcx",          "aaa",       "b",
      "cdcde",   "color",    "colour",  "cat",     "concatenate",    "a cat!",    "c\nt",
      "123",     "12a",      "x@y.com", "a-b_c",   "$42",            "A",         "B\t",
      "line\n",  "aab",      "abcd",    "}",       "]",              "xy",
      std::string(1, '\0'),
      "\b",      "ba",       "c.t",     "pass1",
  };
  for (const char* pattern : patterns) {
    const std::regex oracle(pattern, std::regex::ECMAScript);
    const Regex regex(pattern);
    for (const std::string& subject : subjects) {
      EXPECT_EQ(regex.Search(subject), std::regex_search(subject, oracle))
          << "pattern " << pattern << " on \"" << subject << "\"";
    }
  }
  // Control escapes: \cJ is a line feed in ECMAScript, where the oracle above is unreliable.
  EXPECT_TRUE(Regex("a\\cJb").Search("a\nb"));
  EXPECT_FALSE(Regex("a\\cJb").Search("aJb"));
}

TEST(Regex, RefusesWhatItCannotMatchSafely) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // "(a{1000}){1000}" would need a million instructions, far above kMaxProgramSize.
  const Case cases[] = {
      {"(ab", "Unmatched '(' in regular expression"},
      {"ab)", "Unmatched ')' in regular expression"},
      {"[ab", "Unmatched '[' in regular expression"},
      {"*a", "Nothing to repeat in regular expression"},
      {"a**", "Nothing to repeat in regular expression"},
      {"^*", "Nothing to repeat in regular expression"},
      {"a{2,1}", "Invalid range in quantifier"},
      {"a{x}", "Invalid quantifier in regular expression"},
      {"[z-a]", "Invalid range in bracket expression"},
      {"a\\", "Trailing backslash in regular expression"},
      {"(a)\\1", "Backreferences are not supported in regular expressions"},
      {"(?<n>a)", "Invalid group in regular expression"},
      {"\\xZZ", "Invalid hexadecimal escape in regular expression"},
      {"(a{1000}){1000}", "Regular expression is too large"},
  };
  for (const Case& c : cases) {
    try {
      Regex regex(c.pattern);
      ADD_FAILURE() << c.pattern << " compiled";
    } catch (const RegexError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.pattern;
    }
  }
  // kMaxNesting + 1 nested groups are refused, while exactly kMaxNesting groups compile, so the
  // limit is inclusive.
  std::string nested(Regex::kMaxNesting + 1, '(');
  nested += std::string(Regex::kMaxNesting + 1, ')');
  EXPECT_THROW(Regex{nested}, RegexError);
  EXPECT_NO_THROW(
      Regex(std::string(Regex::kMaxNesting, '(') + std::string(Regex::kMaxNesting, ')')));
}

TEST(Regex, HostileSubjectsStayBounded) {
  const std::string many_a(1 << 18, 'a');  // the filter tests use a full megabyte
  // No 'b' can follow the end of the subject and no 'c' appears in it, so both searches must scan
  // the whole subject and fail.
  EXPECT_FALSE(Regex("(a+)+$b").Search(many_a));
  EXPECT_FALSE(Regex("(a|a)*c").Search(many_a));
  EXPECT_TRUE(Regex("(a*)*$").Search(many_a));
  EXPECT_TRUE(Regex("a{20}$").Search(many_a));
  // A lookahead that rescans the rest of a megabyte from every position gives up with an error.
  EXPECT_THROW(Regex("(?=.*b)").Search(many_a), RegexError);
  // The lookahead succeeds after three bytes at the first position, so it stays far below the
  // budget.
  EXPECT_TRUE(Regex("(?=a{3})a").Search(many_a));
}

}  // namespace
}  // namespace zorvex::internal
