// The process-wide working-directory string that set_working_dir stores and
// every Client built afterwards receives while it is non-empty. Only touched
// with the interpreter lock held.
#ifndef ZORVEX_BINDINGS_WORKING_DIR_H_
#define ZORVEX_BINDINGS_WORKING_DIR_H_

#include <string>

namespace zorvex::bindings {

void SetWorkingDir(const std::string& path);
const std::string& WorkingDir();

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_WORKING_DIR_H_
