"""The synthesis command line: its lines, exit statuses, the record it hands to the
synthesis, and the CSV conversion's output bytes."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from qrncore.vkldev import RIS_pattern_synth as synth

TIME_LINE = re.compile(r"^程式執行時間： (\S+) 秒$")
NOTICE = synth._FALLBACK_NOTICE


def run(capsys, *argv):
    try:
        status = synth.main(list(argv))
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out.splitlines(), err


def assert_time_line(line):
    m = TIME_LINE.match(line)
    assert m, line
    seconds = float(m.group(1))
    assert repr(seconds) == m.group(1) and seconds >= 0


@pytest.fixture
def calls(monkeypatch):
    """Records what the command line hands to the two entries (and still computes)."""
    seen = []

    def recorder(name, fn):
        def call(*args, **kwargs):
            seen.append((name, args, kwargs))
            return fn(*args, **kwargs)
        return call

    monkeypatch.setattr(synth, "calc_numpy", recorder("numpy", synth.calc_numpy))
    monkeypatch.setattr(synth, "calc_math", recorder("math", synth.calc_math))
    return seen


def test_defaults_compute_one_28_ghz_module_on_the_array_path(capsys, calls, fake_pyplot):
    status, lines, err = run(capsys)
    assert status == 0 and err == ""
    assert lines[0] == "(0, 0) -> (0, 0) with 1x1 modules"
    assert len(lines) == 2
    assert_time_line(lines[1])
    [(name, args, kwargs)] = calls
    assert name == "numpy" and args[1:] == (True, True) and not kwargs
    record = args[0]
    assert list(record) == ["freq_hz", "element_spacing", "edge_gap_size", "module_mn",
                            "antenna_size", "incident", "reflection"]
    assert record == {
        "freq_hz": 28e9, "element_spacing": [5.4, 5.4],
        "edge_gap_size": [49.8, 49.8, 49.73, 49.87], "module_mn": (1, 1),
        "antenna_size": [32, 32], "incident": {"angle": (0, 0), "distance": 1},
        "reflection": {"angle": (0, 0), "distance": 1}}


@pytest.mark.parametrize("freq, size, spacing", [
    ("3.5", [10, 10], [42, 42]), ("3.50", [10, 10], [42, 42]),
    ("4.7", [32, 32], [5.4, 5.4]), ("28", [32, 32], [5.4, 5.4]),
])
def test_band_presets(capsys, calls, fake_pyplot, freq, size, spacing):
    status, _, _ = run(capsys, "--freq", freq)
    assert status == 0
    record = calls[0][1][0]
    assert record["antenna_size"] == size and record["element_spacing"] == spacing
    assert record["freq_hz"] == float(freq) * 1e9


def test_options_reach_the_record_and_the_first_line(capsys, calls, fake_pyplot):
    status, lines, _ = run(capsys, "--inc", "30", "-45", "--ref", "0", "0", "--module_mn", "2",
                           "3", "--feed", "0.5", "2", "--edge_gap_size", "1", "2", "3", "4")
    assert status == 0
    assert lines[0] == "(30, -45) -> (0, 0) with 2x3 modules"
    record = calls[0][1][0]
    assert record["incident"] == {"angle": (30, -45), "distance": 0.5}
    assert record["reflection"] == {"angle": (0, 0), "distance": 2.0}
    assert record["module_mn"] == (2, 3) and record["edge_gap_size"] == [1.0, 2.0, 3.0, 4.0]


def test_without_plotting_the_plain_path_runs_after_the_notice(capsys, calls, no_pyplot):
    status, lines, _ = run(capsys, "--module_mn", "2", "1")
    assert status == 0
    assert lines[:2] == ["(0, 0) -> (0, 0) with 2x1 modules", NOTICE]
    assert len(lines) == 3
    assert_time_line(lines[2])
    assert [c[0] for c in calls] == ["numpy", "math"]
    assert calls[1][1][1:] == () and not calls[1][2]


def test_without_array_arithmetic_the_plain_path_runs(capsys, calls, fake_pyplot, array_missing):
    status, lines, _ = run(capsys)
    assert status == 0 and lines[1] == NOTICE and len(lines) == 3
    assert [c[0] for c in calls] == ["math"]


def test_synthesis_failure_ends_with_status_1_after_the_first_line(capsys, fake_pyplot):
    status, lines, err = run(capsys, "--freq", "0")
    assert status == 1
    assert lines == ["(0, 0) -> (0, 0) with 1x1 modules"]
    assert "ZeroDivisionError" in err


@pytest.mark.parametrize("argv", [
    ["--inc", "30.5", "0"], ["--feed", "1"], ["--module_mn", "a", "1"], ["--bogus"],
    ["--convert"], ["--convert", "only.csv"], ["--convert", "", "out.csv"],
])
def test_parser_refusals_exit_2_and_touch_nothing(capsys, tmp_path, monkeypatch, argv):
    monkeypatch.chdir(tmp_path)
    status, lines, err = run(capsys, *argv)
    assert status == 2 and lines == []
    assert err.startswith("usage:")
    if "--convert" in argv:
        assert "--convert requires both input_csv and output_csv" in err
    assert os.listdir(tmp_path) == []


def test_help_lists_the_options(capsys):
    status, lines, _ = run(capsys, "--help")
    text = "\n".join(lines)
    assert status == 0
    for help_text in ("freq with GHz", "incident/reflection feed_distance with m",
                      "mxn modules", "Gap size(L, R, U, D) between modules", "convert:",
                      "Convert CSV file", "Path to the input CSV file"):
        assert help_text in text


def test_paths_without_convert_are_ignored(capsys, tmp_path, fake_pyplot):
    out = tmp_path / "out.csv"
    status, lines, _ = run(capsys, str(tmp_path / "missing.csv"), str(out))
    assert status == 0 and len(lines) == 2 and not out.exists()


@pytest.mark.parametrize("text, expected", [
    ("1,0\n\n0,1\n", "[[1, 0], [], [0, 1]]"),
    ("1,0,1\r\n0,1,0", "[[1, 0, 1], [0, 1, 0]]"),
    ('" 1",-2, +3 \n7\n', "[[1, -2, 3], [7]]"),
    ("", "[]"),
])
def test_convert_writes_the_nested_list_text(capsys, tmp_path, text, expected):
    src, dst = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_bytes(text.encode())
    dst.write_text("old content that must go")
    status, lines, _ = run(capsys, "--convert", str(src), str(dst))
    assert status == 0
    assert lines == [f"CSV conversion completed. Output saved to {dst}"]
    assert dst.read_bytes() == expected.encode()


@pytest.mark.parametrize("text", ["1,0\n1.0,1\n", "1,0,\n", "1,,0\n", "a\n"])
def test_convert_input_errors_leave_the_output_untouched(capsys, tmp_path, text):
    src, dst = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_text(text)
    dst.write_bytes(b"keep")
    status, lines, err = run(capsys, "--convert", str(src), str(dst))
    assert status == 1 and lines == [] and err
    assert dst.read_bytes() == b"keep"


def test_convert_with_missing_input_or_unwritable_output_exits_1(capsys, tmp_path):
    src = tmp_path / "in.csv"
    src.write_text("1\n")
    status, _, err = run(capsys, "--convert", str(tmp_path / "nope.csv"), str(tmp_path / "o"))
    assert status == 1 and err and not (tmp_path / "o").exists()
    status, lines, err = run(capsys, "--convert", str(src), str(tmp_path / "no" / "o.csv"))
    assert status == 1 and lines == [] and err


def child_env():
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    env.pop("PYTHONPATH", None)
    return env


def test_runs_as_a_module_program(tmp_path):
    r = subprocess.run([sys.executable, "-m", "qrncore.vkldev.RIS_pattern_synth", "--inc", "20",
                        "0"], capture_output=True, text=True, encoding="utf-8", timeout=60,
                       cwd=tmp_path, env=child_env())
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "(20, 0) -> (0, 0) with 1x1 modules"
    assert_time_line(lines[-1])
    r = subprocess.run([sys.executable, "-m", "qrncore.vkldev.RIS_pattern_synth", "--inc", "1"],
                       capture_output=True, text=True, timeout=60, cwd=tmp_path, env=child_env())
    assert r.returncode == 2 and r.stdout == "" and "usage:" in r.stderr


def test_console_script_converts(tmp_path):
    script = shutil.which("qrncore-ris-synth", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("console script not installed next to this interpreter")
    src, dst = tmp_path / "in.csv", tmp_path / "out.csv"
    src.write_text("1,0\n\n0,1\n")
    r = subprocess.run([script, "--convert", str(src), str(dst)], capture_output=True,
                       text=True, timeout=60, cwd=tmp_path, env=child_env())
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"CSV conversion completed. Output saved to {dst}\n"
    assert dst.read_bytes() == b"[[1, 0], [], [0, 1]]"


def _installed_script():
    path = os.path.join(os.path.dirname(sys.executable), "qrncore-ris-synth")
    return path if os.path.exists(path) else shutil.which("qrncore-ris-synth")


@pytest.mark.parametrize("how, prog", [
    ("script", "qrncore-ris-synth"),
    ("module", "python -m qrncore.vkldev.RIS_pattern_synth"),
])
def test_usage_line_names_the_command_the_user_typed(how, prog):
    if how == "script":
        script = _installed_script()
        if script is None:
            pytest.skip("the qrncore-ris-synth script is not installed beside this interpreter")
        argv = [script]
    else:
        argv = [sys.executable, "-m", "qrncore.vkldev.RIS_pattern_synth"]
    proc = subprocess.run([*argv, "--inc", "30.5", "0"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2
    assert proc.stderr.startswith(f"usage: {prog} [-h]"), proc.stderr
    assert f"{prog}: error: argument --inc" in proc.stderr
