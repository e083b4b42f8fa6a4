/*
 * Converts the two call forms of upsert into an UpsertBatch. The dictionary path walks a snapshot
 * of the items twice. The first pass collects ids, contents bytes, metadata JSON and the texts
 * queued for embedding. The second pass sets rows from 'vector' fields, and EmbedUpsertTexts then
 * fills the queued rows. The array path takes ids from a list or a NumPy array and rows from a
 * float32 matrix. Both paths end in a duplicate-id check.
 */
#include "bindings/upsert_arguments.h"

#include <Python.h>
#include <pybind11/numpy.h>

#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bindings/embedding_bridge.h"
#include "bindings/json_text.h"
#include "bindings/type_name.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

const char* const kExpectedDicts =
    "Invalid arguments. Expected a list of dicts when passing a single argument.";

std::string Position(size_t i) { return std::to_string(i); }

// An id must be a str: anything else would be stored under a text the caller
// never wrote.
std::string IdAt(py::handle value, size_t i) {
  if (!py::isinstance<py::str>(value)) {
    throw std::invalid_argument("Item IDs must be of type `str`; the ID at index " + Position(i) +
                                " is of type " + TypeName(value) + ".");
  }
  return value.cast<std::string>();
}

// A bytes object gives its raw bytes and a str its UTF-8 encoding. Both pointers borrow the
// object's storage, so the Bytes is built while `contents` is still alive.
internal::Bytes BytesOf(const py::handle contents) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (py::isinstance<py::bytes>(contents)) {
    if (PyBytes_AsStringAndSize(contents.ptr(), &data, &size) != 0) throw py::error_already_set();
  } else if (py::isinstance<py::str>(contents)) {
    const char* text = PyUnicode_AsUTF8AndSize(contents.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    data = const_cast<char*>(text);
  } else {
    throw std::invalid_argument("'contents' must be of type `bytes` or `str`.");
  }
  return internal::Bytes(data, data + size);
}

UpsertBatch FromDictionaries(const py::list& arg1, const std::function<std::string()>& model_of,
                             ProgressDisplay* progress) {
  // Only the first element is checked here, for the general message. A later non-dict gets the
  // per-index message in the loop.
  if (arg1.empty() || !py::isinstance<py::dict>(arg1[0])) {
    throw std::invalid_argument(kExpectedDicts);
  }
  // A snapshot: json.dumps and __float__ may run code that changes the list.
  const py::tuple items(arg1);
  const size_t n = items.size();
  UpsertBatch batch;
  batch.ids.reserve(n);
  // Sized to n up front so each slot matches its item's position. Items without contents or
  // metadata keep an empty value.
  std::vector<internal::Bytes> contents(n);
  std::vector<std::string> metadata(n);
  std::vector<QueuedText> texts;  // items to embed, in item order
  bool any_contents = false, any_metadata = false;
  const py::str id_key("id"), vector_key("vector"), contents_key("contents"),
      metadata_key("metadata");

  for (size_t i = 0; i < n; ++i) {
    if (!py::isinstance<py::dict>(items[i])) {
      throw std::invalid_argument("Expected a list of dicts; the item at index " + Position(i) +
                                  " is of type " + TypeName(items[i]) + ".");
    }
    const auto item = py::reinterpret_borrow<py::dict>(items[i]);
    if (!item.contains(id_key)) {
      throw std::invalid_argument("Each dictionary must contain an 'id' key.");
    }
    batch.ids.push_back(IdAt(item[id_key], i));
    // An item with a 'vector' may carry bytes or str contents, which are only stored. With no
    // 'vector', the contents must be str so it can be embedded.
    const bool has_contents = item.contains(contents_key);
    if (!item.contains(vector_key) && has_contents) {
      if (!py::isinstance<py::str>(item[contents_key])) {
        throw std::invalid_argument("'contents' must be of `str` type for auto-embedding.");
      }
      texts.push_back({i, py::reinterpret_borrow<py::str>(item[contents_key])});
    }
    if (has_contents) {
      contents[i] = BytesOf(item[contents_key]);
      any_contents = true;
    }
    // A metadata value of None is treated like an absent key.
    if (item.contains(metadata_key) && !item[metadata_key].is_none()) {
      metadata[i] = JsonDumps(item[metadata_key]);
      any_metadata = true;
    }
  }

  // Records where each row comes from so an error names its source: an item 3 with only text is
  // labelled "the embedding of the item at index 3".
  std::vector<bool> embedded(n, false);
  for (const QueuedText& text : texts) embedded[text.position] = true;
  RowsBuilder rows(n, [&embedded](size_t i) {
    const std::string what = embedded[i] ? "the embedding" : "the 'vector'";
    return what + " of the item at index " + Position(i);
  });
  // The check for missing 'vector' and 'contents' runs in this second pass, so every first-pass
  // error in any item is reported first.
  for (size_t i = 0; i < n; ++i) {
    const auto item = py::reinterpret_borrow<py::dict>(items[i]);
    if (item.contains(vector_key)) {
      rows.Set(i, item[vector_key]);
    } else if (!item.contains(contents_key)) {
      throw std::invalid_argument("Item at index " + Position(i) +
                                  " is missing both 'vector' and 'contents' fields.");
    }
  }
  // The model name is fetched only here, so a batch made only of vectors succeeds on an index with
  // no model.
  if (!texts.empty()) {
    const std::string model = model_of();
    if (model.empty()) throw std::invalid_argument(kNoEmbeddingModel);
    EmbedUpsertTexts(model, texts, rows, progress);
  }

  batch.vectors = std::move(rows).Finish();
  // Left empty unless some item supplied the field, which keeps the "empty, or one per id" rule.
  if (any_contents) batch.contents = std::move(contents);
  if (any_metadata) batch.metadata = std::move(metadata);
  return batch;
}

