#include "filter/filter_language.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

const std::set<std::string> kSupportedOperators = {
    "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex", "$in", "$nin", "$type"};

const std::set<std::string>& LogicalOperators() {
  static const std::set<std::string> operators = {"$and", "$or", "$nor", "$not"};
  return operators;
}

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

}  // namespace

const std::set<std::string>& SupportedOperators() { return kSupportedOperators; }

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

json ParseFilter(const std::string& text) {
  if (text.empty()) return json::object();
  json filter;
  try {
    filter = json::parse(text);
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("Invalid JSON format for filters: ") + e.what());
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
  const std::string& key = entry.key();
  const json& condition = entry.value();
  if (IsOperator(key)) {
    if (LogicalOperators().count(key) == 0) {
      Refuse("The top-level filter must be one of: $and, $or, $nor, $not.");
    }
    return;
  }
  if (!condition.is_object()) Refuse("The field condition must be a JSON object.");
  if (condition.size() > 1) {
    Refuse("A single field can only have one condition. Found multiple conditions for field: " +
           key);
  }
  for (const auto& [op, operand] : condition.items()) {
    if (kSupportedOperators.count(op) == 0) {
      Refuse("Unsupported operator: " + op + " for field: " + key);
    }
    if (operand.is_null() || (operand.is_object() && operand.empty())) {
      Refuse("Invalid query: Operator `" + op +
             "` cannot have an empty object or null as a value.");
    }
  }
}

}  // namespace zorvex::internal
