// The import-time interpreter check: a module built for "3.11" loads only in
// an interpreter whose version string starts with "3.11" followed by a
// non-digit (so "3.110" is refused). Pure function, for testing.
#ifndef ZORVEX_BINDINGS_VERSION_GATE_H_
#define ZORVEX_BINDINGS_VERSION_GATE_H_

#include <cctype>
#include <cstring>

namespace zorvex::bindings {

inline bool InterpreterVersionMatches(const char* build_version, const char* running_version) {
  const size_t n = std::strlen(build_version);
  if (std::strncmp(running_version, build_version, n) != 0) return false;
  return !std::isdigit(static_cast<unsigned char>(running_version[n]));
}

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_VERSION_GATE_H_
