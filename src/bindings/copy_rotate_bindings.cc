// Copy and key rotation: Client.copy_index, Client.rotate_key,
// EncryptedIndex.copy_to and EncryptedIndex.rotate_key. Added to the classes
// BindClient and BindEncryptedIndex made. The work runs without the
// interpreter lock; the progress display takes it when it reports.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "bindings/bindings.h"
#include "bindings/copy_rotate_docs.h"
#include "bindings/index_key.h"
#include "bindings/index_verbs.h"
#include "bindings/location_argument.h"
#include "bindings/progress.h"
#include "bindings/strict_arguments.h"
#include "client/client.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

// The destination's key when one is given; `storage` keeps it (cleansed when it goes).
const internal::Key32* OptionalKey(py::handle key, internal::SecretKey& storage) {
  if (key.is_none()) return nullptr;
  storage = IndexKeyFromPython(key);
  return &static_cast<const internal::Key32&>(storage);
}

DBConfig RefuseRedis(DBConfig location) {
  if (location.location == Location::REDIS) {
    throw std::invalid_argument("Redis locations are not supported in the Lite edition.");
  }
  return location;
}

std::shared_ptr<EncryptedIndex> CopyIndex(Client& client, py::handle name_argument,
                                          const py::object& index_key, py::handle to_argument,
                                          py::handle new_name_argument, py::handle new_key_argument,
                                          bool show_progress) {
  const std::string name = NameArgument(name_argument, "index_name");
  const internal::SecretKey key = IndexKeyFromPython(index_key);
  const DBConfig to = LocationOf(to_argument, "to");
  const std::optional<std::string> new_name = OptionalNameArgument(new_name_argument, "new_name");
  internal::SecretKey new_key_storage;
  const internal::Key32* new_key = OptionalKey(new_key_argument, new_key_storage);
  ProgressDisplay progress(show_progress);
  const py::gil_scoped_release unlocked;
  return client.CopyIndex(name, key, to, ConfigLocationBeside(to), new_name, new_key, nullptr,
                          progress.Callback());
}

void ClientRotateKey(Client& client, py::handle name_argument, const py::object& index_key,
                     const py::object& new_key_argument, bool show_progress) {
  const std::string name = NameArgument(name_argument, "index_name");
  const internal::SecretKey key = IndexKeyFromPython(index_key);
  const internal::SecretKey new_key = IndexKeyFromPython(new_key_argument);
  ProgressDisplay progress(show_progress);
  const py::gil_scoped_release unlocked;
  client.RotateKey(name, key, new_key, nullptr, progress.Callback());
}

std::shared_ptr<EncryptedIndex> CopyTo(EncryptedIndex& index, py::handle to_argument,
                                       py::handle new_name_argument, py::handle new_key_argument,
                                       bool show_progress) {
  const DBConfig to = RefuseRedis(LocationOf(to_argument, "to"));
  const std::optional<std::string> new_name = OptionalNameArgument(new_name_argument, "new_name");
  internal::SecretKey new_key_storage;
  const internal::Key32* new_key = OptionalKey(new_key_argument, new_key_storage);
  ProgressDisplay progress(show_progress);
  const py::gil_scoped_release unlocked;
  return index.CopyTo(to, ConfigLocationBeside(to), new_name, new_key, progress.Callback());
}

void IndexRotateKey(EncryptedIndex& index, const py::object& new_key_argument,
                    bool show_progress) {
  const internal::SecretKey new_key = IndexKeyFromPython(new_key_argument);
  ProgressDisplay progress(show_progress);
  const py::gil_scoped_release unlocked;
  index.RotateKey(new_key, progress.Callback());
}

}  // namespace

void BindCopyAndRotate(py::module_& m) {
  using namespace pybind11::literals;
  auto client_class = py::reinterpret_borrow<py::class_<Client>>(m.attr("Client"));
  client_class
      .def("copy_index", &CopyIndex, "index_name"_a, "index_key"_a, "to"_a,
           "new_name"_a = py::none(), "new_key"_a = py::none(), "show_progress"_a = false,
           docs::kCopyIndex)
      .def("rotate_key", &ClientRotateKey, "index_name"_a, "index_key"_a, "new_key"_a,
           "show_progress"_a = false, docs::kClientRotateKey);
  auto index_class = py::reinterpret_borrow<EncryptedIndexClass>(m.attr("EncryptedIndex"));
  index_class
      .def("copy_to", &CopyTo, "to"_a, "new_name"_a = py::none(), "new_key"_a = py::none(),
           "show_progress"_a = false, docs::kCopyTo)
      .def("rotate_key", &IndexRotateKey, "new_key"_a, "show_progress"_a = false,
           docs::kIndexRotateKey);
}

}  // namespace zorvex::bindings