// Each element's str() becomes the id, so the int64 array [7, 8] gives the ids "7" and "8".
std::vector<std::string> IdsFromArray(py::handle arg1) {
  const py::array array = py::array::ensure(arg1);
  if (!array) throw std::invalid_argument("ids must be a NumPy array if not a list.");
  if (array.ndim() != 1) throw std::invalid_argument("ids array must be 1D.");
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(array.size()));
  const py::list values = array.attr("tolist")();
  for (const py::handle id : py::tuple(values)) ids.push_back(py::str(id).cast<std::string>());
  return ids;
}

UpsertBatch FromIdsAndArray(py::handle arg1, py::handle arg2) {
  if (!IsNumpyArray(arg2)) {
    throw std::invalid_argument("Second argument must be a numpy array for vectors.");
  }
  const py::array vectors = py::array::ensure(arg2);
  if (!vectors) throw std::invalid_argument("vectors must be a NumPy array.");
  // The dtype is compared by its printed name, so a float64 array is refused rather than
  // converted.
  if (py::str(vectors.dtype()).cast<std::string>() != "float32") {
    throw std::invalid_argument("vectors must be float32.");
  }
  UpsertBatch batch;
  if (py::isinstance<py::list>(arg1)) {
    const py::tuple ids(py::reinterpret_borrow<py::list>(arg1));
    batch.ids.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) batch.ids.push_back(IdAt(ids[i], i));
  } else if (IsNumpyArray(arg1)) {
    batch.ids = IdsFromArray(arg1);
  } else {
    throw std::invalid_argument(
        "Invalid argument types. Expected a list of dicts for single arg mode, (list[str], float32 "
        "np.ndarray) or (int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode.");
  }
  batch.vectors = MatrixFromArray(vectors, false, "vectors");
  return batch;
}

// A batch naming one id twice would store one item and count two entries, and
// which of the two wins would be an accident of order: refused.
void RequireUniqueIds(const std::vector<std::string>& ids) {
  // Keys are views into `ids`, which outlives the map. For ids [a, b, a], the check fails at index
  // 2, naming index 0.
  std::unordered_map<std::string_view, size_t> first_at;
  first_at.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto [at, fresh] = first_at.emplace(ids[i], i);
    if (!fresh) {
      throw std::invalid_argument("Item IDs must be unique within one upsert: the ID at index " +
                                  Position(i) + " repeats the ID at index " +
                                  Position(at->second) + ".");
    }
  }
}

}  // namespace

UpsertBatch UpsertBatchFromPython(py::handle arg1, py::handle arg2,
                                  const std::function<std::string()>& embedding_model,
                                  ProgressDisplay* progress) {
  UpsertBatch batch;
  // An arg2 of None selects the dictionary form, whose single argument must be a list.
  if (arg2.is_none()) {
    if (!py::isinstance<py::list>(arg1)) throw std::invalid_argument(kExpectedDicts);
    batch = FromDictionaries(py::reinterpret_borrow<py::list>(arg1), embedding_model, progress);
  } else {
    batch = FromIdsAndArray(arg1, arg2);
  }
  // Runs after either form, so any embedding has already been done by the time a duplicate is
  // refused.
  RequireUniqueIds(batch.ids);
  return batch;
}

}  // namespace zorvex::bindings
