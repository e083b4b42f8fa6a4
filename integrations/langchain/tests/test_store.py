"""What the standard suite leaves out: filters and distances against a NumPy brute force,
maximal marginal relevance, a store reopened from its file with its key, and the key kept out of
reprs and logs, and the text out of the file."""
import numpy as np
import pytest
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings

import zorvexdb_lite as zv
from langchain_zorvexdb import ZorvexVectorStore

KEY = bytes(range(100, 132))


class TableEmbeddings(Embeddings):
    """Embeds each text as the vector the test gave it."""

    def __init__(self, table):
        self.table = table

    def embed_documents(self, texts):
        return [list(map(float, self.table[t])) for t in texts]

    def embed_query(self, text):
        return list(map(float, self.table[text]))


@pytest.fixture
def corpus():
    rng = np.random.default_rng(7)
    texts = [f"passage {i}" for i in range(60)]
    vectors = rng.normal(size=(61, 8)).astype(np.float32)
    table = dict(zip(texts + ["the question"], vectors))
    metadatas = [{"group": i % 3, "n": i, "tags": ["even" if i % 2 == 0 else "odd"]}
                 for i in range(60)]
    return texts, metadatas, table


@pytest.mark.parametrize(
    "filter, holds",
    [
        (None, lambda m: True),
        ({"group": 1}, lambda m: m["group"] == 1),
        ({"n": {"$gte": 45}}, lambda m: m["n"] >= 45),
        ({"$or": [{"group": 0}, {"n": {"$lt": 4}}]}, lambda m: m["group"] == 0 or m["n"] < 4),
        ({"tags": "even"}, lambda m: "even" in m["tags"]),
    ],
)
def test_filtered_search_matches_brute_force(corpus, filter, holds):
    texts, metadatas, table = corpus
    store = ZorvexVectorStore.from_texts(texts, TableEmbeddings(table), metadatas,
                                        ids=[f"id{i}" for i in range(60)], key=KEY)
    query = table["the question"]
    found = store.similarity_search_with_score("the question", k=7, filter=filter)

    matrix = np.array([table[t] for t in texts], dtype=np.float64)
    cosine = matrix @ query / (np.linalg.norm(matrix, axis=1) * np.linalg.norm(query))
    expected = sorted((1.0 - cosine[i], i) for i in range(60) if holds(metadatas[i]))[:7]
    assert [doc.id for doc, _ in found] == [f"id{i}" for _, i in expected]
    assert [d for _, d in found] == pytest.approx([d for d, _ in expected], abs=1e-5)
    for doc, _ in found:
        i = int(doc.id[2:])
        assert doc.page_content == texts[i] and doc.metadata == metadatas[i]
    relevance = store.similarity_search_with_relevance_scores("the question", k=7, filter=filter)
    assert [s for _, s in relevance] == pytest.approx([1.0 - d for d, _ in expected], abs=1e-5)
    retriever = store.as_retriever(search_kwargs={"k": 3, "filter": filter})
    assert [doc.id for doc in retriever.invoke("the question")] == [doc.id for doc, _ in found[:3]]


def test_max_marginal_relevance_passes_over_near_duplicates():
    # "a" and "a again" are nearest the query and almost the same; "b" is a little farther from
    # the query but far from "a".
    table = {"q": [1, 1, 0], "a": [1, 0.42, 0], "a again": [1, 0.41, 0], "b": [0.3, 1, 0],
             "far": [0, 0, 1]}
    store = ZorvexVectorStore.from_texts(["a", "a again", "b", "far"], TableEmbeddings(table),
                                        key=KEY)
    assert [d.page_content for d in store.similarity_search("q", k=2)] == ["a", "a again"]
    chosen = store.max_marginal_relevance_search("q", k=2, fetch_k=4, lambda_mult=0.5)
    assert [d.page_content for d in chosen] == ["a", "b"]
    # Closeness alone gives the plain ranking back.
    chosen = store.max_marginal_relevance_search("q", k=2, fetch_k=4, lambda_mult=1.0)
    assert [d.page_content for d in chosen] == ["a", "a again"]


def test_reopened_from_its_file_with_its_key_and_not_without(tmp_path):
    path = tmp_path / "notes.db"
    location = zv.DBConfig("sqlite", connection_string=str(path))
    table = {"lentil soup recipe": [1, 0], "tax return deadline": [0, 1]}
    first = ZorvexVectorStore(TableEmbeddings(table), KEY, index_name="notes", location=location)
    first.add_documents([Document(page_content=t, metadata={"private": True}, id=t[:3])
                         for t in table])

    again = ZorvexVectorStore(TableEmbeddings(table), KEY, index_name="notes", location=location)
    assert [d.page_content for d in again.get_by_ids(["tax", "len"])] == list(reversed(table))
    stored = path.read_bytes()
    assert b"lentil" not in stored and b"private" not in stored
    again.delete()
    assert again.get_by_ids(["tax", "len"]) == []


def test_key_stays_out_of_reprs_and_logs(tmp_path):
    location = zv.DBConfig("sqlite", connection_string=str(tmp_path / "plans.db"))
    client = zv.Client("", location, location, location)
    table = {"secret plans": [1, 0]}
    store = ZorvexVectorStore(TableEmbeddings(table), KEY, index_name="plans", client=client)
    log_file = tmp_path / "zorvex.log"
    logger = zv.Logger.instance()
    # Set after the index is made: making or loading one sets the logger up again.
    logger.configure("info", True, str(log_file))
    try:
        store.add_texts(["secret plans"], ids=["p1"])
        store.similarity_search("secret plans", k=1)
    finally:
        logger.configure("error")
    # Another key cannot read the index.
    with pytest.raises(RuntimeError, match="Failed to decrypt"):
        ZorvexVectorStore(TableEmbeddings(table), bytes(reversed(KEY)), index_name="plans",
                          client=client)
    shown = repr(store) + str(store) + repr(vars(store))
    logged = log_file.read_text()
    assert "[INFO] Upserting 1 items." in logged
    for text in (shown, logged):
        for form in (KEY.hex(), repr(KEY), str(list(KEY))):
            assert form not in text
        assert "secret plans" not in text
    assert "plans" in repr(store)
