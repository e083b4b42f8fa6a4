import re

import pytest

import zorvexdb_lite as zv

def line(level, text):
    return r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[" + level + r"\] " + re.escape(text) + r"\n"


@pytest.fixture
def logger():
    log = zv.Logger.instance()
    yield log
    log.configure("error")


def test_levels_route_to_stdout_and_stderr(logger, capfd):
    logger.configure("warning")
    logger.info("hidden")
    logger.debug("never")
    logger.warning("shown")
    logger.critical("bad")
    out, err = capfd.readouterr()
    assert re.fullmatch(line("WARNING", "shown"), out)
    assert re.fullmatch(line("CRITICAL", "bad"), err)


def test_invalid_level_is_value_error(logger):
    with pytest.raises(ValueError, match="^Invalid log level: debug$"):
        logger.configure("debug")


def test_file_mode(logger, tmp_path):
    path = tmp_path / "zv.log"
    logger.configure("info", True, str(path))
    logger.info("into the file")
    assert "[INFO] into the file" in path.read_text()


def test_instance_is_the_same_object():
    assert zv.Logger.instance() is zv.Logger.instance()
    with pytest.raises(TypeError):
        zv.Logger()


def test_set_working_dir_accepts_strings():
    zv.set_working_dir("/tmp")
    zv.set_working_dir("")
    with pytest.raises(TypeError):
        zv.set_working_dir(3)
