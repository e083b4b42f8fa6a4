/*
 * Table-driven checks of the filter language: canonical forms from ParseFilter, the exact refusal
 * message for each malformed filter with its ERROR log line, the shape of parse errors, the depth
 * bound, and the keys ClassifyKey recognises. Each refusal is read through RefusalOf, so a case
 * that throws nothing shows up as an empty message rather than an escaped exception.
 */
#include "filter/filter_language.h"
#include "base/testing/exception_message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zorvex::internal {
namespace {

using nlohmann::json;

// The message of the std::invalid_argument `fn` throws, or "" when it throws nothing.
template <typename Fn>
std::string RefusalOf(Fn&& fn) {
  return zorvex::testing::MessageOf<std::invalid_argument>(std::forward<Fn>(fn));
}

TEST(FilterLanguage, ParseCanonicalisesFieldConditions) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // null, [] and {} come back exactly as parsed because ParseFilter returns them before
  // normalising. An array value becomes an $eq operand, not an $in list. An object with no '$' key
  // is wrapped whole as one $eq operand.
  const Case cases[] = {
      {"", "{}"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"type": "image"})", R"({"type": {"$eq": "image"}})"},
      {R"({"tags": ["a", "b"]})", R"({"tags": {"$eq": ["a", "b"]}})"},
      {R"({"a": {"b": 1}})", R"({"a": {"$eq": {"b": 1}}})"},
      {R"({"price": {"$gte": 10}})", R"({"price": {"$gte": 10}})"},
      {R"({"$and": [{"a": 1, "b": {"$in": [2]}}]})",
       R"({"$and": [{"a": {"$eq": 1}, "b": {"$in": [2]}}]})"},
      {R"({"$not": {"x": true}})", R"({"$not": {"x": {"$eq": true}}})"},
      {R"({"$or": [{"$and": [{"n": {"$lt": 3}}, {"s": "x"}]}]})",
       R"({"$or": [{"$and": [{"n": {"$lt": 3}}, {"s": {"$eq": "x"}}]}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseFilter(c.text), json::parse(c.canonical)) << c.text;
  }
  // Normalisation alone rewrites what validation then refuses: a non-object sub-filter stays, and
  // a condition object mixing operators and plain keys keeps the operators and wraps the rest.
  json mixed = json::parse(R"({"$and": [{"a": {"$gt": 1, "b": 2}}, 7]})");
  NormalizeFilter(mixed);
  EXPECT_EQ(mixed, json::parse(R"({"$and": [{"a": {"$gt": 1, "b": {"$eq": 2}}}, 7]})"));
}

TEST(FilterLanguage, RefusesMalformedFiltersWithTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // {"a": null} and {"a": {}} name $eq although no operator was written, because normalising wraps
  // them first. {"$in": {}} gets the empty-value message because that check precedes the operand
  // type check. "$size" under $not carries no field name because it sits where a filter, not a
  // field condition, is expected.
  const Case cases[] = {
      {R"("image")", "The filters argument must be a JSON object."},
      {"[1]", "The filters argument must be a JSON object."},
      {R"({"a": 1, "b": 2})", "The filters argument must contain exactly one top-level filter."},
      {R"({"$eq": 1})", "The top-level filter must be one of: $and, $or, $nor, $not."},
      {R"({"a": {"$gt": 1, "$lt": 5}})",
       "A single field can only have one condition. Found multiple conditions for field: a"},
      {R"({"a": {"$foo": 1}})", "Unsupported operator: $foo for field: a"},
      {R"({"a": {"$eq": null}})",
       "Invalid query: Operator `$eq` cannot have an empty object or null as a value."},
      {R"({"a": null})",
       "Invalid query: Operator `$eq` cannot have an empty object or null as a value."},
      {R"({"a": {}})",
       "Invalid query: Operator `$eq` cannot have an empty object or null as a value."},
      {R"({"a": {"$in": {}}})",
       "Invalid query: Operator `$in` cannot have an empty object or null as a value."},
      // Operands of the type the operator reads, and no message quoting them.
      {R"({"a": {"$in": 5}})", "$in/$nin requires an array"},
      {R"({"a": {"$nin": "x"}})", "$in/$nin requires an array"},
      {R"({"a": {"$exists": "yes"}})", "$exists requires true or false"},
      {R"({"a": {"$regex": 5}})", "$regex requires a string pattern"},
      {R"({"a": {"$regex": "(secret"}})",
       "Invalid regex pattern: Unmatched '(' in regular expression"},
      {R"({"a": {"$type": "date"}})",
       "$type requires one of: string, number, boolean, array, object"},
      // The whole tree, whichever branch an evaluation would reach first.
      {R"({"$and": [{"missing": 1}, {"g": {"$bogus": 1}}]})",
       "Unsupported operator: $bogus for field: g"},
      {R"({"$or": [{"g": {"$in": 1}}, {"g": 1}]})", "$in/$nin requires an array"},
      {R"({"$nor": [{"a": {"$gt": 1, "$lt": 2}}]})",
       "A single field can only have one condition. Found multiple conditions for field: a"},
      {R"({"$not": {"$size": 1}})", "Unsupported operator: $size"},
      {R"({"$and": [{"$or": [{"$not": {"a": {"$exists": 1}}}]}]})",
       "$exists requires true or false"},
      {R"({"$or": [1]})", "Each filter under $and, $or, $nor and $not must be a JSON object."},
  };
  // stderr is captured around each case, so each expected ERROR line is looked for only in the
  // output of its own parse.
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RefusalOf([&] { ParseFilter(c.text); }), c.message) << c.text;
    // Validation failures are logged at ERROR with the same text.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(std::string("[ERROR] ") + c.message),
              std::string::npos)
        << c.text;
  }
  // Below a logical operator a sub-filter may hold several fields; empty arrays are accepted.
  EXPECT_EQ(RefusalOf([] { ParseFilter(R"({"$and": [{"a": 1, "b": 2}]})"); }), "");
  // An empty $and passes because validation visits its sub-filters one by one and there are none.
  // An empty $in list is neither null nor an empty object, so it is accepted too.
  EXPECT_EQ(RefusalOf([] { ParseFilter(R"({"$and": []})"); }), "");
  EXPECT_EQ(RefusalOf([] { ParseFilter(R"({"a": {"$in": []}})"); }), "");
  // ValidateFilter looks only at what it is given: a non-canonical field condition is refused.
  EXPECT_EQ(RefusalOf([] { ValidateFilter(json::parse(R"({"a": 1})")); }),
            "The field condition must be a JSON object.");
}

