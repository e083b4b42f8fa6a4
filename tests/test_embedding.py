"""Indexes with a text-embedding model, against a stand-in embedding package (tests/stand_in):
creation takes the model's dimension, text items and text queries are embedded with the calls
and checks the module promises, failures are reported with their messages and store nothing,
and each model is loaded once per process."""
import concurrent.futures
import importlib.metadata
import pathlib
import sys
import types

import numpy as np
import pytest

import zorvexdb_lite as zv

from conftest import KEY

STAND_IN = pathlib.Path(__file__).resolve().parent / "stand_in"
NO_MODEL = (
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or "
    "create a new index with an embedding model."
)
BATCH_FAILED = "Failed to process batch embeddings: "


@pytest.fixture(scope="module")
def stand_in_module():
    """One stand-in module for every test: models stay loaded for the whole process, so each
    test must find the records of the module its cached models came from."""
    path = STAND_IN / "sentence_transformers.py"
    module = types.ModuleType("sentence_transformers")
    module.__file__ = str(path)
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    return module


@pytest.fixture
def stand_in(stand_in_module, monkeypatch):
    """The stand-in, imported in place of any real package for the test's duration."""
    monkeypatch.setitem(sys.modules, "sentence_transformers", stand_in_module)
    stand_in_module.encode_calls.clear()
    return stand_in_module


@pytest.fixture
def file_client(tmp_path):
    """A client whose indexes live in a sqlite file, where list_indexes works."""
    location = zv.DBConfig("sqlite", connection_string=str(tmp_path / "texts.db"))
    return zv.Client("api-key", location, location, location)


def text_index(client, model, name="texts", **options):
    return client.create_index(name, KEY, embedding_model=model, **options)


def stored_vectors(index, ids):
    return {item["id"]: item["vector"] for item in index.get(ids, include=["vector"])}


def test_the_index_takes_the_models_dimension(stand_in, memory_client):
    index = text_index(memory_client, "plain-16", index_config=zv.IndexIVFFlat(8),
                       metric="cosine")
    assert (index.dimension, index.metric) == (16, "cosine")
    assert index.index_config()["dimension"] == 16
    assert text_index(memory_client, "plain-12", name="default").dimension == 12


@pytest.mark.parametrize("model, message", [
    ("broken-16", "Failed to load embedding model: no such model: broken-16"),
    ("nodim-16", "Unable to determine embedding dimension for model: nodim-16"),
])
def test_create_index_refuses_a_model_that_cannot_serve(stand_in, file_client, capfd, model,
                                                        message):
    zv.Logger.instance().configure("error")  # on the console, whatever an earlier test chose
    with pytest.raises(ValueError) as refused:
        text_index(file_client, model, index_config=zv.IndexIVFFlat(8))
    assert str(refused.value) == message
    assert file_client.list_indexes() == []
    if model.startswith("broken"):
        assert "Python Exception: no such model: broken-16" in capfd.readouterr().err


def test_without_the_package_the_message_says_what_to_install(monkeypatch, file_client):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)  # makes the import fail
    with pytest.raises(ValueError) as refused:
        text_index(file_client, "never-loaded-16")
    assert str(refused.value) == (
        "To use automatic embedding functionality, please install the required dependency: "
        "pip install 'zorvexdb_lite[embeddings]'")
    assert file_client.list_indexes() == []
    # The command works: the installed distribution declares that extra, with the package.
    metadata = importlib.metadata.metadata("zorvexdb_lite")
    assert "embeddings" in metadata.get_all("Provides-Extra")
    assert 'sentence-transformers; extra == "embeddings"' in metadata.get_all("Requires-Dist")


