"""Surface pattern synthesis (computed in the core) and its developer command line.

    python -m qrncore.vkldev.RIS_pattern_synth [--freq GHZ] [--inc T P] [--ref T P] ...
    python -m qrncore.vkldev.RIS_pattern_synth --convert in.csv out.csv
"""

import argparse
import csv
import os
import sys
import time

from .._native import _ris_synth as _synth

calc = _synth.calc
calc_numpy = _synth.calc_numpy
calc_math = _synth.calc_math
rotate_pattern_90 = _synth.rotate_pattern_90
clip = _synth.clip
get_wave_len = _synth.get_wave_len
light_speed = _synth.light_speed

# Test seam: _set_array_facility(False) makes the array path raise ImportError.
_set_array_facility = _synth._set_array_facility
_array_facility_available = _synth._array_facility_available

__all__ = ["calc", "calc_numpy", "calc_math", "rotate_pattern_90", "clip", "get_wave_len",
           "light_speed", "convert_csv", "main"]

# Elements per module and their pitch in mm, as the module table holds them.
_PRESET_3G5 = ([10, 10], [42, 42])
_PRESET_DEFAULT = ([32, 32], [5.4, 5.4])

_FALLBACK_NOTICE = "Array arithmetic is not installed; using the plain path."


def convert_csv(input_path, output_path):
    """Writes the integer cells of a CSV file as nested-list text, without a line end."""
    # Read and convert everything first: a bad input leaves the output as it was.
    with open(input_path, newline="", encoding="utf-8") as f:
        rows = [[int(cell) for cell in row] for row in csv.reader(f)]
    text = "[" + ", ".join("[" + ", ".join(str(v) for v in row) + "]" for row in rows) + "]"
    with open(output_path, "w", newline="", encoding="utf-8") as f:
        f.write(text)


_MODULE_COMMAND = "python -m qrncore.vkldev.RIS_pattern_synth"


def _prog():
    """The command as the user typed it: the installed script's name, or the -m form."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    if not name or name.endswith(".py") or name == "-c":
        return _MODULE_COMMAND
    return name


def _parser():
    p = argparse.ArgumentParser(prog=_prog(),
                                description="Surface pattern synthesis for developers.")
    p.add_argument("--freq", type=float, default=28, help="freq with GHz")
    p.add_argument("--feed", type=float, nargs=2, default=[1, 1],
                   help="incident/reflection feed_distance with m")
    p.add_argument("--inc", type=int, nargs=2, default=[0, 0], help="incident")
    p.add_argument("--ref", type=int, nargs=2, default=[0, 0], help="reflection")
    p.add_argument("--module_mn", type=int, nargs=2, default=[1, 1], help="mxn modules")
    p.add_argument("--edge_gap_size", type=float, nargs=4, default=[49.8, 49.8, 49.73, 49.87],
                   help="Gap size(L, R, U, D) between modules")
    g = p.add_argument_group("convert")
    g.add_argument("--convert", action="store_true", help="Convert CSV file")
    g.add_argument("input_csv", nargs="?", help="Path to the input CSV file")
    g.add_argument("output_csv", nargs="?", help="Path to the output CSV file")
    return p


def _fail(exc):
    print(f"{_prog()}: error: {type(exc).__name__}: {exc}", file=sys.stderr)
    return 1


def _config(args):
    antenna_size, spacing = _PRESET_3G5 if args.freq == 3.5 else _PRESET_DEFAULT
    return {
        "freq_hz": args.freq * 1e9,
        "element_spacing": list(spacing),
        "edge_gap_size": list(args.edge_gap_size),
        "module_mn": tuple(args.module_mn),
        "antenna_size": list(antenna_size),
        "incident": {"angle": tuple(args.inc), "distance": args.feed[0]},
        "reflection": {"angle": tuple(args.ref), "distance": args.feed[1]},
    }


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if args.convert:
        if not args.input_csv or not args.output_csv:
            parser.error("--convert requires both input_csv and output_csv")
        try:
            convert_csv(args.input_csv, args.output_csv)
        except (OSError, ValueError) as exc:
            return _fail(exc)
        print("CSV conversion completed. Output saved to " + args.output_csv)
        return 0

    start = time.time()
    inc, ref = tuple(args.inc), tuple(args.ref)
    m, n = args.module_mn
    print(f"({inc[0]}, {inc[1]}) -> ({ref[0]}, {ref[1]}) with {m}x{n} modules")
    try:
        config = _config(args)
        try:
            if not _array_facility_available():
                raise ImportError("array arithmetic is not available")
            calc_numpy(config, True, True)
        except ImportError:
            print(_FALLBACK_NOTICE)
            calc_math(config)
    except Exception as exc:  # any failure of the synthesis ends the run
        return _fail(exc)
    elapsed = time.time() - start
    print(f"程式執行時間： {elapsed!r} 秒")
    return 0


if __name__ == "__main__":
    sys.exit(main())
