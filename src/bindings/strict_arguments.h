// Strict conversions of the module's text and id arguments. The binding
// library's own string conversion also takes bytes (and would store b"a" as
// "a"), and C strings end at a NUL, so a name or path with one inside would
// quietly open something else. These take str only and say which argument was
// wrong and its type; never its value. Call with the interpreter lock held.
#ifndef ZORVEX_BINDINGS_STRICT_ARGUMENTS_H_
#define ZORVEX_BINDINGS_STRICT_ARGUMENTS_H_

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvex::bindings {

// A str; anything else throws pybind11::type_error "<name> must be a str, not <type>.".
std::string TextArgument(pybind11::handle value, const char* name);
// None gives nothing; otherwise as TextArgument.
std::optional<std::string> OptionalTextArgument(pybind11::handle value, const char* name);

// Throws std::invalid_argument "<name> must not contain a NUL character." when
// `text` holds one: names, paths and table names reach C strings.
void RequireNoNul(const std::string& text, const char* name);

// A name or path: a str without NUL (TextArgument, then RequireNoNul).
std::string NameArgument(pybind11::handle value, const char* name);
std::optional<std::string> OptionalNameArgument(pybind11::handle value, const char* name);

// A sequence of str (item ids: a list, a tuple, a NumPy array of str); anything
// else throws pybind11::type_error naming `name` and, for an element, its
// position and type.
std::vector<std::string> IdListArgument(pybind11::handle value, const char* name);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_STRICT_ARGUMENTS_H_
