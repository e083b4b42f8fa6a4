/*
 * Decides whether one JSON document satisfies a canonical filter. Matches treats the entries of
 * each filter object as a conjunction and sends field keys to HoldsField, which resolves the
 * dotted path and applies operators through HoldsOperator. Logical keys are evaluated through
 * AnySubFilter, which stops at the first sub-filter that decides. Forms it cannot evaluate are
 * logged at CRITICAL and thrown as std::invalid_argument; FilterItems runs Matches over a list of
 * documents.
 */
#include "filter/filter_match.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "filter/filter_language.h"
#include "filter/regex.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& message) {
  Logger::CurrentLogger().Critical(message);
  throw std::invalid_argument(message);
}

// The value under a dotted path, or nullptr when a segment is absent, an intermediate value is
// not an object, or the value is null.
const json* ResolvePath(const json& doc, const std::string& path) {
  const json* current = &doc;
  size_t begin = 0;
  while (true) {
    const size_t dot = path.find('.', begin);
    const size_t end = dot == std::string::npos ? path.size() : dot;
    if (!current->is_object()) return nullptr;
    const auto& object = current->get_ref<const json::object_t&>();
    const auto it = object.find(std::string_view(path).substr(begin, end - begin));
    if (it == object.end()) return nullptr;
    current = &it->second;
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  return current->is_null() ? nullptr : current;
}

bool FoundAmong(const json& x, const json& members) {
  if (members.is_null()) return false;
  if (!members.is_structured()) return x == members;
  for (const auto& member : members) {
    if (x == member) return true;
  }
  return false;
}

bool Compare(FilterKey op, double x, double o) {
  switch (op) {
    case FilterKey::kGt: return x > o;
    case FilterKey::kGte: return x >= o;
    case FilterKey::kLt: return x < o;
    default: return x <= o;
  }
}

// Reads a string operand; a non-string raises the JSON library's own type error.
const std::string& StringOperand(const json& operand) {
  // get<std::string> on a non-string throws the JSON library's type error, so such an operand
  // escapes as that error rather than as std::invalid_argument.
  if (!operand.is_string()) (void)operand.get<std::string>();
  return operand.get_ref<const std::string&>();
}

bool MatchesRegex(const json& x, const json& operand) {
  if (!x.is_string()) return false;
  const std::string& pattern = StringOperand(operand);
  // Held in an optional so the pattern can be compiled in one try block and searched in another
  // with its own message. The pattern is compiled again for every document checked.
  std::optional<Regex> regex;
  try {
    regex.emplace(pattern);
  } catch (const RegexError& e) {
    Fail(std::string("Invalid regex pattern: ") + e.what());
  }
  try {
    return regex->Search(x.get_ref<const std::string&>());
  } catch (const RegexError& e) {
    Fail(std::string("Regex pattern too costly to evaluate: ") + e.what());
  }
}

bool HasType(const json& x, const json& operand) {
  const std::string& name = StringOperand(operand);
  if (name == "string") return x.is_string();
  if (name == "number") return x.is_number();
  if (name == "boolean") return x.is_boolean();
  if (name == "array") return x.is_array();
  if (name == "object") return x.is_object();
  Fail("Unsupported type in $type operator: " + name);
}

bool HoldsOperator(const std::string& name, const json& x, const json& o) {
  const FilterKey op = ClassifyKey(name);
  const bool is_array = x.is_array();
  switch (op) {
    // An array also equals an operand that is the same array: {"tags": ["a", "b"]} must match
    // a document whose tags are exactly ["a", "b"].
    case FilterKey::kEq:
      // Example: tags ["a", "b"] holds for $eq "a" through FoundAmong, and for $eq ["a", "b"]
      // through plain equality. $ne is the negation of both.
      return x == o || (is_array && FoundAmong(o, x));
    case FilterKey::kNe:
      return x != o && !(is_array && FoundAmong(o, x));
    case FilterKey::kGt:
    case FilterKey::kGte:
    case FilterKey::kLt:
    case FilterKey::kLte: {
      // A non-numeric bound matches nothing. Numbers compare as double, and an array holds if any
      // numeric element meets the bound, e.g. [1, 7] with $gt 5.
      if (!o.is_number()) return false;
      const double bound = o.get<double>();
      if (!is_array) return x.is_number() && Compare(op, x.get<double>(), bound);
      for (const auto& element : x) {
        if (element.is_number() && Compare(op, element.get<double>(), bound)) return true;
      }
      return false;
    }
    case FilterKey::kIn:
    case FilterKey::kNin: {
      // For an array value, found becomes true once any element is among the operand: [1, 2]
      // against [2, 3] is found, so $in holds and $nin does not.
      bool found = false;
      if (is_array) {
        for (const auto& element : x) {
          if ((found = FoundAmong(element, o))) break;
        }
      } else {
        found = FoundAmong(x, o);
      }
      return found == (op == FilterKey::kIn);
    }
    case FilterKey::kExists:
      // The value was resolved to non-null before this call, so {"$exists": true} holds and
      // {"$exists": false} fails. The missing case is decided by HoldsForMissingValue instead.
      return o.get<bool>();
    case FilterKey::kRegex:
      return !is_array && MatchesRegex(x, o);
    case FilterKey::kType:
      return HasType(x, o);
    default:
      Fail("Unsupported operator: " + name);
  }
}

bool HoldsField(const std::string& path, const json& condition, const json& doc) {
  const json* x = ResolvePath(doc, path);
  if (!condition.is_object()) {  // only reachable for filters that skipped NormalizeFilter
    return x != nullptr && HoldsOperator("$eq", *x, condition);
  }
  if (x == nullptr) return HoldsForMissingValue(condition);
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    if (!HoldsOperator(it.key(), *x, it.value())) return false;
  }
  return true;
}

