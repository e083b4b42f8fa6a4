// The one place where failures inside the system become Python exceptions, and
// where the binding library's own argument errors are made safe to show.
//
// Messages of our exceptions pass through unchanged (they never carry keys or
// user data); the binding library's own exception kinds keep their Python
// types. A call whose arguments match no signature is the exception: the
// binding library's TypeError repeats every argument value ("Invoked with:
// ..."), index keys included, and exceptions end up in logs, trackers and crash
// reports. Every bound function is therefore wrapped once, after all classes
// are bound, so that such a TypeError names the expected parameters and the
// types it was given, never a value.
#include <Python.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/store_error.h"
#include "bindings/bindings.h"
#include "bindings/type_name.h"
#include "core/index_core.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

using internal::backing_store::StoreError;

// zorvexdb_lite.StoreError; set once while the module is made.
PyObject* g_store_error = nullptr;

const char* const kStoreErrorDoc =
    "A storage failure: the database could not be reached or lost the connection, the server "
    "refused a statement, the local database file could not be read or written, or an object "
    "opened in another process (before fork()) was used. A subclass of RuntimeError.";

// The binding library's text for arguments that match no signature.
bool IsSignatureMismatch(const std::string& message) {
  return message.find("(): incompatible function arguments") != std::string::npos ||
         message.find("(): incompatible constructor arguments") != std::string::npos;
}

// "(str, bytes, max_cache_size: int)": the types of what the caller passed,
// without `self`.
std::string GivenTypes(const py::args& args, const py::kwargs& kwargs, bool skip_self) {
  std::string text = "(";
  bool first = true;
  for (size_t i = skip_self ? 1 : 0; i < args.size(); ++i) {
    text += (first ? "" : ", ") + TypeName(args[i]);
    first = false;
  }
  for (const auto& [name, value] : kwargs) {
    text += (first ? "" : ", ") + py::str(name).cast<std::string>() + ": " + TypeName(value);
    first = false;
  }
  return text + ")";
}

// The signatures part of the binding library's message: everything before
// "Invoked with:", which lists the values.
std::string ExpectedSignatures(const std::string& message) {
  const size_t invoked = message.find("Invoked with:");
  std::string text = invoked == std::string::npos ? message : message.substr(0, invoked);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// `original` (a function of the binding library) behind a function that calls
// it with the same arguments and replaces a signature mismatch's message.
// `scope` is the class or module it belongs to: the binding library treats a
// function named __init__ as a constructor of its scope and checks `self`.
py::cpp_function SafeArgumentErrors(py::object original, const std::string& name, bool method,
                                    py::handle scope) {
  const std::string doc = py::getattr(original, "__doc__", py::none()).is_none()
                              ? std::string()
                              : original.attr("__doc__").cast<std::string>();
  py::options options;
  options.disable_function_signatures();  // the original's doc already starts with them
  return py::cpp_function(
      [original, method](const py::args& args, const py::kwargs& kwargs) -> py::object {
        try {
          return original(*args, **kwargs);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_TypeError)) throw;
          const std::string message = py::str(e.value()).cast<std::string>();
          if (!IsSignatureMismatch(message)) throw;
          throw py::type_error(ExpectedSignatures(message) + "\nGiven argument types: " +
                               GivenTypes(args, kwargs, method) + " (values are never shown).");
        }
      },
      py::name(name.c_str()), py::scope(scope), py::doc(doc.c_str()));
}

void WrapClass(py::handle cls) {
  const py::dict members(cls.attr("__dict__"));  // a copy: the class's own is a mappingproxy
  std::vector<std::pair<std::string, py::object>> replaced;
  for (const auto& [key, value] : members) {
    const std::string name = py::str(key).cast<std::string>();
    if (PyInstanceMethod_Check(value.ptr())) {
      const auto function =
          py::reinterpret_borrow<py::object>(PyInstanceMethod_Function(value.ptr()));
      py::cpp_function safe = SafeArgumentErrors(function, name, true, cls);
      replaced.emplace_back(name,
                            py::reinterpret_steal<py::object>(PyInstanceMethod_New(safe.ptr())));
    } else if (py::isinstance(value, py::module_::import("builtins").attr("staticmethod"))) {
      py::object function = value.attr("__func__");
      replaced.emplace_back(name,
                            py::staticmethod(SafeArgumentErrors(function, name, false, cls)));
    }
  }
  for (auto& [name, value] : replaced) py::setattr(cls, name.c_str(), value);
}

}  // namespace

void RegisterExceptionTranslation(py::module_& m) {
  g_store_error = PyErr_NewExceptionWithDoc("zorvexdb_lite.StoreError", kStoreErrorDoc,
                                            PyExc_RuntimeError, nullptr);
  if (g_store_error == nullptr) throw py::error_already_set();
  m.add_object("StoreError", py::handle(g_store_error));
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
    } catch (const StoreError& e) {
      PyErr_SetString(g_store_error, e.what());
    } catch (const std::runtime_error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

void GuardArgumentErrors(py::module_& m) {
  std::vector<std::pair<std::string, py::object>> functions;
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    if (py::isinstance<py::type>(value)) {
      if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value.ptr()),
                           reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        continue;  // StoreError
      }
      WrapClass(value);
    } else if (PyCFunction_Check(value.ptr())) {
      const std::string name = py::str(key).cast<std::string>();
      functions.emplace_back(
          name, SafeArgumentErrors(py::reinterpret_borrow<py::object>(value), name, false, m));
    }
  }
  for (auto& [name, function] : functions) m.attr(name.c_str()) = function;
}

}  // namespace zorvex::bindings
