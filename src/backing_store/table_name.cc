/*
 * Checks a table name against ASCII-only letter and digit tests, throws std::invalid_argument
 * quoting the name if it fails, and otherwise returns a copy with A-Z folded to a-z.
 */
#include "backing_store/table_name.h"

#include <stdexcept>

namespace zorvex::internal::backing_store {
namespace {

// Locale-free on purpose: only ASCII may pass, whatever the process locale.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string CheckedTableName(const std::string& name) {
  // Empty, over-long or digit-first names start as invalid, and the loop below can only keep or
  // clear the flag, never set it again.
  bool valid = !name.empty() && name.size() <= kMaxTableNameBytes && !IsAsciiDigit(name[0]);
  for (char c : name) valid = valid && (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_');
  if (!valid) {
    throw std::invalid_argument("Invalid table name '" + name +
                                "': use 1 to 63 letters, digits and underscores, not starting "
                                "with a digit");
  }
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace zorvex::internal::backing_store
