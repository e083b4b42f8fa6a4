"""Type stubs of the zorvexdb_lite extension module (client-side encrypted vector database)."""
from typing import Any, Literal, Mapping, Sequence, SupportsIndex, TypedDict, overload

import numpy as np
import numpy.typing as npt

# An index key: 32 bytes, or 32 integers from 0 to 255 in a list, tuple or array-like.
_IndexKey = bytes | bytearray | Sequence[int] | npt.NDArray[Any]

# One vector: a list or tuple of numbers, or a one-dimensional array of any number type.
_Row = Sequence[float] | npt.NDArray[Any]

# Ids: a list or tuple of str.
_Ids = list[str] | tuple[str, ...]

class _StoredItem(TypedDict, total=False):
    id: str
    vector: list[float]
    contents: bytes
    metadata: Any

# An item fetched with vectors_as="numpy": its vector a float32 row of one array.
class _StoredRowItem(TypedDict, total=False):
    id: str
    vector: npt.NDArray[np.float32]
    contents: bytes
    metadata: Any

class _ListSizes(TypedDict):
    min: int
    median: float
    max: int
    imbalance: float

class _CacheStats(TypedDict):
    capacity: int
    lists: int
    hits: int
    misses: int

class _StoredBytes(TypedDict):
    records: int
    contents: int
    index: int
    config: int
    total: int

class _IndexStats(TypedDict):
    items: int
    entries: int
    dead_entries: int
    dimension: int
    metric: str
    trained: bool
    lists: int
    quantizer_version: int
    list_sizes: _ListSizes
    cache: _CacheStats
    bytes: _StoredBytes
    embedding_model: str | None
    # {recall@10: probe count reaching it} from the last training; None when not measured.
    recall_probes: dict[float, int] | None

# How query vectors come back: lists of floats, or rows of one float32 array.
_VectorsAs = Literal["list", "numpy"]

class _VerifyProblem(TypedDict):
    kind: str
    message: str

class _VerifyReport(TypedDict):
    ok: bool
    problems: list[_VerifyProblem]
    items: int
    lists: int
    entries: int
    dead_entries: int
    unreadable_records: int
    misplaced_records: int
    unreadable_contents: int
    misplaced_contents: int
    orphan_contents: int
    unlisted_items: int
    missing_entries: int
    entries_above_counters: int
    summary_fields: int
    unreadable_summaries: int
    uncovered_items: int

class _IndexConfigDict(TypedDict):
    dimension: int
    metric: str
    index_type: str
    n_lists: int
    pq_dim: int
    pq_bits: int

def set_working_dir(path: str) -> None:
    """Sets the working directory for the ZorvexDB client."""

class StoreError(RuntimeError):
    """A storage failure: the database could not be reached or lost the connection, the server
    refused a statement, the local database file could not be read or written, or an object
    opened in another process (before fork()) was used. Raised by every method that reaches
    storage."""

class DBConfig:
    def __init__(
        self, location: str, table_name: str | None = None, connection_string: str | None = None
    ) -> None: ...
    @property
    def location(self) -> str: ...
    @property
    def table_name(self) -> str | None: ...
    @property
    def connection_string(self) -> str | None: ...
    @staticmethod
    def from_url(url: str) -> DBConfig: ...

class Logger:
    @staticmethod
    def instance() -> Logger: ...
    def configure(
        self, level: str, to_file: bool = False, file_path: str | None = None
    ) -> None: ...
    def info(self, message: str) -> None: ...
    def warning(self, message: str) -> None: ...
    def error(self, message: str) -> None: ...
    def critical(self, message: str) -> None: ...
    def debug(self, message: str) -> None: ...

class IndexConfig:
    @property
    def dimension(self) -> int: ...
    @property
    def metric(self) -> str: ...
    @property
    def index_type(self) -> str: ...
    @property
    def n_lists(self) -> int: ...
    def pq_dim(self) -> int: ...
    def pq_bits(self) -> int: ...
    def clone(self) -> IndexConfig: ...

class IndexIVFFlat(IndexConfig):
    def __init__(self, dimension: SupportsIndex | None = None) -> None: ...
    @property
    def n_lists(self) -> int: ...

