// Registration of the module's bound classes, one function per class group
// (each in its own file), called once from the module's entry function.
#ifndef ZORVEX_BINDINGS_BINDINGS_H_
#define ZORVEX_BINDINGS_BINDINGS_H_

#include <pybind11/pybind11.h>

namespace zorvex::bindings {

// Registered before any class so that every bound call maps failures the same
// way; adds the module's own exception type, StoreError (a RuntimeError).
void RegisterExceptionTranslation(pybind11::module_& m);
// Called once after every class is bound: wraps each bound function and method
// so that arguments matching no signature raise a TypeError that names the
// expected parameters and the given types, never the values.
void GuardArgumentErrors(pybind11::module_& m);

void BindClient(pybind11::module_& m);
// Adds copy and key rotation to the classes of BindClient and BindEncryptedIndex.
void BindCopyAndRotate(pybind11::module_& m);
void BindDBConfig(pybind11::module_& m);
void BindEncryptedIndex(pybind11::module_& m);
void BindIndexConfig(pybind11::module_& m);
void BindLogger(pybind11::module_& m);
void BindWorkingDir(pybind11::module_& m);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_BINDINGS_H_
