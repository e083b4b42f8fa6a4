// EncryptedIndex: the lifecycle and the read-only views of an index. A dropped
// index answers the configuration views with RuntimeError instead of reading
// what no longer exists.
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "bindings/index_config_dict.h"
#include "index/encrypted_index.h"

namespace py = pybind11;

namespace zorvex::bindings {

void BindEncryptedIndex(py::module_& m) {
  py::class_<EncryptedIndex, std::shared_ptr<EncryptedIndex>>(
      m, "EncryptedIndex",
      "A client-side encrypted index; made by Client.create_index or load_index.")
      .def("is_trained", &EncryptedIndex::IsTrained, "Whether the index has been trained.")
      .def("index_name", &EncryptedIndex::IndexName, "The index name.")
      .def("index_type", &EncryptedIndex::IndexTypeName, "The index type, lower case.")
      .def(
          "index_config",
          [](const EncryptedIndex& index) { return IndexConfigDict(index.IndexConfigOf()); },
          "The configuration as a dictionary.")
      .def_property_readonly("n_lists", &EncryptedIndex::NLists,
                             "Number of coarse lists (1 for an untrained index).")
      .def_property_readonly("dimension", &EncryptedIndex::Dimension,
                             "Vector dimension; 0 until the first upsert.")
      .def_property_readonly("metric", &EncryptedIndex::MetricName, "The distance metric.")
      .def("delete_index", &EncryptedIndex::DropIndex,
           "Delete every stored item and the configuration; the object is disconnected.");
}

}  // namespace zorvex::bindings
