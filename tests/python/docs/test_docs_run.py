"""Every ```python block of README.md and docs/**/*.md runs as written.

The blocks are read from the Markdown files themselves. One test per document: its
blocks run in order, sharing one namespace, in a fresh interpreter whose current
directory is a new temporary directory. ```python-norun blocks are fragments that cannot
run against the simulator (their text says why); ```sh and ```console blocks are never
run. The examples start the simulated devices they need on loopback."""

import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
FENCE = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>`{3,}|~{3,})[ \t]*(?P<info>[^\s`]*)")
# Bounds one document's run; the examples scan for 0.6 s at most and start small devices.
TIMEOUT = 240


def documents():
    docs = [ROOT / "README.md"] + sorted((ROOT / "docs").rglob("*.md"))
    return [d for d in docs if d.is_file()]


def python_blocks(text):
    """(first line number, language, source) of each fenced block, in order."""
    blocks, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        # A backtick line that holds more backticks is inline code, not a fence.
        if not m or (m["fence"][0] == "`" and "`" in lines[i][m.end("fence"):]):
            i += 1
            continue
        indent, fence, info = len(m["indent"]), m["fence"], m["info"].lower()
        start, body = i + 1, []
        i += 1
        while i < len(lines):
            close = lines[i].strip()
            if close.startswith(fence[0] * len(fence)) and not close.strip(fence[0]):
                break
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        i += 1
        blocks.append((start + 1, info, textwrap.dedent("\n".join(body)) + "\n"))
    return blocks


# Runs the blocks one by one in one namespace and reports which one failed.
RUNNER = r"""
import json, sys, traceback
blocks = json.load(open(sys.argv[1], encoding="utf-8"))
ns = {"__name__": "__main__"}
for n, (line, src) in enumerate(blocks):
    print(f"--- block {n} (line {line}) ---", flush=True)
    try:
        exec(compile(src, f"<{sys.argv[2]}:{line}>", "exec"), ns)
    except BaseException:
        sys.stdout.flush()
        traceback.print_exc()
        print(f"@@failed {n}", file=sys.stderr, flush=True)
        sys.exit(1)
    sys.stdout.flush()
"""


def cases():
    out = []
    for doc in documents():
        blocks = python_blocks(doc.read_text(encoding="utf-8"))
        if any(lang == "python" for _, lang, _ in blocks):
            out.append(pytest.param(doc, id=str(doc.relative_to(ROOT))))
    return out


def test_block_reader_sees_fences_languages_and_indentation():
    text = textwrap.dedent("""\
        intro
        ```python
        a = 1
        ```
        - item

          ```python
          if a:
              b = 2
          ```
        ```python-norun
        fragment(
        ```
        ```` ```python ```` is inline code here
        ```python
        c = 3
        ```
        ````sh
        ```python
        not a block of its own
        ````
        """)
    blocks = python_blocks(text)
    assert [(line, lang) for line, lang, _ in blocks] == [
        (3, "python"), (8, "python"), (12, "python-norun"), (16, "python"), (19, "sh")]
    assert blocks[1][2] == "if a:\n    b = 2\n"
    assert blocks[3][2] == "c = 3\n"
    assert "not a block of its own" in blocks[4][2]


@pytest.mark.parametrize("doc", cases())
def test_document_examples_run(doc, tmp_path):
    blocks = [(line, src) for line, lang, src in python_blocks(doc.read_text(encoding="utf-8"))
              if lang == "python"]
    (tmp_path / "blocks.json").write_text(json.dumps(blocks), encoding="utf-8")
    env = dict(os.environ)
    # A scan an example does not point at its own simulator stays on loopback all the same.
    env["QRNCORE_LAN_LOOPBACK"] = "127.0.0.1:9"
    env.pop("MONGO_DB_API_URL", None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    work = tmp_path / "work"
    work.mkdir()
    try:
        proc = subprocess.run([sys.executable, "-c", RUNNER, str(tmp_path / "blocks.json"), doc.name],
                              cwd=work, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{doc.name}: examples did not finish within {TIMEOUT} s\n{e.stdout or ''}")
    if proc.returncode != 0:
        m = re.search(r"@@failed (\d+)", proc.stderr)
        line, src = blocks[int(m.group(1))] if m else (None, "(no block reported)")
        pytest.fail(f"{doc.name}: the block at line {line} failed\n--- block ---\n{src}"
                    f"--- output ---\n{proc.stdout}\n--- errors ---\n{proc.stderr}", pytrace=False)
