// Docstrings of Client's Python methods, kept apart from the binding code.
#ifndef ZORVEX_BINDINGS_CLIENT_DOCS_H_
#define ZORVEX_BINDINGS_CLIENT_DOCS_H_

namespace zorvex::bindings::docs {

inline constexpr const char kClient[] =
    R"(Entry point: where indexes are stored, and the creation and loading of indexes.

Example:
    >>> memory = zorvexdb_lite.DBConfig("memory")
    >>> client = zorvexdb_lite.Client("api-key", memory, memory, memory)
    >>> index = client.create_index("docs", secrets.token_bytes(32)))";

inline constexpr const char kClientInit[] = R"(Create a client.

Args:
    api_key (str): key for the usage telemetry.
    index_location (DBConfig | str): where the lists and encrypted items
        live; a str is a URL, as DBConfig.from_url reads it.
    config_location (DBConfig | str | None): where the encrypted index
        configurations live; None: with the index (for PostgreSQL, in the
        index table's name + "_config", a table of another layout).
    items_location (DBConfig | str | None): where the encrypted item
        contents live; None: with the index.
    cpu_threads (int): worker threads of each index (at most 4 in the Lite
        edition; 0 leaves the default).
    gpu_accelerate (bool): not available in the Lite edition (a warning is
        printed and the CPU is used).

Raises:
    ValueError: a Redis location (not supported in the Lite edition), sqlite
        and memory locations together, a negative thread count, or a URL
        DBConfig.from_url refuses.
    TypeError: a location that is neither a DBConfig nor a str.

Example:
    >>> client = zorvexdb_lite.Client("api-key", "sqlite:///vectors.db")
    >>> client = zorvexdb_lite.Client("api-key", zorvexdb_lite.DBConfig("memory")))";

inline constexpr const char kListIndexes[] =
    R"(Names of the indexes in the configuration location: a sqlite file or a PostgreSQL table.

Returns:
    list[str]: the names, in name order.

Raises:
    ValueError: the index location is neither sqlite nor PostgreSQL.
    StoreError: listing failed (the database cannot be reached or read).)";

inline constexpr const char kCreateIndex[] = R"(Create a new, empty index.

Args:
    index_name (str): 1 to 255 characters, not yet used in the configuration
        location.
    index_key: the 32-byte key that encrypts everything: bytes, or a list,
        tuple or array-like of 32 integers from 0 to 255, not all zero. Keep it
        safe: without it the stored index cannot be read.
    index_config (IndexConfig | None): e.g. IndexIVFFlat(128); None (or a
        dimension of None) takes the dimension from the first upsert.
    max_cache_size (int | None): lists kept decrypted in memory (0: no cache).
    embedding_model (str | None): a sentence_transformers model name or
        path. The index then embeds items given as text and text queries with
        it, loaded once per process; its dimension replaces index_config's,
        and the name is stored with the index, so load_index embeds with the
        same model. Needs pip install 'zorvexdb_lite[embeddings]'.
    metric (str | None): "cosine", "euclidean" or "squared_euclidean"; None
        keeps the configuration's (euclidean by default).
    logger (Logger | None): the logger of the index; None uses
        Logger.instance(), reset to the "error" level on the console.

Returns:
    EncryptedIndex

Raises:
    TypeError: an argument of the wrong type (index_name, embedding_model and
        metric must be str); the message names types, never values.
    ValueError: a malformed key (32 bytes, or 32 integers from 0 to 255; no
        floats), an invalid name (a NUL character too) or metric, an existing
        name, or an embedding model that cannot be loaded or tell its dimension.
    StoreError: the storage failed.

Example:
    >>> index = client.create_index("docs", key, IndexIVFFlat(384), metric="cosine")
    >>> notes = client.create_index("notes", key, embedding_model="all-MiniLM-L6-v2"))";

inline constexpr const char kLoadIndex[] =
    R"(Open an index stored earlier (in PostgreSQL or a sqlite file).

Args:
    index_name (str): the name it was created with.
    index_key: its 32-byte key, in any form create_index accepts.
    max_cache_size (int | None): lists kept decrypted in memory (0: no cache).
    logger (Logger | None): as for create_index.

Returns:
    EncryptedIndex

Raises:
    TypeError: index_name is not a str, or logger not a Logger.
    ValueError: a malformed key, an empty name (or one with a NUL), or a
        memory location (an index in memory lives only as long as its object).
    RuntimeError: no such index, or the wrong key.
    StoreError: the storage failed.

Example:
    >>> index = client.load_index("docs", key))";

inline constexpr const char kGetCpuThreads[] =
    "Worker threads of the client's indexes (the requested count, at most 4; 0 is the default).";

inline constexpr const char kIsGpuEnabled[] = "Always False: the Lite edition runs on the CPU.";

}  // namespace zorvex::bindings::docs

#endif  // ZORVEX_BINDINGS_CLIENT_DOCS_H_
