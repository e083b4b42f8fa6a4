import pytest

import zorvexdb_lite as zv


@pytest.mark.parametrize("word", ["memory", "postgres", "redis", "none", "sqlite"])
def test_db_config_location_words(word):
    config = zv.DBConfig(word)
    assert config.location == word
    assert config.table_name is None
    assert config.connection_string is None


def test_db_config_keeps_optional_strings_and_hides_the_connection_string():
    config = zv.DBConfig("postgres", "items", "postgresql://u:secret@localhost/db")
    assert config.table_name == "items"
    assert config.connection_string == "postgresql://u:secret@localhost/db"
    assert repr(config) == "DBConfig('postgres', table_name='items', connection_string=<hidden>)"
    by_name = zv.DBConfig(location="memory", connection_string="")
    assert by_name.connection_string == ""  # empty but given, unlike None
    assert by_name.table_name is None


@pytest.mark.parametrize("word", ["Memory", "MEMORY", "postgresql", "", "disk", "SQLite"])
def test_db_config_refuses_unknown_locations(word):
    with pytest.raises(ValueError) as failure:
        zv.DBConfig(word)
    expected = f"Invalid location: {word} (expected memory, postgres, redis, sqlite or none)"
    assert str(failure.value) == expected


def test_db_config_argument_types():
    with pytest.raises(TypeError):
        zv.DBConfig(1)
    with pytest.raises(TypeError):
        zv.DBConfig("memory", table_name=3)


def test_ivf_flat_defaults():
    cases = [(zv.IndexIVFFlat(), 0), (zv.IndexIVFFlat(None), 0), (zv.IndexIVFFlat(128), 128)]
    for config, dimension in cases:
        assert isinstance(config, zv.IndexConfig)
        assert config.dimension == dimension
        assert config.metric == "euclidean"
        assert config.index_type == "ivfflat"
        assert config.n_lists == 1
        assert config.pq_dim() == 0
        assert config.pq_bits() == 0
    assert repr(zv.IndexIVFFlat(dimension=8)) == (
        "IndexIVFFlat(dimension=8, metric='euclidean', index_type='ivfflat', n_lists=1, "
        "pq_dim=0, pq_bits=0)")


def test_ivf_flat_takes_any_integer_like_dimension():
    np = pytest.importorskip("numpy")
    assert zv.IndexIVFFlat(np.int64(384)).dimension == 384
    assert zv.IndexIVFFlat(2**64 - 1).dimension == 2**64 - 1


@pytest.mark.parametrize("dimension, error", [
    (-1, ValueError), (2**64, ValueError), (1.5, TypeError), ("128", TypeError), (True, TypeError),
])
def test_ivf_flat_refuses_bad_dimensions(dimension, error):
    with pytest.raises(error, match="dimension"):
        zv.IndexIVFFlat(dimension)


def test_index_config_is_abstract_and_read_only():
    with pytest.raises(TypeError):
        zv.IndexConfig()
    config = zv.IndexIVFFlat(4)
    for name in ["dimension", "metric", "index_type", "n_lists"]:
        with pytest.raises(AttributeError):
            setattr(config, name, 1)


def test_clone_is_an_independent_copy_of_the_same_type():
    original = zv.IndexIVFFlat(64)
    copy = original.clone()
    assert type(copy) is zv.IndexIVFFlat
    assert copy is not original
    assert repr(copy) == repr(original)
    del original  # the copy owns its own native object
    assert copy.dimension == 64 and copy.n_lists == 1


def test_docstrings():
    assert zv.IndexConfig.__doc__.startswith("Abstract base class for index configurations.")
    assert zv.IndexIVFFlat.__doc__ == (
        "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.")
