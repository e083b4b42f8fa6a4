"""ZorvexVectorStore: LangChain's VectorStore over one client-side encrypted index.

A Document is an item: its id is the item id, its text the item's contents, its metadata the
item's metadata, and its vector comes from the store's Embeddings. All of it reaches storage
encrypted under the index key. The key is handed to the index when the store opens it and kept
nowhere else: no attribute, repr or log line of the store holds it.

Thread safety: the index runs one operation at a time, so one store may serve several threads
(LangChain's async methods run the sync ones in its executor).
"""
from __future__ import annotations

import uuid
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore
from langchain_core.vectorstores.utils import maximal_marginal_relevance

import zorvexdb_lite as zv


class ZorvexVectorStore(VectorStore):
    """A LangChain vector store kept in one encrypted ZorvexDB Lite index.

    Args:
        embedding: the LangChain embeddings that turn texts and queries into vectors.
        key: the index key, 32 bytes. Everything stored is encrypted under it, and without it the
            index cannot be read: keep it in a secret store, never beside the data.
        index_name: the index to open; created on first use, loaded (with the same key) after.
        location: where the index lives, a `zorvexdb_lite.DBConfig` ("memory" by default; a
            "sqlite" or "postgres" location keeps it across processes).
        client: an existing `zorvexdb_lite.Client` to open the index through, instead of
            `location`.
        metric: "cosine" (default), "euclidean" or "squared_euclidean"; used when the index is
            created (a loaded index keeps its own).

    Filters (`filter=`) are the index's metadata filter language, passed through unchanged:
    `{"lang": "en"}`, `{"year": {"$gte": 2020}}`, `{"$or": [...]}`.
    """

    def __init__(
        self,
        embedding: Embeddings,
        key: bytes,
        *,
        index_name: str = "langchain",
        location: zv.DBConfig | None = None,
        client: zv.Client | None = None,
        metric: str = "cosine",
    ) -> None:
        if client is None:
            location = location if location is not None else zv.DBConfig("memory")
            client = zv.Client("", location, location, location)
        self._embedding = embedding
        self._client = client
        self._index = _open_index(client, index_name, key, metric)

    def __repr__(self) -> str:
        return f"ZorvexVectorStore(index_name={self._index.index_name()!r})"

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    @property
    def index(self) -> zv.EncryptedIndex:
        """The underlying encrypted index, for what LangChain's interface does not cover."""
        return self._index

    # -- Writing ---------------------------------------------------------------------------------

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embeds the texts and stores them, replacing what is stored under the same ids. Texts
        without an id (no `ids`, or None in it) get a new random one. Returns the ids."""
        texts = list(texts)
        if not texts:
            return []
        metadatas = metadatas if metadatas is not None else [{} for _ in texts]
        ids = ids if ids is not None else [None] * len(texts)
        if len(metadatas) != len(texts) or len(ids) != len(texts):
            raise ValueError("texts, metadatas and ids must have the same length")
        ids = [str(i) if i is not None else uuid.uuid4().hex for i in ids]
        vectors = self._embedding.embed_documents(texts)
        self._index.upsert(
            [
                {"id": i, "vector": v, "contents": t, "metadata": m if m is not None else {}}
                for i, v, t, m in zip(ids, vectors, texts, metadatas)
            ]
        )
        return ids

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool | None:
        """Deletes the documents with these ids (ids not stored are fine); with no ids, every
        document of the index."""
        # A filtered delete (`filter=` in kwargs) slots in here once the index deletes by filter.
        self._index.delete(list(ids) if ids is not None else self._index.list_ids())
        return True

    # -- Reading ---------------------------------------------------------------------------------

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The stored documents among these ids, in the order asked; unknown ids are skipped."""
        return [
            _document(item["id"], item["contents"], item["metadata"])
            for item in self._index.get(list(ids), include=["contents", "metadata"])
        ]

    def similarity_search(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter, **kwargs)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: dict[str, Any] | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """The k documents nearest the query with their distances (smaller is nearer)."""
        return self.similarity_search_with_score_by_vector(
            self._embedding.embed_query(query), k, filter, **kwargs
        )

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        return [
            doc
            for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter, **kwargs)
        ]

    def similarity_search_with_score_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> list[tuple[Document, float]]:
        """The k documents nearest the vector with their distances; `n_probes` and `greedy` in
        kwargs reach the index's query."""
        hits = self._query(embedding, k, filter, **kwargs)
        documents = {doc.id: doc for doc in self.get_by_ids([hit["id"] for hit in hits])}
        # An item deleted by another writer between the two calls is left out.
        return [(documents[hit["id"]], hit["distance"]) for hit in hits if hit["id"] in documents]

    def max_marginal_relevance_search(
        self, query: str, k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
        filter: dict[str, Any] | None = None, **kwargs: Any,
    ) -> list[Document]:
        return self.max_marginal_relevance_search_by_vector(
            self._embedding.embed_query(query), k, fetch_k, lambda_mult, filter, **kwargs
        )

    def max_marginal_relevance_search_by_vector(
        self, embedding: list[float], k: int = 4, fetch_k: int = 20, lambda_mult: float = 0.5,
        filter: dict[str, Any] | None = None, **kwargs: Any,
    ) -> list[Document]:
        """k documents chosen among the fetch_k nearest for closeness to the query and
        difference from each other (lambda_mult 1 for closeness only, 0 for difference only)."""
        hits = self._query(embedding, fetch_k, filter, **kwargs)
        items = self._index.get([hit["id"] for hit in hits],
                                include=["vector", "contents", "metadata"])
        if not items:
            return []
        chosen = maximal_marginal_relevance(
            np.asarray(embedding, dtype=np.float32), [item["vector"] for item in items],
            lambda_mult=lambda_mult, k=k,
        )
        return [_document(items[i]["id"], items[i]["contents"], items[i]["metadata"])
                for i in chosen]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        metric = self._index.metric
        if metric == "cosine":
            return self._cosine_relevance_score_fn
        if metric == "euclidean":
            return self._euclidean_relevance_score_fn
        # Squared distances of unit vectors run from 0 to 4.
        return lambda distance: 1.0 - distance / 4.0

    def _query(
        self, embedding: Sequence[float], k: int, filter: dict[str, Any] | None, **kwargs: Any
    ) -> list[dict[str, Any]]:
        # An index takes its dimension from its first item: until then nothing can match.
        if self._index.dimension == 0:
            return []
        options = {name: kwargs[name] for name in ("n_probes", "greedy") if name in kwargs}
        return self._index.query([list(embedding)], top_k=k, filters=filter or {}, **options)

    # -- Construction ----------------------------------------------------------------------------

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> ZorvexVectorStore:
        """A store opened with kwargs (`key` and the constructor's other arguments) and the texts
        added to it."""
        store = cls(embedding, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store


def _open_index(client: zv.Client, name: str, key: bytes, metric: str) -> zv.EncryptedIndex:
    try:
        exists = name in client.list_indexes()
    except ValueError:
        # Only stores that outlive the client list their indexes; an in-memory one starts empty.
        exists = False
    if exists:
        return client.load_index(name, key)
    return client.create_index(name, key, zv.IndexIVFFlat(), metric=metric)


def _document(item_id: str, contents: bytes, metadata: Any) -> Document:
    return Document(id=item_id, page_content=contents.decode("utf-8"), metadata=metadata)
