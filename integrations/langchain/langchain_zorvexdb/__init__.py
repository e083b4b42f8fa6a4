"""A LangChain vector store kept in a client-side encrypted ZorvexDB Lite index."""
from langchain_zorvexdb.vectorstores import ZorvexVectorStore

__all__ = ["ZorvexVectorStore"]
