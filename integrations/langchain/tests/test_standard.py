"""LangChain's own standard tests for vector stores (sync and async), against an in-memory
index and one kept in a SQLite file."""
import pytest
from langchain_tests.integration_tests import VectorStoreIntegrationTests

import zorvexdb_lite as zv
from langchain_zorvexdb import ZorvexVectorStore

KEY = bytes(range(32))


class TestInMemory(VectorStoreIntegrationTests):
    @pytest.fixture()
    def vectorstore(self):
        yield ZorvexVectorStore(self.get_embeddings(), KEY, location=zv.DBConfig("memory"))


class TestSqliteFile(VectorStoreIntegrationTests):
    @pytest.fixture()
    def vectorstore(self, tmp_path):
        location = zv.DBConfig("sqlite", connection_string=str(tmp_path / "langchain.db"))
        yield ZorvexVectorStore(self.get_embeddings(), KEY, location=location)
