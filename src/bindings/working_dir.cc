/*
 * Keeps the directory string in a heap object that is not freed, so it stays usable during static
 * teardown.
 */
#include "bindings/working_dir.h"

namespace zorvex::bindings {
namespace {

std::string& Storage() {
  static std::string* dir = new std::string();
  return *dir;
}

}  // namespace

void SetWorkingDir(const std::string& path) { Storage() = path; }
const std::string& WorkingDir() { return Storage(); }

}  // namespace zorvex::bindings
