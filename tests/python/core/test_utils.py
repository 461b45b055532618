import os
import pathlib
import subprocess
import sys

import pytest

from qrncore.VKLUtils import _Utils


@pytest.fixture
def saved_dirs():
    before = (_Utils.root, _Utils.files_dir, _Utils.log_dir)
    yield before
    _Utils._initRoot(*before)


def test_defaults_come_from_the_working_directory_at_import(tmp_path):
    code = (
        "import os, sys; os.chdir(sys.argv[1]);"
        "from qrncore.VKLUtils import _Utils; os.chdir('/');"
        "print(_Utils.root, _Utils.files_dir, _Utils.log_dir, sep='|')"
    )
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                         text=True, check=True).stdout.strip()
    assert out == f"{tmp_path}|{tmp_path / 'files'}|{tmp_path / 'qrn_core_log'}"
    assert not (tmp_path / "files").exists()


@pytest.mark.parametrize(
    "args, name",
    [
        (("", "f", "l"), "path"),
        ((None, "f", "l"), "path"),
        (("r", None, "l"), "files_dir"),
        (("r", "f", ""), "log_dir"),
    ],
)
def test_init_root_refuses_missing_arguments(saved_dirs, args, name):
    with pytest.raises(ValueError, match=f"Parameter '{name}' is required and cannot be None or empty"):
        _Utils._initRoot(*args)
    assert (_Utils.root, _Utils.files_dir, _Utils.log_dir) == saved_dirs


def test_init_root_makes_paths_absolute_without_touching_disk(saved_dirs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    _Utils._initRoot("work", pathlib.Path("work/files"), log_dir="work/../logs")
    assert _Utils._get_root() == tmp_path / "work"
    assert isinstance(_Utils.files_dir, pathlib.Path)
    assert _Utils._get_files_dir() == tmp_path / "work" / "files"
    assert str(_Utils._get_log_dir()) == os.path.join(str(tmp_path), "work/../logs")
    assert list(tmp_path.iterdir()) == []


def test_init_root_conversion_failure_keeps_earlier_assignments(saved_dirs, tmp_path):
    with pytest.raises(TypeError):
        _Utils._initRoot(str(tmp_path), 42, "logs")
    assert _Utils.root == tmp_path
    assert _Utils.files_dir == saved_dirs[1]


def test_func_name(monkeypatch):
    assert _Utils.fromLib is True

    def operation():
        return _Utils._getFuncName()

    _Utils._setFuncName("")
    assert operation() == "operation"
    _Utils._setFuncName("Set RF mode")
    assert operation() == "Set RF mode" and _Utils._getFuncName() == "Set RF mode"
    assert _Utils.funcName == "Set RF mode"
    _Utils._setFuncName("")


def test_deep_size():
    table = {1: [2, 3]}
    expected = sum(sys.getsizeof(x) for x in (table, 1, table[1], 2, 3))
    assert _Utils._get_deep_size(table) == expected
    assert _Utils._get_deep_size("text") == sys.getsizeof("text")
    shared = [1]
    assert _Utils._get_deep_size((shared, shared)) == sys.getsizeof((shared, shared)) + 2 * (
        sys.getsizeof(shared) + sys.getsizeof(1))
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        _Utils._get_deep_size(loop)
