/*
 * Tests which texts MetadataProblem accepts and which reason it gives otherwise. Every reason must
 * leave the metadata text out.
 */
#include "filter/metadata_check.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvex::internal {
namespace {

// Builds `levels` nested empty arrays, e.g. Nested(2) is "[[]]".
std::string Nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The cases put the depth limit at 256 levels. Whitespace-only text, a second document and
// unrepresentable numbers are refused, as are invalid UTF-8 and lone surrogates.
TEST(MetadataProblem, AcceptsWhatTheFiltersCanReadLater) {
  struct Case {
    std::string text;
    const char* problem;  // a part of the reason; null when the text is fine
  } cases[] = {
      {"", nullptr},
      {R"({"a": 1, "b": [true, null, "x"], "c": {"d": -2.5e10}})", nullptr},
      {"[1, 2]", nullptr},
      {"\"just a string\"", nullptr},
      {Nested(256), nullptr},
      {Nested(257), "nested more than 256 levels deep"},
      {Nested(100000), "nested more than 256 levels deep"},
      {"{bad", "parse error"},
      {"  ", "parse error"},
      {"{} {}", "parse error"},
      {R"({"a": 1e400})", "number overflow"},
      {"{\"a\": \"\xff\"}", "invalid string"},
      {R"({"ssn": "123-45-6789\ud800"})", "surrogate"},
  };
  for (const Case& c : cases) {
    const auto problem = MetadataProblem(c.text);
    if (c.problem == nullptr) {
      // *problem is dereferenced only on a failure, when a value exists.
      EXPECT_FALSE(problem.has_value()) << c.text.substr(0, 60) << ": " << *problem;
    } else {
      ASSERT_TRUE(problem.has_value()) << c.text.substr(0, 60);
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
      // The reason is shown to callers and logged: it never quotes the metadata itself.
      EXPECT_EQ(problem->find("last read"), std::string::npos) << *problem;
      // The surrogate case contains "6789"; finding it in the reason would mean the metadata was
      // quoted.
      EXPECT_EQ(problem->find("6789"), std::string::npos) << *problem;
    }
  }
}

}  // namespace
}  // namespace zorvex::internal
