#include "bindings/get_results.h"

#include <Python.h>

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
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), value);  // steals the reference
  }
  return list;
}

}  // namespace

std::vector<internal::ItemField> GetFields(const std::vector<std::string>& include) {
  std::vector<internal::ItemField> fields;
  for (const std::string& word : include) {
    if (word == "vector") {
      fields.push_back(internal::ItemField::kVector);
    } else if (word == "metadata") {
      fields.push_back(internal::ItemField::kMetadata);
    } else if (word == "contents") {
      fields.push_back(internal::ItemField::kContents);
    }
  }
  return fields;
}

py::list GetResultsToPython(const std::vector<GetResult>& items,
                            const std::vector<internal::ItemField>& fields) {
  const JsonReader json;
  py::list out;
  for (const GetResult& item : items) {
    py::dict record;
    record["id"] = py::str(item.id);
    for (const internal::ItemField field : fields) {
      switch (field) {
        case internal::ItemField::kVector:
          record["vector"] = FloatList(item.vector);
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
