/*
 * Table-driven checks of MatchesFilter and FilterItems, covering operator semantics, missing
 * values, error reporting and adversarial documents. Filters are mostly built with ParseFilter,
 * and documents with json::parse or directly in memory. The error test normalizes its filters
 * without validating them, so the evaluator's own checks are what run. Each thrown message must
 * also appear on stderr behind a "[CRITICAL] " tag, so stderr is captured around each call.
 */
#include "filter/filter_match.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "filter/filter_language.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

// One row of the table: filter and doc are JSON texts, and expected is the result MatchesFilter
// must give.
struct MatchCase {
  const char* filter;
  const char* doc;
  bool expected;
};

// The rows establish several rules. Comparison operators and plain values match an array when any
// element matches, while strings and numbers never compare with each other. Integer, unsigned and
// float values compare by numeric value, but a boolean never equals 1. Dotted paths descend
// through objects only, not through arrays and not by a literal dotted key. An object value must
// equal the whole sub-object. An empty $or is false, and an empty $and or $nor is true.
TEST(MatchesFilter, OperatorAndMissingValueTable) {
  const MatchCase cases[] = {
      {R"({"type": "image"})", R"({"type": "image"})", true},
      {R"({"type": "image"})", R"({"type": "text"})", false},
      {R"({"type": "image"})", R"({})", false},
      {R"({"price": {"$gte": 10}})", R"({"price": 10})", true},
      {R"({"price": {"$gte": 10}})", R"({"price": 10.0})", true},
      {R"({"price": {"$gte": 10}})", R"({"price": [3, 12]})", true},
      {R"({"price": {"$gte": 10}})", R"({"price": [3, "12"]})", false},
      {R"({"price": {"$gte": 10}})", R"({"price": "12"})", false},
      {R"({"price": {"$gt": "1"}})", R"({"price": 12})", false},
      {R"({"price": {"$lt": 10}})", R"({"price": 9.5})", true},
      {R"({"price": {"$lte": -1}})", R"({"price": -1})", true},
      {R"({"price": {"$gt": 18446744073709551615}})", R"({"price": 1e300})", true},
      {R"({"price": {"$lt": -9223372036854775808}})", R"({"price": -1e300})", true},
      {R"({"n": 18446744073709551615})", R"({"n": 18446744073709551615})", true},
      {R"({"n": 1})", R"({"n": 1.0})", true},
      {R"({"flag": true})", R"({"flag": 1})", false},
      {R"({"a.b": {"$eq": 1}})", R"({"a": {"b": 1}})", true},
      {R"({"a.b": {"$eq": 1}})", R"({"a": [{"b": 1}]})", false},
      {R"({"a.b": {"$eq": 1}})", R"({"a.b": 1})", false},
      {R"({"a": {"b": 1}})", R"({"a": {"b": 1}})", true},
      {R"({"a": {"b": 1}})", R"({"a": {"b": 1, "c": 2}})", false},
      {R"({"tags": ["a", "b"]})", R"({"tags": ["a", "b"]})", true},
      {R"({"tags": "a"})", R"({"tags": ["a", "b"]})", true},
      {R"({"tags": {"$ne": "a"}})", R"({"tags": ["a", "b"]})", false},
      {R"({"tags": {"$ne": "c"}})", R"({"tags": []})", true},
      {R"({"x": {"$ne": 5}})", R"({})", false},
      {R"({"x": {"$ne": 5}})", R"({"x": 6})", true},
      {R"({"x": {"$nin": [5]}})", R"({})", true},
      {R"({"x": {"$nin": [5]}})", R"({"x": null})", true},
      {R"({"x": {"$nin": [5]}})", R"({"x": [5, 6]})", false},
      {R"({"x": {"$nin": [5]}})", R"({"x": []})", true},
      {R"({"x": {"$exists": false}})", R"({})", true},
      {R"({"x": {"$exists": false}})", R"({"x": null})", true},
      {R"({"x": {"$exists": false}})", R"({"x": 0})", false},
      {R"({"x": {"$exists": true}})", R"({"x": 0})", true},
      {R"({"x": {"$exists": true}})", R"({"x": null})", false},
      {R"({"tags": {"$in": ["red", "blue"]}})", R"({"tags": ["green", "blue"]})", true},
      {R"({"tags": {"$in": ["red", "blue"]}})", R"({"tags": []})", false},
      {R"({"tags": {"$in": ["red"]}})", R"({"tags": "red"})", true},
      {R"({"name": {"$regex": "^ab"}})", R"({"name": "abc"})", true},
      {R"({"name": {"$regex": "^ab"}})", R"({"name": "cab"})", false},
      {R"({"name": {"$regex": "b"}})", R"({"name": "abc"})", true},
      {R"({"name": {"$regex": "b"}})", R"({"name": ["abc"]})", false},
      {R"({"name": {"$regex": "1"}})", R"({"name": 1})", false},
      {R"({"v": {"$type": "number"}})", R"({"v": 18446744073709551615})", true},
      {R"({"v": {"$type": "string"}})", R"({"v": 1})", false},
      {R"({"v": {"$type": "array"}})", R"({"v": []})", true},
      {R"({"v": {"$type": "object"}})", R"({"v": {}})", true},
      {R"({"v": {"$type": "boolean"}})", R"({"v": false})", true},
      {R"({"$or": []})", R"({})", false},
      {R"({"$and": []})", R"({})", true},
      {R"({"$nor": []})", R"({})", true},
      {R"({"$not": {"x": 1}})", R"({})", true},
      {R"({"$not": {"x": 1}})", R"({"x": 1})", false},
      {R"({"$nor": [{"x": 1}, {"y": 1}]})", R"({"y": 2})", true},
      {R"({"$or": [{"x": 1}, {"y": 1}]})", R"({"y": 1})", true},
      {R"({"$and": [{"a": 1, "b": 2}]})", R"({"a": 1, "b": 2})", true},
      {R"({"$and": [{"a": 1, "b": 2}]})", R"({"a": 1, "b": 3})", false},
      {R"({"$and": [{"a": {"$gt": 1}}, {"a": {"$lt": 5}}]})", R"({"a": 3})", true},
      {R"({"$and": [{"a": {"$gt": 1}}, {"a": {"$lt": 5}}]})", R"({"a": 5})", false},
  };
  // Only the filter goes through ParseFilter; the document is used exactly as parsed.
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchesFilter(ParseFilter(c.filter), json::parse(c.doc)), c.expected)
        << c.filter << " on " << c.doc;
  }
}

