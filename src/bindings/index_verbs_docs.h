// Docstrings of EncryptedIndex's item verbs (index_verbs_bindings.cc).
#ifndef ZORVEX_BINDINGS_INDEX_VERBS_DOCS_H_
#define ZORVEX_BINDINGS_INDEX_VERBS_DOCS_H_

namespace zorvex::bindings::docs {

// Docstring for get. Its promises map onto Get: ids with filters are refused by
// RefuseIdsWithFilters, with ids the page is cut from the found items after index.Get, and a
// negative offset or limit fails in PageOf as std::invalid_argument, which pybind11 raises as
// ValueError.
inline constexpr const char kGet[] = R"(Fetch stored items by id, or a page of the items a filter picks.

With ids, the stored ones among them come back in request order (ids that
are not stored are skipped). Without ids, the stored items whose metadata
matches `filters` (every item when None) come back in storage order: an
order that stays put while the index does not change, so that offset and
limit page through it without overlaps or gaps.

Args:
    ids (list[str] | None): the ids to fetch.
    filters (dict | None): a metadata filter, as query() takes; not with ids.
    limit (int | None): at most this many items; None for all.
    offset (int): skip this many items first (0 or more).
    include (list[str]): the fields to return, in this order, from "vector",
        "contents" and "metadata".
    vectors_as (str): "list" (each vector a list of floats) or "numpy" (each
        a float32 row of one NumPy array of shape (items, dimension)).

Returns:
    list[dict]: one dict per item: "id" first, then each requested field:
    "vector", "contents" (bytes; text contents come back as their UTF-8
    bytes), "metadata" (the stored JSON value, {} when none).

Raises:
    ValueError: ids and filters together, a negative offset or limit, an
        unknown include word, an invalid filter.
    RuntimeError: the index was deleted, or storage or decryption failed.

Example:
    >>> index.get(["a", "missing"], include=["metadata"])
    [{'id': 'a', 'metadata': {'lang': 'en'}}]
    >>> index.get(filters={"lang": "en"}, limit=10, offset=20, include=["metadata"])
    >>> index.get(limit=1000, include=["vector"], vectors_as="numpy"))";

// Docstring for delete. The None-or-int return matches Delete, which returns py::none() on the id
// path and the DeleteWhere count on the filter path, and refuses a call with neither ids nor
// filters before any filter text is built.
inline constexpr const char kDelete[] = R"(Delete items by id, or every item a filter picks.

Args:
    ids (list[str] | None): the ids to delete; ids that are not stored are
        fine.
    filters (dict | None): a metadata filter, as query() takes; not with
        ids, and not {} (to delete everything, delete the index).

Returns:
    None with ids; with filters, the number of items deleted (int).

Raises:
    ValueError: ids and filters together, neither, an empty or invalid
        filter.
    RuntimeError: the index was deleted, or storage failed.

Example:
    >>> index.delete(["a", "b"])
    >>> index.delete(filters={"lang": "fr"})
    12)";

// Docstring for update. ids has no default in its binding, so it is required; a None entry in
// either aligned list becomes an empty optional in AlignedValues, and str contents are cast to
// their UTF-8 bytes in Update.
inline constexpr const char kUpdate[] = R"(Change the metadata and/or contents of stored items, keeping their vectors.

`metadata` and `contents` are lists aligned with `ids`; an entry replaces
that item's metadata (any JSON-serialisable value) or contents (bytes, or
str stored as UTF-8), and None leaves it as it is. The vector stays as
stored, on an index with an embedding model too: to embed new text, upsert
the item again. Filtered queries see the new metadata at once.

Args:
    ids (list[str]): stored ids, each once.
    metadata (list | None): new metadata per id.
    contents (list[bytes | str | None] | None): new contents per id.

Raises:
    ValueError: for every failure: ids that are not stored (their number and
        positions are named), an empty or repeated id, lists of another
        length than ids, neither metadata nor contents, values that cannot be
        stored, a deleted index, a failure to store.

Example:
    >>> index.update(["a", "b"], metadata=[{"lang": "de"}, None])
    >>> index.update(["a"], contents=["new text"]))";

// Docstring for count. Count adds no error wrapper, unlike list_ids, so runtime failures keep the
// RuntimeError listed here.
inline constexpr const char kCount[] = R"(The number of stored items, or of those a filter picks.

Unlike get_num_vectors(), deleted and replaced items do not count.

Args:
    filters (dict | None): a metadata filter, as query() takes.

Returns:
    int

Raises:
    ValueError: an invalid filter.
    RuntimeError: the index was deleted, or reading failed.

Example:
    >>> index.count(filters={"lang": "en"})
    42)";

// Docstring for list_ids. Its Raises names only ValueError because ListIds wraps the index call in
// RuntimeErrorsAsValueError; the page it builds carries no filter text.
inline constexpr const char kListIds[] = R"(The stored ids, in storage order, a page at a time.

Storage order stays put while the index does not change; a page reads only
its own items.

Args:
    limit (int | None): at most this many ids; None for all.
    offset (int): skip this many ids first (0 or more).

Returns:
    list[str]

Raises:
    ValueError: a negative offset or limit, the index was deleted, or
        reading failed.

Example:
    >>> index.list_ids(limit=100, offset=200))";

// Docstring for stats. Stats builds exactly these keys, nesting list sizes, cache and byte counts,
// computing total as the sum of the four byte fields, and giving None for an empty model name or
// an empty recall map.
inline constexpr const char kStats[] = R"(What the index holds, without decrypting any item.

Returns:
    dict with the keys:
        "items" (int): stored items.
        "entries" (int): list entries, as get_num_vectors() counts them.
        "dead_entries" (int): entries of deleted or replaced items, which the
            next train() reclaims.
        "dimension" (int), "metric" (str), "trained" (bool).
        "lists" (int): number of lists (1 before training).
        "quantizer_version" (int): trainings completed.
        "list_sizes" (dict): entries per list: "min", "median", "max", and
            "imbalance" (largest list over the mean; 1.0 when even, 0 when
            the index is empty).
        "cache" (dict): "capacity" (lists the query cache may hold, 0 when
            off), "lists" (lists it holds now), "hits" and "misses" (list
            reads it served or not, by this object since it was opened).
        "bytes" (dict): ciphertext bytes stored, summed by the storage
            itself: "records" (item records: vectors and metadata),
            "contents" (item contents), "index" (list entries, list
            summaries and the map), "config" (the index's configuration),
            and "total" of the four.
        "embedding_model" (str | None): the model texts are embedded with.
        "recall_probes" (dict | None): {0.9: p, 0.95: p, 0.99: p}, the
            probe counts that reached each recall@10 when the index was last
            trained (query(recall=...) reads them); None before training, or
            for an index trained by a version that did not measure them.

Raises:
    RuntimeError: the index was deleted, or reading failed.

Example:
    >>> index.stats()["items"]
    1000)";

}  // namespace zorvex::bindings::docs

#endif  // ZORVEX_BINDINGS_INDEX_VERBS_DOCS_H_
