// The metadata filter language: turning filter text into a canonical filter document and checking
// its top level. A canonical filter has every field condition written as an object of operators
// ({"type": "image"} becomes {"type": {"$eq": "image"}}). All functions are pure and thread-safe;
// failures are std::invalid_argument with the messages callers show to users.
#ifndef ZORVEX_FILTER_FILTER_LANGUAGE_H_
#define ZORVEX_FILTER_FILTER_LANGUAGE_H_

#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace zorvex::internal {

// The eleven operators a field condition may use.
const std::set<std::string>& SupportedOperators();

// Filters come from users, and every stage walks them recursively, so nesting is bounded: a
// document nested deeper than this many JSON levels (objects and arrays) is refused.
inline constexpr int kMaxFilterDepth = 256;

// Every key a filter may hold that begins with '$', plus kField for field keys and kUnknown for
// anything else beginning with '$'. Evaluators switch on it instead of comparing strings.
enum class FilterKey {
  kField, kAnd, kOr, kNor, kNot,
  kEq, kNe, kGt, kGte, kLt, kLte, kExists, kRegex, kIn, kNin, kType,
  kUnknown,
};
FilterKey ClassifyKey(const std::string& key);

// Calls `pred` on each sub-filter of a logical operator's operand (array elements, an object's
// values, else the operand itself) until it returns true; returns whether it did.
template <typename Pred>
bool AnySubFilter(const nlohmann::json& operand, Pred&& pred) {
  if (!operand.is_structured()) return pred(operand);
  for (const auto& sub : operand) {
    if (pred(sub)) return true;
  }
  return false;
}

// Throws (and logs at ERROR) the too-deep error when `depth` exceeds kMaxFilterDepth. The
// recursive walkers call it so that they stay bounded even on documents not made by ParseFilter.
void CheckFilterDepth(int depth);

// Nesting depth of a JSON value (a scalar is 0, {} and [] are 1), counted without recursion and
// giving up once it passes `limit`; deep user documents are measured before anything recurses.
int JsonDepth(const nlohmann::json& value, int limit);

// Empty text gives {}. Otherwise parses strictly ("Invalid JSON format for filters: " + detail on
// failure), returns null, {} and [] unchanged, and normalises and validates anything else.
nlohmann::json ParseFilter(const std::string& text);

// Rewrites every field condition that is not an operator object into {"$eq": value}, in place.
// Anything but an object is left alone.
void NormalizeFilter(nlohmann::json& filter);

// Checks a canonical filter whole before anything evaluates it: at the top one logical operator,
// or one field; every field condition, at any depth, exactly one supported operator whose operand
// is neither null nor {} and has the type the operator reads ($in and $nin an array, $exists a
// boolean, $regex a pattern that compiles, $type a type name); every sub-filter of a logical
// operator an object with no other '$' keys. Failures are logged at ERROR and thrown as
// std::invalid_argument; their messages never quote an operand.
void ValidateFilter(const nlohmann::json& filter);

// The type names $type accepts: "string", "number", "boolean", "array", "object".
bool IsTypeName(const std::string& name);

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_FILTER_LANGUAGE_H_