def test_one_text_among_vectors_is_embedded_by_one_call(stand_in, memory_client):
    index = text_index(memory_client, "plain-16")
    given = np.arange(16, dtype=np.float32)
    index.upsert([
        {"id": "v0", "vector": given},
        {"id": "t1", "contents": "a text among vectors", "metadata": {"kind": "text"}},
        {"id": "v2", "vector": given * 2},
    ])
    assert stand_in.encode_calls == [
        ("plain-16", "a text among vectors", {"convert_to_numpy": True})]
    vectors = stored_vectors(index, ["v0", "t1", "v2"])
    np.testing.assert_array_equal(vectors["t1"], stand_in.embed("a text among vectors", 16))
    np.testing.assert_array_equal(vectors["v0"], given)
    np.testing.assert_array_equal(vectors["v2"], given * 2)
    [item] = index.get(["t1"], include=["contents", "metadata"])
    assert item == {"id": "t1", "contents": b"a text among vectors", "metadata": {"kind": "text"}}


@pytest.mark.parametrize("model", ["plain-16", "fortran-16"])
def test_several_texts_are_embedded_by_one_batch_call(stand_in, memory_client, model):
    index = text_index(memory_client, model)
    texts = {"t0": "first text", "t2": "second, longer text", "t3": "third"}
    index.upsert([
        {"id": "t0", "contents": texts["t0"]},
        {"id": "v1", "vector": [1.0] * 16},
        {"id": "t2", "contents": texts["t2"]},
        {"id": "t3", "contents": texts["t3"]},
    ])
    assert stand_in.encode_calls == [(model, list(texts.values()), {"convert_to_numpy": True})]
    vectors = stored_vectors(index, list(texts) + ["v1"])
    for item_id, text in texts.items():
        np.testing.assert_array_equal(vectors[item_id], stand_in.embed(text, 16))
    np.testing.assert_array_equal(vectors["v1"], np.ones(16))


def test_watched_texts_are_embedded_in_rounds_into_the_same_rows(stand_in, memory_client,
                                                                 monkeypatch):
    bars = []

    class Bar:
        def __init__(self, desc, total):
            self.desc, self.total, self.n = desc, total, 0
            bars.append(self)

        def update(self, n):
            self.n += n

        def close(self):
            pass

    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=Bar))
    index = text_index(memory_client, "plain-16")
    texts = [f"text number {i}" for i in range(600)]
    index.upsert([{"id": f"t{i}", "contents": text} for i, text in enumerate(texts)],
                 show_progress=True)
    # 256 texts per call, each call's rows where its items are.
    assert [len(call[1]) for call in stand_in.encode_calls] == [256, 256, 88]
    assert [(bar.desc, bar.total, bar.n) for bar in bars] == [
        ("embedding texts", 600, 600), ("upsert", 600, 600)]
    vectors = stored_vectors(index, ["t0", "t300", "t599"])
    for i in [0, 300, 599]:
        np.testing.assert_array_equal(vectors[f"t{i}"], stand_in.embed(texts[i], 16))


@pytest.mark.parametrize("model, texts, message", [
    ("flat-16", ["one", "two"], "Expected 2D array from batch encoding, got 1D"),
    ("short-16", ["one", "two", "three"],
     "Mismatch between number of embeddings returned and texts provided."),
    ("badencode-16", ["one", "two"], "encoder exploded"),
    ("badencode-16", ["alone"], "encoder exploded"),
    ("plain-12", ["one"],
     "The embedding of the item at index 1 has 12 values, but the 'vector' of the item at "
     "index 0 has 16: every row must have the same length."),
])
def test_failed_embeddings_store_nothing(stand_in, memory_client, model, texts, message):
    index = text_index(memory_client, model)
    items = [{"id": "v", "vector": [0.5] * 16}] if model == "plain-12" else []
    items += [{"id": f"t{i}", "contents": text} for i, text in enumerate(texts)]
    with pytest.raises(ValueError) as refused:
        index.upsert(items)
    assert str(refused.value) == BATCH_FAILED + message
    assert index.get_num_vectors() == 0


