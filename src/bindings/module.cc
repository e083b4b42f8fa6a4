// The module's entry function: the interpreter version gate, then the classes.
// Written out by hand rather than with PYBIND11_MODULE so that the gate runs
// before any module object exists.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "bindings/bindings.h"
#include "bindings/version_gate.h"

namespace py = pybind11;

#ifndef ZV_PYTHON_BUILD_VERSION
#error "ZV_PYTHON_BUILD_VERSION must name the interpreter the module is built for"
#endif

namespace {
// pybind11 keeps a pointer to this definition inside the module, so it must have static storage
// and outlive the module.
PyModuleDef g_module_def;
}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zorvexdb_lite() {
  const char* running = Py_GetVersion();
  // The gate compares the built-for version with the running interpreter's before any pybind11
  // object is made, so a mismatch only sets ImportError.
  if (!zorvex::bindings::InterpreterVersionMatches(ZV_PYTHON_BUILD_VERSION, running)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the "
                 "interpreter version is incompatible: %s.",
                 ZV_PYTHON_BUILD_VERSION, running);
    // Returning null with an error set is how a failed import is reported to the interpreter.
    return nullptr;
  }
  try {
    auto m = py::module_::create_extension_module("zorvexdb_lite", "Pybind11 bindings for ZorvexDB",
                                                  &g_module_def);
    zorvex::bindings::RegisterExceptionTranslation(m);
    zorvex::bindings::BindWorkingDir(m);
    zorvex::bindings::BindDBConfig(m);
    zorvex::bindings::BindLogger(m);
    zorvex::bindings::BindIndexConfig(m);
    zorvex::bindings::BindEncryptedIndex(m);
    zorvex::bindings::BindClient(m);
    zorvex::bindings::BindCopyAndRotate(m);
    zorvex::bindings::GuardArgumentErrors(m);
    // release hands the module reference over to the interpreter.
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    // restore puts the Python error back as the pending exception, so the null return reports it
    // unchanged.
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    // Any other C++ failure during binding becomes ImportError carrying its message.
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