TEST(FilterLanguage, ParseErrorsCarryTheParserMessage) {
  // The inputs are an unclosed object, a comment, a trailing comma, a byte that is not valid UTF-8
  // and a number beyond double range. Each must fail inside the parser, before normalising or
  // validation.
  for (const char* text :
       {"{bad", "{\"a\": 1} // comment", "{\"a\": 1,}", "\xff", "{\"a\": 1e400}"}) {
    const std::string message = RefusalOf([&] { ParseFilter(text); });
    // rfind from position 0 is a prefix test: only the wrapper text and the library's exception
    // prefix are fixed, and the rest varies with the input.
    EXPECT_EQ(message.rfind("Invalid JSON format for filters: [json.exception.", 0), 0u)
        << text << " -> " << message;
    // The parser quotes the text it stopped at: filter values, which never reach a message.
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;
  }
}

TEST(FilterLanguage, DeepNestingIsRefusedNotOverflowed) {
  // Each {"$and": [ ... ]} level adds two JSON levels and the innermost object one more, so
  // nested(n) is 2n + 1 deep. nested(128) is 257 deep and refused; nested(127) is 255 and
  // accepted.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"$and": [)";
    text += R"({"a": 1})";
    for (int i = 0; i < levels; ++i) text += "]}";
    return text;
  };
  const std::string too_deep =
      "The filters argument is nested too deeply (more than " + std::to_string(kMaxFilterDepth) +
      " levels).";
  ::testing::internal::CaptureStderr();
  // Ten thousand levels are refused by the iterative JsonDepth before any recursive walk starts.
  EXPECT_EQ(RefusalOf([&] { ParseFilter(nested(10000)); }), too_deep);
  EXPECT_EQ(RefusalOf([&] { ParseFilter(nested(kMaxFilterDepth / 2)); }), too_deep);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(RefusalOf([&] { ParseFilter(nested(kMaxFilterDepth / 2 - 1)); }), "");

  // Documents built elsewhere are bounded by the walkers themselves.
  json deep = {{"a", 1}};
  // Built in code, so ParseFilter's depth check never runs. Normalize's own CheckFilterDepth
  // throws when its depth reaches 257, one $not object per level.
  for (int i = 0; i < 10000; ++i) deep = {{"$not", std::move(deep)}};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RefusalOf([&] { NormalizeFilter(deep); }), too_deep);
  ::testing::internal::GetCapturedStderr();
}

TEST(FilterLanguage, KeysAndOperatorSets) {
  EXPECT_EQ(SupportedOperators(),
            (std::set<std::string>{"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists",
                                   "$regex", "$in", "$nin", "$type"}));
  for (const std::string& op : SupportedOperators()) {
    EXPECT_NE(ClassifyKey(op), FilterKey::kUnknown) << op;
    EXPECT_NE(ClassifyKey(op), FilterKey::kField) << op;
  }
  EXPECT_EQ(ClassifyKey("$nor"), FilterKey::kNor);
  EXPECT_EQ(ClassifyKey("$foo"), FilterKey::kUnknown);
  // Only the first character decides, so a '$' later in a path still gives a field key. The empty
  // key is a field because IsOperator needs at least one character.
  EXPECT_EQ(ClassifyKey("a.$b"), FilterKey::kField);
  EXPECT_EQ(ClassifyKey(""), FilterKey::kField);
}

}  // namespace
}  // namespace zorvex::internal
