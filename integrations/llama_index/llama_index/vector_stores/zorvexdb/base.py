"""ZorvexVectorStore: LlamaIndex's vector store over one client-side encrypted index.

A node is an item: the node id is the item id, its embedding the vector, its text the item's
contents, and its metadata the item's metadata together with what LlamaIndex needs to rebuild the
node (the node serialised without its text, its type and its document's id). All of it reaches
storage encrypted under the index key. The key is handed to the index when the store opens it and
kept nowhere else: no field, repr or log line of the store holds it.

Thread safety: the index runs one operation at a time, so one store may serve several threads.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from llama_index.core.bridge.pydantic import PrivateAttr
from llama_index.core.schema import BaseNode, MetadataMode
from llama_index.core.vector_stores.types import (
    BasePydanticVectorStore,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
    VectorStoreQueryResult,
)
from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict

import zorvexdb_lite as zv

from llama_index.vector_stores.zorvexdb.filters import to_zorvex_filter

# Items are read back in slices of this many when a call may reach every item.
_GET_BATCH = 1000


class ZorvexVectorStore(BasePydanticVectorStore):
    """A LlamaIndex vector store kept in one encrypted ZorvexDB Lite index.

    Args:
        key: the index key, 32 bytes. Everything stored is encrypted under it, and without it the
            index cannot be read: keep it in a secret store, never beside the data.
        index_name: the index to open; created on first use, loaded (with the same key) after.
        location: where the index lives, a `zorvexdb_lite.DBConfig` ("memory" by default; a
            "sqlite" or "postgres" location keeps it across processes).
        client: an existing `zorvexdb_lite.Client` to open the index through, instead of
            `location`.
        metric: "cosine" (default), "euclidean" or "squared_euclidean"; used when the index is
            created (a loaded index keeps its own). Query results carry 1 - distance as their
            similarity.

    `MetadataFilters` become the index's own filters, so they are applied inside the search.
    """

    stores_text: bool = True
    flat_metadata: bool = False
    index_name: str = "llama_index"

    _client: zv.Client = PrivateAttr()
    _index: zv.EncryptedIndex = PrivateAttr()

    def __init__(
        self,
        key: bytes,
        *,
        index_name: str = "llama_index",
        location: zv.DBConfig | None = None,
        client: zv.Client | None = None,
        metric: str = "cosine",
    ) -> None:
        super().__init__(index_name=index_name)
        if client is None:
            location = location if location is not None else zv.DBConfig("memory")
            client = zv.Client("", location, location, location)
        self._client = client
        try:
            exists = index_name in client.list_indexes()
        except ValueError:
            # Only stores that outlive the client list their indexes; an in-memory one starts empty.
            exists = False
        if exists:
            self._index = client.load_index(index_name, key)
        else:
            self._index = client.create_index(index_name, key, zv.IndexIVFFlat(), metric=metric)

    @classmethod
    def class_name(cls) -> str:
        return "ZorvexVectorStore"

    @property
    def client(self) -> zv.EncryptedIndex:
        """The underlying encrypted index, for what LlamaIndex's interface does not cover."""
        return self._index

    # -- Writing ---------------------------------------------------------------------------------

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> list[str]:
        """Stores the nodes (with their embeddings), replacing nodes stored under the same ids."""
        if not nodes:
            return []
        self._index.upsert(
            [
                {
                    "id": node.node_id,
                    "vector": node.get_embedding(),
                    "contents": node.get_content(metadata_mode=MetadataMode.NONE),
                    "metadata": node_to_metadata_dict(node, remove_text=True,
                                                      flat_metadata=self.flat_metadata),
                }
                for node in nodes
            ]
        )
        return [node.node_id for node in nodes]

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Deletes every node of the document `ref_doc_id`."""
        self.delete_nodes(filters=_of_documents([ref_doc_id]))

    def delete_nodes(
        self,
        node_ids: list[str] | None = None,
        filters: MetadataFilters | None = None,
        **delete_kwargs: Any,
    ) -> None:
        """Deletes the nodes among `node_ids` (every node when None) that match `filters`."""
        # Once the index deletes by filter, a filter alone becomes that one call.
        self._index.delete(self._selected_ids(node_ids, filters))

    def clear(self) -> None:
        """Deletes every node; the index itself stays."""
        self._index.delete(self._index.list_ids())

    # -- Reading ---------------------------------------------------------------------------------

    def get_nodes(
        self, node_ids: list[str] | None = None, filters: MetadataFilters | None = None
    ) -> list[BaseNode]:
        """The stored nodes among `node_ids` (every node when None) that match `filters`."""
        ids = self._selected_ids(node_ids, filters)
        return [_node(item) for start in range(0, len(ids), _GET_BATCH)
                for item in self._index.get(ids[start:start + _GET_BATCH],
                                            include=["contents", "metadata"])]

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        """The `similarity_top_k` nodes nearest `query.query_embedding` that match
        `query.filters` and lie among `query.node_ids` and `query.doc_ids` when given.
        `n_probes` and `greedy` in kwargs reach the index's query."""
        if query.mode != VectorStoreQueryMode.DEFAULT:
            raise ValueError(f"ZorvexVectorStore answers the default query mode only, "
                             f"not {query.mode.value}")
        if query.query_embedding is None:
            raise ValueError("ZorvexVectorStore needs a query embedding")
        filters = query.filters
        if query.doc_ids:
            filters = _both(filters, _of_documents(query.doc_ids))
        options = {name: kwargs[name] for name in ("n_probes", "greedy") if name in kwargs}
        if query.node_ids:
            # The index filters on metadata, not ids: every match is ranked, then cut to the ids.
            wanted = set(query.node_ids)
            hits = [hit for hit in self._search(query.query_embedding, filters, None)
                    if hit["id"] in wanted][:query.similarity_top_k]
        else:
            hits = self._search(query.query_embedding, filters, query.similarity_top_k, **options)
        items = {item["id"]: item for item in self._index.get(
            [hit["id"] for hit in hits], include=["contents", "metadata"])}
        # An item deleted by another writer between the two calls is left out.
        hits = [hit for hit in hits if hit["id"] in items]
        return VectorStoreQueryResult(
            nodes=[_node(items[hit["id"]]) for hit in hits],
            similarities=[1.0 - hit["distance"] for hit in hits],
            ids=[hit["id"] for hit in hits],
        )

    def _search(self, embedding: Sequence[float], filters: MetadataFilters | None,
                top_k: int | None, **options: Any) -> list[dict[str, Any]]:
        """The top_k nearest items matching `filters`; with top_k None, every matching item,
        ranked (a query that reads every list with room for every item misses none)."""
        if self._index.dimension == 0:  # no item yet: the dimension comes with the first
            return []
        if top_k is None:
            top_k = max(1, self._index.get_num_vectors())
            options = {"n_probes": self._index.n_lists}
        document = to_zorvex_filter(filters) if filters is not None else {}
        return self._index.query([list(embedding)], top_k=top_k, filters=document, **options)

    def _selected_ids(self, node_ids: list[str] | None,
                      filters: MetadataFilters | None) -> list[str]:
        if filters is None:
            return list(node_ids) if node_ids is not None else self._index.list_ids()
        # Until the index lists items by filter, the ranking vector is arbitrary: only the
        # matching set is used.
        matching = [hit["id"] for hit in
                    self._search([1.0] * self._index.dimension, filters, None)]
        if node_ids is None:
            return matching
        kept = set(matching)
        return [i for i in node_ids if i in kept]


def _of_documents(ref_doc_ids: Sequence[str]) -> MetadataFilters:
    return MetadataFilters(filters=[
        MetadataFilter(key="ref_doc_id", value=list(ref_doc_ids), operator=FilterOperator.IN)])


def _both(first: MetadataFilters | None, second: MetadataFilters) -> MetadataFilters:
    return second if first is None else MetadataFilters(filters=[first, second])


def _node(item: dict[str, Any]) -> BaseNode:
    return metadata_dict_to_node(item["metadata"], text=item["contents"].decode("utf-8"))