bool Matches(const json& filter, const json& doc, int depth) {
  CheckFilterDepth(depth);
  if (!filter.is_object()) Fail("The filters argument must be a JSON object.");
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const json& operand = it.value();
    const auto sub_matches = [&](const json& sub) { return Matches(sub, doc, depth + 1); };
    bool holds;
    switch (ClassifyKey(it.key())) {
      case FilterKey::kField:
        holds = HoldsField(it.key(), operand, doc);
        break;
      case FilterKey::kAnd:
        // An empty operand list gives true for $and and $nor and false for $or, since AnySubFilter
        // then finds nothing.
        holds = !AnySubFilter(operand, [&](const json& sub) { return !sub_matches(sub); });
        break;
      case FilterKey::kOr:
        holds = AnySubFilter(operand, sub_matches);
        break;
      case FilterKey::kNor:
        holds = !AnySubFilter(operand, sub_matches);
        break;
      case FilterKey::kNot:
        holds = !sub_matches(operand);
        break;
      default:
        Fail("Unsupported operator: " + it.key());
    }
    if (!holds) return false;
  }
  return true;
}

}  // namespace

// A missing or null value satisfies only a condition whose first key is $nin, or exactly
// {"$exists": false}. Every other operator fails, so {"a": {"$ne": 1}} does not match a document
// without a.
bool HoldsForMissingValue(const json& condition) {
  if (!condition.is_object() || condition.empty()) return false;
  const auto first = condition.begin();
  if (first.key() == "$nin") return true;
  return condition.size() == 1 && first.key() == "$exists" && first.value() == false;
}

bool MatchesFilter(const json& filter, const json& doc) { return Matches(filter, doc, 1); }

// Indices are positions in `docs`, in ascending order. With validate false, a malformed branch
// that evaluation never reaches is not detected.
std::vector<int32_t> FilterItems(const std::vector<json>& docs, const json& filter,
                                 bool validate) {
  if (validate) ValidateFilter(filter);
  std::vector<int32_t> kept;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (Matches(filter, docs[i], 1)) kept.push_back(static_cast<int32_t>(i));
  }
  return kept;
}

}  // namespace zorvex::internal
