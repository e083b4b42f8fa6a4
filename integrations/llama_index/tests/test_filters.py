"""MetadataFilters applied by the index give the nodes LlamaIndex's own filter function picks
(the oracle), for every operator and condition; and nodes are fetched and deleted by id, by
filter and by document."""
import numpy as np
import pytest
from llama_index.core.schema import NodeRelationship, RelatedNodeInfo, TextNode
from llama_index.core.vector_stores.types import (
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
)
from llama_index.core.vector_stores.utils import build_metadata_filter_fn

import zorvexdb_lite as zv
from llama_index.vector_stores.zorvexdb import ZorvexVectorStore

KEY = bytes(range(50, 82))
TOPICS = ["Soup", "stars", "taxes"]
TAGS = [[], ["red"], ["red", "blue"], ["blue"]]


def make_nodes():
    rng = np.random.default_rng(3)
    nodes = []
    for i in range(24):
        metadata = {"topic": TOPICS[i % 3], "year": 2000 + i, "tags": TAGS[i % 4]}
        if i % 5:
            metadata["note"] = ("" if i % 5 == 1 else f"Note {i} (see the Appendix)" if i % 2
                                else f"note {i} (see the APPENDIX)")
        node = TextNode(id_=f"n{i}", text=f"text of node {i}", metadata=metadata,
                        embedding=rng.normal(size=6).tolist())
        node.relationships[NodeRelationship.SOURCE] = RelatedNodeInfo(node_id=f"doc{i % 4}")
        nodes.append(node)
    return nodes


def one(key, value, op=FilterOperator.EQ):
    return MetadataFilter(key=key, value=value, operator=op)


CASES = {
    "eq": MetadataFilters(filters=[one("topic", "stars")]),
    "ne (missing counts as different)": MetadataFilters(filters=[one("note", "", FilterOperator.NE)]),
    "gt and lte": MetadataFilters(filters=[one("year", 2005, FilterOperator.GT),
                                           one("year", 2015, FilterOperator.LTE)]),
    "gte or lt": MetadataFilters(filters=[one("year", 2020, FilterOperator.GTE),
                                          one("year", 2002, FilterOperator.LT)],
                                 condition=FilterCondition.OR),
    "in": MetadataFilters(filters=[one("topic", ["Soup", "taxes"], FilterOperator.IN)]),
    "nin (missing counts as not in)": MetadataFilters(
        filters=[one("note", ["", "note 2 (see the APPENDIX)"], FilterOperator.NIN)]),
    "contains": MetadataFilters(filters=[one("tags", "blue", FilterOperator.CONTAINS)]),
    "any": MetadataFilters(filters=[one("tags", ["red", "green"], FilterOperator.ANY)]),
    "all": MetadataFilters(filters=[one("tags", ["red", "blue"], FilterOperator.ALL)]),
    "is empty": MetadataFilters(filters=[one("note", None, FilterOperator.IS_EMPTY)]),
    "is empty list": MetadataFilters(filters=[one("tags", None, FilterOperator.IS_EMPTY)]),
    "text match with specials": MetadataFilters(
        filters=[one("note", "3 (see", FilterOperator.TEXT_MATCH)]),
    "text match, caseless": MetadataFilters(
        filters=[one("note", "appendix", FilterOperator.TEXT_MATCH_INSENSITIVE)]),
    "text match, case kept": MetadataFilters(
        filters=[one("note", "APPENDIX", FilterOperator.TEXT_MATCH)]),
    "not": MetadataFilters(filters=[one("topic", "stars"), one("year", 2001, FilterOperator.LT)],
                           condition=FilterCondition.NOT),
}


@pytest.fixture
def store(tmp_path):
    location = zv.DBConfig("sqlite", connection_string=str(tmp_path / "nodes.db"))
    store = ZorvexVectorStore(KEY, location=location)
    store.add(make_nodes())
    return store


@pytest.mark.parametrize("name", CASES)
def test_filters_pick_what_llama_index_picks(store, name):
    filters = CASES[name]
    metadata = {node.node_id: node.metadata for node in make_nodes()}
    expected = {i for i in metadata if build_metadata_filter_fn(metadata.get, filters)(i)}
    assert expected and len(expected) < len(metadata)  # each case tells nodes apart
    assert {node.node_id for node in store.get_nodes(filters=filters)} == expected
    result = store.query(VectorStoreQuery(query_embedding=[1.0] * 6, similarity_top_k=50,
                                          filters=filters))
    assert set(result.ids) == expected
    assert result.similarities == sorted(result.similarities, reverse=True)


def test_nested_filters():
    nodes = {node.node_id: node.metadata for node in make_nodes()}
    filters = MetadataFilters(
        filters=[one("topic", "Soup"),
                 MetadataFilters(filters=[one("year", 2003), one("year", 2021)],
                                 condition=FilterCondition.OR)])
    store = ZorvexVectorStore(KEY)
    store.add(make_nodes())
    assert sorted(n.node_id for n in store.get_nodes(filters=filters)) == ["n21", "n3"]
    assert all(nodes[n.node_id]["topic"] == "Soup" for n in store.get_nodes(filters=filters))


def test_nodes_round_trip_and_go_by_id_filter_and_document(store):
    originals = {node.node_id: node for node in make_nodes()}
    got = store.get_nodes(node_ids=["n7", "n0", "missing"])
    assert [node.node_id for node in got] == ["n7", "n0"]
    for node in got:
        original = originals[node.node_id]
        assert node.get_content() == original.get_content()
        assert node.metadata == original.metadata and node.ref_doc_id == original.ref_doc_id

    store.delete("doc1")  # n1, n5, n9, ...
    store.delete_nodes(node_ids=["n0", "n2"])
    store.delete_nodes(node_ids=["n3", "n4", "n6"], filters=MetadataFilters(
        filters=[one("topic", "Soup")]))  # n3 and n6 only
    left = {node.node_id for node in store.get_nodes()}
    assert left == set(originals) - {f"n{i}" for i in range(1, 24, 4)} - {"n0", "n2", "n3", "n6"}

    result = store.query(VectorStoreQuery(query_embedding=[1.0] * 6, similarity_top_k=3,
                                          doc_ids=["doc0"], node_ids=["n4", "n8", "n12", "n7"]))
    assert set(result.ids) == {"n4", "n8", "n12"} and len(result.nodes) == 3
    store.clear()
    assert store.get_nodes() == []
    assert store.query(VectorStoreQuery(query_embedding=[1.0] * 6, similarity_top_k=3)).ids == []
