// Docstrings of EncryptedIndex's Python methods, kept apart from the binding
// code they would otherwise bury.
#ifndef ZORVEX_BINDINGS_ENCRYPTED_INDEX_DOCS_H_
#define ZORVEX_BINDINGS_ENCRYPTED_INDEX_DOCS_H_

namespace zorvex::bindings::docs {

// Passed as the class docstring to EncryptedIndexClass. Its thread promise rests on every binding
// in BindEncryptedIndex either carrying the Unlocked guard or releasing the lock around its index
// calls.
inline constexpr const char kEncryptedIndex[] =
    R"(A client-side encrypted index; made by Client.create_index or Client.load_index.

Items (an id, a float32 vector, optional contents bytes and optional JSON
metadata) are encrypted under the index key before they reach storage. An
untrained index answers queries by decrypting and scanning every item; train()
clusters the vectors so that a query reads only the nearest lists.

One object may be shared by several threads: it runs one operation at a time,
with the interpreter lock released while it works, so other threads and other
indexes keep running.

Every method raises zorvexdb_lite.StoreError (a RuntimeError) when the storage
fails: a lost connection, a server error, a database file that cannot be read
or written, or an object used in a process forked after it was opened (open
the index again in the child). Once the stored index is deleted, by this
object or any other, or deleted and created anew, every data method and
delete_index() raise RuntimeError: load the index again. Error messages never
show keys, ids, metadata, contents, vectors or filter values.)";

// Bound to is_trained, which runs IsTrained with the interpreter lock released.
inline constexpr const char kIsTrained[] = R"(Whether the index has been trained.

Returns:
    bool: True once train() has clustered the index (here or in another
    process sharing the stored index).)";

inline constexpr const char kIndexName[] = R"(The index name.

Returns:
    str: the name given at creation; "" after delete_index().)";

// Bound to index_type, a guarded call of IndexTypeName.
inline constexpr const char kIndexType[] = R"(The index type, lower case.

Returns:
    str: "ivfflat".

Raises:
    RuntimeError: the index was deleted.)";

// Bound to index_config. The dict comes from IndexConfigDict, applied to the configuration that
// ConfigOf reads.
inline constexpr const char kIndexConfig[] = R"(The index configuration as a dictionary.

Returns:
    dict: {"dimension": int, "metric": "cosine" | "euclidean" |
    "squared_euclidean", "index_type": "ivfflat", "n_lists": int,
    "pq_dim": int, "pq_bits": int}, keys in this order.

Raises:
    RuntimeError: the index was deleted.

Example:
    >>> index.index_config()["metric"]
    'cosine')";

// The three property docstrings below are single strings, because def_property_readonly takes them
// with the getter wrapped in a guarded cpp_function.
inline constexpr const char kNLists[] =
    "Number of coarse lists: 1 until the index is trained. Raises RuntimeError once the index "
    "was deleted.";
inline constexpr const char kDimension[] =
    "Vector dimension; 0 until the first upsert fixes it. Raises RuntimeError once the index was "
    "deleted.";
inline constexpr const char kMetric[] =
    "Distance metric: 'cosine', 'euclidean' or 'squared_euclidean'. Raises RuntimeError once the "
    "index was deleted.";

// Bound to DropIndex under the Unlocked guard. Once the index is disconnected, __repr__ prints
// "EncryptedIndex(deleted)".
inline constexpr const char kDeleteIndex[] =
    R"(Delete the whole index from storage: items, lists and configuration.

The object is disconnected afterwards: every further operation raises
RuntimeError. An object whose index was deleted or created anew since it
opened it deletes nothing.

Raises:
    RuntimeError: the index was already deleted (or replaced).
    StoreError: storage failed.)";

// These ranges and defaults mirror Train: batch_size 1 to kMaxTrainBatchSize with default 2048,
// max_iters 0 to kMaxTrainIterations with default 100, and tolerance 1e-6 and max_memory 0
// forwarded as given. Changing a bound there means changing the text here. The range errors are
// invalid_argument, which the translator reports as ValueError.
inline constexpr const char kTrain[] =
    R"(Cluster the stored vectors into lists, so that queries read only the nearest.

Needs at least 10,000 stored items: with fewer it logs a warning and changes
nothing. Training again re-clusters every item. Other processes sharing the
stored index pick the training up at their next upsert or query.

Args:
    n_lists (int | None): number of lists; None chooses the largest power of
        two not above items / 1000.
    batch_size (int | None): k-means mini-batch size, 1 to 1,000,000
        (default 2048).
    max_iters (int | None): k-means iterations, 0 to 10,000 (default 100);
        every iteration runs (there is no early stop).
    tolerance (float | None): reserved; not used (default 1e-6).
    max_memory (int | None): reserved; not used (default 0, no limit).
    show_progress (bool): show the stages (reading items, clustering, filing
        items) as tqdm bars when tqdm is installed, and log each stage's start
        and end at INFO either way.

Raises:
    ValueError: n_lists is more than half the stored items, or batch_size or
        max_iters is out of range.
    RuntimeError: the index was deleted, or reading or storing failed.

Example:
    >>> index.train()              # automatic list count
    >>> index.train(n_lists=64))";

// The round of 10,000 is kUpsertRound: 25,000 items make three index calls with progress between
// them. Upsert runs under EveryFailureAsValueError, so every failure becomes ValueError except
// StoreError and StaleIndex. That is why StoreError and RuntimeError are also listed.
inline constexpr const char kUpsert[] =
    R"(Add items, or replace the items stored under the same ids.

