/*
 * Turns filter text into a canonical filter document and refuses any filter the evaluator could
 * not read. ParseFilter parses strictly and measures nesting with the non-recursive JsonDepth
 * before any recursive walk. It then rewrites bare field values into {"$eq": value} through
 * Normalize, and ValidateFilter checks the top level before ValidateEntries walks every branch.
 * Each refusal goes through Refuse, which logs at ERROR and throws std::invalid_argument; JSON
 * syntax errors are thrown without passing through Refuse. ClassifyKey and CheckFilterDepth are
 * shared with the evaluator, so both sides agree on keys and on the depth bound.
 */
#include "filter/filter_language.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "filter/json_error.h"
#include "filter/regex.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

const std::set<std::string> kSupportedOperators = {
    "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex", "$in", "$nin", "$type"};

const std::set<std::string>& LogicalOperators() {
  static const std::set<std::string> operators = {"$and", "$or", "$nor", "$not"};
  return operators;
}

// Every validation refusal passes through here, so the logged line and the exception text are the
// same string; the tests compare the two.
[[noreturn]] void Refuse(const std::string& message) {
  Logger::CurrentLogger().Error(message);
  throw std::invalid_argument(message);
}

bool IsOperator(const std::string& key) { return !key.empty() && key[0] == '$'; }

bool HasOperatorKey(const json& value) {
  for (const auto& item : value.items()) {
    if (IsOperator(item.key())) return true;
  }
  return false;
}

// Depth counts JSON levels the way JsonDepth does: an object directly below an object is one level
// down, and an object inside an array is two. A field value whose object has no '$' key, {}
// included, is wrapped whole, so {"a": {"b": 1}} becomes {"a": {"$eq": {"b": 1}}}. By contrast,
// {"a": {"$gt": 1, "b": 2}} is descended into and only "b" is wrapped.
void Normalize(json& filter, int depth) {
  if (!filter.is_object()) return;
  CheckFilterDepth(depth);
  for (auto& [key, value] : filter.items()) {
    if (IsOperator(key)) {
      if (value.is_object()) {
        Normalize(value, depth + 1);
      } else if (value.is_array()) {
        for (auto& element : value) {
          if (element.is_object()) Normalize(element, depth + 2);
        }
      }
    } else if (value.is_object() && HasOperatorKey(value)) {
      Normalize(value, depth + 1);
    } else {
      value = json{{"$eq", std::move(value)}};
    }
  }
}

// An operand the evaluation could not read, refused before anything is evaluated (an
// evaluation stops at the first branch that decides, so an unread branch would otherwise pass).
void ValidateOperand(const std::string& op, const json& operand) {
  switch (ClassifyKey(op)) {
    case FilterKey::kIn:
    case FilterKey::kNin:
      if (!operand.is_array()) Refuse("$in/$nin requires an array");
      break;
    case FilterKey::kExists:
      if (!operand.is_boolean()) Refuse("$exists requires true or false");
      break;
    case FilterKey::kRegex:
      if (!operand.is_string()) Refuse("$regex requires a string pattern");
      try {
        Regex pattern(operand.get_ref<const std::string&>());
      } catch (const RegexError& e) {
        Refuse(std::string("Invalid regex pattern: ") + e.what());
      }
      break;
    case FilterKey::kType:
      if (!operand.is_string() || !IsTypeName(operand.get_ref<const std::string&>())) {
        Refuse("$type requires one of: string, number, boolean, array, object");
      }
      break;
    default:
      break;
  }
}

void ValidateCondition(const std::string& field, const json& condition) {
  if (!condition.is_object()) Refuse("The field condition must be a JSON object.");
  // Refused before the operator is looked up, so {"$gt": 1, "$lt": 5} gets this message even
  // though both operators are supported.
  if (condition.size() > 1) {
    Refuse("A single field can only have one condition. Found multiple conditions for field: " +
           field);
  }
  for (const auto& [op, operand] : condition.items()) {
    if (kSupportedOperators.count(op) == 0) {
      Refuse("Unsupported operator: " + op + " for field: " + field);
    }
    // Checked before the operand's type, so {"$in": {}} gets this message rather than the array
    // one.
    if (operand.is_null() || (operand.is_object() && operand.empty())) {
      Refuse("Invalid query: Operator `" + op +
             "` cannot have an empty object or null as a value.");
    }
    ValidateOperand(op, operand);
  }
}

