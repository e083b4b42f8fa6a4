// Registration of the module's bound classes, one function per class group
// (each in its own file), called once from the module's entry function.
#ifndef ZORVEX_BINDINGS_BINDINGS_H_
#define ZORVEX_BINDINGS_BINDINGS_H_

#include <pybind11/pybind11.h>

namespace zorvex::bindings {

// Registered before any class so that every bound call maps failures the same way.
void RegisterExceptionTranslation();

void BindDBConfig(pybind11::module_& m);
void BindIndexConfig(pybind11::module_& m);
void BindLogger(pybind11::module_& m);
void BindWorkingDir(pybind11::module_& m);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_BINDINGS_H_
