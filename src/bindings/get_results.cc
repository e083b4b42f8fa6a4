/*
 * Converts the input and output of EncryptedIndex.get. GetFields and VectorFormOf turn the
 * caller's words into item fields and a vector form. GetResultsToPython then builds one dictionary
 * per fetched item, giving vectors either as fresh float lists or as rows of a single float32
 * array that FloatRows fills before the loop.
 */
#include "bindings/get_results.h"

#include <Python.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "bindings/json_text.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

py::list FloatList(const std::vector<float>& values) {
  py::list list(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* value = PyFloat_FromDouble(values[i]);
    if (value == nullptr) throw py::error_already_set();
    // The list was created with its final size, so each slot is filled in place rather than
    // appended.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), value);  // steals the reference
  }
  return list;
}

// One float32 array holding every item's vector as a row.
py::array_t<float> FloatRows(const std::vector<GetResult>& items) {
  // Only called with a non-empty vector, since GetResultsToPython checks for that first. For
  // example, 3 items of 4 floats give shape (3, 4), and out advances 4 floats per row.
  const size_t dimension = items.front().vector.size();
  py::array_t<float> matrix({items.size(), dimension});
  float* out = matrix.mutable_data();
  for (const GetResult& item : items) {
    // The std::runtime_error thrown here becomes a Python RuntimeError through the module's
    // exception translator.
    if (item.vector.size() != dimension) {
      throw std::runtime_error("The fetched vectors have different dimensions.");
    }
    std::copy(item.vector.begin(), item.vector.end(), out);
    out += dimension;
  }
  return matrix;
}

}  // namespace

std::vector<internal::ItemField> GetFields(const std::vector<std::string>& include,
                                           const std::vector<std::string>& allowed) {
  std::vector<internal::ItemField> fields;
  for (size_t i = 0; i < include.size(); ++i) {
    const std::string& word = include[i];
    if (word == "vector") {
      fields.push_back(internal::ItemField::kVector);
    } else if (word == "metadata") {
      fields.push_back(internal::ItemField::kMetadata);
    } else if (word == "contents") {
      fields.push_back(internal::ItemField::kContents);
    } else if (std::find(allowed.begin(), allowed.end(), word) == allowed.end()) {
      std::string known;
      for (const std::string& other : allowed) known += other + ", ";
      // Named by position: the word is the caller's and may be anything.
      throw std::invalid_argument("Unknown include word at index " + std::to_string(i) +
                                  " (expected " + known + "vector, contents or metadata).");
    }
  }
  return fields;
}

VectorForm VectorFormOf(const std::string& word) {
  if (word == "list") return VectorForm::kList;
  if (word == "numpy") return VectorForm::kNumpy;
  throw std::invalid_argument("vectors_as must be 'list' or 'numpy'.");
}

py::list GetResultsToPython(const std::vector<GetResult>& items,
                            const std::vector<internal::ItemField>& fields, VectorForm form) {
  // One reader serves the metadata of every record.
  const JsonReader json;
  py::object matrix = py::none();
  if (form == VectorForm::kNumpy && !items.empty()) matrix = FloatRows(items);
  py::list out;
  for (size_t i = 0; i < items.size(); ++i) {
    const GetResult& item = items[i];
    py::dict record;
    record["id"] = py::str(item.id);
    for (const internal::ItemField field : fields) {
      switch (field) {
        case internal::ItemField::kVector:
          // Each row indexed out of the shared array is a view of that array's memory, so the
          // vectors of all records share one buffer.
          record["vector"] = matrix.is_none() ? py::object(FloatList(item.vector))
                                              : py::object(matrix[py::int_(i)]);
          break;
        case internal::ItemField::kContents:
          record["contents"] = py::bytes(reinterpret_cast<const char*>(item.contents.data()),
                                         item.contents.size());
          break;
        case internal::ItemField::kMetadata:
          record["metadata"] = json.Read(item.metadata);
          break;
      }
    }
    out.append(std::move(record));
  }
  return out;
}

}  // namespace zorvex::bindings