// Each bad filter must throw std::invalid_argument with the exact message and write that message
// to stderr behind "[CRITICAL] ".
TEST(MatchesFilter, EvaluationErrorsAreLoggedAndThrown) {
  struct Case {
    const char* filter;
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {R"({"v": {"$type": "date"}})", R"({"v": 1})", "Unsupported type in $type operator: date"},
      {R"({"v": {"$regex": "(ab"}})", R"({"v": "ab"})",
       "Invalid regex pattern: Unmatched '(' in regular expression"},
      {R"({"$and": [{"a": {"$foo": 1}}]})", R"({"a": 1})", "Unsupported operator: $foo"},
      {R"({"$or": [{"$size": 1}]})", R"({"a": 1})", "Unsupported operator: $size"},
      {R"({"$or": [1]})", R"({"a": 1})", "The filters argument must be a JSON object."},
  };
  // Canonical but never validated (ValidateFilter refuses them all): the evaluator's own
  // checks are under test.
  auto canonical = [](const char* text) {
    // NormalizeFilter puts the filter in canonical form without ValidateFilter, so the faults
    // reach MatchesFilter itself.
    json filter = json::parse(text);
    NormalizeFilter(filter);
    return filter;
  };
  for (const Case& c : cases) {
    // The log line is captured so the test can check that the message was logged as well as
    // thrown.
    testing::internal::CaptureStderr();
    try {
      MatchesFilter(canonical(c.filter), json::parse(c.doc));
      // Reached only when no exception was thrown, which counts as a failure.
      ADD_FAILURE() << c.filter << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The logged line must contain the tag directly followed by the same text as e.what().
    EXPECT_NE(log.find(std::string("[CRITICAL] ") + c.message), std::string::npos) << log;
  }
  // A missing value never reaches the operator, so the bad $type name goes unnoticed.
  EXPECT_FALSE(MatchesFilter(canonical(R"({"v": {"$type": "date"}})"), json::object()));
  // Operands of the wrong JSON type raise the library's own type error.
  EXPECT_THROW(MatchesFilter(canonical(R"({"x": {"$exists": "yes"}})"), json{{"x", 1}}),
               json::type_error);
  // A non-string $regex operand fails inside the JSON library, before any pattern is built.
  EXPECT_THROW(MatchesFilter(canonical(R"({"x": {"$regex": 5}})"), json{{"x", "5"}}),
               json::type_error);
}

// Large, pathological, binary and deeply nested documents must all evaluate to the expected answer
// without crashing or hanging.
TEST(MatchesFilter, HostileMetadataNeverCrashes) {
  const std::string megabyte(1 << 20, 'a');
  const json big = {{"text", megabyte + "needle"}};
  // The regex search is unanchored by default, so the pattern finds "needle" at the end of a
  // megabyte of 'a'.
  EXPECT_TRUE(MatchesFilter(ParseFilter(R"({"text": {"$regex": "ne+dle$"}})"), big));
  EXPECT_TRUE(MatchesFilter(ParseFilter(R"({"text": {"$regex": "^(a|aa)*needle"}})"), big));
  // No 'b' anywhere, so the search scans the whole text and fails.
  EXPECT_FALSE(MatchesFilter(ParseFilter(R"({"text": {"$regex": ".*b"}})"), big));
  // Exponential for a backtracking matcher: would not finish.
  const json catastrophic = {{"text", std::string(100000, 'a') + "b"}};
  // With 100,000 'a' and a trailing 'b', "(a+)+$" cannot match, and the search must still return
  // promptly.
  EXPECT_FALSE(MatchesFilter(ParseFilter(R"({"text": {"$regex": "(a+)+$"}})"), catastrophic));

  // Invalid UTF-8 in a document built in memory: compared and searched byte-wise.
  const json binary = {{"s", std::string("\xff\xfe\x80zz", 5)}};
  // The search runs byte-wise over invalid UTF-8, so the trailing "zz" is found.
  EXPECT_TRUE(MatchesFilter(ParseFilter(R"({"s": {"$regex": "zz$"}})"), binary));
  // Plain equality compares the whole five-byte string against "zz", so it fails.
  EXPECT_FALSE(MatchesFilter(ParseFilter(R"({"s": "zz"})"), binary));

  // 100,000 levels of nested metadata: path lookup and comparison stay shallow.
  std::string deep_text;
  // Builds {"a":{"a":...1...}} nested 100,000 levels deep as text.
  for (int i = 0; i < 100000; ++i) deep_text += R"({"a":)";
  deep_text += "1";
  for (int i = 0; i < 100000; ++i) deep_text += "}";
  const json deep = json::parse(deep_text);
  // $eq compares the whole top-level "a" value, a 99,999-level object, against {"a": 2}, and they
  // differ.
  EXPECT_FALSE(MatchesFilter(ParseFilter(R"({"a": {"$eq": {"a": 2}}})"), deep));
  // Only three levels of the path are followed, and the third level is an object, so it exists.
  EXPECT_TRUE(MatchesFilter(ParseFilter(R"({"a.a.a": {"$exists": true}})"), deep));
}

// Doc 1 matches by value, and doc 3 matches because 2022 is at least 2020. Doc 0 is too small and
// doc 2 lacks "y".
TEST(FilterItems, ReturnsAscendingMatchesAndValidatesOnRequest) {
  const std::vector<json> docs = {json::parse(R"({"y": 2019})"), json::parse(R"({"y": 2021})"),
                                  json::object(), json::parse(R"({"y": [2018, 2022]})")};
  EXPECT_EQ(FilterItems(docs, ParseFilter(R"({"y": {"$gte": 2020}})"), true),
            (std::vector<int32_t>{1, 3}));
  const json two_fields = json::parse(R"({"y": {"$eq": 2019}, "z": {"$exists": false}})");
  // Unvalidated, the two-field object is evaluated and only doc 0 matches. With validation the
  // same object is refused with std::invalid_argument, logged to stderr.
  EXPECT_EQ(FilterItems(docs, two_fields, false), (std::vector<int32_t>{0}));
  testing::internal::CaptureStderr();
  EXPECT_THROW(FilterItems(docs, two_fields, true), std::invalid_argument);
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace zorvex::internal