class EncryptedIndex:
    def is_trained(self) -> bool: ...
    def index_name(self) -> str: ...
    def index_type(self) -> str: ...
    def index_config(self) -> _IndexConfigDict: ...
    @property
    def n_lists(self) -> int: ...
    @property
    def dimension(self) -> int: ...
    @property
    def metric(self) -> str: ...
    def delete_index(self) -> None: ...
    @overload
    def get(
        self,
        ids: _Ids | None = None,
        filters: dict[str, Any] | None = None,
        limit: int | None = None,
        offset: int = 0,
        include: _Ids = ...,
        vectors_as: Literal["list"] = "list",
    ) -> list[_StoredItem]: ...
    @overload
    def get(
        self,
        ids: _Ids | None = None,
        filters: dict[str, Any] | None = None,
        limit: int | None = None,
        offset: int = 0,
        include: _Ids = ...,
        *,
        vectors_as: Literal["numpy"],
    ) -> list[_StoredRowItem]: ...
    def train(
        self,
        n_lists: int | None = None,
        batch_size: int | None = None,
        max_iters: int | None = None,
        tolerance: float | None = None,
        max_memory: int | None = None,
        show_progress: bool = False,
    ) -> None: ...
    # Item dicts: "id" (str), "vector" (a row), optional "contents" (bytes or str) and
    # "metadata" (anything json.dumps accepts). On an index with an embedding model an item may
    # leave out "vector" and give its text as a str "contents".
    @overload
    def upsert(
        self, arg1: Sequence[Mapping[str, Any]], arg2: None = None, show_progress: bool = False
    ) -> None: ...
    @overload
    def upsert(
        self,
        arg1: list[str] | npt.NDArray[Any],
        arg2: npt.NDArray[np.float32],
        show_progress: bool = False,
    ) -> None: ...
    # With ids nothing is returned; with filters, the number of items deleted.
    @overload
    def delete(self, ids: _Ids, filters: None = None) -> None: ...
    @overload
    def delete(self, ids: None = None, *, filters: dict[str, Any]) -> int: ...
    def update(
        self,
        ids: _Ids,
        metadata: Sequence[Any] | None = None,
        contents: Sequence[bytes | str | None] | None = None,
    ) -> None: ...
    def count(self, filters: dict[str, Any] | None = None) -> int: ...
    def stats(self) -> _IndexStats: ...
    def verify(self, show_progress: bool = False) -> _VerifyReport: ...
    def query(
        self,
        query_vectors: Sequence[_Row] | npt.NDArray[Any] | None = None,
        query_contents: str | None = None,
        top_k: int | None = None,
        n_probes: int | None = None,
        filters: dict[str, Any] | None = ...,
        include: _Ids = ...,
        greedy: bool = False,
        max_distance: float | None = None,
        vectors_as: _VectorsAs = "list",
        recall: float | None = None,
    ) -> list[Any]:
        """For a single query (a 1D array, or a list of one row) a list of result dicts
        {"id": str, "distance": float, "metadata": Any} (plus "vector" and "contents" when
        included); otherwise one such list per query."""
    def get_num_vectors(self) -> int: ...
    def list_ids(self, limit: int | None = None, offset: int = 0) -> list[str]: ...
    # Copy and key rotation: see Client.copy_index and Client.rotate_key. copy_to returns the copy.
    def copy_to(
        self,
        to: DBConfig | str,
        new_name: str | None = None,
        new_key: _IndexKey | None = None,
        show_progress: bool = False,
    ) -> EncryptedIndex: ...
    def rotate_key(self, new_key: _IndexKey, show_progress: bool = False) -> None: ...

class Client:
    def __init__(
        self,
        api_key: str,
        index_location: DBConfig | str,
        config_location: DBConfig | str | None = None,
        items_location: DBConfig | str | None = None,
        cpu_threads: int = 0,
        gpu_accelerate: bool = False,
    ) -> None: ...
    def list_indexes(self) -> list[str]: ...
    def create_index(
        self,
        index_name: str,
        index_key: _IndexKey,
        index_config: IndexConfig | None = None,
        max_cache_size: int | None = 0,
        embedding_model: str | None = None,
        metric: str | None = None,
        logger: Logger | None = None,
    ) -> EncryptedIndex: ...
    def load_index(
        self,
        index_name: str,
        index_key: _IndexKey,
        max_cache_size: int | None = 0,
        logger: Logger | None = None,
    ) -> EncryptedIndex: ...
    def verify_index(
        self, index_name: str, index_key: _IndexKey, show_progress: bool = False
    ) -> _VerifyReport: ...
    # Copy and key rotation. copy_index returns the copy, open; the destination name must be free.
    def copy_index(
        self,
        index_name: str,
        index_key: _IndexKey,
        to: DBConfig | str,
        new_name: str | None = None,
        new_key: _IndexKey | None = None,
        show_progress: bool = False,
    ) -> EncryptedIndex: ...
    def rotate_key(
        self,
        index_name: str,
        index_key: _IndexKey,
        new_key: _IndexKey,
        show_progress: bool = False,
    ) -> None: ...
    def get_cpu_threads(self) -> int: ...
    def is_gpu_enabled(self) -> bool: ...
