// IndexConfig (abstract) and IndexIVFFlat.
#include <Python.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "bindings/bindings.h"
#include "bindings/index_config_dict.h"
#include "index/index_config.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

// None leaves the dimension to the first upsert; anything integer-like (int, NumPy integers) is
// taken if it fits in 64 unsigned bits.
std::unique_ptr<IndexIVFFlat> MakeIvfFlat(const py::object& dimension) {
  if (dimension.is_none()) return std::make_unique<IndexIVFFlat>();
  // bool is excluded explicitly because it has __index__; PyIndex_Check admits int and NumPy
  // integers and refuses float.
  if (py::isinstance<py::bool_>(dimension) || !PyIndex_Check(dimension.ptr())) {
    throw py::type_error("dimension must be an int or None");
  }
  // PyNumber_Index returns a new reference, hence the steal; a failing __index__ leaves its Python
  // error set, and that error is rethrown unchanged.
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(dimension.ptr()));
  if (!index) throw py::error_already_set();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  // PyLong_AsUnsignedLongLong signals failure as all bits set plus an OverflowError, which is
  // cleared and replaced by ValueError. For example, -1 and 2**64 both land here, while 2**64 - 1
  // has no error set and passes.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw std::invalid_argument("dimension must be a non-negative integer below 2**64, got " +
                                py::repr(index).cast<std::string>());
  }
  return std::make_unique<IndexIVFFlat>(static_cast<uint64_t>(value));
}

// IndexIVFFlat(dimension=128, metric='euclidean', ...), from the configuration dictionary.
std::string Repr(const py::object& self) {
  // type::of gives the instance's own Python type, so an IndexIVFFlat is shown under its own name,
  // not as IndexConfig.
  std::string text = py::type::of(self).attr("__name__").cast<std::string>() + "(";
  const char* separator = "";
  // Keys come in the configuration dictionary's order, and each value goes through Python repr, so
  // the metric prints quoted.
  for (const auto& [key, value] : IndexConfigDict(self.cast<const IndexConfig&>())) {
    text += separator + key.cast<std::string>() + "=" + py::repr(value).cast<std::string>();
    separator = ", ";
  }
  return text + ")";
}

}  // namespace

// IndexConfig must be bound before IndexIVFFlat names it as its base class.
void BindIndexConfig(py::module_& m) {
  // No constructor is bound, so Python cannot create an IndexConfig directly; pq_dim and pq_bits
  // are bound as methods, unlike the other values, which are properties.
  py::class_<IndexConfig>(
      m, "IndexConfig",
      "Abstract base class for index configurations. This class provides the core properties of an "
      "index configuration, including dimension, distance metric and index type")
      .def_property_readonly("dimension", &IndexConfig::dimension,
                             "Vector dimension; 0 until the first upsert sets it.")
      .def_property_readonly(
          "metric", [](const IndexConfig& c) { return DistanceMetricName(c.metric()); },
          "Distance metric: 'cosine', 'euclidean' or 'squared_euclidean'.")
      .def_property_readonly(
          "index_type", [](const IndexConfig& c) { return IndexTypeName(c.index_type()); },
          "Index type, lower case: 'ivfflat'.")
      .def_property_readonly("n_lists", &IndexConfig::n_lists,
                             "Number of coarse lists; 1 until training sets it.")
      .def("pq_dim", &IndexConfig::pq_dim, "Product-quantizer dimension (0 when not applicable).")
      .def("pq_bits", &IndexConfig::pq_bits, "Product-quantizer bits (0 when not applicable).")
      .def("clone", &IndexConfig::clone,
           "A new, independent configuration of the same type with the same values.")
      .def("__repr__", &Repr);

  // py::init with a factory: the unique_ptr from MakeIvfFlat becomes the instance's holder, and
  // its exceptions reach Python as TypeError or ValueError.
  py::class_<IndexIVFFlat, IndexConfig>(
      m, "IndexIVFFlat",
      "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.")
      .def(py::init(&MakeIvfFlat), py::arg("dimension") = py::none(),
           R"(Configure an IVF-Flat index: the euclidean metric and one list until trained.

Args:
    dimension (int | None): the vector length, or None to take it from the
        first upsert.

Raises:
    ValueError: a negative dimension or one of 2**64 or more.
    TypeError: a dimension that is not an integer.

Example:
    >>> zorvexdb_lite.IndexIVFFlat(384).dimension
    384)")
      .def_property_readonly(
          "n_lists", [](const IndexIVFFlat& c) { return c.n_lists(); },
          "Number of coarse lists; 1 until training sets it.");
}

}  // namespace zorvex::bindings
