"""A LlamaIndex vector store kept in a client-side encrypted ZorvexDB Lite index."""
from llama_index.vector_stores.zorvexdb.base import ZorvexVectorStore
from llama_index.vector_stores.zorvexdb.filters import to_zorvex_filter

__all__ = ["ZorvexVectorStore", "to_zorvex_filter"]