def test_text_queries_find_the_same_text_first(stand_in, memory_client):
    index = text_index(memory_client, "plain-16")
    texts = ["apples and pears", "quantum chromodynamics", "zebra crossing", "pears"]
    index.upsert([{"id": f"t{i}", "contents": t, "metadata": {"n": i}} for i, t in
                  enumerate(texts)])
    stand_in.encode_calls.clear()
    hits = index.query(query_contents="zebra crossing", top_k=2)
    assert stand_in.encode_calls == [("plain-16", "zebra crossing", {})]
    assert [hit["id"] for hit in hits] == ["t2", hits[1]["id"]]  # a flat list: one query
    assert hits[0]["distance"] == pytest.approx(0.0, abs=1e-6)
    assert hits[0]["metadata"] == {"n": 2}
    filtered = index.query(query_contents="pears", top_k=4, filters={"n": {"$lt": 3}})
    distances = [np.linalg.norm(stand_in.embed(t, 16) - stand_in.embed("pears", 16))
                 for t in texts[:3]]
    assert [hit["id"] for hit in filtered] == [f"t{i}" for i in np.argsort(distances)]
    # Vectors, when given, win over the text.
    by_vector = index.query(stand_in.embed("pears", 16), query_contents="zebra", top_k=1)
    assert by_vector[0]["id"] == "t3"


@pytest.mark.parametrize("model, contents, kind, message", [
    (None, "some text", ValueError, NO_MODEL),
    ("plain-16", b"bytes are no text", ValueError,
     "'query_contents' must be of type `str` for auto-embedding."),
    ("badencode-16", "some text", RuntimeError,
     "Failed to encode query_contents: encoder exploded"),
])
def test_text_query_refusals(stand_in, memory_client, model, contents, kind, message):
    index = memory_client.create_index("texts", KEY, zv.IndexIVFFlat(16), embedding_model=model)
    index.upsert([{"id": "v", "vector": [1.0] * 16}])
    with pytest.raises(kind) as refused:
        index.query(query_contents=contents)
    assert str(refused.value) == message


def test_text_items_need_a_model(stand_in, index):
    with pytest.raises(ValueError, match="^" + NO_MODEL.replace(".", r"\.") + "$"):
        index.upsert([{"id": "v", "vector": [1.0, 2.0]}, {"id": "t", "contents": "text"}])
    assert stand_in.encode_calls == []


def test_a_model_is_loaded_once_per_process(stand_in, memory_client):
    model = "plain-24"
    first = text_index(memory_client, model, name="first")
    second = text_index(memory_client, model, name="second")
    for round_ in range(3):
        first.upsert([{"id": f"a{round_}", "contents": f"text {round_}"}])
        second.upsert([{"id": f"b{round_}", "contents": "x"},
                       {"id": f"c{round_}", "contents": "y"}])
        first.query(query_contents=f"text {round_}", top_k=1)
        second.query(query_contents="x", top_k=1)
    assert stand_in.constructed.count(model) == 1
    assert len(stand_in.encode_calls) == 12


def test_threads_asking_for_a_model_at_once_load_it_once(stand_in):
    def create(i):
        memory = zv.DBConfig("memory")
        client = zv.Client("api-key", memory, memory, memory)
        index = text_index(client, "slow-16", name=f"index{i}")
        index.upsert([{"id": "t", "contents": f"text {i}"}])
        return index.query(query_contents=f"text {i}", top_k=1)[0]["id"]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert list(pool.map(create, range(4))) == ["t"] * 4
    assert stand_in.constructed.count("slow-16") == 1


def test_the_model_name_is_stored_with_the_index(stand_in, file_client):
    client = file_client
    text_index(client, "plain-16").upsert([{"id": "t0", "contents": "kept on disk"}])
    loaded = client.load_index("texts", KEY)
    loaded.upsert([{"id": "t1", "contents": "added after loading"}])
    assert loaded.query(query_contents="added after loading", top_k=1)[0]["id"] == "t1"
    assert loaded.query(query_contents="kept on disk", top_k=1)[0]["id"] == "t0"
