// The one place where failures inside the system become Python exceptions. Messages pass through
// unchanged; the binding library's own exception kinds (TypeError from casts and the like) keep
// their Python types.
#include <Python.h>

#include <stdexcept>

#include "bindings/bindings.h"

namespace py = pybind11;

namespace zorvex::bindings {

void RegisterExceptionTranslation() {
  py::register_local_exception_translator([](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const py::builtin_exception&) {
      throw;  // derives from std::runtime_error, but already names its Python type
    } catch (const std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::runtime_error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace zorvex::bindings