// Every entry of a filter object, and below its logical operators every sub-filter, the way
// the evaluation (filter_match.cc) will walk them.
void ValidateEntries(const json& filter, int depth) {
  CheckFilterDepth(depth);
  if (!filter.is_object()) {
    Refuse("Each filter under $and, $or, $nor and $not must be a JSON object.");
  }
  for (const auto& [key, operand] : filter.items()) {
    switch (ClassifyKey(key)) {
      case FilterKey::kField:
        ValidateCondition(key, operand);
        break;
      case FilterKey::kAnd:
      case FilterKey::kOr:
      case FilterKey::kNor:
        // The predicate always returns false, so AnySubFilter visits every sub-filter instead of
        // stopping. A scalar operand such as {"$or": 1} is passed down itself and refused as not
        // an object, while an empty array passes with nothing checked.
        AnySubFilter(operand, [&](const json& sub) {
          ValidateEntries(sub, depth + 1);
          return false;
        });
        break;
      case FilterKey::kNot:
        ValidateEntries(operand, depth + 1);
        break;
      // Any other '$' key at filter level is refused without a field name, whether it is a
      // comparison operator such as $eq or an unknown one such as $size.
      default:
        Refuse("Unsupported operator: " + key);
    }
  }
}

}  // namespace

bool IsTypeName(const std::string& name) {
  return name == "string" || name == "number" || name == "boolean" || name == "array" ||
         name == "object";
}

const std::set<std::string>& SupportedOperators() { return kSupportedOperators; }

// Uses an explicit stack, so a document of any depth is measured without recursion, and scalars
// add no level. Example: {"$and": [{"a": 1}]} gives object 1, array 2, inner object 3, so the
// result is 3. The walk stops once a level passes `limit`, so the result is at most limit + 1
// rather than the true depth.
int JsonDepth(const json& root, int limit) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> pending = {{&root, 1}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth > deepest) deepest = depth;
    if (deepest > limit) break;
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

FilterKey ClassifyKey(const std::string& key) {
  if (!IsOperator(key)) return FilterKey::kField;
  // Sizes differ more often than not, so string_view equality rejects most entries at once.
  static constexpr std::pair<std::string_view, FilterKey> kKeys[] = {
      {"$eq", FilterKey::kEq},       {"$ne", FilterKey::kNe},     {"$gt", FilterKey::kGt},
      {"$gte", FilterKey::kGte},     {"$lt", FilterKey::kLt},     {"$lte", FilterKey::kLte},
      {"$in", FilterKey::kIn},       {"$nin", FilterKey::kNin},   {"$and", FilterKey::kAnd},
      {"$or", FilterKey::kOr},       {"$nor", FilterKey::kNor},   {"$not", FilterKey::kNot},
      {"$exists", FilterKey::kExists}, {"$regex", FilterKey::kRegex}, {"$type", FilterKey::kType},
  };
  const std::string_view name(key);
  for (const auto& [candidate, kind] : kKeys) {
    if (name == candidate) return kind;
  }
  return FilterKey::kUnknown;
}

void CheckFilterDepth(int depth) {
  if (depth > kMaxFilterDepth) {
    Refuse("The filters argument is nested too deeply (more than " +
           std::to_string(kMaxFilterDepth) + " levels).");
  }
}

// Depth is measured before NormalizeFilter because it and ValidateFilter both recurse. null, {}
// and [] return before validation, so a filter of [] is accepted while [1] is refused as not a
// JSON object.
json ParseFilter(const std::string& text) {
  if (text.empty()) return json::object();
  json filter;
  try {
    filter = json::parse(text);
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("Invalid JSON format for filters: ") +
                                JsonErrorText(e.what()));
  }
  CheckFilterDepth(JsonDepth(filter, kMaxFilterDepth));
  if (filter.is_null() || (filter.is_structured() && filter.empty())) return filter;
  NormalizeFilter(filter);
  ValidateFilter(filter);
  return filter;
}

void NormalizeFilter(json& filter) { Normalize(filter, 1); }

void ValidateFilter(const json& filter) {
  if (!filter.is_object()) Refuse("The filters argument must be a JSON object.");
  if (filter.size() != 1) Refuse("The filters argument must contain exactly one top-level filter.");
  const auto entry = filter.begin();
  // A field key at the top is allowed; only a '$' key that is not a logical operator is refused
  // here.
  if (IsOperator(entry.key()) && LogicalOperators().count(entry.key()) == 0) {
    Refuse("The top-level filter must be one of: $and, $or, $nor, $not.");
  }
  ValidateEntries(filter, 1);
}

}  // namespace zorvex::internal
