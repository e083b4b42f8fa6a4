// The methods whose failures reach Python as ValueError rather than through
// the module's exception translator (exception_translation.cc), which maps the
// rest: invalid_argument to ValueError, out_of_range to IndexError,
// StoreError to zorvexdb_lite.StoreError, runtime_error to RuntimeError.
// Messages always pass through unchanged, and exceptions that already name
// their Python type (pybind11::builtin_exception) keep it, unless the method
// turns every failure into ValueError. A store failure (StoreError) and a
// handle whose index is gone (StaleIndex) are never a bad argument: they keep
// their kinds everywhere.
#ifndef ZORVEX_BINDINGS_ERROR_MAPPING_H_
#define ZORVEX_BINDINGS_ERROR_MAPPING_H_

#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>
#include <string>

#include "backing_store/store_error.h"
#include "core/index_core.h"

namespace zorvex::bindings {

// Whether `error` is an ordinary failure that may be reported under another
// kind or message: an Exception, but not MemoryError (interrupts and exits
// derive from BaseException only, and keep their kind).
inline bool IsOrdinaryPythonError(pybind11::error_already_set& error) {
  return error.matches(PyExc_Exception) && !error.matches(PyExc_MemoryError);
}

// The message of a Python exception (str() of its value).
inline std::string PythonErrorText(pybind11::error_already_set& error) {
  return pybind11::str(error.value()).cast<std::string>();
}

// A failure that reaches Python as RuntimeError even from the methods below
// that report runtime errors as ValueError (a text query that cannot be
// embedded is no bad argument of the query).
class PythonRuntimeError : public pybind11::builtin_exception {
 public:
  using pybind11::builtin_exception::builtin_exception;
  void set_error() const override { PyErr_SetString(PyExc_RuntimeError, what()); }
};

// Runs `body`, reporting a runtime error of the operation as ValueError
// (create_index, list_indexes, query, list_ids).
template <typename Body>
decltype(auto) RuntimeErrorsAsValueError(Body&& body) {
  try {
    return body();
  } catch (const pybind11::builtin_exception&) {
    throw;  // a runtime_error too, but one that already names its Python type
  } catch (const internal::backing_store::StoreError&) {
    throw;
  } catch (const internal::StaleIndex&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw pybind11::value_error(e.what());
  }
}

// Runs `body`, reporting every failure as ValueError with its message (upsert):
// the index's failures, the argument checks and any Python exception raised on
// the way (json.dumps of unserialisable metadata, a failing __float__). Out of
// memory and interrupts (KeyboardInterrupt, SystemExit) keep their kind.
// Call with the interpreter lock held.
template <typename Body>
decltype(auto) EveryFailureAsValueError(Body&& body) {
  try {
    return body();
  } catch (pybind11::error_already_set& e) {
    if (!IsOrdinaryPythonError(e)) throw;
    throw pybind11::value_error(PythonErrorText(e));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const internal::backing_store::StoreError&) {
    throw;
  } catch (const internal::StaleIndex&) {
    throw;
  } catch (const std::exception& e) {
    throw pybind11::value_error(e.what());
  }
}

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_ERROR_MAPPING_H_