Two forms:
    upsert(items): a list of dicts, each with "id" (str), "vector" (a list or
        1D NumPy array of numbers) and optionally "contents" (bytes, or str
        stored as UTF-8) and "metadata" (any JSON-serialisable value).
    upsert(ids, vectors): ids as a list of str or a 1D NumPy array (each
        element stored as str(element)); vectors as a float32 NumPy array of
        shape (len(ids), dimension). Other element types are refused, not
        converted: pass vectors.astype(np.float32).

The first upsert of an index created without a dimension fixes it. On an
index created with an embedding model, an item may come as text: a str
"contents" and no "vector". Its vector is then the model's embedding of the
text (all texts of one call in one batch), and the text is stored as its
contents.

Args:
    arg1: the list of item dicts, or the ids.
    arg2: the vectors of the two-argument form; None for the first form.
    show_progress (bool): upsert in rounds of 10,000 items and show them as a
        tqdm bar when tqdm is installed (texts to embed too, 256 per round),
        logging each stage's start and end at INFO either way. A failure then
        keeps the rounds stored before it.

Raises:
    ValueError: for every failure: malformed arguments (no "id", vectors not
        float32, rows of different lengths, values that are not numbers, NaN
        or infinity), an id given twice in one call, on a cosine index a
        vector whose norm is zero or not finite, a dimension other than the
        index's, metadata that is not JSON-serialisable, text on an index
        without a model, a failure to embed the texts, or a deleted index.
    StoreError: storage failed.
    RuntimeError: the index was deleted or replaced since this object opened it.

Example:
    >>> index.upsert([{"id": "a", "vector": [0.1, 0.2], "metadata": {"lang": "en"}}])
    >>> index.upsert(["b", "c"], np.array([[0.3, 0.4], [0.5, 0.6]], dtype=np.float32))
    >>> notes.upsert([{"id": "n1", "contents": "Buy oat milk"}])  # with a model)";

// The defaults named here match the query binding: top_k None becoming 100, filters {}, include
// ["distance", "metadata"] and vectors_as "list". RuntimeError for query_contents comes from
// PythonRuntimeError, which RuntimeErrorsAsValueError rethrows unchanged; other runtime failures
// become ValueError. max_distance is applied after the search, as stated.
inline constexpr const char kQuery[] = R"(Find the stored items nearest to each query vector.

Args:
    query_vectors: a 1D NumPy array (one query), a 2D NumPy array (one query
        per row) or a list of rows (lists or 1D arrays of numbers). Any numeric
        element type is converted to float32.
    query_contents (str | None): a text query, used when query_vectors is
        None, for indexes with an embedding model: the model's embedding of it
        is searched as a single query.
    top_k (int | None): neighbours per query (default 100).
    n_probes (int | None): lists to read per query on a trained index; None
        chooses about 80 * top_k candidates' worth.
    filters (dict): a metadata filter such as {"lang": {"$eq": "en"}} or
        {"$and": [...]}; {} for none.
    include (list[str]): from "distance", "metadata", "vector" and
        "contents". Every result carries "distance" and "metadata" ({} unless
        requested); "vector" and "contents" add those keys, read for the
        results only.
    greedy (bool): read up to twice n_probes lists per query.
    max_distance (float | None): drop results farther than this (top_k stays
        the cap); None keeps all.
    vectors_as (str): "list" (each vector a list of floats) or "numpy" (each
        a float32 row of one array).
    recall (float | None): instead of n_probes, the recall@10 wanted, in
        (0, 1]: each query reads as many lists as reached it on the stored
        vectors when the index was trained (stats()["recall_probes"]).
        Measured without filters; an untrained index reads every item anyway.
        An index trained by a version that did not measure it reads twice
        the automatic count and logs a warning; train again to measure it.

Returns:
    list[dict] for a single query (a 1D array, or a list of exactly one row),
    else list[list[dict]] with one list per query. Each dict: {"id": str,
    "distance": float, "metadata": dict}, nearest first, plus "vector" and
    "contents" when included.

Raises:
    TypeError: query_vectors is an array of more than two dimensions.
    RuntimeError: query_contents could not be embedded.
    ValueError: bad arguments (rows of different lengths, non-numeric values,
        NaN or infinity, on a cosine index a vector whose norm is zero or not
        finite, another dimension than the index's, an invalid filter, an
        unknown include word, a negative max_distance, a recall outside
        (0, 1], recall with an n_probes other than 0) and failures of the
        search. A filter is checked whole before any item is read: unknown
        operators anywhere, $in/$nin without a list, $exists without a bool,
        $regex without a valid pattern are all refused.
    StoreError: storage failed.
    IndexError: the results hold fewer queries than were asked.

Example:
    >>> index.query([[0.1, 0.2]], top_k=1, filters={"lang": "en"})
    [{'id': 'a', 'distance': 0.0, 'metadata': {'lang': 'en'}}]
    >>> len(index.query(np.random.rand(5, 2), top_k=3))
    5
    >>> notes.query(query_contents="groceries", top_k=1)[0]["id"]
    'n1'
    >>> index.query([0.1, 0.2], include=["vector"], max_distance=0.5)
    [{'id': 'a', 'distance': 0.0, 'metadata': {}, 'vector': [0.1, 0.2]}])";

// Bound to get_num_vectors, which runs GetNumVectors with the interpreter lock released.
inline constexpr const char kGetNumVectors[] = R"(The number of list entries stored.

Deleted items still count, and an id upserted twice counts twice, until the
index is trained again.

Returns:
    int

Raises:
    RuntimeError: the index was deleted.)";

}  // namespace zorvex::bindings::docs

#endif  // ZORVEX_BINDINGS_ENCRYPTED_INDEX_DOCS_H_
