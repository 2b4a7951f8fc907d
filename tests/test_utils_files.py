import pickle
import shutil
from pathlib import Path

import pandas as pd
import pytest

import zorv_core
from zorv_core import utils


class Unpicklable:
    def __reduce__(self):
        raise RuntimeError("cannot pickle this")


def test_save_uses_the_folder_as_a_text_prefix(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    utils.save_obj({"a": 1}, "model", "out/")
    utils.save_obj([1, 2], "model", "out")
    assert pickle.loads((tmp_path / "out" / "model.pkl").read_bytes()) == {"a": 1}
    assert pickle.loads((tmp_path / "outmodel.pkl").read_bytes()) == [1, 2]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "outmodel.pkl"]


def test_round_trip_with_protocol_4_and_overwrite(tmp_path):
    utils.save_obj({"first": True}, "snap", f"{tmp_path}/")
    utils.save_obj({"second": True}, "snap", f"{tmp_path}/")
    raw = (tmp_path / "snap.pkl").read_bytes()
    assert raw[:2] == b"\x80\x04"
    assert utils.load_obj("snap", tmp_path) == {"second": True}
    assert [p.name for p in tmp_path.iterdir()] == ["snap.pkl"]


@pytest.mark.parametrize("call", [
    lambda folder: utils.save_obj(1, "x", folder),          # a path object is not a text prefix
    lambda folder: utils.load_obj("x", str(folder)),        # a text is not a path object
])
def test_folder_forms_are_not_interchangeable(tmp_path, call):
    with pytest.raises(TypeError):
        call(tmp_path)


def test_failed_serialisation_keeps_the_existing_snapshot(tmp_path):
    utils.save_obj("good", "snap", f"{tmp_path}/")
    with pytest.raises(RuntimeError, match="cannot pickle this"):
        utils.save_obj(Unpicklable(), "snap", f"{tmp_path}/")
    assert utils.load_obj("snap", tmp_path) == "good"
    assert [p.name for p in tmp_path.iterdir()] == ["snap.pkl"]


def test_missing_folder_and_missing_snapshot(tmp_path):
    with pytest.raises(FileNotFoundError):
        utils.save_obj(1, "x", f"{tmp_path}/nowhere/")
    with pytest.raises(FileNotFoundError):
        utils.load_obj("absent", tmp_path)


def test_sample_data_path_sits_beside_the_module_file():
    module_file = Path(zorv_core.__file__)
    assert utils._get_sample_data_path() == module_file.parent / "zorv_core" / "sample_data"
    assert utils._get_sample_data_path("other") == module_file.parent / "zorv_core" / "other"
    assert utils._get_sample_data_path.__doc__ == "Return the folder in which the sample data lives"


def test_adult_sample_is_a_data_frame():
    frame = zorv_core.load_sample("adult")
    assert isinstance(frame, pd.DataFrame)
    assert len(frame) > 40000 and {"sex", "race", "income"} <= set(frame.columns)
    assert set(frame["income"]) == {"<=50K", ">50K"}
    assert zorv_core.load_sample("adult.csv").equals(frame)


@pytest.fixture
def sample_folder(monkeypatch, tmp_path):
    """A private sample folder in place of the installed one."""
    folder = tmp_path / "sample_data"
    folder.mkdir()
    monkeypatch.setattr(zorv_core, "__file__", str(tmp_path / "zorv_core.py"))
    # The root's file ends in .py here, so the folder is looked up beside it.
    assert utils._get_sample_data_path() == folder
    return folder


def test_pickled_sample_wins_over_csv(sample_folder):
    pd.DataFrame({"a": [1, 2]}).to_csv(sample_folder / "x.csv", index=False)
    assert list(utils.load_sample("x")["a"]) == [1, 2]
    (sample_folder / "x.pkl").write_bytes(pickle.dumps({"pickled": 1}))
    assert utils.load_sample("x") == {"pickled": 1}
    assert list(utils.load_sample("x.csv")["a"]) == [1, 2]


@pytest.mark.parametrize("name, error", [
    ("absent", FileNotFoundError),
    ("notes.txt", ValueError),           # neither a pickle nor a csv sample
    ("../secrets", ValueError),
    ("sub/x", ValueError),
    ("/etc/passwd", ValueError),
    ("..", ValueError),
    (Path("x"), TypeError),
])
def test_bad_sample_names(sample_folder, name, error):
    (sample_folder / "notes.txt").write_text("hello")
    (sample_folder / "sub").mkdir()
    (sample_folder / "sub" / "x.csv").write_text("a\n1\n")
    with pytest.raises(error):
        utils.load_sample(name)


def test_help_texts_warn_about_unpickling():
    assert utils.load_sample.__doc__.startswith(
        "Load example data from the sample data folder\n\n"
        "If it's a csv or pkl file, we will process it first and return the original\n"
        "object or pandas dataframe if csv.\n\n"
        ":param filename: Name of the file to import - only needs the file name, not the full path.\n"
        ":returns: The item loaded from disk\n"
    )
    for function in (utils.load_sample, utils.load_obj):
        assert "trust" in function.__doc__
